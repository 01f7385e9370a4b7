// The URL and domain lists: the wildcard matcher and its first-occurrence rule, the string tests,
// the domain rule, the list-file line rule, loading and its failures, the URL-file regeneration,
// the list tests and their log lines, and URLs added at run time (with the refusals that keep a
// master file one entry per line).
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "file_modes.h"
#include "globals_snapshot.h"
#include "test_support.h"
#include "vetrel/debug_log.h"
#include "vetrel/globals.h"
#include "vetrel/paths.h"
#include "vetrel/url_lists.h"
#include "vetrel/util.h"

namespace {

using vetrel::test::GlobalsSnapshot;
using vetrel::test::LogCapture;
using vetrel::test::read_file;
using vetrel::test::TempRoot;
using vetrel::test::write_file;

// ---- matcher and string tests -----------------------------------------------------------------

TEST(UrlListsMatching, WildcardPatterns)
{
    // expected is the whole result of isMatching: 1 if the pattern covers the entire text, 0 if
    // not.
    struct Case {
        const char *text, *pattern;
        int expected;
    };
    // The text between stars is searched from left to right, and a pattern without a final star
    // must end where the text ends. In "a.example.com.example.com" the segment ".example.com" is
    // found at offset 1 and ends at 13; twelve characters are left over, so the result is 0
    // although the text ends with that very segment. Case matters: "Ab" does not match "ab*".
    const Case cases[] = {
        {"abXcd", "ab*cd", 1},
        {"abcd", "ab*cd", 1},
        {"abXcdY", "ab*cd", 0},
        {"xcdy", "*cd*", 1},
        {"anything at all", "*", 1},
        {"", "*", 1},
        {"", "", 1},
        {"a", "", 0},
        {"ab", "ab", 1},
        {"abc", "ab", 0},
        {"Ab", "ab*", 0},
        {"a.example.com", "*.example.com", 1},
        // Each segment binds to its first occurrence and is never tried further on.
        {"a.example.com.example.com", "*.example.com", 0},
        {"abab", "a*b", 0},
        {"xabyab", "*ab", 0},
        {"news.example.com/ads/banner.gif", "*.example.com/ads/*", 1},
        {"news.example.com/ads", "*.example.com/ads/*", 0},
        // Two stars in a row make an empty segment, found at once, and the end rule then asks
        // whether the pattern is used up.
        {"", "**", 0},
        {"x", "**", 1},
        {"ab", "ab**", 0},
        {"abx", "ab**", 1},
        {"xa", "*a**", 0},
        {"xab", "*a**", 1},
        {"www.casino.com", "www.casino*", 1},
        {"casino.com", "www.casino*", 0},
    };
    for (const Case &c : cases)
        EXPECT_EQ(isMatching(c.text, c.pattern), c.expected) << c.text << " / " << c.pattern;
    // A null text or pattern gives no match, even against "*".
    EXPECT_EQ(isMatching(nullptr, "*"), 0);
    EXPECT_EQ(isMatching("a", nullptr), 0);
}

TEST(UrlListsMatching, StringTests)
{
    // The text comes first and the prefix second. An empty prefix fits every text, and case
    // counts.
    EXPECT_EQ(beginsWith("example.com/x", "example.com"), 1);
    EXPECT_EQ(beginsWith("example.com", "example.com/x"), 0);
    EXPECT_EQ(beginsWith("Example.com", "example"), 0);
    EXPECT_EQ(beginsWith("x", ""), 1);

    // Returns the offset of the first occurrence, 0 for an empty pattern and -1 if there is none.
    // A result of 0 is therefore a hit, and callers must compare with -1.
    EXPECT_EQ(strsearch("abcabc", "cab"), 2);
    EXPECT_EQ(strsearch("abc", ""), 0);
    EXPECT_EQ(strsearch("abc", "abcd"), -1);
    EXPECT_EQ(strsearch("abc", "C"), -1);

    struct ContainsCase {
        const char *text, *pattern;
        int expected;
    };
    // The results are those of isMatching with the pattern set between two stars. An empty pattern
    // becomes "**", which matches "x" but not the empty text.
    const ContainsCase contained[] = {
        {"www.example.com/ads/x", "ads", 1}, {"www.example.com/ads/x", "*ads", 1},
        {"www.example.com", "ads", 0},       {"abc", "a*c", 1},
        {"x", "", 1},                        {"", "", 0},
        {"aXbXc", "b*c", 1},
    };
    for (const ContainsCase &c : contained)
        EXPECT_EQ(contains(c.text, c.pattern), c.expected) << c.text << " / " << c.pattern;

    // The hit must lie wholly before the first delimiter. "ads" is found at 2 in "a/ads?x=ads",
    // but not in "host.com/x?q=ads", where it comes after the question mark. "b?c" spans the
    // delimiter and fails too. Without a delimiter the whole text is searched.
    EXPECT_EQ(containsBeforeDelim("a/ads?x=ads", "ads", '?'), 2);
    EXPECT_EQ(containsBeforeDelim("host.com/x?q=ads", "ads", '?'), -1);
    EXPECT_EQ(containsBeforeDelim("ab?cd", "b?c", '?'), -1);
    EXPECT_EQ(containsBeforeDelim("abc", "c", '/'), 2);
    EXPECT_EQ(containsBeforeDelim("abc", "", '/'), 0);
}

TEST(UrlListsMatching, DomainRule)
{
    struct Case {
        const char *host, *entry;
        // numeric chooses the side on which the host may be longer: for names the entry is the end
        // of the host, for addresses it is the beginning.
        int numeric, expected;
        // Both arguments are trimmed in place, so each row also gives the texts expected after the
        // call.
        const char *host_after, *entry_after;
    };
    // Host and entry may be equal; otherwise a dot must separate the entry from the rest.
    // "badexample.com" fails for want of a dot before "example.com", and "192.1680.0.1" fails
    // because "192.168" is followed by a digit. The names go through the wildcard matcher, so an
    // entry repeated within the host stops at its first occurrence.
    const Case cases[] = {
        {"news.example.com", "example.com", 0, 1, "news.example.com", "example.com"},
        {"a.b.example.com", "example.com", 0, 1, "a.b.example.com", "example.com"},
        {"example.com", "example.com", 0, 1, "example.com", "example.com"},
        {"badexample.com", "example.com", 0, 0, "badexample.com", "example.com"},
        {"Example.com", "example.com", 0, 0, "Example.com", "example.com"},
        {"a.example.com.example.com", "example.com", 0, 0, "a.example.com.example.com", "example.com"},
        {" news.example.com\r\n", "\texample.com ", 0, 1, "news.example.com", "example.com"},
        {"192.168.1.5", "192.168", 1, 1, "192.168.1.5", "192.168"},
        {"192.1680.0.1", "192.168", 1, 0, "192.1680.0.1", "192.168"},
        {"10.1.2.3", "10.1", 1, 1, "10.1.2.3", "10.1"},
        {"10.1.2.3", "10.1.2.3", 1, 1, "10.1.2.3", "10.1.2.3"},
        {"10.1.2.3", "10.12", 1, 0, "10.1.2.3", "10.12"},
        {"10.1.2.3", "2.3", 1, 0, "10.1.2.3", "2.3"},
        // The empty entry covers a host whose first dot is its last character, and no number.
        {"a.", "", 0, 1, "a.", ""},
        {"a..", "", 0, 0, "a..", ""},
        {"a.b", "", 0, 0, "a.b", ""},
        {"", " ", 0, 1, "", ""},
        {"10.1", "", 1, 0, "10.1", ""},
    };
    for (const Case &c : cases) {
        // The function writes to its arguments, so it gets fresh copies and not the literals of
        // the table.
        std::string host = c.host, entry = c.entry;
        EXPECT_EQ(isDomainMatching(host.data(), entry.data(), c.numeric), c.expected)
            << "[" << c.host << "] / [" << c.entry << "]";
        EXPECT_STREQ(host.c_str(), c.host_after);
        EXPECT_STREQ(entry.c_str(), c.entry_after);
    }
}

TEST(UrlListsMatching, DomainEntryLongerThanThePatternBuffer)
{
    // "*." and the entry are cut to 1023 characters: only the first 1021 of the entry count.
    std::string entry(1030, 'e');
    // "*." takes 2 of the 1023 characters and leaves 1021 for the entry, so this host fits the cut
    // pattern exactly. The host built from all 1030 characters has 9 left over and fails.
    std::string cut = "w." + entry.substr(0, 1021);
    std::string whole = "w." + entry;
    // One copy of the entry per call, since each call may trim the text it is given.
    std::string e1 = entry, e2 = entry;
    EXPECT_EQ(isDomainMatching(cut.data(), e1.data(), 0), 1);
    EXPECT_EQ(isDomainMatching(whole.data(), e2.data(), 0), 0);
    // entry + ".*" cut after the dot: only entry + "." itself is covered.
    std::string number = std::string(1021, '1') + "2";
    // number has 1022 characters, so with ".*" the pattern would be 1024 long and loses its star.
    // What remains has to equal the host, which holds for number and a dot but not once a 5
    // follows.
    std::string dot = number + ".";
    std::string more = number + ".5";
    std::string n1 = number, n2 = number;
    EXPECT_EQ(isDomainMatching(dot.data(), n1.data(), 1), 1);
    EXPECT_EQ(isDomainMatching(more.data(), n2.data(), 1), 0);
}

// ---- the line rule of the list files ------------------------------------------------------------

struct TempStream {
    // tmpfile opens a binary stream, so CR, NUL and 0xff bytes come back as written, and the file
    // disappears when it is closed. Rewinding moves to the start, and C also requires such a step
    // between writing to a stream and reading from it.
    explicit TempStream(const std::string &bytes) : file(std::tmpfile())
    {
        std::fwrite(bytes.data(), 1, bytes.size(), file);
        std::rewind(file);
    }
    ~TempStream() { std::fclose(file); }
    FILE *file;
};

// CR and LF each end a line, so CR LF yields an extra empty one. A line end at the end of the file
// is followed by one more empty line, while an empty file has no lines at all.
TEST(UrlListsFiles, LineCountsAndLines)
{
    struct Case {
        std::string bytes;
        // Number of lines with a star anywhere, including one after a NUL, where the line's C text
        // no longer shows it.
        int wildcard_lines;
        std::vector<std::string> lines;   // as C texts
    };
    // "a\0b*\nc" is given with its length of 6 because of the NUL. Its first line reads as "a" and
    // still counts as a wildcard line. The bytes 0xff check that such a character is not taken for
    // the end of the file, and the long lines that no fixed buffer limits the length.
    const Case cases[] = {
        {"", 0, {}},
        {"a", 0, {"a"}},
        {"a\n", 0, {"a", ""}},
        {"a\r\nb", 0, {"a", "", "b"}},
        {"a\rb\r", 0, {"a", "b", ""}},
        {"x*y\n*\nz", 2, {"x*y", "*", "z"}},
        {std::string("a\0b*\nc", 6), 1, {"a", "c"}},
        {"\xff\xfe\n*\xff", 1, {"\xff\xfe", "*\xff"}},
        {std::string(100000, 'u') + "\n" + std::string(70000, '*'), 1,
         {std::string(100000, 'u'), std::string(70000, '*')}},
    };
    for (const Case &c : cases) {
        TempStream stream(c.bytes);
        // Both counts and then the lines are taken from the same stream without a rewind here, so
        // each counting function has to leave the stream at its start.
        EXPECT_EQ(numLines(stream.file), static_cast<int>(c.lines.size()));
        EXPECT_EQ(numWildCardLines(stream.file), c.wildcard_lines);
        for (const std::string &expected : c.lines) {
            // readURL returns a heap copy that the caller must free, which the unique_ptr does
            // even when an assertion leaves the test.
            std::unique_ptr<char, decltype(&std::free)> line(readURL(stream.file), std::free);
            ASSERT_TRUE(line);
            EXPECT_EQ(std::string(line.get()), expected);
        }
        // Past the end the result is an allocated empty text, not null. It looks just like an
        // empty line, so a reader needs the count from numLines to know when to stop.
        std::unique_ptr<char, decltype(&std::free)> end(readURL(stream.file), std::free);
        ASSERT_TRUE(end);
        EXPECT_STREQ(end.get(), "");
    }
}

// ---- loading, regeneration and the list tests ---------------------------------------------------

std::vector<std::string> texts(char **array)
{
    std::vector<std::string> result;
    // The arrays end with a null pointer. A null array is treated as an empty one.
    for (; array && *array; ++array)
        result.emplace_back(*array);
    return result;
}

// Follows the table's own chain, in which a new symbol stands in front, so the names come out in
// reverse order of loading.
std::vector<std::string> names(const SymbolTable *table)
{
    std::vector<std::string> result;
    for (Symbol *s = table->symbols; s; s = s->next)
        result.emplace_back(s->name);
    return result;
}

// The lists under test are globals that each test loads from files in its own temporary root. The
// black lists also need the category globals, which point into names_ and pointers_ and so depend
// on the fixture staying alive.
class UrlLists : public ::testing::Test {
protected:
    void TearDown() override
    {
        // Runs while the category globals still describe what was loaded and the members still
        // exist. Some tests have already freed their lists or loaded none, so the free functions
        // must put up with being called again.
        freeBlackLists();
        freeWhiteList();
        freeADList();
        freePOPUPList();
    }

    std::string config(const std::string &file) const { return root_.under(VETREL_CONFIG_DIR) + file; }

    // Writes the sources of a category but not its ".url" file, which building the list has to
    // generate. Tests that need a URL file as it stands write it themselves.
    void write_list(const std::string &name, const std::string &urls, const std::string &domains,
                    const std::string &phrases = "")
    {
        write_file(config(name + ".url.orig"), urls);
        write_file(config(name + ".dom"), domains);
        write_file(config(name + ".phrase"), phrases);
    }

    // Sets the black-list categories (and the content categories, with the same names).
    void set_categories(const std::vector<std::string> &list_names)
    {
        // The pointers refer to the characters inside names_, so names_ is replaced first and must
        // not change afterwards.
        names_ = list_names;
        pointers_.clear();
        for (std::string &name : names_)
            pointers_.push_back(name.data());
        // The count is held in an unsigned char, so a test can set up at most 255 categories.
        numcategories = static_cast<unsigned char>(names_.size());
        categfiles = pointers_.data();
        numcategories1 = numcategories;
        categfiles1 = pointers_.data();
    }

    GlobalsSnapshot globals_;
    TempRoot root_;
    std::vector<std::string> names_;
    std::vector<char *> pointers_;
};

TEST_F(UrlLists, LoadKeepsEveryEntryVerbatimInFileOrder)
{
    // Seven lines: the CR of the first line and its LF each end one, and the final LF opens an
    // empty last one. The two with a star go to the wildcards and the other five to the table.
    write_file(config("whitelist.url"), "b.com/x\r\n*.ads.com/*\nb.com/x \nwww.c*\n\xff/p\n");
    write_file(config("whitelist.dom"), " example.com\nexample.org\r192.168");
    ASSERT_EQ(makeWhiteList(), 1);
    EXPECT_EQ(texts(whitelist.wildcards), (std::vector<std::string>{"*.ads.com/*", "www.c*"}));
    EXPECT_EQ(texts(whitelist.domains),
              (std::vector<std::string>{" example.com", "example.org", "192.168"}));
    // Newest first; the CR LF pair and the final line feed each give an empty entry.
    EXPECT_EQ(names(whitelist.urls),
              (std::vector<std::string>{"", "\xff/p", "b.com/x ", "", "b.com/x"}));
    // The table serves as a set: the name is what counts, and every value is empty.
    for (Symbol *s = whitelist.urls->symbols; s; s = s->next)
        EXPECT_STREQ(s->value, "");
    EXPECT_EQ(inURLList(&whitelist, "b.com/x"), 1);
    // Blanks belong to the entry. "b.com/x " is found because the file has that line too, while
    // two blanks match nothing.
    EXPECT_EQ(inURLList(&whitelist, "b.com/x "), 1);
    EXPECT_EQ(inURLList(&whitelist, "b.com/x  "), 0);
    // Found because the empty lines of the file became entries with an empty name.
    EXPECT_EQ(inURLList(&whitelist, ""), 1);
    EXPECT_EQ(inURLList(&whitelist, "www.cnn.com"), 1);
    // The host may add to the table itself; the list sees it at once.
    EXPECT_EQ(inURLList(&whitelist, "added.com/x"), 0);
    // Added without going through the list functions. The lookup has to consult the table each
    // time and may not keep a copy of its content.
    ASSERT_TRUE(sym_create_symbol_(whitelist.urls, "added.com/x", "", nullptr, 0));
    EXPECT_EQ(inURLList(&whitelist, "added.com/x"), 1);
}

TEST_F(UrlLists, LoadFailuresLeaveEmptyParts)
{
    {
        LogCapture log(1);
        // No file exists here. The load fails, yet it must leave a table and two empty arrays
        // behind, so that a lookup after a failed load finds nothing.
        EXPECT_EQ(buildURLList("whitelist", &whitelist), -1);
        EXPECT_TRUE(log.contains("%0AIn makeblacklist 1.5---------whitelist\n"));
        EXPECT_TRUE(log.contains("%0AIn readphrase-----\n"));
        EXPECT_TRUE(log.contains("url file " + config("whitelist.url") +
                                 " not found No such file or directory\n"));
    }
    // Stops the test if a part is missing, since the following lines dereference all three.
    ASSERT_TRUE(whitelist.urls && whitelist.wildcards && whitelist.domains);
    EXPECT_EQ(whitelist.urls->count, 0);
    EXPECT_EQ(whitelist.wildcards[0], nullptr);
    EXPECT_EQ(whitelist.domains[0], nullptr);
    char host[] = "example.com";
    EXPECT_EQ(inWhiteList("example.com", host, 0), 0);
    freeWhiteList();

    // This time the URL file exists and the domain file does not. The load reports -1 but keeps
    // the URLs and wildcards already read, so the lookups below still find them.
    write_file(config("adserver.url"), "ads.example.com/x\n*banner*");
    {
        LogCapture log(1);
        EXPECT_EQ(makeADList(), -1);
        std::string text = log.text();
        std::string expected = "domain file " + config("adserver.dom") + " not found No such file or directory";
        ASSERT_NE(text.find(expected), std::string::npos);
        // The message must be the last thing in the log, directly followed by nothing, not even a
        // line feed.
        EXPECT_EQ(text.size(), text.find(expected) + expected.size()) << "no line end after it";
    }
    EXPECT_EQ(texts(adlist.wildcards), std::vector<std::string>{"*banner*"});
    EXPECT_EQ(adlist.domains[0], nullptr);
    char other[] = "ads.example.com";
    EXPECT_EQ(inADList("ads.example.com/x", other, 0), 1);
    EXPECT_EQ(inADList("ads.example.com/y", other, 0), 0);
}

TEST_F(UrlLists, FixedListsAreNotRegenerated)
{
    for (const char *name : {"whitelist", "adserver", "popup"}) {
        // All the sources for a regeneration are present as well, so an unchanged URL file shows
        // that these three lists do not use them.
        write_file(config(std::string(name) + ".url"), "kept.com/x\n");
        write_list(name, "master.com/x\n", "", "<word>1\n");
    }
    ASSERT_EQ(makeWhiteList(), 1);
    ASSERT_EQ(makeADList(), 1);
    ASSERT_EQ(makePOPUPList(), 1);
    for (const char *name : {"whitelist", "adserver", "popup"})
        EXPECT_EQ(read_file(config(std::string(name) + ".url")), "kept.com/x\n") << name;
    char host[] = "kept.com";
    EXPECT_EQ(inPOPUPList("kept.com/x", host, 0), 1);
    // Had the phrase "<word>1" been used, the pattern "word*" would match this host.
    EXPECT_EQ(inPOPUPList("word.com", host, 0), 0);
}

TEST_F(UrlLists, RegenerationFromMasterAndPhrases)
{
    struct Case {
        const char *what;
        std::string phrases, master;
        int anywhere;
        std::string expected;
    };
    // The output is the master text, then the phrase patterns, then one more line feed, so
    // "a.com/x" without phrases becomes "a.com/x\n". The number after a bracket is dropped, and so
    // is a phrase with a blank inside, such as "adult sites". In the long record the first read
    // takes the bracket and 998 letters, leaving 202 of the 1200 for a second pattern.
    const Case cases[] = {
        {"records", "<free>5\n<adult sites>3\n<poker>2\n", "a.com/x\n", 0,
         "a.com/x\nfree*\nwww.free*\npoker*\nwww.poker*\n\n"},
        {"anywhere", "<free>5\n<poker>2\n", "a.com/x\n", 1, "a.com/x\n*free*\n*poker*\n\n"},
        {"blank phrases skipped", "\n<\t>2\n<<>>\n<ok>1\n", "", 0, "ok*\nwww.ok*\n\n"},
        // The first run without angle brackets: the weight, when the brackets hold nothing.
        {"empty brackets", "<>1\n", "", 0, "1*\nwww.1*\n\n"},
        {"no records", "", "a.com/x", 0, "a.com/x\n"},
        {"master without line end", "<free>1\n", "a.com", 0, "a.comfree*\nwww.free*\n\n"},
        {"bare words", "free\n  poker\n", "", 1, "*free*\n\n"},
        {"reads of 999 bytes", "<" + std::string(1200, 'a') + ">1\n", "", 1,
         "*" + std::string(998, 'a') + "*\n*" + std::string(202, 'a') + "*\n\n"},
        {"CR line ends are no line ends", "<a>1\r<b>2\r", "", 0, "a*\nwww.a*\n\n"},
        {"NUL ends what a read shows", std::string("<a\0b>1\n<c>2\n", 12), "", 1, "*a*\n*c*\n\n"},
    };
    for (const Case &c : cases) {
        // readPhrase1 takes the mode from this global and not from an argument, so it has to be
        // set before each call.
        phraseinurl = c.anywhere;
        write_file(config("cat.phrase"), c.phrases);
        write_file(config("cat.url.orig"), c.master);
        EXPECT_EQ(readPhrase1(config("cat.phrase").c_str(), config("cat.url").c_str(),
                              config("cat.url.orig").c_str()),
                  0)
            << c.what;
        EXPECT_EQ(read_file(config("cat.url")), c.expected) << c.what;
    }
}

TEST_F(UrlLists, RegenerationNeedsBothSourceFiles)
{
    // The old file shows whether a failed run touched its output.
    write_file(config("cat.url"), "old\n");
    write_file(config("cat.phrase"), "<p>1\n");
    // The phrase file is there but the master is not; the second call below reverses this.
    EXPECT_EQ(readPhrase1(config("cat.phrase").c_str(), config("cat.url").c_str(),
                          config("cat.url.orig").c_str()),
              -1);
    write_file(config("cat.url.orig"), "new\n");
    EXPECT_EQ(readPhrase1(config("none.phrase").c_str(), config("cat.url").c_str(),
                          config("cat.url.orig").c_str()),
              -1);
    // Neither failure may empty the existing URL file, so the output must not be opened for
    // writing before both sources are known to be readable.
    EXPECT_EQ(read_file(config("cat.url")), "old\n");
    // Both sources exist here, but the output lies in a missing directory, which also has to be
    // reported.
    EXPECT_EQ(readPhrase1(config("cat.phrase").c_str(), config("missing/cat.url").c_str(),
                          config("cat.url.orig").c_str()),
              -1);
}

// The configuration files go to the user kvconf without a shell, and a symbolic link in the
// directory is never followed; where the machine has no such user, nothing changes.
TEST_F(UrlLists, RegenerationHandsTheFilesToTheConfigurationUser)
{
    // Lies outside the configuration directory and is reached from it by the link alone, so a
    // change of its owner would mean the link was followed.
    std::string outside = root_.path() + "/outside";
    write_file(outside, "x");
    ASSERT_EQ(symlink(outside.c_str(), config("link").c_str()), 0);
    write_file(config("cat.phrase"), "<p>1\n");
    write_file(config("cat.url.orig"), "");
    struct stat before;
    ASSERT_EQ(stat(outside.c_str(), &before), 0);
    ASSERT_EQ(readPhrase1(config("cat.phrase").c_str(), config("cat.url").c_str(),
                          config("cat.url.orig").c_str()),
              0);
    struct stat after, url_file;
    ASSERT_EQ(stat(outside.c_str(), &after), 0);
    // Compared with the owner before the call rather than with a fixed user, so the check works
    // whoever runs the tests.
    EXPECT_EQ(after.st_uid, before.st_uid);
    ASSERT_EQ(stat(config("cat.url").c_str(), &url_file), 0);
    // The expected owner depends on the machine: kvconf where that user exists, otherwise the user
    // running the test.
    if (const passwd *user = getpwnam("kvconf"))
        EXPECT_EQ(url_file.st_uid, user->pw_uid);
    else
        EXPECT_EQ(url_file.st_uid, getuid());
}

TEST_F(UrlLists, BlackListCategoriesInOrder)
{
    // shared.com is a domain of the first category and the start of an exact URL of the second,
    // which puts the order of the search to the test.
    write_list("one", "x.com/a\n", "shared.com\n");
    write_list("two", "shared.com/exact\ny.com/*\n", "two.com\n");
    set_categories({"one", "two"});
    ASSERT_EQ(makeBlackLists(), 1);
    // Produced by the load from the master file; the second line feed is the one regeneration adds
    // at the end.
    EXPECT_EQ(read_file(config("one.url")), "x.com/a\n\n");

    struct Case {
        const char *url, *host;
        int expected;
        const char *log;
    };
    // Categories are numbered from 1, and 0 means not listed. Each category is tried completely
    // before the next, its URLs ahead of its domains: "y.com/z" with host "two.com" fits both
    // parts of category 2, and the log names the URL.
    const Case cases[] = {
        // An exact entry of category 2 under a domain of category 1: category 1 wins.
        {"shared.com/exact", "shared.com", 1, "shared.com in blacklisted domain"},
        {"y.com/z", "two.com", 2, "y.com/z in blacklisted url"},
        {"x.com/a", "two.com", 1, "x.com/a in blacklisted url"},
        {"z.com/a", "a.two.com", 2, "a.two.com in blacklisted domain"},
        {"z.com/a", "z.com", 0, nullptr},
    };
    for (const Case &c : cases) {
        // A new capture for each case, so the last one can require that a lookup without a hit
        // logs nothing.
        LogCapture log(4);
        std::string host = c.host;
        EXPECT_EQ(inBlackLists(c.url, host.data(), 0), c.expected) << c.url;
        if (c.log)
            EXPECT_TRUE(log.contains(c.log)) << log.text();
        else
            EXPECT_EQ(log.text(), "");
    }
}

TEST_F(UrlLists, CategoryNumbersBeyond127)
{
    std::vector<std::string> list_names;
    // Just the last of the 200 categories has an entry, so the lookup has to pass 199 empty ones
    // and return 200. Held in a signed char, that number would come out as -56.
    for (int i = 0; i < 200; ++i) {
        list_names.push_back("c" + std::to_string(i));
        write_list(list_names.back(), i == 199 ? "last.com/x\n" : "", "");
    }
    set_categories(list_names);
    ASSERT_EQ(makeBlackLists(), 1);
    char host[] = "last.com";
    EXPECT_EQ(inBlackLists("last.com/x", host, 0), 200);
    // The lookup is bounded by numcategories and not by what was loaded, so the entry in category
    // 200 is now out of reach.
    numcategories = 150;
    EXPECT_EQ(inBlackLists("last.com/x", host, 0), 0);
}

// The categories are loaded in order, and the failing one is placed in the middle to show what
// happens on either side of it.
TEST_F(UrlLists, BlackListsStopAtTheFirstFailure)
{
    write_list("one", "one.com/x\n", "");
    write_file(config("two.url.orig"), "two.com/x\n");   // no phrase file, no URL file: fails
    write_list("three", "three.com/x\n", "");
    set_categories({"one", "two", "three"});
    EXPECT_EQ(makeBlackLists(), -1);
    char host[] = "none";
    // A category loaded before the failure stays in use.
    EXPECT_EQ(inBlackLists("one.com/x", host, 0), 1);
    EXPECT_EQ(inBlackLists("three.com/x", host, 0), 0);
    // The generated URL file of the third category does not exist, so its load was not even begun;
    // the failed lookup alone would not prove that.
    EXPECT_FALSE(std::ifstream(config("three.url")).good());
}

// A host may build the category array itself, one buildURLList per category.
TEST_F(UrlLists, CategoriesBuiltByTheHost)
{
    write_list("one", "a.com/x\n", "");
    write_list("two", "", "b.com\n");
    // Taken from the C heap because freeBlackLists releases the array. calloc also gives
    // buildURLList zeroed lists to fill.
    categories = static_cast<UrlList *>(std::calloc(2, sizeof(UrlList)));
    // Only the sources were written, so buildURLList itself generates the URL file of a category.
    ASSERT_EQ(buildURLList("one", &categories[0]), 1);
    ASSERT_EQ(buildURLList("two", &categories[1]), 1);
    // Tells the lookups, and later freeBlackLists, how many lists the array holds.
    numcategories = 2;
    char host[] = "x.b.com";
    EXPECT_EQ(inBlackLists("x.b.com/", host, 0), 2);
    EXPECT_EQ(inBlackLists("a.com/x", host, 0), 1);
    freeBlackLists();
    // The pointer is cleared as well, so nothing can use the released array.
    EXPECT_EQ(categories, nullptr);
}

TEST_F(UrlLists, HostAndTriedEntriesAreTrimmedInPlace)
{
    write_file(config("popup.url"), "");
    // Each entry has blanks in a different place, so the text afterwards shows which ones were
    // trimmed.
    write_file(config("popup.dom"), " a.com\nb.com \n c.com \n d.com");
    ASSERT_EQ(makePOPUPList(), 1);
    char host[] = "\tx.b.com ";
    EXPECT_EQ(inPOPUPList("x.b.com/", host, 0), 1);
    EXPECT_STREQ(host, "x.b.com");
    // The search trims an entry when it tries it and stops at the first match. "a.com" was tried
    // and "b.com" matched, so the two after it keep their blanks.
    EXPECT_EQ(texts(popuplist.domains), (std::vector<std::string>{"a.com", "b.com", " c.com ", " d.com"}));
    // A host in the URL's own text: the trim changes the URL that later categories look at.
    write_list("first", "", "nowhere.com\n");
    write_list("second", "ex.com/ads\n", "");
    set_categories({"first", "second"});
    ASSERT_EQ(makeBlackLists(), 1);
    // One buffer serves as URL and host. The leading blank keeps the URL from matching at first;
    // the domain test of category 1 removes it in place, and category 2 then finds "ex.com/ads" in
    // its table.
    char shared[] = " ex.com/ads";
    EXPECT_EQ(inBlackLists(shared, shared, 0), 2);
}

TEST_F(UrlLists, WhiteListTraceLines)
{
    // Three wildcards and three domains are given because the trace shows just the first two of
    // each.
    write_file(config("whitelist.url"), "a.com/1\nb.com/2\n*w1*\n*w2*\n*w3*");
    write_file(config("whitelist.dom"), "d1.com\nd2.com\nd3.com");
    {
        LogCapture log(7);
        ASSERT_EQ(makeWhiteList(), 1);
        std::string text = log.text();
        for (const char *line : {"In WhiteList-----",
                                 "domains whitelist ------------------------------------d1.com d2.com\n",
                                 "url whitelist ------------------------------------*w1* *w2*\n"})
            EXPECT_NE(text.find(line), std::string::npos) << line;
        // The table is walked from the newest symbol, so the URL read last is traced first.
        std::size_t newest = text.find("]: b.com/2");
        std::size_t oldest = text.find("]: a.com/1");
        EXPECT_TRUE(newest != std::string::npos && oldest != std::string::npos && newest < oldest) << text;
    }
    char host[] = "other.com";
    LogCapture log(7);
    EXPECT_EQ(inWhiteList("other.com/", host, 0), 0);
    EXPECT_TRUE(log.contains("did nt matched wid symbol lookup table  \n"));
    EXPECT_TRUE(log.contains("In WhiteList------------------------------------------------------"));
    EXPECT_EQ(inWhiteList("a.com/1", host, 0), 1);
    EXPECT_TRUE(log.contains("funtction inURLList returning 1  \n"));
    // The list is released before it is built again from the changed files.
    freeWhiteList();
    // An empty domain file has no lines, so the trace has no names to print and shows a blank
    // after the dashes.
    write_file(config("whitelist.dom"), "");
    write_file(config("whitelist.url"), "x\n");
    LogCapture short_log(7);
    ASSERT_EQ(makeWhiteList(), 1);
    EXPECT_TRUE(short_log.contains("domains whitelist ------------------------------------ \n"));
    // Without its URL file the load fails, and the trace reports the -1 as well.
    std::remove(config("whitelist.url").c_str());
    freeWhiteList();
    EXPECT_EQ(makeWhiteList(), -1);
    EXPECT_TRUE(short_log.contains("build urlList -1\n"));
}

// The list files that the library writes (a reported URL appended to a category's master file,
// the URL file made anew at each load) get the list files' mode whatever the umask, and a link put
// where one goes is never followed: the file it points to stays as it was.
TEST_F(UrlLists, ListFilesAreWrittenWithTheirModeAndNeverThroughALink)
{
    vetrel::test::UmaskScope open_umask(0);
    write_list("games", "", "");
    set_categories({"games"});
    ASSERT_EQ(makeBlackLists(), 1);
    EXPECT_EQ(vetrel::test::mode_of(config("games.url")), 0644);
    std::remove(config("games.url.orig").c_str());
    addURLToList(0, "new.com/page");
    EXPECT_EQ(vetrel::test::mode_of(config("games.url.orig")), 0644);

    const std::string target = root_.path() + "/elsewhere";
    write_file(target, "untouched\n");
    ASSERT_EQ(chmod(target.c_str(), 0600), 0);
    struct Case {
        const char *file;
        std::function<void()> write;
    } cases[] = {
        {"games.url.orig", [] { addURLToList(0, "other.com/page"); }},
        {"games.url",
         [this] {
             readPhrase1(config("games.phrase").c_str(), config("games.url").c_str(),
                         config("games.url.orig").c_str());
         }},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.file);
        std::remove(config(c.file).c_str());
        ASSERT_EQ(symlink(target.c_str(), config(c.file).c_str()), 0);
        c.write();
        EXPECT_EQ(read_file(target), "untouched\n");
        EXPECT_EQ(vetrel::test::mode_of(target), 0600);
        std::remove(config(c.file).c_str());
    }
}

TEST_F(UrlLists, UrlsAddedAtRunTime)
{
    write_list("porn", "", "");
    write_list("games", "known.com/x\n", "");
    set_categories({"porn", "games"});
    ASSERT_EQ(makeBlackLists(), 1);
    char host[] = "h";
    {
        LogCapture log(5);
        // The index counts from 0, while the lookups number categories from 1. Index 1 is "games",
        // which inBlackLists reports as 2.
        addURLToList(1, "new.com/page");
        EXPECT_TRUE(log.contains("adding url to black list games\n"));
        EXPECT_TRUE(log.contains("url added to file\n"));
    }
    // The new URL works at once, without a reload.
    EXPECT_EQ(inBlackLists("new.com/page", host, 0), 2);
    // Neither a URL added at run time nor one loaded from the file may be added twice, so the
    // master file below has each of them once.
    addURLToList(1, "new.com/page");
    addURLToList(1, "known.com/x");
    EXPECT_EQ(read_file(config("games.url.orig")), "known.com/x\nnew.com/page\n");

    // The host may add to a table itself.
    ASSERT_TRUE(sym_create_symbol_(categories[0].urls, "direct.com/x", "", nullptr, 0));
    // A symbol put straight into the table is found as well, although no master file mentions it.
    EXPECT_EQ(inBlackLists("direct.com/x", host, 0), 1);

    // A content category that is no black-list category: its master file is created, empty.
    std::vector<char *> content = {pointers_[0], pointers_[1], const_cast<char *>("other")};
    // The index of addURLToList refers to this list of three. The black lists still number two, so
    // index 2 has no table in memory to receive the URL.
    categfiles1 = content.data();
    numcategories1 = 3;
    addURLToList(2, "x.com/y");
    EXPECT_EQ(read_file(config("other.url.orig")), "");
    EXPECT_EQ(inBlackLists("x.com/y", host, 0), 0);

    // After a reload the URL comes from the regenerated URL file.
    freeBlackLists();
    // The loaded lists were released, so a hit now proves that the URL went through the master
    // file into the generated URL file.
    ASSERT_EQ(makeBlackLists(), 1);
    EXPECT_EQ(inBlackLists("new.com/page", host, 0), 2);
}

TEST_F(UrlLists, AddedUrlsThatWouldBreakTheMasterFileAreRefused)
{
    write_list("cat", "", "");
    set_categories({"cat"});
    ASSERT_EQ(makeBlackLists(), 1);
    struct Case {
        int index;
        const char *url;
    };
    // A line end would split the URL into two entries: after a reload "a.com/\n*" would add the
    // line "*", which matches every URL. A star alone would turn an exact URL into a pattern. With
    // one category the only valid index is 0, so 1 and -1 are out of range on either side.
    const Case cases[] = {{0, "a.com/\n*"}, {0, "a.com/\r"}, {0, "a.com/*"}, {1, "a.com/x"},
                          {-1, "a.com/x"}, {0, nullptr}};
    for (const Case &c : cases) {
        LogCapture log(2);
        addURLToList(c.index, c.url);
        // Each refusal has to leave something in the log, since addURLToList is called here
        // without any result to check.
        EXPECT_NE(log.text(), "") << c.index << " " << (c.url ? c.url : "(null)");
    }
    EXPECT_EQ(read_file(config("cat.url.orig")), "");
    EXPECT_EQ(categories[0].urls->count, 2);   // the two empty lines of the regenerated file
    char host[] = "a.com";
    EXPECT_EQ(inBlackLists("a.com/anything", host, 0), 0);
}

TEST_F(UrlLists, FreedListsFindNothing)
{
    write_list("cat", "a.com/x\n", "a.com\n");
    set_categories({"cat"});
    ASSERT_EQ(makeBlackLists(), 1);
    // Category and domain both matched before this call; afterwards the lookup has no array to
    // search and must answer 0.
    freeBlackLists();
    EXPECT_EQ(categories, nullptr);
    char host[] = "a.com";
    EXPECT_EQ(inBlackLists("a.com/x", host, 0), 0);
    // The white list was not loaded in this test, so this also covers freeing and searching a list
    // that was never built.
    freeWhiteList();
    EXPECT_EQ(inWhiteList("a.com/x", host, 0), 0);
}

}  // namespace
