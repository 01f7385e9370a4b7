// Socket reads and writes with time-outs, the line readers and the chunk framing helpers, over
// socket pairs and, where TCP behaves differently, loopback connections.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <zlib.h>

#include "header_lines.h"
#include "test_support.h"
#include "vetrel/vetrel.h"

namespace {

using vetrel::test::LogCapture;
using vetrel::test::SocketPair;
using namespace std::chrono_literals;

using Line = vetrel::test::Malloced;

// A connected loopback TCP pair, for the behaviours where TCP differs from a socket pair (a
// closed peer answers with a reset; data arrives in segments).
class TcpPair {
public:
    TcpPair()
    {
        int listener = socket(AF_INET, SOCK_STREAM, 0);
        // Zeroing leaves the port at 0, which asks the kernel for a free one; getsockname() below
        // reads the chosen port back for connect().
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t size = sizeof address;
        // The order matters: bind() fixes the port, listen() opens it, and getsockname() then
        // overwrites address with what the peer has to connect to.
        if (listener < 0 || bind(listener, reinterpret_cast<sockaddr *>(&address), size) != 0 ||
            listen(listener, 1) != 0 ||
            getsockname(listener, reinterpret_cast<sockaddr *>(&address), &size) != 0) {
            ADD_FAILURE() << "loopback listener: " << std::strerror(errno);
        } else {
            peer_ = socket(AF_INET, SOCK_STREAM, 0);
            if (connect(peer_, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0)
                ADD_FAILURE() << "connect: " << std::strerror(errno);
            // The kernel completes the connection from the listen backlog, so connect() returns
            // before accept() is called and one thread can do both.
            ours_ = accept(listener, nullptr, nullptr);
        }
        // The accepted connection does not depend on the listener, which can go at once.
        if (listener >= 0)
            close(listener);
    }
    ~TcpPair()
    {
        close_peer();
        if (ours_ >= 0)
            close(ours_);
    }
    // A copy would close the same two descriptors a second time.
    TcpPair(const TcpPair &) = delete;
    TcpPair &operator=(const TcpPair &) = delete;

    int ours() const { return ours_; }
    int peer() const { return peer_; }
    void close_peer()
    {
        if (peer_ >= 0)
            close(peer_);
        // Marks the end as closed, so that the destructor does not close the number again after
        // the system has given it to another descriptor.
        peer_ = -1;
    }

private:
    int ours_ = -1;
    int peer_ = -1;
};

// Sends the pieces from another thread, pausing before each one.
std::thread send_later(int sock, std::vector<std::string> pieces,
                       std::chrono::milliseconds pause = 50ms)
{
    // The thread owns the moved pieces but borrows the socket number, so callers must join it
    // before the pair is closed.
    return std::thread([sock, pieces = std::move(pieces), pause] {
        for (const std::string &piece : pieces) {
            // The pause also precedes the first piece, which gives the reader under test time to
            // start waiting.
            std::this_thread::sleep_for(pause);
            // MSG_NOSIGNAL turns a write to a closed peer into an error return instead of a
            // SIGPIPE that would end the test program.
            send(sock, piece.data(), piece.size(), MSG_NOSIGNAL);
        }
    });
}

// Fills our side's send buffer until the socket no longer accepts a byte.
void fill_send_buffer(int sock)
{
    std::string block(65536, 'x');
    // MSG_DONTWAIT makes a full buffer return -1 instead of blocking, and that ends the loop. A
    // partial send is still above zero and goes round again.
    while (send(sock, block.data(), block.size(), MSG_DONTWAIT | MSG_NOSIGNAL) > 0) {
    }
}

// ---- sendToSocket ----------------------------------------------------------------------------

TEST(SendToSocket, SendsEverythingAndTracesTheCall)
{
    SocketPair pair;
    LogCapture log;
    EXPECT_EQ(sendToSocket(pair.ours(), "hello", 5, 0), 0);  // time-out 0 polls a writable socket
    EXPECT_EQ(pair.peer_receive(), "hello");
    EXPECT_TRUE(log.contains("socket.cpp:"));
    EXPECT_TRUE(log.contains("::Inside function sendToSocket. Sending length=5 bytes in 0 Seconds\n"));
}

TEST(SendToSocket, ZeroLengthIsNothingWritten)
{
    SocketPair pair;
    LogCapture log;
    // -3 is kept apart from -1 for a time-out and -2 for a write error, so sending nothing does
    // not count as success.
    EXPECT_EQ(sendToSocket(pair.ours(), "", 0, 1), -3);
    EXPECT_TRUE(log.contains("::0 Bytes Sent.\n"));
}

TEST(SendToSocket, FullSocketTimesOut)
{
    SocketPair pair;
    fill_send_buffer(pair.ours());
    LogCapture log;
    // With a time-out of 0 the full buffer is reported at once as -1, without a wait.
    EXPECT_EQ(sendToSocket(pair.ours(), "more", 4, 0), -1);
    EXPECT_TRUE(log.contains("timed out in sendToSocket.\n"));
}

TEST(SendToSocket, ClosedPeerFailsWithoutKillingTheProcess)
{
    // No SIGPIPE handler is installed: a raised SIGPIPE would end the test program.
    SocketPair pair;
    pair.close_peer();
    LogCapture log;
    EXPECT_EQ(sendToSocket(pair.ours(), "data", 4, 1), -2);
    EXPECT_TRUE(log.contains("error in writing to socket in sendToSocket.\n"));

    // Over TCP the first write after the peer's close is accepted and answered with a reset;
    // the write after the reset is the one that would raise SIGPIPE.
    TcpPair tcp;
    tcp.close_peer();
    EXPECT_EQ(sendToSocket(tcp.ours(), "x", 1, 1), 0);
    // No events are requested, yet poll() still reports errors and hang-ups. It therefore wakes
    // when the reset has arrived, and the second write cannot run ahead of it.
    pollfd reset{tcp.ours(), 0, 0};
    ASSERT_EQ(poll(&reset, 1, 2000), 1);
    EXPECT_EQ(sendToSocket(tcp.ours(), "y", 1, 1), -2);
}

TEST(SendToSocket, LargeBufferToSlowReaderArrivesWhole)
{
    TcpPair tcp;
    std::string data(4 << 20, '\0');
    // 7 * i alone repeats every 256 bytes, so a lost block could go unnoticed. Adding i / 4096
    // shifts the pattern from page to page: byte 0 is 0, while byte 4096 is 1.
    for (std::size_t i = 0; i < data.size(); ++i)
        data[i] = static_cast<char>(i * 7 + i / 4096);
    std::string received;
    std::thread reader([&] {
        char buffer[65536];
        ssize_t n;
        while ((n = recv(tcp.peer(), buffer, sizeof buffer, 0)) > 0) {
            received.append(buffer, static_cast<std::size_t>(n));
            // Slows the reader down so that the sender can outrun it and has to wait for room.
            std::this_thread::sleep_for(1ms);
        }
    });
    EXPECT_EQ(sendToSocket(tcp.ours(), data.data(), static_cast<int>(data.size()), 5), 0);
    // Gives the reader its end of stream; without it recv() would go on waiting and the join below
    // would not return.
    shutdown(tcp.ours(), SHUT_WR);
    reader.join();
    // Compared inside EXPECT_TRUE so that a mismatch prints two sizes instead of megabytes of
    // data.
    EXPECT_TRUE(received == data) << "received " << received.size() << " of " << data.size();
}

// ---- readFromSocket / readGZFromSocket -------------------------------------------------------

struct ReadCase {
    const char *name;
    std::string sent;
    // The peer closes after sending and before the read starts, so the reader finds the queued
    // bytes and then the end of stream.
    bool peer_closes;
    unsigned capacity;
    // In seconds; 0 polls once the queued data is used up, and -1 waits without limit.
    int timeout;
    // Number of bytes at which the read counts as complete although the connection stays open.
    int expected_total;
    int result;
    // In the table below, 0 means the buffer filled up, 1 that the total was reached or the peer
    // closed, and 2 that the time ran out.
    char status;
    // What must still wait in the socket afterwards, which shows that the read took no more than
    // it returned.
    std::string left_unread;
};

// GoogleTest finds this overload by argument-dependent lookup and prints the name instead of the
// raw bytes of the struct.
void PrintTo(const ReadCase &c, std::ostream *os)
{
    *os << c.name;
}

class ReadFromSocketCases : public ::testing::TestWithParam<ReadCase> {};

TEST_P(ReadFromSocketCases, ReadsUntilItsEnd)
{
    const ReadCase &c = GetParam();
    SocketPair pair;
    if (!c.sent.empty())
        pair.peer_send(c.sent);
    if (c.peer_closes)
        pair.close_peer();
    std::vector<char> buffer(c.capacity);
    // 9 is not an expected status, so a call that forgets to write one is noticed.
    char status = 9;
    EXPECT_EQ(readFromSocket(pair.ours(), buffer.data(), c.capacity, &status, c.timeout,
                             c.expected_total),
              c.result);
    EXPECT_EQ(status, c.status);
    EXPECT_EQ(std::string(buffer.data(), static_cast<std::size_t>(c.result)),
              c.sent.substr(0, static_cast<std::size_t>(c.result)));
    if (!c.peer_closes) {
        EXPECT_EQ(pair.peek_ours(), c.left_unread);
    }
}

// BufferFullLeavesTheRest sends 80 bytes into room for 50, so 30 stay in the socket.
// ZeroTimeoutAfterData returns its 3 bytes together with the time-out status, so callers must look
// at the count even when the status is not "complete".
INSTANTIATE_TEST_SUITE_P(
    Socket, ReadFromSocketCases,
    ::testing::Values(
        ReadCase{"ExpectedTotalReachedWhileOpen", std::string(100, 'a'), false, 65536, 1, 100, 100, 1, ""},
        ReadCase{"PeerClosesAfterTenBytes", "0123456789", true, 65536, 1, 65536, 10, 1, ""},
        ReadCase{"NegativeTimeoutUntilClose", "0123456789", true, 65536, -1, 65536, 10, 1, ""},
        ReadCase{"BufferFullLeavesTheRest", std::string(80, 'b'), false, 50, 1, 65536, 50, 0,
                 std::string(30, 'b')},
        ReadCase{"NothingWithinTheTimeout", "", false, 65536, 1, 65536, 0, 2, ""},
        ReadCase{"ZeroTimeoutPolls", "", false, 65536, 0, 65536, 0, 2, ""},
        ReadCase{"ZeroTimeoutAfterData", "abc", false, 65536, 0, 65536, 3, 2, ""}),
    [](const auto &test) { return std::string(test.param.name); });

TEST(ReadFromSocket, WaitFailureIsStatusThree)
{
    char buffer[16];
    char status = 9;
    // Descriptor -1 makes the wait itself fail, which has to be told apart from a time-out.
    EXPECT_EQ(readFromSocket(-1, buffer, sizeof buffer, &status, 1, 100), 0);
    EXPECT_EQ(status, VETREL_TRANSFER_FAILED);
}

TEST(ReadFromSocket, CollectsPiecesUntilTheExpectedTotal)
{
    TcpPair tcp;
    std::thread sender = send_later(tcp.peer(), {"first ", "second ", "third"}, 20ms);
    char buffer[100];
    char status = 9;
    // The pieces hold 6 + 7 + 5 = 18 bytes, exactly the expected total. The call therefore ends as
    // complete although the peer stays open.
    int got = readFromSocket(tcp.ours(), buffer, sizeof buffer, &status, 1, 18);
    sender.join();
    EXPECT_EQ(status, VETREL_TRANSFER_COMPLETE);
    EXPECT_EQ(std::string(buffer, static_cast<std::size_t>(got)), "first second third");
}

// For zlib, adding 16 to the window bits selects the gzip wrapper, the format gzdopen() reads
// below.
std::string gzip(const std::string &plain) { return vetrel::test::compressed(plain, 16 + MAX_WBITS); }

TEST(ReadGZFromSocket, DeliversDecompressedBytes)
{
    std::string plain;
    for (int i = 0; i < 2000; ++i)
        plain += "line " + std::to_string(i) + "\n";
    SocketPair pair;
    pair.peer_send(gzip(plain));
    pair.close_peer();
    // gzclose() also closes the descriptor it was given, so the stream gets a duplicate and the
    // pair keeps its own.
    gzFile stream = gzdopen(dup(pair.ours()), "rb");
    ASSERT_NE(stream, nullptr);

    // The 100 spare bytes keep the second call from filling the buffer, so the end of the stream
    // is what stops it.
    std::vector<char> buffer(plain.size() + 100);
    char status = 9;
    // An expected total of 1 << 30 is out of reach here; just the full buffer can end this call.
    // The next one goes on with the same stream, which holds the decompression state and any
    // compressed bytes already read.
    int first = readGZFromSocket(pair.ours(), stream, buffer.data(), 1000, &status, 1, 1 << 30);
    EXPECT_EQ(first, 1000);
    EXPECT_EQ(status, VETREL_TRANSFER_FULL);
    int rest = readGZFromSocket(pair.ours(), stream, buffer.data() + 1000,
                                static_cast<unsigned>(buffer.size() - 1000), &status, 1, 1 << 30);
    EXPECT_EQ(status, VETREL_TRANSFER_COMPLETE);
    EXPECT_EQ(std::string(buffer.data(), static_cast<std::size_t>(first + rest)), plain);
    gzclose(stream);
}

TEST(ReadGZFromSocket, NothingWithinTheTimeout)
{
    SocketPair pair;
    gzFile stream = gzdopen(dup(pair.ours()), "rb");
    ASSERT_NE(stream, nullptr);
    char buffer[64];
    char status = 9;
    EXPECT_EQ(readGZFromSocket(pair.ours(), stream, buffer, sizeof buffer, &status, 0, 64), 0);
    EXPECT_EQ(status, VETREL_TRANSFER_TIMEOUT);
    gzclose(stream);
}

// ---- getSocketLine ---------------------------------------------------------------------------

struct LineResult {
    Line line;
    // Carries the maximum into getSocketLine and the length of the line out of it.
    int length;
    unsigned char status;
};

LineResult get_line(int sock, int maximum, int timeout)
{
    // 77 marks a status that the call has not written.
    LineResult r{nullptr, maximum, 77};
    r.line.reset(getSocketLine(sock, &r.length, &r.status, timeout));
    return r;
}

LineResult get_line1(int sock, int timeout)
{
    // getSocketLine1 is given no maximum: -5 is a length no line can have, and the calls below
    // succeed in spite of it.
    LineResult r{nullptr, -5, 77};
    r.line.reset(getSocketLine1(sock, &r.length, &r.status, timeout));
    return r;
}

std::string text_of(const LineResult &r)
{
    // Built from the reported length and not from the terminator, so a NUL byte inside a line
    // survives the comparison.
    return r.line ? std::string(r.line.get(), static_cast<std::size_t>(r.length)) : "<none>";
}

struct LineCase {
    const char *name;
    std::string sent;
    bool peer_closes;
    int maximum;
    // Zero and negative both mean no limit here, unlike in the readFromSocket cases above, where 0
    // polls.
    int timeout;
    std::vector<std::string> lines;  // successive calls
    // The calls before the last one must report 0.
    unsigned char last_status;
    std::string left_unread;
};

void PrintTo(const LineCase &c, std::ostream *os)
{
    *os << c.name;
}

class GetSocketLineCases : public ::testing::TestWithParam<LineCase> {};

TEST_P(GetSocketLineCases, ReturnsTheLinesAndLeavesTheRest)
{
    const LineCase &c = GetParam();
    SocketPair pair;
    pair.peer_send(c.sent);
    if (c.peer_closes)
        pair.close_peer();
    for (std::size_t i = 0; i < c.lines.size(); ++i) {
        LineResult r = get_line(pair.ours(), c.maximum, c.timeout);
        // Fatal on purpose: the checks after it dereference the line.
        ASSERT_NE(r.line, nullptr) << "call " << i;
        EXPECT_EQ(text_of(r), c.lines[i]) << "call " << i;
        // The reader must add a terminator beyond the counted bytes, because callers may treat the
        // line as a C string.
        EXPECT_EQ(r.line.get()[r.length], '\0');
        EXPECT_EQ(r.status, i + 1 == c.lines.size() ? c.last_status : 0) << "call " << i;
    }
    if (!c.peer_closes) {
        EXPECT_EQ(pair.peek_ours(), c.left_unread);
    }
}

// 10000 bytes with the line feed. Under a maximum of 8192 it comes back as 8192 letters and then
// 1807 letters plus the line feed.
const std::string long_line = std::string(9999, 'L') + "\n";

// A line cut at the maximum still has status 0, so a caller has to look for the line feed to know
// whether the line is whole. ExactlyTheMaximumWithoutLF shows this: "abcde\n" with a maximum of 5
// yields "abcde", and the next call yields a lone "\n". BinaryBytes gives its length explicitly
// because the literal contains a NUL.
INSTANTIATE_TEST_SUITE_P(
    Socket, GetSocketLineCases,
    ::testing::Values(
        LineCase{"RequestLine", "GET / HTTP/1.0\r\nHost: a\r\n\r\n", false, 8192, 10,
                 {"GET / HTTP/1.0\r\n"}, 0, "Host: a\r\n\r\n"},
        LineCase{"SuccessiveLines", "GET / HTTP/1.0\r\nHost: a\r\n\r\nbody", false, 8192, 10,
                 {"GET / HTTP/1.0\r\n", "Host: a\r\n", "\r\n"}, 0, "body"},
        LineCase{"ZeroTimeoutMeansNoLimit", "A: b\r\nrest", false, 8192, 0, {"A: b\r\n"}, 0, "rest"},
        LineCase{"NegativeTimeoutMeansNoLimit", "A: b\r\nrest", false, 8192, -1, {"A: b\r\n"}, 0,
                 "rest"},
        LineCase{"PeerClosesMidLine", "abc", true, 8192, 10, {"abc"}, 1, ""},
        LineCase{"LongerThanTheMaximum", long_line + "next", false, 8192, 10,
                 {std::string(8192, 'L'), std::string(1807, 'L') + "\n"}, 0, "next"},
        LineCase{"ExactlyTheMaximumWithoutLF", "abcde\nX", false, 5, 10, {"abcde", "\n"}, 0, "X"},
        LineCase{"OddMaximumAbove512", std::string(700, 'm') + "\nZ", false, 600, 10,
                 {std::string(600, 'm'), std::string(100, 'm') + "\n"}, 0, "Z"},
        LineCase{"BinaryBytes", std::string("a\0b\r\n", 5) + "x", false, 8192, 10,
                 {std::string("a\0b\r\n", 5)}, 0, "x"}),
    [](const auto &test) { return std::string(test.param.name); });

TEST(GetSocketLine, LineArrivingInPiecesOverTcp)
{
    TcpPair tcp;
    // The last cut falls between CR and LF, and the final piece also brings the next line, so the
    // reader must join pieces without swallowing what follows the line feed.
    std::thread sender = send_later(tcp.peer(), {"GE", "T / HT", "TP/1.0\r", "\nHost: a\r\n"});
    LineResult r = get_line(tcp.ours(), 8192, 2);
    sender.join();
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(text_of(r), "GET / HTTP/1.0\r\n");
    char rest[32];
    // "Host: a\r\n" is 9 bytes. The sender was joined above, so the whole piece has been sent by
    // now.
    EXPECT_EQ(recv(tcp.ours(), rest, sizeof rest, MSG_DONTWAIT), 9);
}

TEST(GetSocketLine, NothingWithinTheTimeout)
{
    SocketPair pair;
    LogCapture log;
    LineResult r = get_line(pair.ours(), 8192, 1);
    EXPECT_EQ(r.line, nullptr);
    EXPECT_EQ(r.status, VETREL_LINE_TIMEOUT);
    EXPECT_TRUE(log.contains("::Inside getSocketLine len = 8192\n"));
    EXPECT_TRUE(log.contains("timed out in getSocketLine\n"));
}

TEST(GetSocketLine, PeerStallingMidLineTimesOut)
{
    SocketPair pair;
    pair.peer_send("G");
    LineResult r = get_line(pair.ours(), 8192, 1);
    // The "G" that did arrive is not handed out: a time-out yields no line at all.
    EXPECT_EQ(r.line, nullptr);
    EXPECT_EQ(r.status, VETREL_LINE_TIMEOUT);
}

TEST(GetSocketLine, PeerClosingMidLineOverTcp)
{
    TcpPair tcp;
    send(tcp.peer(), "Host: exa", 9, MSG_NOSIGNAL);
    tcp.close_peer();
    LogCapture log;
    LineResult r = get_line(tcp.ours(), 8192, 1);
    EXPECT_EQ(r.status, VETREL_LINE_CLOSED);
    // Unlike a time-out, a close hands back the partial text, and the status is the sign that the
    // line is incomplete.
    EXPECT_EQ(text_of(r), "Host: exa");
    EXPECT_TRUE(log.contains("read fails as connection is closed\n"));
}

TEST(GetSocketLine, WaitFailureReturnsNoLine)
{
    LogCapture log;
    LineResult r = get_line(-1, 8192, 1);
    EXPECT_EQ(r.line, nullptr);
    EXPECT_EQ(r.status, VETREL_LINE_FAILED);
    EXPECT_TRUE(log.contains("error in select in getSocketLine\n"));
}

// ---- getSocketLine1 --------------------------------------------------------------------------

TEST(GetSocketLine1, ChunkSizeLineLeavesTheChunkData)
{
    SocketPair pair;
    pair.peer_send("1a2b\r\nchunk data");
    LogCapture log;
    LineResult r = get_line1(pair.ours(), 1);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.length, 6);
    EXPECT_STREQ(r.line.get(), "1a2b\r\n");
    // The chunk data is read from the socket by other calls, so the line reader may not read ahead
    // past the line feed.
    EXPECT_EQ(pair.peek_ours(), "chunk data");
    EXPECT_TRUE(log.contains(":: Inside get getSocketLine1.\n"));
    EXPECT_TRUE(log.contains("Before read in getSocketLine1\n"));
    EXPECT_TRUE(log.contains("before retruning getsocketline1\n"));
}

TEST(GetSocketLine1, TimeOutRules)
{
    SocketPair pair;
    LineResult polled = get_line1(pair.ours(), 0);  // 0 polls
    EXPECT_EQ(polled.line, nullptr);
    EXPECT_EQ(polled.status, VETREL_LINE_TIMEOUT);

    pair.peer_send("1a");  // a stalled peer
    LineResult stalled = get_line1(pair.ours(), 1);
    EXPECT_EQ(stalled.line, nullptr);
    EXPECT_EQ(stalled.status, VETREL_LINE_TIMEOUT);

    // The bytes come 50 ms late, so the call without a limit really has to wait for them.
    std::thread sender = send_later(pair.peer(), {"b\r\n"});
    LineResult unlimited = get_line1(pair.ours(), -1);
    sender.join();
    EXPECT_EQ(unlimited.status, 0);
    EXPECT_STREQ(unlimited.line.get(), "b\r\n");  // the stalled call's bytes were consumed
}

TEST(GetSocketLine1, LineLengthIsBounded)
{
    SocketPair pair;
    // No line end comes in 9000 bytes. The reader must stop at its limit, hand back what it read
    // with the failed status and leave the remainder in the socket.
    pair.peer_send(std::string(9000, '7'));
    LineResult r = get_line1(pair.ours(), 1);
    EXPECT_EQ(r.status, VETREL_LINE_FAILED);
    EXPECT_EQ(text_of(r), std::string(VETREL_MAX_CHUNK_LINE, '7'));
    EXPECT_EQ(pair.peek_ours(), std::string(9000 - VETREL_MAX_CHUNK_LINE, '7'));

    SocketPair exact;
    // The limit includes the line end, hence the 2 taken off: this is the longest line that is
    // still accepted.
    std::string longest = std::string(VETREL_MAX_CHUNK_LINE - 2, '0') + "\r\n";
    exact.peer_send(longest + "data");
    LineResult fits = get_line1(exact.ours(), 1);
    EXPECT_EQ(fits.status, 0);
    EXPECT_EQ(text_of(fits), longest);
}

TEST(GetSocketLine1, PeerClosesMidLine)
{
    SocketPair pair;
    pair.peer_send(std::string(300, 'f'));  // past the first buffer
    pair.close_peer();
    LineResult r = get_line1(pair.ours(), 1);
    EXPECT_EQ(r.status, VETREL_LINE_CLOSED);
    EXPECT_EQ(text_of(r), std::string(300, 'f'));
}

// ---- sendSocketLine, getCRLF, sendCRLF -------------------------------------------------------

TEST(SendSocketLine, SendsTheTextAndReturnsItsLength)
{
    SocketPair pair;
    LogCapture log;
    // 15 characters of text plus CR and LF. Success is the length, which is what leaves 0 free to
    // mean failure.
    EXPECT_EQ(sendSocketLine(pair.ours(), "HTTP/1.0 200 OK\r\n", 0), 17);
    EXPECT_EQ(pair.peer_receive(), "HTTP/1.0 200 OK\r\n");
    EXPECT_TRUE(log.contains("Into the sendSocketLine function of file:socket.cpp, line:"));
    EXPECT_TRUE(log.contains("the buffer to send has length 17\n"));
    EXPECT_TRUE(log.contains("Returning from sendSocketLine function.\n"));
}

TEST(SendSocketLine, FailuresReturnZero)
{
    SocketPair full;
    fill_send_buffer(full.ours());
    LogCapture log;
    // A time-out and a write error both return 0; the log line is what tells them apart.
    EXPECT_EQ(sendSocketLine(full.ours(), "x\r\n", 0), 0);
    EXPECT_TRUE(log.contains("timed out in sendSocketLine\n"));

    SocketPair gone;
    gone.close_peer();
    EXPECT_EQ(sendSocketLine(gone.ours(), "x\r\n", 1), 0);  // and no SIGPIPE
    // 32 is EPIPE on Linux, followed by the system's own text for it, so this line depends on the
    // platform.
    EXPECT_TRUE(log.contains("error in write in sendSocketLine::: 32Broken pipe\n"));
}

struct CrlfCase {
    const char *name;
    std::vector<std::string> pieces;  // sent 50 ms apart after the first
    bool peer_closes;
    int result;
    std::string left_unread;
};

void PrintTo(const CrlfCase &c, std::ostream *os)
{
    *os << c.name;
}

class GetCRLFCases : public ::testing::TestWithParam<CrlfCase> {};

TEST_P(GetCRLFCases, ReadsExactlyTwoBytes)
{
    const CrlfCase &c = GetParam();
    SocketPair pair;
    // The first piece is sent directly below and the thread gets the others. The test for an empty
    // list keeps begin() + 1 from pointing past the end.
    std::vector<std::string> later(c.pieces.begin() + (c.pieces.empty() ? 0 : 1), c.pieces.end());
    if (!c.pieces.empty())
        pair.peer_send(c.pieces.front());
    if (c.peer_closes)
        pair.close_peer();
    // In the rows where the peer closes, later is empty, so the thread never uses the closed
    // socket.
    std::thread sender = send_later(pair.peer(), later);
    EXPECT_EQ(getCRLF(pair.ours()), c.result);
    sender.join();
    if (!c.peer_closes) {
        EXPECT_EQ(pair.peek_ours(), c.left_unread);
    }
}

// A wrong pair is consumed, not put back: after "\r5" or "\n\r" nothing is left in the socket.
// CrAndLfApart delays the line feed, so the call has to wait for its second byte and must still
// leave "0\r\n" alone.
INSTANTIATE_TEST_SUITE_P(
    Socket, GetCRLFCases,
    ::testing::Values(CrlfCase{"CrLf", {"\r\n5\r\n"}, false, 0, "5\r\n"},
                      CrlfCase{"CrThenDigit", {"\r5"}, false, -1, ""},
                      CrlfCase{"LfOnly", {"\n\r"}, false, -1, ""},
                      CrlfCase{"CrAndLfApart", {"\r", "\n0\r\n"}, false, 0, "0\r\n"},
                      CrlfCase{"Closed", {}, true, -1, ""},
                      CrlfCase{"CrThenClose", {"\r"}, true, -1, ""}),
    [](const auto &test) { return std::string(test.param.name); });

TEST(SendCRLF, WritesCrLfOrFails)
{
    SocketPair pair;
    EXPECT_EQ(sendCRLF(pair.ours()), 0);
    EXPECT_EQ(pair.peer_receive(), "\r\n");
    pair.close_peer();
    // The failed write must come back as -1 and not raise SIGPIPE.
    EXPECT_EQ(sendCRLF(pair.ours()), -1);
}

// ---- getChunkSize ----------------------------------------------------------------------------

TEST(GetChunkSize, ParsesTheLeadingHexNumber)
{
    // 1a2b is 1 * 4096 + 10 * 256 + 2 * 16 + 11 = 6699. Parsing stops at the first character that
    // is not a hex digit, so an extension after ';' has no effect. fffffffe is the largest size
    // accepted, and the limit applies to the value, not the digit count: thirteen digits that
    // amount to 1 are fine. Text without a leading hex digit gives 0, the same as a "0" line.
    struct {
        const char *line;
        unsigned size;
    } cases[] = {
        {"1a2b\r\n", 6699},
        {"0\r\n", 0},
        {"ff\r\n", 255},
        {"FF\r\n", 255},
        {"10 ;ext\r\n", 16},
        {"10;ext\r\n", 16},
        {"10\n", 16},
        {"fffffffe\r\n", 0xFFFFFFFEu},
        {"0000000000001\r\n", 1},
        {"ffffffff\r\n", VETREL_CHUNK_SIZE_INVALID},
        {"100000000\r\n", VETREL_CHUNK_SIZE_INVALID},
        {"123456789abcdef0123\r\n", VETREL_CHUNK_SIZE_INVALID},
        {"xyz", 0},
        {" 10\r\n", 0},
        {"", 0},
    };
    for (const auto &c : cases)
        EXPECT_EQ(getChunkSize(c.line), c.size) << '"' << c.line << '"';
    EXPECT_EQ(getChunkSize(nullptr), VETREL_CHUNK_SIZE_INVALID);
}

}  // namespace
