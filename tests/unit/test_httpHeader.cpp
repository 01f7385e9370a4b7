// The header model: reading a header from a socket within its bounds, sending it whole, the
// first-line tests, the field accessors and the rewrites, with their quirks.
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <initializer_list>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "header_lines.h"
#include "test_support.h"
#include "vetrel/vetrel.h"

namespace {

using vetrel::test::Header;
using vetrel::test::LogCapture;
using vetrel::test::SocketPair;
using vetrel::test::take;

// The length counts only the 'v' bytes, and the name and CRLF come on top: repeat_line("X-Long: ",
// 10000) gives 8 + 10000 + 2 = 10010 bytes.
std::string repeat_line(const std::string &name, std::size_t value_length)
{
    return name + std::string(value_length, 'v') + "\r\n";
}

// Feeds bytes to the socket from a thread, ignoring a reader that stops early.
class Feeder {
public:
    // Sending needs a thread of its own because bytes beyond what the socket buffers hold would
    // block the test before it begins to read. The string is moved into the lambda, so the
    // caller's copy need not outlive the call, but the descriptor is only borrowed and must stay
    // valid until the destructor has joined.
    Feeder(int sock, std::string bytes)
        : thread_([sock, bytes = std::move(bytes)] {
              std::size_t sent = 0;
              while (sent < bytes.size()) {
                  // One send may take only part of the bytes, so the loop resumes at the offset
                  // reached so far. MSG_NOSIGNAL turns a closed reader into an error return
                  // instead of a SIGPIPE that would end the test process.
                  ssize_t n = send(sock, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
                  if (n <= 0)
                      return;
                  sent += static_cast<std::size_t>(n);
              }
          })
    {
    }
    // Joining waits until every byte is sent or a send fails. A test whose reader stops early
    // therefore closes the reading end first; otherwise a blocked send could keep this join
    // waiting. Declaring the Feeder after its SocketPair makes it go first, while the pair still
    // exists.
    ~Feeder() { thread_.join(); }

private:
    std::thread thread_;
};

// These are five lines counting the empty one, of 42 + 17 + 13 + 24 + 2 = 98 bytes with their
// CRLFs, which is the total a header read has to report.
const std::string typical_request =
    "GET http://site.test/index.html HTTP/1.1\r\n"
    "Host: site.test\r\n"
    "Accept: */*\r\n"
    "Connection: keep-alive\r\n"
    "\r\n";

TEST(HeaderList, CreateAndDestroy)
{
    HeaderLine *line = createHeaderLine();
    ASSERT_NE(line, nullptr);
    EXPECT_EQ(line->text, nullptr);
    EXPECT_EQ(line->next, nullptr);
    destroyHeaderLine(line);
    destroyHeaderLine(nullptr);

    // Destroying a header without lines is allowed. totalLength keeps its 7, so destroyHeader does
    // not serve as a reset of the counters.
    HttpHeader empty{};
    empty.totalLength = 7;
    destroyHeader(&empty);
    EXPECT_EQ(empty.first, nullptr);
    EXPECT_EQ(empty.totalLength, 7u);
}

TEST(GetHeader, ReadsUpToTheEmptyLineAndLeavesTheBodyUnread)
{
    SocketPair pair;
    LogCapture log(6);
    // The "B" after the empty line plays the body. It must still be in the socket afterwards,
    // since whoever handles the body reads it from the same descriptor.
    pair.peer_send(typical_request + "B");
    Header header;
    ASSERT_EQ(getHeader(pair.ours(), header.get(), 1), 1);
    EXPECT_EQ(header.lines(), (std::vector<std::string>{
                                  "GET http://site.test/index.html HTTP/1.1\r\n", "Host: site.test\r\n",
                                  "Accept: */*\r\n", "Connection: keep-alive\r\n", "\r\n"}));
    // The empty line counts as a line, and the total includes the line endings.
    EXPECT_EQ(header.get()->lineCount, 5u);
    EXPECT_EQ(header.get()->totalLength, typical_request.size());
    EXPECT_EQ(pair.peek_ours(), "B");
    EXPECT_TRUE(log.contains("inside getHeader\n"));
    EXPECT_TRUE(log.contains("destroy header executed\n"));
    EXPECT_TRUE(log.contains("exiting getHeader\n"));
}

TEST(GetHeader, EmptyFirstLineIsAWholeHeader)
{
    SocketPair pair;
    // The empty line comes first here, so the header is complete after one line and the request
    // behind it stays unread.
    pair.peer_send("\r\nGET / HTTP/1.0\r\n");
    Header header;
    ASSERT_EQ(getHeader(pair.ours(), header.get(), 1), 1);
    EXPECT_EQ(header.lines(), std::vector<std::string>{"\r\n"});
    EXPECT_EQ(pair.peek_ours(), "GET / HTTP/1.0\r\n");
}

TEST(GetHeader, LongLineArrivesInPieces)
{
    SocketPair pair;
    std::string long_line = repeat_line("X-Long: ", 10000);
    Feeder feeder(pair.peer(), "GET / HTTP/1.0\r\n" + long_line + "\r\n");
    Header header;
    ASSERT_EQ(getHeader(pair.ours(), header.get(), 1), 1);
    // The four lines are the request line, two pieces of the long line and the empty line. The
    // first piece is exactly the line maximum, and joining the two must give back the 10010 bytes,
    // with nothing lost or added at the cut.
    std::vector<std::string> lines = header.lines();
    ASSERT_EQ(lines.size(), 4u);
    EXPECT_EQ(lines[1].size(), static_cast<std::size_t>(VETREL_MAX_HEADER_LINE));
    EXPECT_EQ(lines[1] + lines[2], long_line);
}

TEST(GetHeader, FailuresKeepTheLinesReadForDestroyHeader)
{
    struct Case {
        const char *name;
        std::string bytes;
        std::vector<std::string> lines;
    };
    // Each expected list ends with what the failing read left: "" when the peer closed with no
    // further bytes, or the partial text "Hos" when it closed inside a line. In the LF case the
    // bare "\n" is stored as an ordinary line, so reading goes on until the close.
    const Case cases[] = {
        {"peer closes before the empty line", "GET / HTTP/1.0\r\nHost: a\r\n",
         {"GET / HTTP/1.0\r\n", "Host: a\r\n", ""}},
        {"peer closes inside a line", "GET / HTTP/1.0\r\nHos", {"GET / HTTP/1.0\r\n", "Hos"}},
        {"lines ending in LF alone", "GET / HTTP/1.0\nHost: a\n\n",
         {"GET / HTTP/1.0\n", "Host: a\n", "\n", ""}},
        {"nothing at all", "", {""}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        SocketPair pair;
        LogCapture log(6);
        pair.peer_send(c.bytes);
        // Closing after the send lets the reader see the end of the stream, so these cases fail by
        // that path and not by time-out.
        pair.close_peer();
        Header header;
        EXPECT_EQ(getHeader(pair.ours(), header.get(), 1), 0);
        EXPECT_EQ(header.lines(), c.lines);
        EXPECT_TRUE(log.contains("exiting getHeader--by returning 0\n"));
    }
}

TEST(GetHeader, TimesOutWhenThePeerIsSilent)
{
    SocketPair pair;
    pair.peer_send("GET / HTTP/1.0\r\n");
    Header header;
    EXPECT_EQ(getHeader(pair.ours(), header.get(), 1), 0);
    EXPECT_EQ(header.lines(), (std::vector<std::string>{"GET / HTTP/1.0\r\n", "<none>"}));
}

TEST(GetHeader, LineCountBound)
{
    // 999 field lines and the empty line make 1000 lines: the most a header may have.
    for (std::size_t fields : {998u, 999u}) {
        SCOPED_TRACE(fields);
        std::string bytes = "GET / HTTP/1.0\r\n";
        for (std::size_t i = 0; i < fields; ++i)
            bytes += "X-F: " + std::to_string(i) + "\r\n";
        bytes += "\r\n";
        SocketPair pair;
        Feeder feeder(pair.peer(), bytes);
        Header header;
        // The request line and the empty line add two to the fields: 998 fields make 1000 lines
        // and pass, 999 make 1001 and fail.
        bool within = fields + 2 <= VETREL_MAX_HEADER_LINES;
        EXPECT_EQ(getHeader(pair.ours(), header.get(), 1), within ? 1 : 0);
        // The count is right even on failure, because the line that crosses the bound is counted
        // before the bound is checked: 999 fields leave lineCount at 1001.
        EXPECT_EQ(header.get()->lineCount, fields + 2);
        pair.close_ours();
    }
}

TEST(GetHeader, OversizedHeadersFailWithinTheirBounds)
{
    // Two inputs each break a different bound. This one has 10002 short lines. The other has ten
    // lines of 7 + 7000 + 2 = 7009 bytes, 70108 bytes in all with the request and empty lines, but
    // far fewer lines than the line bound.
    std::string many_lines = "GET / HTTP/1.0\r\n";
    for (int i = 0; i < 10000; ++i)
        many_lines += "X-Line: " + std::to_string(i) + "\r\n";
    many_lines += "\r\n";
    std::string many_bytes = "GET / HTTP/1.0\r\n";
    for (int i = 0; i < 10; ++i)
        many_bytes += repeat_line("X-Big: ", 7000);
    many_bytes += "\r\n";

    for (const std::string *bytes : {&many_lines, &many_bytes}) {
        SocketPair pair;
        Feeder feeder(pair.peer(), *bytes);
        Header header;
        EXPECT_EQ(getHeader(pair.ours(), header.get(), 1), 0);
        // A bound is tested after a line has been added, so a failed header may exceed it by that
        // one line: one more in the count, or up to one maximum line in bytes.
        EXPECT_LE(header.get()->lineCount, static_cast<uint32_t>(VETREL_MAX_HEADER_LINES + 1));
        EXPECT_LE(header.get()->totalLength,
                  static_cast<uint32_t>(VETREL_MAX_HEADER_BYTES + VETREL_MAX_HEADER_LINE));
        EXPECT_LE(header.size(), static_cast<std::size_t>(VETREL_MAX_HEADER_LINES + 1));
        pair.close_ours();  // lets the feeder stop
    }
}

// What a header read took from a socket and what it left there.
struct HeaderRead {
    int result = 0;
    std::vector<std::string> lines;
    // Both counters cover complete lines only. A line cut off by the end of the input appears in
    // the list of lines but adds nothing here.
    uint32_t line_count = 0;
    uint32_t total_length = 0;
    std::string left;

    bool operator==(const HeaderRead &) const = default;
};

std::string drain(int fd)
{
    std::string bytes;
    char buffer[65536];
    // MSG_DONTWAIT ends the loop once the socket is empty instead of waiting for more. Both
    // callers send and close the peer before they come here, so an empty socket means that nothing
    // else will follow.
    for (ssize_t got; (got = recv(fd, buffer, sizeof buffer, MSG_DONTWAIT)) > 0;)
        bytes.append(buffer, static_cast<std::size_t>(got));
    return bytes;
}

// The header loop written plainly over getSocketLine, one line per call.
HeaderRead read_line_by_line(const std::string &input)
{
    SocketPair pair;
    pair.peer_send(input);
    pair.close_peer();
    HeaderRead read;
    for (;;) {
        // The length goes in as the maximum and comes back as the size of the line read, so it has
        // to be set afresh for each call, as does the status.
        int length = VETREL_MAX_HEADER_LINE;
        unsigned char status = VETREL_LINE_COMPLETE;
        char *text = getSocketLine(pair.ours(), &length, &status, 1);
        // A time-out, a close or a failed read ends the loop with the result still 0. Partial text
        // is kept for comparison but left out of the counters.
        if (status != VETREL_LINE_COMPLETE || !text) {
            if (text)
                read.lines.emplace_back(text);
            std::free(text);
            break;
        }
        read.lines.emplace_back(text);
        // The text is heap memory that the caller owns. It is copied into the vector first and
        // then freed, on this path as on the failing one above.
        std::free(text);
        read.total_length += static_cast<uint32_t>(length);
        read.line_count += 1;
        if (read.total_length > VETREL_MAX_HEADER_BYTES ||
            read.line_count > VETREL_MAX_HEADER_LINES)
            break;
        // Only CRLF ends the header. A line of a bare "\n" does not match, so the loop reads on
        // past it.
        if (length >= 2 && read.lines.back().compare(0, 2, "\r\n") == 0) {
            read.result = 1;
            break;
        }
    }
    read.left = drain(pair.ours());
    return read;
}

HeaderRead read_with_get_header(const std::string &input)
{
    SocketPair pair;
    pair.peer_send(input);
    pair.close_peer();
    HeaderRead read;
    Header header;
    read.result = getHeader(pair.ours(), header.get(), 1);
    // The walk stops at a node without text, because the plain reader above records nothing when
    // it gets no text. Without that the two lists could differ in a closing entry alone.
    for (HeaderLine *line = header.first(); line && line->text; line = line->next)
        read.lines.emplace_back(line->text);
    read.line_count = header.get()->lineCount;
    read.total_length = header.get()->totalLength;
    read.left = drain(pair.ours());
    return read;
}

TEST(GetHeader, TakesExactlyWhatALineByLineReaderTakes)
{
    auto lines = [](int count, std::size_t width) {
        std::string text;
        for (int i = 0; i < count; ++i)
            text += "X-Field-" + std::to_string(i) + ": " + std::string(width, 'v') + "\r\n";
        return text;
    };
    const std::string start = "GET http://site.test/ HTTP/1.1\r\n";
    // The sizes are chosen to cross one bound at a time. lines(1000, 4) makes 1002 lines with the
    // request and empty lines. lines(700, 100) stays under 1000 lines, but at 113 to 115 bytes
    // each it comes to 80390 bytes, which is over the byte bound.
    const struct {
        const char *name;
        // The NUL case needs its explicit length, or the string would end at the first NUL. Its 11
        // bytes include the literal's own closing NUL, which falls after the empty line and so has
        // to be left in the socket together with the "Z".
        std::string input;
    } cases[] = {
        {"header and body", start + "Host: site.test\r\n\r\nbody bytes"},
        {"bare LF lines do not end it", start + "A: 1\n\n\r\nafter"},
        {"a line over the line maximum", start + "Long: " + std::string(9000, 'l') + "\r\n\r\nZ"},
        {"more lines than the bound", start + lines(1000, 4) + "\r\nZ"},
        {"more bytes than the bound", start + lines(700, 100) + "\r\nZ"},
        {"larger than one batch", start + lines(300, 100) + "\r\nbody"},
        {"NUL bytes inside lines", start + std::string("A: x\0y\r\n\r\n", 11) + "Z"},
        {"no empty line before the end", start + "Host: site.test\r\n"},
        {"a line cut by the end", start + "Host: site"},
        {"two headers back to back", start + "\r\n" + start + "\r\n"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // The plain reader's outcome serves as the expected value, so no case spells out its own.
        // Comparing field by field makes a failure name the part that differs.
        HeaderRead expected = read_line_by_line(c.input);
        HeaderRead got = read_with_get_header(c.input);
        EXPECT_EQ(got.result, expected.result);
        EXPECT_EQ(got.lines, expected.lines);
        EXPECT_EQ(got.line_count, expected.line_count);
        EXPECT_EQ(got.total_length, expected.total_length);
        EXPECT_EQ(got.left, expected.left);
    }
}

TEST(SendHeader, SendsEveryLineInOrder)
{
    SocketPair pair;
    LogCapture log(7);
    Header header{"HTTP/1.0 200 OK\r\n", "Content-Length: 2\r\n", "\r\n"};
    // The return value is the number of bytes sent, 17 + 19 + 2 = 38, although the trace speaks of
    // "return 1".
    EXPECT_EQ(sendHeader(pair.ours(), header.get(), 1), 38);
    EXPECT_EQ(pair.peer_receive(), "HTTP/1.0 200 OK\r\nContent-Length: 2\r\n\r\n");
    EXPECT_TRUE(log.contains("inside-- sendHeader\n"));
    EXPECT_TRUE(log.contains("no of bytesent = 38-----\n"));
    EXPECT_TRUE(log.contains("exiting sendHeader with return 1\n"));
}

TEST(SendHeader, LargeHeaderReachesASlowReaderWhole)
{
    std::vector<std::string> lines;
    std::string expected;
    // Each line is over 1000 bytes, so the header is more than a megabyte and cannot go out in one
    // piece. The sender has to wait for room and carry on where a partial write stopped.
    for (int i = 0; i < 1024; ++i) {
        lines.push_back(repeat_line("X-Fill-" + std::to_string(i) + ": ", 1000));
        expected += lines.back();
    }
    Header header(lines);
    SocketPair pair;
    std::string received;
    std::thread reader([&] {
        char buffer[8192];
        while (received.size() < expected.size()) {
            ssize_t n = recv(pair.peer(), buffer, sizeof buffer, 0);
            if (n <= 0)
                return;
            received.append(buffer, static_cast<std::size_t>(n));
            // The pause after each read of at most 8192 bytes keeps the reader behind the sender,
            // so the socket buffer fills again and again.
            std::this_thread::sleep_for(std::chrono::microseconds(100));
        }
    });
    EXPECT_EQ(sendHeader(pair.ours(), header.get(), 5), static_cast<int>(expected.size()));
    // The main thread may look at the received string only after the join, since until then the
    // reader is still appending to it.
    reader.join();
    // Comparing inside EXPECT_TRUE keeps two strings of a megabyte out of the failure message,
    // which gives their sizes instead.
    EXPECT_TRUE(received == expected) << "received " << received.size() << " of " << expected.size();
}

TEST(SendHeader, FailuresReturnZero)
{
    // A closed peer would raise SIGPIPE without MSG_NOSIGNAL; the test process must survive.
    struct sigaction previous {};
    struct sigaction default_action {};
    // The default action is set explicitly because an inherited "ignore" would let the test pass
    // even if the send could raise SIGPIPE. The old action is put back after the block.
    default_action.sa_handler = SIG_DFL;
    sigaction(SIGPIPE, &default_action, &previous);
    {
        SocketPair pair;
        LogCapture log(7);
        pair.close_peer();
        Header header{"GET / HTTP/1.0\r\n", "\r\n"};
        EXPECT_EQ(sendHeader(pair.ours(), header.get(), 1), 0);
        EXPECT_TRUE(log.contains("exiting sendHeader with return 0\n"));
    }
    sigaction(SIGPIPE, &previous, nullptr);

    // A peer that reads nothing: with time-out 0 the sender only polls, so it fails at once.
    SocketPair pair;
    // The header is 1024 lines of 1010 bytes, about a megabyte, so that it overfills the socket
    // buffers while nobody reads.
    Header big(std::vector<std::string>(1024, repeat_line("X-Fill: ", 1000)));
    EXPECT_EQ(sendHeader(pair.ours(), big.get(), 0), 0);

    // A header with no lines sends nothing, and that too is reported as 0, just like a failed
    // send.
    Header empty;
    EXPECT_EQ(sendHeader(pair.ours(), empty.get(), 1), 0);
}

TEST(BeginsWithCI, PrefixOverItsWholeLength)
{
    // Case is ignored, an empty prefix matches any text, and a text shorter than the prefix does
    // not match. The colon in the prefix is what keeps "Accept:" from matching "Accept-Encoding:".
    struct Case {
        const char *text;
        const char *prefix;
        int expected;
    } const cases[] = {
        {"Content-Length: 5", "content-length:", 1}, {"HOST: a", "Host:", 1},
        {"Host", "Host:", 0},                       {"Accept-Encoding: x", "Accept:", 0},
        {"anything", "", 1},                        {"", "a", 0},
    };
    for (const Case &c : cases)
        EXPECT_EQ(beginsWithCI(c.text, c.prefix), c.expected) << c.text << " / " << c.prefix;
}

TEST(HeaderFirstLine, MethodTests)
{
    using LineTest = int (*)(HeaderLine *);
    // The cases fix how loose these tests are: leading spaces are skipped but a tab is not, case
    // matters, and only a prefix is compared, so "POSTAL" passes as POST. isAuthPresent wants the
    // exact spelling of its field name, unlike the field accessors.
    struct Case {
        const char *line;
        LineTest test;
        int expected;
    } const cases[] = {
        {"POST /form HTTP/1.0\r\n", isPOSTRequest, 1},
        {"  POST /form HTTP/1.0\r\n", isPOSTRequest, 1},
        {"post /form HTTP/1.0\r\n", isPOSTRequest, 0},
        {"\tPOST /form HTTP/1.0\r\n", isPOSTRequest, 0},
        {"POSTAL / HTTP/1.0\r\n", isPOSTRequest, 1},
        {"PROPPATCH /d HTTP/1.1\r\n", isPROPPATCHRequest, 1},
        {"PROPFIND /d HTTP/1.1\r\n", isPROPFINDRequest, 1},
        {"PROPFIND /d HTTP/1.1\r\n", isPROPPATCHRequest, 0},
        {"HEAD / HTTP/1.0\r\n", isHEADRequest, 1},
        {"GET / HTTP/1.0\r\n", isHEADRequest, 0},
        {"  CONNECT site.test:443 HTTP/1.0\r\n", isCONNECTRequest, 1},
        {"connect site.test:443 HTTP/1.0\r\n", isCONNECTRequest, 0},
        {"Proxy-Authorization: NTLM abc\r\n", isAuthPresent, 1},
        {"proxy-authorization: NTLM abc\r\n", isAuthPresent, 0},
    };
    for (const Case &c : cases) {
        Header header{c.line};
        EXPECT_EQ(c.test(header.first()), c.expected) << c.line;
    }

    // isAuthPresent looks at the line it is given only.
    Header request{"GET / HTTP/1.0\r\n", "Proxy-Authorization: Basic x\r\n"};
    EXPECT_EQ(isAuthPresent(request.first()), 0);

    LogCapture log(7);
    Header connect{"  CONNECT a:443 HTTP/1.0\r\n"};
    isCONNECTRequest(connect.first());
    EXPECT_TRUE(log.contains(": 0\n"));
    EXPECT_TRUE(log.contains(": 1\n"));
}

TEST(HeaderFirstLine, ResponseCode)
{
    // The code is read from the three characters after the first space, each taken as its distance
    // from '0'. In "2a0" the 'a' is worth 97 - 48 = 49, so the result is 200 + 490 + 0 = 690. A
    // missing space or a first character that is no digit gives -1.
    struct Case {
        const char *line;
        int expected;
    } const cases[] = {
        {"HTTP/1.1 404 Not Found\r\n", 404},
        {"  HTTP/1.0 200 OK\r\n", 200},
        {"HTTP/1.1 abc\r\n", -1},
        {"HTTP/1.1  200 OK\r\n", -1},  // the character after the first space must be a digit
        {"HTTP/1.1\r\n", -1},
        {"", -1},
        {"HTTP/1.1 2a0 Odd\r\n", 200 + ('a' - '0') * 10},  // only the first must be a digit
    };
    for (const Case &c : cases) {
        Header header{c.line};
        EXPECT_EQ(getResponseCode(header.first()), c.expected) << c.line;
    }
}

TEST(HeaderFields, AccessorsMatchTheFirstLineByNamePrefix)
{
    std::string long_host(300, 'h');
    Header header{
        "GET / HTTP/1.1\r\n",
        "host:   site.test:8080\r\n",
        "Host: second.test\r\n",
        "Content-Type: text/html; charset=utf-8\r\n",
        "Transfer-Encoding: chunked\r\n",
        "Content-Encoding: gzip\r\n",
        "Proxy-Authorization: Basic dXNlcjpwdw==\r\n",
        "Pragma: no-cache\r\n",
        "X-Words: one two three\r\n",
        "X-Long: " + long_host + "\r\n",
    };
    HeaderLine *first = header.first();
    // The first matching line wins whatever the case of its name, so "host:" hides the later
    // "Host:". The spaces before the value are skipped.
    EXPECT_EQ(take(getHostName(first)), "site.test:8080");
    EXPECT_EQ(take(getContentType(first)), "text/html");
    EXPECT_EQ(take(getTransferEncoding(first)), "chunked");
    EXPECT_EQ(take(getContentCoding(first)), "gzip");
    EXPECT_EQ(take(getAuthType(first)), "Basic");
    // The answer is in the pointer, not in the text: an empty string means that the field was
    // found, and null means that it was not.
    EXPECT_EQ(take(isPragmaNoCache(first)), "");
    // getFieldValue stops at the first space after the value, while getFieldValue1 takes the rest
    // of the line without its CRLF.
    EXPECT_EQ(take(getFieldValue(first, "X-Words:")), "one");
    EXPECT_EQ(take(getFieldValue1(first, "x-words:")), "one two three");
    EXPECT_EQ(take(getFieldValue(first, "X-Long:")), long_host);
    EXPECT_EQ(take(getFieldValue(first, "X-Absent:")), std::nullopt);

    // These lines have no space after the colon. isPragmaNoCache requires that space and finds
    // nothing, whereas getContentType does without it.
    Header bare{"GET / HTTP/1.1\r\n", "Pragma:no-cache\r\n", "Content-Type:text/plain\r\n", "\r\n"};
    EXPECT_EQ(take(getHostName(bare.first())), std::nullopt);
    EXPECT_EQ(take(isPragmaNoCache(bare.first())), std::nullopt);
    EXPECT_EQ(take(getContentType(bare.first())), "text/plain");
}

TEST(HeaderFields, ContentLengthIsAPlainDecimalNumberOrNothing)
{
    // A result of 0 can mean an absent field, a malformed value, a number too large for the type
    // or a real zero. Signs, trailing letters and even a trailing space spoil the value, so a
    // caller cannot tell these cases apart from the result alone.
    struct Case {
        const char *line;
        long expected;
    } const cases[] = {
        {"Content-Length: 1234\r\n", 1234},
        {"content-length:1234\r\n", 1234},
        {"Content-Length:    42\r\n", 42},
        {"Content-Length: 0\r\n", 0},
        {"Content-Length: \r\n", 0},
        {"Content-Length: -5\r\n", 0},
        {"Content-Length: +5\r\n", 0},
        {"Content-Length: 12abc\r\n", 0},
        {"Content-Length: 42 \r\n", 0},
        {"Content-Length: 99999999999999999999999\r\n", 0},
        {"X-Other: 5\r\n", 0},
    };
    for (const Case &c : cases) {
        Header header{"HTTP/1.0 200 OK\r\n", c.line, "\r\n"};
        EXPECT_EQ(getContentLength(header.first()), c.expected) << c.line;
    }

    LogCapture log(7);
    Header garbled{"HTTP/1.0 200 OK\r\n", "Content-Length: -5\r\n"};
    getContentLength(garbled.first());
    EXPECT_TRUE(log.contains(": 0:-5\n"));
}

TEST(HeaderFields, ContentLengthZeroTest)
{
    // The value must begin with '0', and what follows that digit is returned. So "0" gives "",
    // "05" gives "5" and "10" gives null: only an empty string means a length of zero, and a
    // non-null result alone does not.
    struct Case {
        const char *line;
        std::optional<std::string> expected;
    } const cases[] = {
        {"Content-Length: 0\r\n", ""},
        {"content-length:0\r\n", ""},
        {"Content-Length: 0  \r\n", ""},
        {"Content-Length: 10\r\n", std::nullopt},
        {"Content-Length: 05\r\n", "5"},
        {"X-Other: 0\r\n", std::nullopt},
    };
    for (const Case &c : cases) {
        Header header{"HTTP/1.0 200 OK\r\n", c.line};
        EXPECT_EQ(take(getContentLength1(header.first())), c.expected) << c.line;
    }
}

TEST(HeaderRewrites, FieldLinesAreReplaced)
{
    Header header{
        "GET / HTTP/1.1\r\n",     "Accept: text/html\r\n",       "Accept-Language: de\r\n",
        "Content-Length: 10\r\n", "Content-Encoding: gzip\r\n",  "Accept-Encoding: gzip, br\r\n",
        "Transfer-Encoding: chunked\r\n", "\r\n",
    };
    // The new number has nine digits where the old one had two, so the rewritten line is longer
    // than the text it replaces.
    modContentLength(header.first(), 123456789L);
    modAccept(header.first());
    modAcceptLanguage(header.first());
    removeContentCoding(header.first());
    removeAcceptCoding(header.first());
    removeTransferEncoding(header.first());
    modHTTPver(header.first());
    EXPECT_EQ(header.lines(), (std::vector<std::string>{
                                  "GET / HTTP/1.0\r\n", "Accept: */*\r\n", "Accept-Language: en-us\r\n",
                                  "Content-Length: 123456789\r\n", "Content-Encoding: identity\r\n",
                                  "Accept-Encoding: identity\r\n", "Transfer-Encoding: identity\r\n",
                                  "\r\n"}));

    // Absent fields are never added.
    Header bare{"GET / HTTP/1.0\r\n", "\r\n"};
    modContentLength(bare.first(), 5);
    modAccept(bare.first());
    removeAcceptCoding(bare.first());
    EXPECT_EQ(bare.lines(), (std::vector<std::string>{"GET / HTTP/1.0\r\n", "\r\n"}));
}

TEST(HeaderRewrites, HttpVersion)
{
    // The rest of the line after the version is replaced too, which drops "extra". One call
    // changes one line: with HTTP/1.0 already in the request line, the search goes on to the Via
    // line, rewrites that and leaves the X line alone. The match is case-sensitive.
    struct Case {
        std::vector<std::string> before;
        std::vector<std::string> after;
    } const cases[] = {
        {{"GET http://site.test/a HTTP/1.1\r\n", "\r\n"}, {"GET http://site.test/a HTTP/1.0\r\n", "\r\n"}},
        {{"GET / HTTP/1.1 extra\r\n"}, {"GET / HTTP/1.0\r\n"}},
        {{"GET / HTTP/1.0\r\n", "Host: a\r\n"}, {"GET / HTTP/1.0\r\n", "Host: a\r\n"}},
        {{"GET / HTTP/1.0\r\n", "Via: HTTP/1.1 cache\r\n", "X: HTTP/1.1\r\n"},
         {"GET / HTTP/1.0\r\n", "Via: HTTP/1.0\r\n", "X: HTTP/1.1\r\n"}},
        {{"GET / http/1.1\r\n"}, {"GET / http/1.1\r\n"}},
    };
    for (const Case &c : cases) {
        Header header(c.before);
        modHTTPver(header.first());
        EXPECT_EQ(header.lines(), c.after) << c.before[0];
    }
}

TEST(HeaderRewrites, RemoveContentLengthUnlinksTheFirstAfterTheFirstLine)
{
    Header header{"Content-Length: 1\r\n", "Host: a\r\n", "content-length: 2\r\n",
                  "Content-Length: 3\r\n", "\r\n"};
    // The function receives the first node by value and could not give its caller a new head, so
    // the first line stays even if it is a Content-Length. Only one later match goes: the line
    // with 2 is unlinked and the one with 3 remains.
    removeContentLength(header.first());
    EXPECT_EQ(header.lines(), (std::vector<std::string>{"Content-Length: 1\r\n", "Host: a\r\n",
                                                        "Content-Length: 3\r\n", "\r\n"}));
    // Here the match is the last node, so the line before it has to become the end of the list.
    Header last{"HTTP/1.0 200 OK\r\n", "Content-Length: 2\r\n"};
    removeContentLength(last.first());
    EXPECT_EQ(last.lines(), std::vector<std::string>{"HTTP/1.0 200 OK\r\n"});
    removeContentLength(nullptr);
}

TEST(HeaderRewrites, RemovePersistentAndConnectionClosed)
{
    Header header{
        "GET / HTTP/1.1\r\n",
        "Connection: keep-alive\r\n",
        "Proxy-Connection: Keep-Alive\r\n",
        "connection: TE, keep-alive\r\n",
        "Connection: KEEP-ALIVE\r\n",
        "X-Note: keep-alive\r\n",
        "\r\n",
    };
    // The field name matches in any case, but the value only as "keep-alive" or "Keep-Alive", so
    // "KEEP-ALIVE" survives. The whole line is replaced, which also discards the "TE" option.
    removePersistent(header.first());
    EXPECT_EQ(header.lines(),
              (std::vector<std::string>{"GET / HTTP/1.1\r\n", "Connection: Close\r\n",
                                        "Proxy-Connection: Close\r\n", "Connection: Close\r\n",
                                        "Connection: KEEP-ALIVE\r\n", "X-Note: keep-alive\r\n", "\r\n"}));
    // The rewrite's capitalised Close is neither form that the test looks for.
    EXPECT_EQ(isconnectionclosed(header.first()), 0);
}

TEST(HeaderRewrites, ConnectionClosedSeesOnlyTwoSpellings)
{
    struct Case {
        const char *line;
        int expected;
    } const cases[] = {
        {"Connection: close\r\n", 1},       {"Proxy-Connection: CLOSE\r\n", 1},
        {"connection: close\r\n", 1},       {"Connection: Close\r\n", 0},
        {"X-Connection: close\r\n", 0},     {"Connection: keep-alive\r\n", 0},
    };
    for (const Case &c : cases) {
        Header header{"HTTP/1.1 200 OK\r\n", c.line, "\r\n"};
        EXPECT_EQ(isconnectionclosed(header.first()), c.expected) << c.line;
    }
}

TEST(HeaderAuth, ShowAuthScheme)
{
    // The result is 1 for NTLM, 2 for any other content of the field and 0 without the field. The
    // name is 20 characters with its colon, so the scheme is expected at offset 21. Without the
    // space, "NTLM x" is read from its second letter as "TLM x" and gives 2. The scheme itself is
    // case-sensitive.
    struct Case {
        const char *line;
        int expected;
    } const cases[] = {
        {"Proxy-Authorization: NTLM TlRMTVNTUAAB\r\n", 1},
        {"proxy-authorization: NTLM TlRMTVNTUAAB\r\n", 1},
        {"Proxy-Authorization: ntlm TlRMTVNTUAAB\r\n", 2},
        {"Proxy-Authorization: Basic dXNlcg==\r\n", 2},
        {"Proxy-Authorization:NTLM x\r\n", 2},  // the scheme is read at a fixed position
        {"Proxy-Authorization:\r\n", 2},
        {"Authorization: NTLM x\r\n", 0},
    };
    for (const Case &c : cases) {
        Header header{"GET / HTTP/1.0\r\n", c.line};
        EXPECT_EQ(ShowAuth(header.first()), c.expected) << c.line;
    }
    LogCapture log(7);
    Header ntlm{"GET / HTTP/1.0\r\n", "Proxy-Authorization: NTLM abc\r\n"};
    ShowAuth(ntlm.first());
    EXPECT_TRUE(log.contains("the authtype ---->NTLM\n"));
}

}  // namespace
