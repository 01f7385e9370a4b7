// Content filtering end to end: vetreld in direct mode in front of an in-test origin (and nginx
// for the pop-up blocker), with raw clients where the exact bytes matter and curl elsewhere.
// Offensive pages must be blocked, logged, reported to the daemon and remembered; clean pages must
// pass unchanged and, when cacheable, be tunnelled unexamined the next time; rating labels and
// blocked content types must block; HTML pages must get the pop-up blocker after their html tag.
#include <unistd.h>

#include <algorithm>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "canned_origin.h"
#include "peers.h"
#include "test_support.h"
#include "vetrel/dbcache.h"
#include "vetrel/paths.h"
#include "vetreld_harness.h"

namespace {

using namespace vetrel::e2e;
using vetrel::test::read_file;
using vetrel::test::write_file;

constexpr auto client_wait = 30s;
// Pages are asked for by this name: the reverse lookup of 127.0.0.1 gives it too, so the list
// entries and cache keys of the tests do not depend on how the client names the origin.
const std::string page_host = "localhost";
const std::string modified_first = "Tue, 01 Dec 2026 10:00:00 GMT";
const std::string modified_later = "Wed, 09 Dec 2026 18:30:00 GMT";

// A complete response as the origin sends it; it closes the connection after it.
std::string response(const std::string &type, const std::string &body,
                     const std::string &extra_fields = "")
{
    return "HTTP/1.1 200 OK\r\nServer: e2e-origin\r\nContent-Type: " + type + "\r\n" +
           extra_fields + "Content-Length: " + std::to_string(body.size()) +
           "\r\nConnection: close\r\n\r\n" + body;
}

std::string last_modified(const std::string &date) { return "Last-Modified: " + date + "\r\n"; }

// What a raw client got for one request, and the debug-log lines written while it was served.
struct Exchange {
    std::string reply;
    std::string log;
};

// Sends one GET for url through the proxy on a fresh connection and reads the answer until the
// proxy closes; waits until the connection process has finished with it.
Exchange fetch_raw(const Vetreld &daemon, const std::string &url)
{
    const std::string marker = "connectionHandle returned";
    const std::string log_before = daemon.debug_log();
    const int handled = count_of(log_before, marker);
    Exchange result;
    int client = connect_loopback(daemon.port());
    if (client < 0) {
        ADD_FAILURE() << "cannot connect to vetreld";
        return result;
    }
    const std::string host = url.substr(7, url.find('/', 7) - 7);
    send_all(client, "GET " + url + " HTTP/1.1\r\nHost: " + host + "\r\nUser-Agent: e2e\r\n\r\n");
    Received got = read_until_closed(client, client_wait);
    close(client);
    EXPECT_TRUE(got.closed) << "vetreld kept the connection open after " << got.bytes;
    EXPECT_TRUE(daemon.wait_for_log(marker, handled + 1)) << daemon.debug_log();
    result.reply = got.bytes;
    result.log = daemon.debug_log().substr(log_before.size());
    return result;
}

std::string violation_log(const Vetreld &daemon)
{
    return read_file(daemon.root() + VETREL_LOG_DIR + "violation.log");
}

// The records of the verdict cache, as vetreld --dump-cache prints them.
std::string cache_dump(const Vetreld &daemon)
{
    RunResult dump = run_vetreld({"-c", daemon.config_path(), "--dump-cache"});
    EXPECT_EQ(dump.status, 0) << dump.err;
    return dump.err;
}

// The start of the dump line of url's record: the key, then the Last-Modified date's epoch.
std::string cache_record_start(const std::string &url, const std::string &date)
{
    return "|" + url + "\t\t|" + std::to_string(convertTimeToEpoch(date.c_str()));
}

// The value of url's record in a dump ("" when there is none).
std::string cache_value(const std::string &dump, const std::string &url)
{
    const std::string key = "|" + url + "\t\t|";
    std::size_t at = dump.find(key);
    if (at == std::string::npos)
        return {};
    at += key.size();
    return dump.substr(at, dump.find("\t\t|", at) - at);
}

// A news page that two phrases of the violence category push over the allowed weight:
// bloodbath twice (4 each) and massacre once (3) make 11 against 10.
const std::string offensive_page =
    "<!DOCTYPE html>\n<html lang=\"en\">\n<head><title>Arena report</title></head>\n<body>\n"
    "<h1>Tonight's Bloodbath</h1>\n<p>Another bloodbath at the arena: the second half was a "
    "massacre.</p>\n</body>\n</html>\n";

const std::string clean_page =
    "<!DOCTYPE html>\n<html lang=\"en\">\n<head><title>Garden notes</title></head>\n<body>\n"
    "<p>Tomatoes want sun, water and patience.</p>\n</body>\n</html>\n";

// The configuration of a filtering proxy: two phrase categories of the test's own, offensive
// pages reported for the black list of the same name, rating limits and a blocked content type.
const std::vector<std::string> filtering_config = {
    "contentcheck = 1",
    "phrase_category = adult Adult",
    "phrase_category = violence Violence",
    "allowedweight = 10",
    "addurltolist = 1",
    "urlcheck = 1",
    "blacklist_category = violence Violence",
    "logenable = 1",
    "logcontent = 1",
    "lograting = 1",
    "logmime = 1",
    "testforratings = 1",
    "icraenable = 1",
    "icra = 0",
    "rsacenable = 1",
    "rsac = 2",
    "safesurfenable = 1",
    "safesurf = 3",
    "blockedcontent = video/",
    "max_scored_hold = 200000",
};

// Writes the phrase files (sorted, as the loader expects) and the violence black list.
void write_category_files(const Vetreld &daemon)
{
    const std::string lists = daemon.root() + VETREL_CONFIG_DIR;
    write_file(lists + "adult.phrase", "<explicit>5\n<nude>5\n");
    write_file(lists + "violence.phrase", "<bloodbath>4\n<massacre>3\n");
    write_file(lists + "violence.url.orig", "");
    write_file(lists + "violence.dom", "");
}

// One filtering daemon and one origin for the whole suite: every test uses its own URLs.
class ContentFiltering : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        origin_ = new CannedOrigin;
        daemon_ = new Vetreld(filtering_config);
        write_category_files(*daemon_);
        if (!daemon_->start())
            failure_ = daemon_->failure();
    }
    static void TearDownTestSuite()
    {
        delete daemon_;
        delete origin_;
        daemon_ = nullptr;
        origin_ = nullptr;
    }
    void SetUp() override { ASSERT_EQ(failure_, ""); }

    static Vetreld &daemon() { return *daemon_; }
    static CannedOrigin &origin() { return *origin_; }
    // A response's key in the verdict cache: its whole URL, scheme and port included.
    static std::string cache_key(const std::string &path)
    {
        return "http://" + page_host + ":" + std::to_string(origin_->port()) + path;
    }
    static Exchange get(const std::string &path)
    {
        return fetch_raw(*daemon_, origin_->url(path, page_host));
    }

private:
    static inline CannedOrigin *origin_ = nullptr;
    static inline Vetreld *daemon_ = nullptr;
    static inline std::string failure_;
};

TEST_F(ContentFiltering, OffensivePageIsBlockedLoggedReportedCachedAndThenBlackListed)
{
    const std::string url = "localhost/arena.html";
    origin().set("/arena.html",
                 response("text/html", offensive_page, last_modified(modified_first)));

    Exchange first = get("/arena.html");
    EXPECT_NE(first.reply.find("Offensive content found on the site in category Violence"),
              std::string::npos) << first.reply;
    EXPECT_EQ(first.reply.find("second half"), std::string::npos) << first.reply;
    for (const std::string &line : std::vector<std::string>{
             "checking for content\n", "isoffensive = 2\n", "adding url to list\n",
          "Client IP:127.0.0.1,URL:" + url + ",STATUS:BLOCKED,Offensive Content:Violence\n",
          "Adding " + url + "-" + modified_first + " in cache.\n", "URL Added in Cache.\n",
          "Client IP:127.0.0.1,URL:" + url + ",STATUS:BLOCKED,offensive content\n"})
        EXPECT_NE(first.log.find(line), std::string::npos) << line << "\nin\n" << first.log;
    EXPECT_NE(violation_log(daemon()).find("\"127.0.0.1\" \"" + url +
                                           "\" \"Violence\" \"Offensive Content\"\n"),
              std::string::npos) << violation_log(daemon());

    // The daemon gets the URL with the category's index from 0 and adds it to the black list of
    // the same file name, which is the first black-list category here.
    EXPECT_TRUE(daemon().wait_for_log("parent channel: received URL:1 " + url + "\n"))
        << daemon().debug_log();
    EXPECT_TRUE(daemon().wait_for_log("lists: URL " + url +
                                      " reported for content category violence\n"))
        << daemon().debug_log();
    EXPECT_NE(read_file(daemon().root() + VETREL_CONFIG_DIR + "violence.url.orig").find(url + "\n"),
              std::string::npos);

    const std::string value = cache_value(cache_dump(daemon()), cache_key("/arena.html"));
    EXPECT_EQ(value.rfind(std::to_string(convertTimeToEpoch(modified_first.c_str())), 0), 0u)
        << value;
    EXPECT_TRUE(value.ends_with("2")) << value;

    Exchange again = get("/arena.html");
    EXPECT_NE(again.reply.find("Black Listed URL  in category Violence"), std::string::npos)
        << again.reply;
    EXPECT_NE(again.log.find("Client IP:127.0.0.1,URL:" + url +
                             ",STATUS:BLOCKED,BlackListed:Violence\n"),
              std::string::npos) << again.log;
    EXPECT_EQ(origin().requests("/arena.html"), 1);
}

// A clean verdict holds for the very body judged: the same bytes on the same date go out without
// being judged again; a later date, or other bytes on the same date, are judged again.
TEST_F(ContentFiltering, CleanVerdictHoldsOnlyForTheBodyJudged)
{
    const std::string url = "localhost/garden.html";
    const std::string key = cache_key("/garden.html");
    const std::string scoring = "checking for content\n";
    const std::string honoured = "verdict cache: " + url + " is the page judged clean before\n";
    origin().set("/garden.html", response("text/html", clean_page, last_modified(modified_first)));

    Exchange first = get("/garden.html");
    EXPECT_EQ(first.reply, origin().get("/garden.html"));
    EXPECT_NE(first.log.find(scoring), std::string::npos) << first.log;
    EXPECT_NE(first.log.find("isoffensive = 0\n"), std::string::npos) << first.log;
    EXPECT_NE(first.log.find("URL Added in Cache.==> " + url + " \n"), std::string::npos)
        << first.log;
    std::string dump = cache_dump(daemon());
    EXPECT_NE(dump.find(cache_record_start(key, modified_first)), std::string::npos) << dump;
    EXPECT_TRUE(cache_value(dump, key).ends_with("0")) << dump;

    Exchange second = get("/garden.html");
    EXPECT_EQ(second.reply, origin().get("/garden.html"));
    EXPECT_NE(second.log.find(honoured), std::string::npos) << second.log;
    EXPECT_EQ(second.log.find(scoring), std::string::npos) << second.log;

    origin().set("/garden.html", response("text/html", clean_page, last_modified(modified_later)));
    Exchange dated = get("/garden.html");
    EXPECT_EQ(dated.reply, origin().get("/garden.html"));
    EXPECT_NE(dated.log.find(scoring), std::string::npos) << dated.log;
    EXPECT_EQ(dated.log.find(honoured), std::string::npos) << dated.log;
    dump = cache_dump(daemon());
    EXPECT_NE(dump.find(cache_record_start(key, modified_later)), std::string::npos) << dump;

    // The same date, another body: the cached verdict does not speak for it.
    origin().set("/garden.html", response("text/html", offensive_page, last_modified(modified_later)));
    Exchange swapped = get("/garden.html");
    EXPECT_NE(swapped.reply.find("Offensive content found on the site in category Violence"),
              std::string::npos) << swapped.reply;
    EXPECT_EQ(swapped.reply.find("bloodbath"), std::string::npos) << swapped.reply;
    EXPECT_NE(swapped.log.find("verdict cache: " + url + " has changed since it was judged\n"),
              std::string::npos) << swapped.log;
    EXPECT_TRUE(cache_value(cache_dump(daemon()), key).ends_with("2"));
    EXPECT_EQ(origin().requests("/garden.html"), 4);
}

struct UncacheablePage {
    const char *label;
    const char *path;
    std::string response;
    bool looked_up;  // whether the cache is asked before the body is examined
};

// Each of these clean pages carries a Last-Modified date and is examined on every fetch.
TEST_F(ContentFiltering, UncacheablePagesAreExaminedEveryTimeAndNeverStored)
{
    const std::string dated = last_modified(modified_first);
    const std::string opener = "<html><body><script>window.open('/offers');</script>"
                               "<p>Tomatoes want sun.</p></body></html>\n";
    const UncacheablePage pages[] = {
        {"URL with a query", "/garden.html?page=2", response("text/html", clean_page, dated),
         false},
        {"Pragma: no-cache", "/fresh.html",
         response("text/html", clean_page, dated + "Pragma: no-cache\r\n"), false},
        {"page that opens a window", "/opener.html", response("text/html", opener, dated), true},
    };
    for (const UncacheablePage &page : pages) {
        SCOPED_TRACE(page.label);
        origin().set(page.path, page.response);
        for (int round = 0; round < 2; ++round) {
            SCOPED_TRACE(round);
            Exchange got = get(page.path);
            EXPECT_EQ(got.reply, page.response);
            EXPECT_NE(got.log.find("checking for content\n"), std::string::npos)
                << got.log;
            EXPECT_EQ(got.log.find("making tunnel (2).."), std::string::npos) << got.log;
            EXPECT_EQ(got.log.find("verdict cache: " + cache_key(page.path) + ": ") !=
                          std::string::npos,
                      page.looked_up) << got.log;
            EXPECT_NE(got.log.find("Caching Disabled. ifcache_eligible=0\n"), std::string::npos)
                << got.log;
        }
        EXPECT_EQ(cache_dump(daemon()).find("|" + cache_key(page.path) + "\t"),
                  std::string::npos);
    }
}

// A body that stops short of its announced length is no verdict on the page: storing it as clean
// would let the whole page through unexamined the next time.
TEST_F(ContentFiltering, PageCutShortIsNotStoredAsClean)
{
    const std::string full = response("text/html", clean_page + std::string(4000, ' '),
                                      last_modified(modified_first));
    const std::string cut = full.substr(0, full.size() - 3000);
    origin().set("/cut.html", cut);
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        Exchange got = get("/cut.html");
        EXPECT_EQ(got.reply, cut);
        EXPECT_NE(got.log.find("checking for content\n"), std::string::npos) << got.log;
        EXPECT_EQ(got.log.find("making tunnel (2).."), std::string::npos) << got.log;
        EXPECT_EQ(got.log.find("URL Added in Cache."), std::string::npos) << got.log;
    }
    EXPECT_EQ(cache_dump(daemon()).find("|" + cache_key("/cut.html") + "\t"), std::string::npos);
}

// The verdict stores an offensive page whatever the cache rules for clean pages say.
TEST_F(ContentFiltering, OffensivePageWithAQueryIsStillStoredAsOffensive)
{
    const std::string path = "/arena.html?day=2";
    origin().set(path, response("text/html", offensive_page, last_modified(modified_first)));
    Exchange got = get(path);
    EXPECT_NE(got.reply.find("Offensive content found on the site in category Violence"),
              std::string::npos) << got.reply;
    EXPECT_NE(got.log.find("URL Added in Cache.\n"), std::string::npos) << got.log;
    const std::string value = cache_value(cache_dump(daemon()), cache_key(path));
    EXPECT_EQ(value.rfind(std::to_string(convertTimeToEpoch(modified_first.c_str())), 0), 0u)
        << value;
    EXPECT_TRUE(value.ends_with("2")) << value;
}

// Each piece of up to 64 KiB is judged alone: offensive text in the second piece blocks after
// the first piece has been delivered, and the block page follows it on the same connection.
// A page of filler that ends with the given words, in a page about size bytes long.
std::string long_page(std::size_t size, const std::string &ending)
{
    std::string page = "<html><body><p>";
    while (page.size() < size)
        page += "Tomatoes want sun, water and patience. ";
    return page + ending + "</p></body></html>\n";
}

// Within the hold a page is judged whole before its first byte goes out: weight spread over the
// page adds up, and a phrase across the relay's 64 KiB pieces is found.
TEST_F(ContentFiltering, HeldPageIsJudgedWholeAndRefusedWithTheBlockPage)
{
    struct Case {
        const char *label;
        std::string page;
    };
    // Each half alone stays under the limit of 10: bloodbath and massacre add 7.
    const std::string half = long_page(60000, "A bloodbath and a massacre.");
    // The first bloodbath begins 3 bytes before the end of the first 64 KiB piece.
    std::string straddling = "<html><body><p>";
    while (straddling.size() < 65536)
        straddling += "Tomatoes want sun. ";
    straddling.resize(65536 - 4);
    straddling += " bloodbath bloodbath massacre</p></body></html>\n";
    const Case cases[] = {
        {"weight in each half", half + half},
        {"phrase across a piece boundary", straddling},
        {"offensive text after 70 KB", long_page(70000, "A bloodbath, a bloodbath and a massacre.")},
    };
    int round = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.label);
        const std::string path = "/held-" + std::to_string(round++) + ".html";
        origin().set(path, response("text/html", c.page));
        Exchange got = get(path);
        EXPECT_NE(got.reply.find("Offensive content found on the site in category Violence"),
                  std::string::npos) << got.reply.substr(0, 2000);
        EXPECT_EQ(got.reply.find("Tomatoes"), std::string::npos) << got.reply.substr(0, 2000);
        EXPECT_NE(got.log.find("isoffensive = 2\n"), std::string::npos) << got.log;
    }
}

// Past the hold the pieces go out as they are judged; the page is cut off where it crosses the
// limit, and the refusal is logged and recorded like any other.
TEST_F(ContentFiltering, PageLongerThanTheHoldIsCutOffWhereItCrossesTheLimit)
{
    const std::string page = long_page(400000, "A bloodbath, a bloodbath and a massacre.");
    const std::string sent = response("text/html", page);
    origin().set("/long.html", sent);

    Exchange got = get("/long.html");
    EXPECT_TRUE(got.reply.starts_with("HTTP/1.1 200")) << got.reply.substr(0, 200);
    EXPECT_GT(got.reply.size(), 200000u);
    EXPECT_LT(got.reply.size(), sent.size());
    EXPECT_EQ(got.reply.find("massacre"), std::string::npos);
    EXPECT_EQ(got.reply.find("Offensive content found"), std::string::npos);
    EXPECT_NE(got.log.find("Client IP:127.0.0.1,URL:localhost/long.html,STATUS:BLOCKED,"
                           "Offensive Content:Violence\n"),
              std::string::npos) << got.log;
    EXPECT_NE(got.log.find("STATUS:BLOCKED,cut off after "), std::string::npos) << got.log;
    // Without a Last-Modified date nothing is stored.
    EXPECT_EQ(got.log.find("URL Added in Cache."), std::string::npos) << got.log;
}

struct RatedPage {
    const char *label;
    const char *path;
    std::string page;
    const char *system;  // the rating system that blocks it, or null when it passes
};

std::string labelled(const std::string &head_label, const std::string &body_extra = "")
{
    return "<!DOCTYPE html>\n<HTML>\n<HEAD>\n<TITLE>Rated</TITLE>\n" + head_label +
           "</HEAD>\n<BODY>\n<P>A page with a rating label.</P>\n" + body_extra +
           "</BODY>\n</HTML>\n";
}

// The limits: ICRA 0 for every code, RSAC 2, SafeSurf 3. Labels come in any letter case: the
// page text is lowered before the search.
TEST_F(ContentFiltering, RatingLabelsAboveTheLimitsBlockThePage)
{
    const std::string meta = "<META http-equiv=\"PICS-Label\" content='";
    const std::string icra_over =
        meta + "(PICS-1.1 \"http://www.icra.org/ratingsv02.html\" "
        "l gen true for \"http://localhost\" r (ca 0 na 1 oa 0))'>\n";
    const std::string icra_within =
        meta + "(PICS-1.1 \"http://www.icra.org/ratingsv02.html\" "
        "l gen true for \"http://localhost\" r (ca 0 na 0 oa 0))'>\n";
    const std::string rsac_over =
        meta + "(PICS-1.1 \"http://www.rsac.org/ratingsv01.html\" "
        "l gen true comment \"RSACi North America Server\" for \"http://localhost\" "
        "on \"1999.01.01T00:00-0000\" r (n 0 s 0 v 3 l 0))'>\n";
    const std::string safesurf_over =
        meta + "(PICS-1.1 \"http://www.classify.org/safesurf/\" "
        "l r (SS~~000 1 SS~~002 5))'>\n";
    const std::string icra_and_rsac_over =
        meta + "(PICS-1.1 \"http://www.icra.org/ratingsv02.html\" l r (na 1) "
        "\"http://www.rsac.org/ratingsv01.html\" l r (v 3))'>\n";
    // The page reaches the check lowered, where the code 00A is never found.
    const std::string safesurf_00a =
        meta + "(PICS-1.1 \"http://www.classify.org/safesurf/\" l r (SS~~00A 9))'>\n";
    const RatedPage pages[] = {
        {"ICRA code over its limit", "/rated-icra.html", labelled(icra_over), "ICRA"},
        {"RSAC violence over its limit", "/rated-rsac.html", labelled(rsac_over), "RSAC"},
        {"SafeSurf code over its limit", "/rated-safesurf.html", labelled(safesurf_over),
         "SafeSurf"},
        {"ICRA and RSAC over: ICRA decides", "/rated-both.html", labelled(icra_and_rsac_over),
         "ICRA"},
        {"label within the limits", "/rated-fine.html", labelled(icra_within), nullptr},
        {"SafeSurf 00A over its limit", "/rated-00a.html", labelled(safesurf_00a), nullptr},
        {"label after the head", "/rated-late.html", labelled("", icra_over), nullptr},
    };
    for (const RatedPage &rated : pages) {
        SCOPED_TRACE(rated.label);
        origin().set(rated.path, response("text/html", rated.page));
        Exchange got = get(rated.path);
        const std::string url = std::string("localhost") + rated.path;
        if (!rated.system) {
            EXPECT_EQ(got.reply, origin().get(rated.path));
            EXPECT_NE(got.log.find("rating retval = 0\n"), std::string::npos) << got.log;
            continue;
        }
        const std::string system = rated.system;
        EXPECT_NE(got.reply.find(system + " rating violated"), std::string::npos) << got.reply;
        EXPECT_EQ(got.reply.find("A page with a rating label"), std::string::npos) << got.reply;
        EXPECT_NE(got.log.find("Client IP:127.0.0.1,URL:" + url +
                               ",STATUS:BLOCKED,Rating Violation:" + system + "\n"),
                  std::string::npos) << got.log;
        EXPECT_NE(violation_log(daemon()).find("\"" + url + "\" \"Rating Violation\" \"" +
                                               system + "\"\n"),
                  std::string::npos) << violation_log(daemon());
    }
}

struct TypedResponse {
    const char *path;
    const char *content_type;  // as the origin sends it
    const char *blocked_as;    // the media type named on the block page, or null when it passes
};

TEST_F(ContentFiltering, BlockedContentTypeGetsTheBlockPage)
{
    const std::string clip = pseudo_random_bytes(20000, 5);
    const TypedResponse responses[] = {
        {"/clip.mp4", "video/mp4", "video/mp4"},
        {"/clip.webm", "video/webm; codecs=\"vp9\"", "video/webm"},
        {"/clip.bin", "application/octet-stream", nullptr},
    };
    for (const TypedResponse &typed : responses) {
        SCOPED_TRACE(typed.path);
        origin().set(typed.path, response(typed.content_type, clip));
        Exchange got = get(typed.path);
        if (!typed.blocked_as) {
            EXPECT_EQ(got.reply, origin().get(typed.path));
            continue;
        }
        const std::string type = typed.blocked_as;
        const std::string url = std::string("localhost") + typed.path;
        EXPECT_NE(got.reply.find("access to content type " + type + " blocked"), std::string::npos)
            << got.reply;
        EXPECT_EQ(got.reply.find(clip.substr(0, 64)), std::string::npos);
        EXPECT_NE(got.log.find("blocking content " + type + "\n"), std::string::npos) << got.log;
        EXPECT_NE(got.log.find("Client IP:127.0.0.1,URL:" + url + ",STATUS:BLOCKED,MIME Blocked:" +
                               type + "\n"),
                  std::string::npos) << got.log;
        EXPECT_NE(violation_log(daemon()).find("\"" + url + "\" \"MIME Blocked\" \"" + type +
                                               "\"\n"),
                  std::string::npos) << violation_log(daemon());
    }
}

// With content checking off the offensive page goes through untouched, header and body.
TEST(ContentCheckOff, OffensivePagePassesByteForByte)
{
    CannedOrigin origin;
    std::vector<std::string> config = filtering_config;
    std::replace(config.begin(), config.end(), std::string("contentcheck = 1"),
                 std::string("contentcheck = 0"));
    Vetreld daemon(config);
    write_category_files(daemon);
    ASSERT_TRUE(daemon.start()) << daemon.failure();
    origin.set("/arena.html", response("text/html", offensive_page, last_modified(modified_first)));

    Exchange got = fetch_raw(daemon, origin.url("/arena.html", page_host));
    EXPECT_EQ(got.reply, origin.get("/arena.html"));
    // The verdict still looks at the rating labels; only the phrase scoring is off.
    EXPECT_NE(got.log.find("rating retval = 0\n"), std::string::npos) << got.log;
    EXPECT_EQ(got.log.find("checking for content"), std::string::npos) << got.log;
    EXPECT_EQ(got.log.find("STATUS:BLOCKED"), std::string::npos) << got.log;
    EXPECT_EQ(violation_log(daemon), "");
}

std::string html_response(const std::string &body, std::size_t announced)
{
    return "HTTP/1.1 200 OK\r\nServer: e2e-origin\r\nContent-Type: text/html; charset=utf-8\r\n"
           "Content-Length: " + std::to_string(announced) + "\r\nConnection: close\r\n\r\n" + body;
}

std::string chunked_html_response(const std::string &coding, const std::string &chunks)
{
    return "HTTP/1.1 200 OK\r\nContent-Type: text/html\r\nTransfer-Encoding: " + coding +
           "\r\nConnection: close\r\n\r\n" + chunks;
}

// text with insert placed right after the first occurrence of after.
std::string inserted(std::string text, const std::string &after, const std::string &insert)
{
    return text.insert(text.find(after) + after.size(), insert);
}

struct PopupPage {
    const char *label;
    std::string url;
    std::string sent;
    std::string expected;
    int addpopup;              // the routing's pop-up decision
    std::size_t first_piece;   // body bytes of the first read, when the blocker goes into it
};

TEST(PopupBlocker, HtmlPagesGetTheScriptAfterTheirHtmlTagUnlessAllowed)
{
    const std::string script = read_file(etc_dir() + "/popup.js");
    ASSERT_FALSE(script.empty());
    CannedOrigin origin;
    Vetreld daemon({"blockpopup = 1", "popup_script = " + etc_dir() + "/popup.js"});
    const std::string lists = daemon.root() + VETREL_CONFIG_DIR;
    write_file(lists + "popup.url", "localhost/allowed.html\n");
    write_file(lists + "popup.dom", "127.0.0.1\n");
    ASSERT_TRUE(daemon.start()) << daemon.failure();

    const std::string tag = "<html lang=\"en\">";
    const std::string head = "<!DOCTYPE html>\n" + tag + "\n<head><title>Shop</title></head>\n";
    const std::string page = head + "<body><p>Offers</p></body>\n</html>\n";
    const std::string both_cases = "<HTML><head></head><body>see <html> here</body></HTML>\n";
    const std::string tail = "<body><p>Offers of the week</p></body>\n</html>\n";
    char sizes[2][16];
    std::snprintf(sizes[0], sizeof sizes[0], "%zx\r\n", head.size());
    std::snprintf(sizes[1], sizeof sizes[1], "%zx\r\n", tail.size());
    const std::string chunks = sizes[0] + head + "\r\n" + sizes[1] + tail + "\r\n0\r\n\r\n";
    const std::string fragment = "<div>Offers</div>\n";
    const std::size_t grown = page.size() + script.size();
    std::string negative = html_response(page, page.size());
    negative.replace(negative.find("Content-Length: "), 16 + std::to_string(page.size()).size(),
                     "Content-Length: -5");
    std::string huge = html_response(page, page.size());
    huge.replace(huge.find("Content-Length: "), 16 + std::to_string(page.size()).size(),
                 "Content-Length: 99999999999999999999999");

    auto page_url = [&origin](const std::string &path) { return origin.url(path, page_host); };
    const PopupPage pages[] = {
        {"html tag after a doctype", page_url("/page.html"), html_response(page, page.size()),
         html_response(inserted(page, tag, script), grown), 1, page.size()},
        {"upper-case tag before a lower-case one", page_url("/both.html"),
         html_response(both_cases, both_cases.size()),
         html_response(inserted(both_cases, "<HTML>", script), both_cases.size() + script.size()),
         1, both_cases.size()},
        // No length to raise: the decoded body arrives up to the close. Both chunks are read as
        // one piece.
        {"chunked page", page_url("/chunked.html"), chunked_html_response("chunked", chunks),
         chunked_html_response("identity", inserted(head + tail, tag, script)), 1,
         head.size() + tail.size()},
        {"URL on the allow list", page_url("/allowed.html"), html_response(page, page.size()),
         html_response(page, page.size()), 0, 0},
        {"host on the allow list", origin.url("/page.html", "127.0.0.1"),
         html_response(page, page.size()), html_response(page, page.size()), 0, 0},
        {"no html tag", page_url("/fragment.html"), html_response(fragment, fragment.size()),
         html_response(fragment, fragment.size()), 1, 0},
    };
    for (const PopupPage &test_case : pages) {
        SCOPED_TRACE(test_case.label);
        const std::string path = request_path("GET " + test_case.url + " HTTP/1.0");
        origin.set(path, test_case.sent);
        Exchange got = fetch_raw(daemon, test_case.url);
        EXPECT_EQ(got.reply, test_case.expected);
        EXPECT_NE(got.log.find("addpopup -> " + std::to_string(test_case.addpopup) + "\n"),
                  std::string::npos) << got.log;
        if (test_case.first_piece == 0) {
            EXPECT_EQ(got.log.find("blocking popup"), std::string::npos) << got.log;
            continue;
        }
        EXPECT_NE(got.log.find(",SIZE:" + std::to_string(test_case.first_piece + script.size()) +
                               ",URL:localhost" + path + ",STATUS:DELIVERED\n"),
                  std::string::npos) << got.log;
    }

    // A length that is no length frames the page for nobody: the answer is refused, not relayed
    // with a blocker the length cannot count.
    for (const auto &[label, sent] : {std::pair{"negative Content-Length", negative},
                                      std::pair{"Content-Length beyond every integer", huge}}) {
        SCOPED_TRACE(label);
        origin.set("/unusable.html", sent);
        Exchange got = fetch_raw(daemon, page_url("/unusable.html"));
        EXPECT_TRUE(got.reply.starts_with("HTTP/1.1 502 Bad Gateway\r\n")) << got.reply;
        EXPECT_EQ(got.reply.find("Offers"), std::string::npos) << got.reply;
    }

    // nginx's own page through curl: the raised length must match the body that arrives.
    Nginx nginx;
    nginx.add_file("shop.html", page);
    ASSERT_TRUE(nginx.start()) << nginx.failure();
    std::string url = nginx.url("/shop.html");
    url.replace(url.find("127.0.0.1"), 9, "localhost");
    RunResult run = curl(through_proxy(daemon.port(), {"--max-time", "30", url}));
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.out, inserted(page, tag, script));
}

}  // namespace
