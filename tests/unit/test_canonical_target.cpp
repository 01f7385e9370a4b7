// The canonical request target: host and URL forms, their idempotence, the query kept as sent,
// the resource a list is asked about besides the URL, the target forms that are read at all, and
// the lists matching it whatever case their entries and the requests were written in.
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "canonical_target.h"
#include "target_syntax.h"
#include "globals_snapshot.h"
#include "ownership.h"
#include "test_support.h"
#include "vetrel/request_check.h"
#include "vetrel/vetrel.h"

namespace {

using vetrel::MallocText;
using vetrel::test::GlobalsSnapshot;
using vetrel::test::read_file;
using vetrel::test::TempRoot;
using vetrel::test::write_file;

// EXPECT_TRUE does not stop the test, so a null result is reported and then replaced by "",
// because building a std::string from null is undefined. For the rows that expect "", that check
// is the one thing telling null from an empty text. The text is copied into the returned string
// before canonical goes out of scope.
std::string host_of(const char *host)
{
    MallocText canonical(vetrel::canonical_host(host));
    EXPECT_TRUE(canonical);
    return canonical ? canonical.get() : "";
}

std::string url_of(const char *url)
{
    MallocText canonical(vetrel::canonical_url(url));
    EXPECT_TRUE(canonical);
    return canonical ? canonical.get() : "";
}

// Both pointers refer to string literals, so a Row owns nothing.
// BlackListedHostsMatchInAnySpelling reuses the pair with another meaning: there expected holds
// the request's host, not a result.
struct Row {
    const char *input, *expected;
};

TEST(CanonicalTarget, Hosts)
{
    const Row rows[] = {
        {"VM", "vm"},
        {"Casino.Example", "casino.example"},
        {"user:pw@Host", "host"},
        {"a@b@Host.example", "host.example"},   // user-info runs to the last '@'
        {"host.", "host"},
        {"Host.:8080", "host"},
        {"host:8080", "host"},
        {"host:", "host"},
        {"host..", "host"},
        {"host.:80.", "host"},                  // each of port and dot hid the other
        {".", ""},
        {"", ""},
        {"10.0.0.1:81", "10.0.0.1"},
        {"[::1]:8080", "[::1]"},
        {"[::1]", "[::1]"},
        {"fe80::1", "fe80::1"},                 // a bare address's colons are no port
        {"host:80x", "host:80x"},
        {"\xC3\x84XY", "\xC3\x84xy"},            // only ASCII letters change
        {"127.1", "127.0.0.1"},                 // an address in the other forms resolvers accept
        {"0x7F.0.0.1:8080", "127.0.0.1"},
        {"2130706433", "127.0.0.1"},
        {"0177.0.0.01", "127.0.0.1"},
        {"127.0.0.1.", "127.0.0.1"},
        {"1.2.3.4.5", "1.2.3.4.5"},             // no address: a name as it is
        {"0x.example", "0x.example"},
    };
    for (const Row &row : rows) {
        EXPECT_EQ(host_of(row.input), row.expected) << "[" << row.input << "]";
        // The expected text goes through a second time and must come back unchanged, so a new
        // row's expected value has to be canonical itself.
        EXPECT_EQ(host_of(row.expected), row.expected) << "again: [" << row.expected << "]";
    }
    // Called directly, since host_of would report the null as a failure.
    EXPECT_EQ(vetrel::canonical_host(nullptr), nullptr);
}

TEST(CanonicalTarget, Urls)
{
    // A ".." with nothing left to remove is dropped: host/a/b/../../.. loses b, then a, and ends
    // as host. A trailing '/' goes when the URL ends there but stays before a query, so host/a/.
    // gives host/a while host/a/.?x gives host/a/?x.
    const Row rows[] = {
        {"VM/x", "vm/x"},
        {"127.1/x", "127.0.0.1/x"},
        {"Host", "host"},
        {"user:pw@Host./a", "host/a"},
        {"Host.:8080/a", "host/a"},
        {"host//a///b", "host/a/b"},
        {"host/a/./b/../c", "host/a/c"},
        {"host/../../x", "host/x"},
        {"host/a/..", "host"},
        {"host/a/b/../../..", "host"},
        {"host/a/.", "host/a"},
        {"host/a/", "host/a"},
        {"host/", "host"},
        {"host/./", "host"},
        {"host/A/B", "host/A/B"},               // the path keeps its case
        {"host/..a/.b/a../...", "host/..a/.b/a../..."},
        {"h@host/x@y", "host/x@y"},             // an '@' in the path is no user-info
        {"", ""},
        {"/a/../b", "/b"},                      // no host at all
        // The query is kept byte for byte; a '/' before it stays, as the client's URL had it.
        {"host/a?q=/../B//C", "host/a?q=/../B//C"},
        {"host/a/../b?x=/./", "host/b?x=/./"},
        {"Host?Q=A/../B", "host?Q=A/../B"},
        {"host/?x", "host/?x"},
        {"host//?x", "host/?x"},
        {"host/a/..?x", "host/?x"},
        {"host/a//?x", "host/a/?x"},
        {"host/a/.?x?y", "host/a/?x?y"},
    };
    for (const Row &row : rows) {
        EXPECT_EQ(url_of(row.input), row.expected) << "[" << row.input << "]";
        EXPECT_EQ(url_of(row.expected), row.expected) << "again: [" << row.expected << "]";
    }
    EXPECT_EQ(vetrel::canonical_url(nullptr), nullptr);
}

TEST(CanonicalTarget, QueryAndHostParts)
{
    // The cut is at the first '?', so a later one goes with the query.
    EXPECT_EQ(vetrel::without_query("host/a?b?c"), "host/a");
    EXPECT_EQ(vetrel::without_query("host/a"), "host/a");
    EXPECT_EQ(vetrel::without_query("?x"), "");

    // These are list entries, not requests: wildcards stay, and lowering stops at the first '/' or
    // '?'. An entry starting with '/' has an empty host part and is left as it is.
    const Row entries[] = {
        {"Casino.Example/Path?Q", "casino.example/Path?Q"},
        {"*.Ads.COM/Banner*", "*.ads.com/Banner*"},
        {"Host?Q=A/B", "host?Q=A/B"},
        {"/Path", "/Path"},
        {"", ""},
    };
    for (const Row &row : entries) {
        // The function edits its argument in place, so it gets a writable copy; a string literal
        // must not be written to.
        std::string entry = row.input;
        vetrel::lower_case_host_part(entry.data());
        EXPECT_EQ(entry, row.expected);
    }
}

TEST(CanonicalTarget, ListedResources)
{
    using vetrel::ListRole;
    struct Resource {
        const char *url;
        bool encoded_query_mark;
        const char *refusing, *allowing;
    };
    const Resource rows[] = {
        {"host/a?x=1", false, "host/a", "host/a"},
        {"host/a?", false, "host/a", "host/a"},
        {"host/a/?x", false, "host/a", "host/a"},      // the final '/' goes, as without a query
        {"host/?x", false, "host", "host"},
        {"host?x", false, "host", "host"},
        {"host/a?x?y", false, "host/a", "host/a"},
        {"host/a", false, "host/a", "host/a"},
        {"host", false, "host", "host"},
        {"", false, "", ""},
        // A '#' is in the URL only where the client encoded it: a server may cut there.
        {"host/a#b", false, "host/a", "host/a#b"},
        {"host/a?x#y", false, "host/a", "host/a"},
        // "host/a%3Fb": one server serves "/a" with a query, another a file named "a?b".
        {"host/a?b", true, "host/a", "host/a?b"},
        {"host/a?b?c", true, "host/a", "host/a?b?c"},
    };
    for (const Resource &row : rows) {
        EXPECT_EQ(vetrel::listed_resource(row.url, ListRole::refusing, row.encoded_query_mark),
                  row.refusing)
            << row.url;
        EXPECT_EQ(vetrel::listed_resource(row.url, ListRole::allowing, row.encoded_query_mark),
                  row.allowing)
            << row.url;
    }
}

TEST(TargetSyntax, FragmentsAreNoPartOfTheTarget)
{
    EXPECT_EQ(vetrel::without_fragment("/a?x#y"), "/a?x");
    EXPECT_EQ(vetrel::without_fragment("/a#"), "/a");
    EXPECT_EQ(vetrel::without_fragment("http://h#@other/x"), "http://h");
    EXPECT_EQ(vetrel::without_fragment("/a%23b"), "/a%23b");
    EXPECT_EQ(vetrel::without_fragment(""), "");
}

TEST(TargetSyntax, TargetsThatEveryPeerReadsAlike)
{
    struct Target {
        const char *text;
        bool connect, readable;
    };
    const Target rows[] = {
        {"/", false, true},
        {"/a/b?q=\\x", false, true},                  // the query is the server's to read
        {"/a%2F..%2Fb", false, true},                  // the filter decodes before it resolves
        {"/a%3Fb", false, true},
        {"/a%3F..", false, true},                      // a segment that ends in dots, no ".."
        {"http://Host.Example/a", false, true},
        {"HTTPS://host:8443", false, true},
        {"http://user@host:80/x", false, true},
        {"http://u%40x;y@host/x", false, true},
        {"http://under_score-1.example./", false, true},
        {"host.example:443", true, true},
        {"host.example", true, true},
        // Where the proxy's reader and an RFC parser end the authority differently.
        {"http://blocked.test?@allowed.example/", false, false},
        {"http://host?x", false, false},
        {"http://user:pw@host/", false, false},
        {"http://a@b@host/", false, false},
        {"http://host:80:80/", false, false},
        {"http://host:/", false, false},
        {"http://host:65536/", false, false},
        {"http://host:+80/", false, false},
        {"http://@host/", false, true},
        {"http:///x", false, false},
        {"http://%62locked.test/", false, false},
        {"http://[::ffff:127.0.0.1]:80/", false, false},
        {"http://[::1]/", false, false},
        {"http://h\\@other/", false, false},
        // No scheme that the proxy serves.
        {"xhttp://host/", false, false},
        {"ftp://host/", false, false},
        {"http:/host/", false, false},
        {"host/x", false, false},
        {"*", false, false},
        // Paths that peers resolve to different resources.
        {"/a\\b", false, false},
        {"http://host/x\\..\\y", false, false},
        {"/x%5C..%5Cy", false, false},
        {"/x%5c", false, false},
        {"/x%00", false, false},
        {"/x%00/../y", false, false},
        {"/x%3F/../y", false, false},
        {"/x%3f/%2E%2E/y", false, false},
        {"/x%23/../y", false, false},
        {"/x/../y?a=%3F/../b", false, true},           // in the query nothing climbs
        {"/x?/../y", false, true},
        // CONNECT names a host and a port, nothing else.
        {"user@host:443", true, false},
        {"host:443/x", true, false},
        {"http://host:443", true, false},
        {"[::1]:443", true, false},
    };
    for (const Target &row : rows)
        EXPECT_EQ(vetrel::is_readable_target(row.text, row.connect), row.readable) << row.text;
}

TEST(TargetSyntax, HostFieldsAndEncodedQueryMarks)
{
    for (const char *value : {"host", "Host.Example:8080", "127.0.0.1:1"})
        EXPECT_TRUE(vetrel::is_readable_host_field(value)) << value;
    for (const char *value : {"", "host:", "host:80:80", "user@host", "[::1]:80", "h%41", "h/x",
                              "\thost", "host:0"})
        EXPECT_FALSE(vetrel::is_readable_host_field(value)) << value;

    EXPECT_TRUE(vetrel::has_encoded_query_mark_in_path("/a%3Fb"));
    EXPECT_TRUE(vetrel::has_encoded_query_mark_in_path("http://host/a%3fb?x"));
    EXPECT_FALSE(vetrel::has_encoded_query_mark_in_path("/a?b=%3F"));
    EXPECT_FALSE(vetrel::has_encoded_query_mark_in_path("/a%253F"));
    EXPECT_FALSE(vetrel::has_encoded_query_mark_in_path("/a%3"));
    EXPECT_FALSE(vetrel::has_encoded_query_mark_in_path("host:443"));
}

// The request line as the connection cycle takes it: URL extracted, decoded, made canonical.
std::string policy_url(const std::string &request_line)
{
    // A header of one line is enough, as getURL is given just the first node. The text is a heap
    // copy that nothing here frees itself; it is left to destroyHeader.
    HttpHeader header{};
    header.first = createHeaderLine();
    header.first->text = strdup(request_line.c_str());
    int port = 0;
    char *host = nullptr;
    // The host comes back through an out parameter and is the caller's to free; starting it at
    // null keeps the free valid if it is not set. The URL is used after destroyHeader, so it must
    // not point into the header.
    MallocText url(getURL(header.first, &port, &host));
    std::free(host);
    destroyHeader(&header);
    EXPECT_TRUE(url) << request_line;
    if (!url)
        return "";
    // Decoding has to come before url_of: /x/%2E%2E/Games must first become /x/../Games for the
    // ".." to be resolved, giving /Games.
    MallocText decoded(decodeURL(url.get()));
    return decoded ? url_of(decoded.get()) : "";
}

class CanonicalLists : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The files have to exist before makeBlackLists runs below.
        write_list("casino", "Casino.Example/Games\n*.Bet.Example/*\n", "Poker.Example\nVM\n");
        names_ = {"casino"};
        // categfiles needs writable char pointers, so pointers_ points into the strings of names_.
        // Neither vector may change while the globals refer to them.
        pointers_ = {names_[0].data()};
        numcategories = 1;
        categfiles = pointers_.data();
        numcategories1 = 1;
        categfiles1 = pointers_.data();
        // A failure here skips the test body, but TearDown still runs.
        ASSERT_EQ(makeBlackLists(), 1);
    }

    void TearDown() override
    {
        freeBlackLists();
        freeWhiteList();
    }

    std::string config(const std::string &file) const
    {
        return root_.under(VETREL_CONFIG_DIR) + file;
    }

    void write_list(const std::string &name, const std::string &urls, const std::string &domains)
    {
        write_file(config(name + ".url.orig"), urls);
        write_file(config(name + ".dom"), domains);
        write_file(config(name + ".phrase"), "");
    }

    // Both arguments are made canonical first, as for a real request, so a match also depends on
    // the lists having lowered their own entries' hosts. The host is passed as a writable buffer.
    static int black_listed(const std::string &url, const std::string &host)
    {
        std::string canonical_host = host_of(host.c_str());
        return inBlackLists(url_of(url.c_str()).c_str(), canonical_host.data(), 0);
    }

    // Declared first, so it is constructed before SetUp changes any global and destroyed after the
    // other members.
    GlobalsSnapshot globals_;
    TempRoot root_;
    std::vector<std::string> names_;
    std::vector<char *> pointers_;
};

TEST_F(CanonicalLists, EntriesWithUpperCaseHostsMatchCanonicalUrls)
{
    EXPECT_EQ(black_listed("casino.example/Games", "casino.example"), 1);
    EXPECT_EQ(black_listed("www.bet.example/x", "www.bet.example"), 1);
    EXPECT_EQ(black_listed("www.poker.example/x", "www.poker.example"), 1);
    // The path keeps its case on both sides.
    EXPECT_EQ(black_listed("casino.example/games", "casino.example"), 0);

    write_file(config("whitelist.url"), "Good.Example/Page\n");
    write_file(config("whitelist.dom"), "Trusted.Example\n");
    ASSERT_EQ(makeWhiteList(), 1);
    char good[] = "good.example";
    EXPECT_EQ(inWhiteList("good.example/Page", good, 0), 1);
    char trusted[] = "news.trusted.example";
    EXPECT_EQ(inWhiteList("news.trusted.example/x", trusted, 0), 1);

    // The files keep the entries as the administrator wrote them.
    EXPECT_EQ(read_file(config("casino.url.orig")), "Casino.Example/Games\n*.Bet.Example/*\n");
    // write_list never writes this file; it appears when the lists are made. Just its start is
    // compared, so more may follow the entries.
    EXPECT_TRUE(read_file(config("casino.url"))
                    .starts_with("Casino.Example/Games\n*.Bet.Example/*\n"));
    EXPECT_EQ(read_file(config("casino.dom")), "Poker.Example\nVM\n");
}

TEST_F(CanonicalLists, BlackListedHostsMatchInAnySpelling)
{
    // The second field is the host as the client spelled it. For CASINO.example.//Games/. the
    // final dot of the host, the doubled slash and the "." segment all go, leaving
    // casino.example/Games, which is the listed entry.
    const Row requests[] = {
        {"VM/x", "VM"},
        {"vm/x", "vm"},
        {"Vm./x", "Vm."},
        {"user@VM/x", "user@VM"},
        {"CASINO.example.//Games/.", "CASINO.example."},
        {"casino.example/x/../Games", "casino.example"},
        {"WWW.Poker.Example./x", "WWW.Poker.Example."},
    };
    for (const Row &request : requests)
        EXPECT_EQ(black_listed(request.input, request.expected), 1) << request.input;
}

TEST_F(CanonicalLists, RequestLinesReachTheListsCanonical)
{
    EXPECT_EQ(policy_url("GET http://VM:8080/x HTTP/1.0"), "vm/x");
    EXPECT_EQ(policy_url("GET http://user@CASINO.Example.:8080//Games/./ HTTP/1.0"),
              "casino.example/Games");
    EXPECT_EQ(policy_url("GET http://casino.example/x/%2E%2E/Games HTTP/1.0"),
              "casino.example/Games");
    // The query is decoded too, but its dot segments are not resolved: %2E%2E turns into ".." and
    // stays.
    EXPECT_EQ(policy_url("GET http://casino.example/Games?next=/../%2E%2E/x HTTP/1.0"),
              "casino.example/Games?next=/../../x");
    std::string url = policy_url("GET http://user@CASINO.Example.:8080//Games/./ HTTP/1.0");
    char host[] = "casino.example";
    EXPECT_EQ(inBlackLists(url.c_str(), host, 0), 1);
}

// What the gate decides (through its dry run, which shares its steps): an exact entry covers its
// URL with any query and fragment; a white-listed one lets its queries pass, but not a path that
// only a server decoding before it splits reads as it.
TEST_F(CanonicalLists, EveryQueryOfAnExactlyListedUrlIsJudgedAsIt)
{
    urlcheck = 1;
    auto verdict = [](const char *target) {
        char text[4096];
        int result = explainRequest("GET", target, text, sizeof text);
        if (result == 0) {
            EXPECT_NE(std::strstr(text, "URL entry \"casino.example/Games\""), nullptr)
                << target << "\n" << text;
        }
        return result;
    };
    for (const char *refused :
         {"http://casino.example/Games?", "http://casino.example/Games?x=1",
          "http://CASINO.example/Games/?x=1", "http://casino.example/Games#x",
          "http://casino.example/Games?#", "http://casino.example/Games%3Fx=1",
          "http://casino.example/Games%23x"})
        EXPECT_EQ(verdict(refused), 0) << refused;
    for (const char *passes : {"http://casino.example/GamesX?x", "http://casino.example/x?/Games"})
        EXPECT_EQ(verdict(passes), 1) << passes;
    EXPECT_EQ(verdict("http://casino.example/x%3F/../Games"), -1);

    write_file(config("whitelist.url"), "casino.example/Games\n");
    write_file(config("whitelist.dom"), "");
    ASSERT_EQ(makeWhiteList(), 1);
    enable_whitelist = 1;
    EXPECT_EQ(verdict("http://casino.example/Games?x=1"), 1);
    EXPECT_EQ(verdict("http://casino.example/Games%3Fx=1"), 0);
}

TEST_F(CanonicalLists, AddedUrlsAreHeldWithLowerCaseHosts)
{
    // The 0 is the index of the category, casino here. The new entry must match at once, without
    // makeBlackLists being called again.
    addURLToList(0, "New.Example/Page");
    EXPECT_EQ(black_listed("NEW.example/Page", "NEW.example"), 1);
    // A second spelling of the same entry adds nothing.
    addURLToList(0, "new.EXAMPLE/Page");
    // The file keeps the first spelling as it was given, with its capitals, and has no fourth line
    // for the second.
    EXPECT_EQ(read_file(config("casino.url.orig")),
              "Casino.Example/Games\n*.Bet.Example/*\nNew.Example/Page\n");
}

}  // namespace
