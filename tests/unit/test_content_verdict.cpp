// The content verdict on one body piece, with the real ratings, HTML conversion, phrase scoring,
// parent channel, violation log, verdict cache and block page behind it: which pieces block, the
// reason and block page the client gets, the records each switch adds, and the traces.
#include <gdbm.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "globals_snapshot.h"
#include "parent_listener.h"
#include "phrase_support.h"
#include "test_support.h"
#include "vetrel/content_verdict.h"
#include "vetrel/dbcache.h"
#include "vetrel/globals.h"
#include "vetrel/paths.h"

namespace {

using namespace std::string_literals;
using vetrel::test::GlobalsSnapshot;
using vetrel::test::LogCapture;
using vetrel::test::ParentListener;
using vetrel::test::log_messages;
using vetrel::test::PhraseCategories;
using vetrel::test::read_file;
using vetrel::test::SocketPair;
using vetrel::test::TempRoot;
using vetrel::test::write_file;

const char *const page_url = "www.example.test/page?q=1";
// Used both as the page's date and for the later cache lookup; the two must be the same date for
// the lookup to find the verdict.
const char *const last_modified = "Sun, 06 Nov 1994 08:49:37 GMT";
// A blocked client still gets status 200, with the block page as the body.
const char *const block_status = "HTTP/1.1 200 OK\r\n";

// An empty verdict cache, as the host daemon creates it.
bool create_cache_file(const std::string &path)
{
    // GDBM_NEWDB replaces a file that is already there, so calling this again between cases also
    // empties the cache. Block size 0 leaves the choice to gdbm.
    GDBM_FILE file = gdbm_open(path.c_str(), 0, GDBM_NEWDB, 0666, nullptr);
    if (!file)
        return false;
    gdbm_close(file);
    return true;
}

// The first of lines that does not follow the ones before it in text, or "" when all do.
std::string missing_in_order(const std::string &text, const std::vector<std::string> &lines)
{
    // Each search starts where the previous match ended, so a line that occurs only before that
    // point counts as missing: in "b a", looking for "a" and then "b" returns "b". The list may
    // hold other text between its lines.
    std::size_t at = 0;
    for (const std::string &line : lines) {
        std::size_t found = text.find(line, at);
        if (found == std::string::npos)
            return line;
        at = found + line.size();
    }
    return "";
}

// Two phrase categories (the first named "Adult", the second "Games"), a block page template
// showing the reason, an empty verdict cache, the violation log on, and a client socket pair;
// the switches of the verdict start cleared and are cleared again afterwards.
class ContentVerdict : public testing::Test {
protected:
    // Also called by next_case(), so it must work on a fixture already in use. A failed ASSERT
    // here only leaves SetUp(); a test that called it through next_case() carries on.
    void SetUp() override
    {
        ASSERT_EQ(phrases.load_result(), 1);
        // The template is reduced to the marker "BLOCK:" and %r, where the reason goes, so a test
        // can find the reason at a known place in what the client receives.
        write_file(root.under(VETREL_CONFIG_DIR) + "template.htm", "BLOCK:%r");
        ASSERT_TRUE(create_cache_file(cache_path));
        clientsock = client.ours();
        std::snprintf(clientip, sizeof clientip, "10.1.2.3");
        // Both strings are heap copies because they are released with free(), and a blocking
        // verdict leaves the two globals null, which the tests check.
        url = strdup(page_url);
        hostname = strdup("www.example.test");
        logenable = 1;
        logfilename = violation_file;
        icraenable = rsacenable = safesurfenable = 1;
        // With every level at 0, the labels below, which carry values of 1 to 3, count as
        // violations.
        std::fill(std::begin(icra), std::end(icra), 0);
        std::fill(std::begin(rsac), std::end(rsac), 0);
        std::fill(std::begin(safesurf), std::end(safesurf), 0);
    }

    void TearDown() override
    {
        // free() accepts null, so this also works after a block has already cleared the globals.
        // Setting them to null keeps a second TearDown(), after next_case(), from freeing the same
        // memory twice.
        std::free(url);
        url = nullptr;
        std::free(hostname);
        hostname = nullptr;
    }

    // Starts a case of a table afresh: new request strings, no reason yet, an empty cache and
    // violation log; each case sets the switches it tries. (The phrase lists' working state
    // carries on, so the globals are not put back between cases.)
    void next_case()
    {
        // The old strings go first, since SetUp() overwrites both pointers and would otherwise
        // leak them. The reason has to be emptied by hand: SetUp() leaves it alone, and a passing
        // phrase case expects it to be empty.
        TearDown();
        reason[0] = '\0';
        SetUp();
        unlink((root.under(VETREL_LOG_DIR) + "vio.log").c_str());
    }

    // The verdict runs to its end before it returns, so whatever it sent is already waiting.
    std::string sent_to_client() const { return client.peer_receive(20); }

    int judge(const std::string &piece, bool first_piece)
    {
        // The length is passed separately, so a NUL byte inside the piece does not shorten it.
        return checkAllRight(piece.data(), static_cast<int>(piece.size()), first_piece ? 1 : 0);
    }

    std::string violations() const { return read_file(root.under(VETREL_LOG_DIR) + "vio.log"); }

    // Put back last, once the phrase lists are released.
    GlobalsSnapshot globals;
    // The weights decide the phrase cases: one "nasty" or "dice" counts 5 and blocks, one "rude"
    // counts 3 and passes, and two of them add up to 6 and block.
    PhraseCategories phrases{{{"adult", "Adult", "<nasty>5 <rude>3"}, {"games", "Games", "<dice>5"}},
                             5, false};
    TempRoot root;
    // Built from root, so it has to be declared after it: members are initialized in the order of
    // their declaration.
    const std::string cache_path = root.under(VETREL_CACHE_FILE);
    SocketPair client;
    // Eight characters hold "vio.log" and its NUL exactly; a longer name needs a larger array.
    char violation_file[8] = "vio.log";
    // dateAndTime1 is pointed at this buffer, which lives as long as the fixture and so outlasts
    // the call to judge().
    char last_modified_text[40] = {};
};

std::string meta(const std::string &label)
{
    // The content attribute is in single quotes because the labels themselves contain double
    // quotes around their address.
    return "<html><head><meta http-equiv=\"pics-label\" content='(pics-1.1 " + label +
           ")'></head><body>hello</body></html>";
}

const std::string icra_page = meta("\"http://www.icra.org/ratingsv02.html\" l r (na 1 nb 0)");
const std::string rsac_page = meta("\"http://www.rsac.org/ratingsv01.html\" l r (v 2 s 0 n 0)");
const std::string safesurf_page = meta("\"http://www.classify.org/safesurf/\" l r (000 1 002 3)");

TEST_F(ContentVerdict, Ratings)
{
    // One piece, the switches to set for it, and what should come of it. A null reason means the
    // piece passes; a null scheme beside a reason means it is blocked but not logged.
    struct Case {
        const char *name;
        std::string piece;
        bool test_ratings;
        bool first_piece;
        bool log_rating;
        const char *reason;   // null: the piece passes
        const char *scheme;   // logged name when the rating is logged
    } cases[] = {
        {"icra logged", icra_page, true, true, true, "ICRA rating violated", "ICRA"},
        {"rsac not logged", rsac_page, true, true, false, "RSAC rating violated", nullptr},
        {"rsac logged", rsac_page, true, true, true, "RSAC rating violated", "RSAC"},
        {"safesurf logged", safesurf_page, true, true, true, "SafeSurf rating violated",
         "SafeSurf"},
        // The label is looked for in the lowered text, so capitals in the page do not hide it.
        {"upper-case tag lowered first", "<META \"PICS-LABEL\" ICRA R (NA 1)>", true, true, true,
         "ICRA rating violated", "ICRA"},
        {"later piece not rated", icra_page, true, false, true, nullptr, nullptr},
        {"ratings off", icra_page, false, true, true, nullptr, nullptr},
        {"no label", "<html><head><title>x</title></head></html>", true, true, true, nullptr,
         nullptr},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        next_case();
        testforratings = c.test_ratings ? 1 : 0;
        lograting = c.log_rating ? 1 : 0;
        // Opened after next_case(), so that the messages looked at are those of this verdict and
        // not of the preparation.
        LogCapture log;
        int result = judge(c.piece, c.first_piece);
        std::string messages = log_messages(log.text());
        std::string sent = sent_to_client();
        // A passing piece leaves no mark outside the traces: nothing is sent, the URL stays in
        // place and no violation is recorded.
        if (!c.reason) {
            EXPECT_EQ(result, 0);
            EXPECT_EQ(sent, "");
            EXPECT_STREQ(url, page_url);
            EXPECT_EQ(violations(), "");
            EXPECT_EQ(messages.find("Rating Violation"), std::string::npos);
            EXPECT_EQ(missing_in_order(messages, {"into the checkAllRight function\n",
                                                  "before return from checkAllRight function\n"}),
                      "");
            continue;
        }
        EXPECT_EQ(result, -1);
        EXPECT_STREQ(reason, c.reason);
        EXPECT_EQ(sent.rfind(block_status, 0), 0u) << sent;
        // The block page ends with the reason, so the last bytes are compared: "RSAC rating
        // violated" has 20 characters, and with the 6 of "BLOCK:" that makes 26. The std::min
        // keeps a shorter answer from wrapping the unsigned subtraction, which would make substr()
        // throw.
        EXPECT_EQ(sent.substr(sent.size() - std::min(sent.size(), std::strlen(c.reason) + 6)),
                  "BLOCK:"s + c.reason);
        EXPECT_EQ(url, nullptr);
        EXPECT_EQ(hostname, nullptr);
        EXPECT_EQ(missing_in_order(messages, {"into the checkAllRight function\n",
                                              "checking for rating...\n", "rating retval = "}),
                  "");
        // A rating block ends without the trace of the return value that a phrase block writes, so
        // the two paths can be told apart in the log.
        EXPECT_EQ(messages.find("checkAllRight function with return value"), std::string::npos);
        if (c.scheme) {
            // In the violation log a rating line puts the kind of violation before the scheme; an
            // offensive-content line has the category first and the kind second.
            EXPECT_NE(violations().find("\"10.1.2.3\" \""s + page_url +
                                        "\" \"Rating Violation\" \"" + c.scheme + "\"\n"),
                      std::string::npos)
                << violations();
            EXPECT_NE(messages.find("Client IP:10.1.2.3,URL:"s + page_url +
                                    ",STATUS:BLOCKED,Rating Violation:" + c.scheme + "\n"),
                      std::string::npos);
        } else {
            // lograting governs both the violation record and the status line in the trace, and
            // leaves the block itself unchanged.
            EXPECT_EQ(violations(), "");
            EXPECT_EQ(messages.find("Rating Violation"), std::string::npos);
        }
    }
}

TEST_F(ContentVerdict, RatingAnswerIsTraced)
{
    testforratings = 1;
    LogCapture log;
    EXPECT_EQ(judge(safesurf_page, true), -1);
    // The rating step answers 4 for a SafeSurf violation, while the verdict as a whole is still
    // -1.
    EXPECT_NE(log_messages(log.text()).find("rating retval = 4\n"), std::string::npos);
}

TEST_F(ContentVerdict, Phrases)
{
    struct Case {
        const char *name;
        // The row with a NUL needs the s suffix: built from a plain literal, the string would end
        // at "a nas" and the phrase would not be in it.
        std::string piece;
        bool content_check;
        bool first_piece;
        const char *category;   // null: the piece passes
    } cases[] = {
        {"first category", "<p>A NASTY page</p>", true, true, "Adult"},
        {"second category", "<b>roll the dice</b>", true, true, "Games"},
        {"later piece scored too", "more nasty text", true, false, "Adult"},
        {"weights add up", "rude and rude", true, true, "Adult"},
        {"below the threshold", "rude only", true, true, nullptr},
        // NUL bytes are dropped before scoring, so they cannot split a phrase.
        {"nul inside a phrase", "a nas\0ty word"s, true, true, "Adult"},
        // The scoring sees the text of the page, not its markup.
        {"phrase only inside a tag", "<img alt=\"nasty\" src=x.png>clean", true, true, nullptr},
        {"content check off", "<p>A NASTY page</p>", false, true, nullptr},
        {"clean", "<p>a friendly page</p>", true, true, nullptr},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        next_case();
        // Only the phrase check is switched on here, so a block in this table cannot come from a
        // rating.
        contentcheck = c.content_check ? 1 : 0;
        LogCapture log;
        int result = judge(c.piece, c.first_piece);
        std::string messages = log_messages(log.text());
        std::string sent = sent_to_client();
        if (!c.category) {
            EXPECT_EQ(result, 0);
            EXPECT_EQ(sent, "");
            EXPECT_STREQ(url, page_url);
            EXPECT_STREQ(reason, "");
            EXPECT_EQ(missing_in_order(messages, {"into the checkAllRight function\n",
                                                  "before return from checkAllRight function\n"}),
                      "");
            // With the check off even its opening trace is absent, which shows that the step was
            // skipped and not that the page scored 0.
            EXPECT_EQ(messages.find("checking for content\n") != std::string::npos,
                      c.content_check);
            continue;
        }
        std::string expected_reason = "Offensive content found on the site in category "s +
                                      c.category;
        EXPECT_EQ(result, -1);
        // The reason names the category by its display name, "Adult", and not by the key "adult"
        // it is loaded under.
        EXPECT_EQ(reason, expected_reason);
        EXPECT_EQ(sent.rfind(block_status, 0), 0u) << sent;
        EXPECT_NE(sent.find("BLOCK:" + expected_reason), std::string::npos) << sent;
        EXPECT_EQ(url, nullptr);
        EXPECT_EQ(missing_in_order(
                      messages,
                      {"checking for content\n", "isoffensive = ",
                       "Client IP:10.1.2.3,URL:"s + page_url +
                           ",STATUS:BLOCKED,Offensive Content:" + c.category + "\n",
                       "before return from checkAllRight function with return value -1\n"}),
                  "");
        // Without logcontent the violation log stays empty.
        EXPECT_EQ(violations(), "");
    }
}

TEST_F(ContentVerdict, CopyForConversionIsTraced)
{
    contentcheck = 1;
    LogCapture log;
    EXPECT_EQ(judge("Hello \r\n\t World", true), 0);
    std::string messages = log_messages(log.text());
    // The piece has 15 bytes. The run of five whitespace characters between the words becomes a
    // single space, which leaves "Hello World" with 11 characters, and prolen+1 is one more, 12.
    EXPECT_EQ(missing_in_order(messages, {"checking for content\n", "prolen+1 = 12, ll=11...\n",
                                          "isoffensive = 0\n",
                                          "before return from checkAllRight function\n"}),
              "");
}

TEST_F(ContentVerdict, OffensivePageReportedLoggedAndCached)
{
    // The listener must be there before the verdict runs, because the report is sent during
    // judge().
    ParentListener parent(root.under(VETREL_PARENT_SOCKET));
    contentcheck = 1;
    addurltolist = 1;
    logcontent = 1;
    std::snprintf(last_modified_text, sizeof last_modified_text, "%s", last_modified);
    // Without a Last-Modified date the verdict would not be stored, and the lookup further down
    // would find nothing.
    dateAndTime1 = last_modified_text;
    LogCapture log;
    EXPECT_EQ(judge("<html><body>nasty</body></html>", true), -1);

    // The report to the parent carries its closing NUL as part of the message, hence the extra
    // character in the comparison.
    EXPECT_EQ(parent.receive(), "URL:0 "s + page_url + '\0');
    std::string line = violations();
    EXPECT_NE(line.find("\"10.1.2.3\" \""s + page_url + "\" \"Adult\" \"Offensive Content\"\n"),
              std::string::npos)
        << line;
    // The query string does not keep an offensive verdict out of the cache.
    EXPECT_EQ(if_url_scanned_check_ok(page_url, last_modified), 2);
    // The order matters: the parent is told and the cache written before the block page goes out.
    // A client that sees the block can therefore count on the verdict being stored.
    EXPECT_EQ(missing_in_order(log_messages(log.text()),
                               {"into the checkAllRight function\n", "checking for content\n",
                                "isoffensive = 1\n", "adding url to list\n",
                                "Client IP:10.1.2.3,URL:"s + page_url +
                                    ",STATUS:BLOCKED,Offensive Content:Adult\n",
                                "Adding "s + page_url + "-" + last_modified + " in cache.\n",
                                "URL Added in Cache.\n",
                                "Into the block connection function",
                                "before return from checkAllRight function with return value "
                                "-1\n"}),
              "");
    EXPECT_NE(sent_to_client().find("BLOCK:Offensive content found on the site in category "
                                         "Adult"),
              std::string::npos);
}

TEST_F(ContentVerdict, CacheStore)
{
    // Both the lookup afterwards and the trace are given, since a result of -1 alone does not tell
    // a store that failed from one that was not tried.
    struct Case {
        const char *name;
        bool dated;
        int disable_cache;
        bool cache_file;
        int cached;                 // if_url_scanned_check_ok afterwards
        const char *store_trace;    // null: no store traced
    } cases[] = {
        {"dated", true, 0, true, 2, "URL Added in Cache.\n"},
        {"disableCache other than 1 still stores", true, 2, true, 2, "URL Added in Cache.\n"},
        {"no Last-Modified", false, 0, true, -1, nullptr},
        {"cache disabled", true, 1, true, -1, nullptr},
        {"store fails", true, 0, false, -1, "Error in Added URL in Cache.\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        next_case();
        // This has to follow next_case(), which creates the cache file anew. With the file gone
        // the store fails, yet the block must go ahead.
        if (!c.cache_file)
            unlink(cache_path.c_str());
        contentcheck = 1;
        disableCache = c.disable_cache;
        std::snprintf(last_modified_text, sizeof last_modified_text, "%s", last_modified);
        dateAndTime1 = c.dated ? last_modified_text : nullptr;
        LogCapture log;
        EXPECT_EQ(judge("dice", true), -1);
        EXPECT_EQ(if_url_scanned_check_ok(page_url, last_modified), c.cached);
        std::string messages = log_messages(log.text());
        bool adding = messages.find("Adding "s + page_url + "-") != std::string::npos;
        // The "Adding" trace depends on disableCache alone: it is written for the undated page
        // too, although no outcome of a store follows it there.
        EXPECT_EQ(adding, c.disable_cache != 1);
        // Both traces are tried in every case, so the wrong one appearing fails the test just as
        // the right one missing does.
        for (const char *trace : {"URL Added in Cache.\n", "Error in Added URL in Cache.\n"}) {
            bool expected = c.store_trace && std::strcmp(c.store_trace, trace) == 0;
            EXPECT_EQ(messages.find(trace) != std::string::npos, expected) << trace;
        }
        EXPECT_NE(sent_to_client().find("category Games"), std::string::npos);
    }
}

TEST_F(ContentVerdict, UnreachableParentDoesNotChangeVerdict)
{
    contentcheck = 1;
    addurltolist = 1;
    // No listener is set up in this test, so the report has nobody to reach. The client must still
    // be blocked.
    EXPECT_EQ(judge("nasty", true), -1);
    EXPECT_NE(sent_to_client().find("category Adult"), std::string::npos);
}

TEST_F(ContentVerdict, NoReportWithoutAddUrlToList)
{
    ParentListener parent(root.under(VETREL_PARENT_SOCKET));
    contentcheck = 1;
    LogCapture log;
    EXPECT_EQ(judge("nasty", true), -1);
    // The listener answers "-" when no report has arrived.
    EXPECT_EQ(parent.receive(), "-");
    EXPECT_EQ(log_messages(log.text()).find("adding url to list\n"), std::string::npos);
}

TEST_F(ContentVerdict, RatingsBeforePhrases)
{
    testforratings = 1;
    contentcheck = 1;
    LogCapture log;
    // Both checks would block this piece. The reason must be the rating's, and the phrase check
    // must not even start, because the rating verdict ends the work.
    EXPECT_EQ(judge(rsac_page + " nasty", true), -1);
    EXPECT_STREQ(reason, "RSAC rating violated");
    EXPECT_EQ(log_messages(log.text()).find("checking for content\n"), std::string::npos);
}

}  // namespace
