// The normalised request URL, its host and port, percent decoding, the numeric-host test, the
// Last-Modified date and the trimming routines.
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "header_lines.h"
#include "test_support.h"
#include "vetrel/vetrel.h"

namespace {

using vetrel::test::Header;
using vetrel::test::LogCapture;
using vetrel::test::take;

// Pins the request-URL parser, the percent decoder and the small string helpers through tables of
// inputs and expected results. For the parser, extract() builds a header from plain strings, calls
// getURL on its first line and gathers the URL, host and port into one value that a table row can
// be compared with. The parser also leaves the method in the global request, which the next call
// overwrites, so it is read straight after extract(). Where a returned string goes through take(),
// a null result compares equal to std::nullopt, which keeps "no result" apart from an empty
// string.
struct Extracted {
    std::optional<std::string> url;
    std::string host;
    int port;
};

Extracted extract(const std::vector<std::string> &lines)
{
    Header header(lines);
    // -7 cannot be a port, so finding it after the call proves that getURL wrote none.
    int port = -7;
    char *host = nullptr;
    Extracted result;
    result.url = take(getURL(header.first(), &port, &host));
    result.port = port;
    result.host = host ? host : "<none>";
    // The host is heap memory that passes to the caller; free() accepts the null of a refused
    // request.
    std::free(host);
    return result;
}

TEST(GetURL, AbsoluteAndRelativeForms)
{
    struct Case {
        std::vector<std::string> lines;
        std::optional<std::string> url;
        std::string host;
        int port;
        // Expected content of the global request after the call, not something getURL returns.
        std::string method;
    };
    const std::string host_line = "Host: site.test\r\n";
    const Case cases[] = {
        {{"GET http://site.test:8080/a/b/ HTTP/1.0\r\n"}, "site.test/a/b", "site.test", 8080, "GET"},
        {{"GET http://site.test/a?q=1 HTTP/1.1\r\n"}, "site.test/a?q=1", "site.test", 80, "GET"},
        {{"GET http://site.test/ http/1.0\r\n"}, "site.test", "site.test", 80, "GET"},
        {{"GET http://site.test/a   HTTP/1.0\r\n"}, "site.test/a", "site.test", 80, "GET"},
        {{"GET ftp://files.test/pub HTTP/1.0\r\n"}, "files.test/pub", "files.test", 80, "GET"},
        {{"GET site.test/x HTTP/1.0\r\n"}, "site.test/x", "site.test", 80, "GET"},
        {{"CONNECT site.test:443 HTTP/1.0\r\n"}, "site.test", "site.test", 443, "CONNECT"},
        {{"GET /index.html HTTP/1.1\r\n", host_line}, "site.test/index.html", "site.test", 80, "GET"},
        {{"POST /index.html HTTP/1.1\r\n", "host: site.test:81\r\n"}, "site.test/index.html",
         "site.test", 81, "POST"},
        {{"GET / HTTP/1.1\r\n", host_line}, "site.test", "site.test", 80, "GET"},
        {{"GET /dir/ HTTP/1.1\r\n", host_line}, "site.test/dir", "site.test", 80, "GET"},
        {{"GET http://site.test:65535/ HTTP/1.0\r\n"}, "site.test", "site.test", 65535, "GET"},
        {{"GET http://site.test:1/ HTTP/1.0\r\n"}, "site.test", "site.test", 1, "GET"},
        {{"GET http://site.test:0080/ HTTP/1.0\r\n"}, "site.test", "site.test", 80, "GET"},
        {{"GET / HTTP/1.1\r\n", "Host: site.test:65535\r\n"}, "site.test", "site.test", 65535, "GET"},
        {{std::string(30, 'M') + " http://site.test/ HTTP/1.0\r\n"}, "site.test", "site.test", 80,
         std::string(14, 'M')},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.lines[0]);
        Extracted got = extract(c.lines);
        EXPECT_EQ(got.url, c.url);
        EXPECT_EQ(got.host, c.host);
        EXPECT_EQ(got.port, c.port);
        EXPECT_EQ(std::string(request), c.method);
    }
}

TEST(GetURL, InvalidRequestsGiveNoURL)
{
    struct Case {
        std::vector<std::string> lines;
        const char *message;
    };
    // Ports outside 1 to 65535 must be refused, not wrapped: 65561 is 65536 + 25 and would turn
    // into port 25 if cut to 16 bits. The twenty-digit port does not fit in 64 bits either. Empty,
    // signed and half-numeric ports are refused as well, whether they stand in the target or in
    // the Host line.
    const Case cases[] = {
        {{"GET /x\r\n"}, "invalid Request Header\n"},
        {{"GET http://site.test/x FTP/1.0\r\n"}, "invalid Request Header\n"},
        {{""}, "invalid Request Header\n"},
        {{"GET /x HTTP/1.1\r\n", "Accept: */*\r\n"}, "No Host field in header\n"},
        {{"GET http://site.test:0/ HTTP/1.0\r\n"}, "invalid Request Header\n"},
        {{"GET http://site.test:65536/ HTTP/1.0\r\n"}, "invalid Request Header\n"},
        {{"GET http://site.test:65561/ HTTP/1.0\r\n"}, "invalid Request Header\n"},
        {{"GET http://site.test:80x/ HTTP/1.0\r\n"}, "invalid Request Header\n"},
        {{"GET http://site.test:-1/ HTTP/1.0\r\n"}, "invalid Request Header\n"},
        {{"GET http://site.test:/ HTTP/1.0\r\n"}, "invalid Request Header\n"},
        {{"CONNECT site.test:99999999999999999999 HTTP/1.0\r\n"}, "invalid Request Header\n"},
        {{"GET / HTTP/1.1\r\n", "Host: site.test:0\r\n"}, "invalid Request Header\n"},
        {{"GET / HTTP/1.1\r\n", "Host: site.test:65561\r\n"}, "invalid Request Header\n"},
        {{"GET / HTTP/1.1\r\n", "Host: site.test:80x\r\n"}, "invalid Request Header\n"},
        {{"GET / HTTP/1.1\r\n", "Host: site.test:\r\n"}, "invalid Request Header\n"},
    };
    for (const Case &c : cases) {
        // Several rows share the same request line, so the Host line is added to tell them apart
        // in a failure message.
        SCOPED_TRACE(c.lines[0] + (c.lines.size() > 1 ? c.lines[1] : ""));
        LogCapture log(6);
        Extracted got = extract(c.lines);
        EXPECT_EQ(got.url, std::nullopt);
        // A refused request leaves both out-parameters as they were: the host still null, the port
        // still -7.
        EXPECT_EQ(got.host, "<none>");
        EXPECT_EQ(got.port, -7);
        EXPECT_TRUE(log.contains(c.message));
        EXPECT_TRUE(log.contains("exiting getURL\n"));
    }
    Extracted none = extract({});
    EXPECT_EQ(none.url, std::nullopt);
}

TEST(GetURL, LongURLsAreCutAfter500Characters)
{
    const std::string host = "site.test";
    struct Case {
        // Counts the letters after the slash. With the 9 characters of the host, 490 gives 9 + 1 +
        // 490 = 500, which is kept whole; 491 gives 501, which is cut to 500 plus "...", so 503.
        std::size_t path_length;  // a '/' and then letters
        std::size_t url_length;
        bool cut;
    } const cases[] = {{490, 500, false}, {491, 503, true}, {5000, 503, true}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.path_length);
        LogCapture log(6);
        std::string path = "/" + std::string(c.path_length, 'a');
        Extracted got = extract({"GET http://" + host + path + " HTTP/1.0\r\n"});
        ASSERT_TRUE(got.url);
        EXPECT_EQ(got.url->size(), c.url_length);
        std::string whole = host + path;
        if (c.cut)
            EXPECT_EQ(*got.url, whole.substr(0, 500) + "...");
        else
            EXPECT_EQ(*got.url, whole);
        // Compared with the flag, so the message must be there for a cut URL and absent for a
        // whole one.
        EXPECT_EQ(log.contains("as the lenth of the url is more than 500 so trimming it \n"), c.cut);
    }
}

TEST(DecodeURL, EscapesAndEverythingElse)
{
    // An escape needs two hex digits; otherwise the '%' stays as text. In "%%41" the first '%' is
    // therefore kept and the second starts an escape, giving "%A". A '+' is not turned into a
    // space, and "%00" ends the C string, so "x%00y" reads as "x".
    struct Case {
        const char *text;
        std::string decoded;
    } const cases[] = {
        {"%41%62", "Ab"},
        {"a%2fb%2Fc", "a/b/c"},
        {"%4G", "%4G"},
        {"end%", "end%"},
        {"end%4", "end%4"},
        {"a+b", "a+b"},
        {"%%41", "%A"},
        {"x%00y", "x"},
        {"%e4%B8%ad", "\xe4\xb8\xad"},
        {"", ""},
    };
    for (const Case &c : cases)
        EXPECT_EQ(take(decodeURL(c.text)), c.decoded) << c.text;
    EXPECT_EQ(decodeURL(nullptr), nullptr);
}

TEST(DecodeURL, HexHelpers)
{
    // Looping over a std::string leaves out the literal's terminating NUL, which is why NUL has
    // its own check below.
    for (char c : std::string("0123456789abcdefABCDEF"))
        EXPECT_EQ(isHex(c), 1) << c;
    // Mostly the ASCII neighbours of the accepted ranges: '/' and ':' around the digits, '@' and
    // '`' before the letters, 'G' and 'g' after them. '\xff' is negative where char is signed.
    for (char c : std::string("gG/:@` \xff"))
        EXPECT_EQ(isHex(c), 0) << c;
    EXPECT_EQ(isHex('\0'), 0);
    EXPECT_EQ(hexToChar('4', '1'), 'A');
    EXPECT_EQ(hexToChar('7', 'e'), '~');
    // Without the cast a signed char would widen to -1 and not equal 0xffu.
    EXPECT_EQ(static_cast<unsigned char>(hexToChar('f', 'f')), 0xffu);
}

TEST(IsAnIP, LastCharacterDecides)
{
    // "host9" counts as numeric and "10.0.0.x" does not, so a result of 1 does not mean that the
    // text is a well-formed address.
    struct Case {
        const char *host;
        int expected;
    } const cases[] = {{"10.0.0.1", 1}, {"site.test", 0}, {"", 0}, {nullptr, 0}, {"host9", 1}, {"10.0.0.x", 0}};
    for (const Case &c : cases)
        EXPECT_EQ(isAnIP(c.host), c.expected) << (c.host ? c.host : "null");
}

TEST(ModificationTime, LastModifiedValueWithoutCRLF)
{
    struct Case {
        const char *line;
        // std::nullopt stands for no matching line, "" for a matching line without a usable value.
        // The space after the colon is part of the match, and a value shorter than a CRLF, such as
        // "x", comes back empty.
        std::optional<std::string> expected;
    } const cases[] = {
        {"Last-Modified: Tue, 15 Nov 1994 12:45:26 GMT\r\n", "Tue, 15 Nov 1994 12:45:26 GMT"},
        {"last-modified: Tue, 15 Nov 1994 12:45:26 GMT\r\n", "Tue, 15 Nov 1994 12:45:26 GMT"},
        {"Last-Modified:Tue, 15 Nov 1994 12:45:26 GMT\r\n", std::nullopt},
        {"Last-Modified: \r\n", ""},
        {"Last-Modified: x", ""},
        {"Last-Modified: ", ""},
        {"Date: Tue, 15 Nov 1994 12:45:26 GMT\r\n", std::nullopt},
    };
    for (const Case &c : cases) {
        // The status line goes first, so the search has to move past the first line to find the
        // date.
        Header header({"HTTP/1.1 200 OK\r\n", c.line, "\r\n"});
        EXPECT_EQ(take(getModificationTime(header.first())), c.expected) << c.line;
    }
}

TEST(TrimWhiteSpace, PosixWhiteSpace)
{
    struct Case {
        const char *text;
        const char *left;
        const char *right;
        const char *both;
    } const cases[] = {
        {"  abc\t\n", "abc\t\n", "  abc", "abc"},
        {"\v\f\rabc d \r", "abc d \r", "\v\f\rabc d", "abc d"},
        {" \t\n", "", "", ""},
        {"", "", "", ""},
        {"x", "x", "x", "x"},
    };
    for (const Case &c : cases) {
        // The routines take a writable char *, so each gets its own copy and an edit by one cannot
        // change what the next one sees.
        std::string left = c.text, right = c.text, both = c.text;
        EXPECT_STREQ(lTrim(left.data()), c.left);
        EXPECT_STREQ(rTrim(right.data()), c.right);
        EXPECT_STREQ(Trim(both.data()), c.both);
    }
    EXPECT_EQ(lTrim(nullptr), nullptr);
    EXPECT_EQ(rTrim(nullptr), nullptr);
    EXPECT_EQ(Trim(nullptr), nullptr);
}

}  // namespace
