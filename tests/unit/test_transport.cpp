// The transport layer under the socket routines: the same exchanges over a plain loopback pair
// and over TLS 1.2 and 1.3 pairs give the same results, byte for byte, and the bytes a reader
// leaves behind are the same whether they wait in the socket or in a session's read-ahead.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <functional>
#include <optional>
#include <ostream>
#include <random>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "header_lines.h"
#include "origin_pool.h"
#include "peek_wait.h"
#include "transport.h"
#include "vetrel/vetrel.h"

namespace {

using namespace std::chrono_literals;
using vetrel::test::Header;
using vetrel::test::take;

enum class Kind { plain, tls12, tls13 };

std::ostream &operator<<(std::ostream &out, Kind kind)
{
    const char *names[] = {"plain", "tls12", "tls13"};
    return out << names[static_cast<int>(kind)];
}

// A throw-away self-signed certificate for the server end of every TLS pair.
class Credentials {
public:
    Credentials() : key_(EVP_EC_gen("P-256")), certificate_(X509_new())
    {
        X509_NAME *name = X509_get_subject_name(certificate_);
        bool made = key_ && certificate_ &&
                    ASN1_INTEGER_set(X509_get_serialNumber(certificate_), 1) &&
                    X509_gmtime_adj(X509_getm_notBefore(certificate_), 0) &&
                    X509_gmtime_adj(X509_getm_notAfter(certificate_), 3600) &&
                    X509_set_pubkey(certificate_, key_) &&
                    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                                               reinterpret_cast<const unsigned char *>("proxy.test"),
                                               -1, -1, 0) &&
                    X509_set_issuer_name(certificate_, name) &&
                    X509_sign(certificate_, key_, EVP_sha256()) > 0;
        if (!made)
            ADD_FAILURE() << "the test certificate could not be made";
    }
    ~Credentials()
    {
        X509_free(certificate_);
        EVP_PKEY_free(key_);
    }
    Credentials(const Credentials &) = delete;
    Credentials &operator=(const Credentials &) = delete;

    EVP_PKEY *key() const { return key_; }
    X509 *certificate() const { return certificate_; }

private:
    EVP_PKEY *key_;
    X509 *certificate_;
};

const Credentials &credentials()
{
    static Credentials made;
    return made;
}

SSL *new_session(bool server, Kind kind, int fd)
{
    SSL_CTX *context = SSL_CTX_new(server ? TLS_server_method() : TLS_client_method());
    int version = kind == Kind::tls12 ? TLS1_2_VERSION : TLS1_3_VERSION;
    SSL_CTX_set_min_proto_version(context, version);
    SSL_CTX_set_max_proto_version(context, version);
    if (server) {
        SSL_CTX_use_certificate(context, credentials().certificate());
        SSL_CTX_use_PrivateKey(context, credentials().key());
    }
    SSL *session = SSL_new(context);
    SSL_CTX_free(context);
    SSL_set_fd(session, fd);
    return session;
}

// A connected loopback TCP pair (the proxy's sockets are TCP: SO_RCVLOWAT and the TCP end behave
// as they do there): ours is the proxy's end, peer the other program's. Over TLS ours is the
// server, as towards a client whose connection is inspected, and both ends carry a session.
class Pair {
public:
    explicit Pair(Kind kind, int buffer_bytes = 0) : kind_(kind)
    {
        int listener = socket(AF_INET, SOCK_STREAM, 0);
        peer_ = socket(AF_INET, SOCK_STREAM, 0);
        if (buffer_bytes > 0)
            for (int fd : {listener, peer_})
                for (int option : {SO_SNDBUF, SO_RCVBUF})
                    setsockopt(fd, SOL_SOCKET, option, &buffer_bytes, sizeof buffer_bytes);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t size = sizeof address;
        if (bind(listener, reinterpret_cast<sockaddr *>(&address), size) != 0 ||
            listen(listener, 1) != 0 ||
            getsockname(listener, reinterpret_cast<sockaddr *>(&address), &size) != 0 ||
            connect(peer_, reinterpret_cast<sockaddr *>(&address), size) != 0 ||
            (ours_ = accept(listener, nullptr, nullptr)) < 0)
            ADD_FAILURE() << "loopback pair: " << std::strerror(errno);
        close(listener);
        // As the host and the upstream code set it: no write waits for the acknowledgement of
        // the one before.
        int on = 1;
        for (int fd : {ours_, peer_})
            setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
        if (kind != Kind::plain)
            shake_hands();
    }
    ~Pair()
    {
        close_ours();
        close_peer();
    }
    Pair(const Pair &) = delete;
    Pair &operator=(const Pair &) = delete;

    int ours() const { return ours_; }
    int peer() const { return peer_; }
    Kind kind() const { return kind_; }
    SSL *peer_session() const { return peer_session_; }
    // The proxy's end now belongs to someone else.
    int release_ours() { return std::exchange(ours_, -1); }
    int release_peer() { return std::exchange(peer_, -1); }
    void close_ours()
    {
        if (ours_ >= 0)
            vetrel::transport_close(ours_);
        ours_ = -1;
    }
    void close_peer()
    {
        if (peer_ >= 0)
            vetrel::transport_close(peer_);
        peer_ = -1;
    }

private:
    void shake_hands()
    {
        SSL *server = new_session(true, kind_, ours_);
        SSL *client = new_session(false, kind_, peer_);
        bool accepted = false;
        std::thread accepting([&] { accepted = SSL_accept(server) == 1; });
        bool connected = SSL_connect(client) == 1;
        accepting.join();
        ERR_clear_error();
        if (!accepted || !connected || !vetrel::bind_tls(ours_, server) ||
            !vetrel::bind_tls(peer_, client))
            ADD_FAILURE() << "TLS handshake or binding failed";
        peer_session_ = client;
    }

    Kind kind_;
    int ours_ = -1;
    int peer_ = -1;
    SSL *peer_session_ = nullptr;
};

bool send_text(int fd, const std::string &bytes)
{
    return sendToSocket(fd, bytes.data(), static_cast<int>(bytes.size()), 5) == 0;
}

// What readFromSocket gives for up to capacity bytes.
struct Piece {
    std::string bytes;
    char status;
};

Piece read_piece(int fd, unsigned capacity, int timeout = 5, int expected = -1)
{
    std::string bytes(capacity, '\0');
    char status = -1;
    int got = readFromSocket(fd, bytes.data(), capacity, &status, timeout,
                             expected < 0 ? static_cast<int>(capacity) : expected);
    bytes.resize(static_cast<std::size_t>(got > 0 ? got : 0));
    return {bytes, status};
}

// Everything the peer of fd sends until it has sent count bytes (or stops for a second).
std::string read_exactly(int fd, std::size_t count)
{
    std::string all;
    while (all.size() < count) {
        Piece piece = read_piece(fd, static_cast<unsigned>(std::min<std::size_t>(count - all.size(), 16384)), 1);
        all += piece.bytes;
        if (piece.bytes.empty())
            break;
    }
    return all;
}

struct Line {
    std::optional<std::string> text;
    int status;
};

Line socket_line(int fd, int maximum = 4096, int timeout = 5)
{
    int length = maximum;
    unsigned char status = 0;
    std::optional<std::string> text = take(getSocketLine(fd, &length, &status, timeout));
    return {text, status};
}

std::string pseudo_random_bytes(std::size_t count)
{
    std::mt19937 generator(7);
    std::string bytes(count, '\0');
    for (char &byte : bytes)
        byte = static_cast<char>(generator());
    return bytes;
}

class Transport : public testing::TestWithParam<Kind> {};

INSTANTIATE_TEST_SUITE_P(Kinds, Transport, testing::Values(Kind::plain, Kind::tls12, Kind::tls13),
                         testing::PrintToStringParamName());

// ---- the exported readers and writers ----

const std::string request = "POST http://site.test/form HTTP/1.1\r\n"
                            "Host: site.test\r\n"
                            "Content-Length: 10\r\n"
                            "\r\n";
const std::string body = "0123456789";
const std::string next_line = "GET /next HTTP/1.1\r\n";

TEST_P(Transport, HeaderBodyAndNextLineAreReadAsThePeerWroteThem)
{
    // Over TLS each write is a record of its own: one byte per record, and records that end
    // inside the header's empty line and inside the body.
    struct Writes {
        const char *name;
        std::vector<std::size_t> cuts;  // where the bytes are cut into writes; empty: byte by byte
    };
    const std::string all = request + body + next_line;
    const Writes cases[] = {
        {"one write", {all.size()}},
        {"byte by byte", {}},
        {"cut in the empty line and the body",
         {request.size() - 1, request.size() + 4, all.size()}},
    };
    for (const Writes &writes : cases) {
        SCOPED_TRACE(writes.name);
        Pair pair(GetParam());
        std::jthread peer([&] {
            std::size_t at = 0;
            if (writes.cuts.empty()) {
                for (; at < all.size(); ++at)
                    ASSERT_TRUE(send_text(pair.peer(), all.substr(at, 1)));
            }
            for (std::size_t cut : writes.cuts) {
                ASSERT_TRUE(send_text(pair.peer(), all.substr(at, cut - at)));
                at = cut;
            }
        });
        Header header;
        ASSERT_EQ(getHeader(pair.ours(), header.get(), 5), 1);
        EXPECT_EQ(header.lines(), (std::vector<std::string>{"POST http://site.test/form HTTP/1.1\r\n",
                                                            "Host: site.test\r\n",
                                                            "Content-Length: 10\r\n", "\r\n"}));
        EXPECT_EQ(getContentLength(header.first()), 10);
        std::string piece(body.size(), '\0');
        int length = static_cast<int>(piece.size());
        EXPECT_EQ(getHTTPBody(pair.ours(), piece.data(), &length, 5, length), VETREL_TRANSFER_FULL);
        EXPECT_EQ(piece.substr(0, static_cast<std::size_t>(length)), body);
        Line line = socket_line(pair.ours());
        EXPECT_EQ(line.text, next_line);
        EXPECT_EQ(line.status, VETREL_LINE_COMPLETE);
    }
}

TEST_P(Transport, ChunkFramingTakesExactlyItsBytes)
{
    Pair pair(GetParam());
    ASSERT_TRUE(send_text(pair.peer(), "5\r\nhello\r\n0\r\n\r\nafter"));
    int length = 0;
    unsigned char status = 0;
    EXPECT_EQ(take(getSocketLine1(pair.ours(), &length, &status, 5)), "5\r\n");
    EXPECT_EQ(read_piece(pair.ours(), 5).bytes, "hello");
    EXPECT_EQ(getCRLF(pair.ours()), 0);
    EXPECT_EQ(take(getSocketLine1(pair.ours(), &length, &status, 5)), "0\r\n");
    EXPECT_EQ(getCRLF(pair.ours()), 0);
    Piece rest = read_piece(pair.ours(), 5);
    EXPECT_EQ(rest.bytes, "after");
    EXPECT_EQ(rest.status, VETREL_TRANSFER_FULL);
}

TEST_P(Transport, AMebibyteReachesASlowReaderWhole)
{
    // Small socket buffers, so that the writer waits for the reader again and again.
    Pair pair(GetParam(), 16384);
    const std::string sent = pseudo_random_bytes(1 << 20);
    std::string received;
    std::jthread reader([&] {
        while (received.size() < sent.size()) {
            std::this_thread::sleep_for(1ms);
            Piece piece = read_piece(pair.peer(), 16384, 5, 1);
            received += piece.bytes;
            if (piece.bytes.empty())
                return;
        }
    });
    EXPECT_EQ(sendToSocket(pair.ours(), sent.data(), static_cast<int>(sent.size()), 10), 0);
    reader.join();
    EXPECT_EQ(received.size(), sent.size());
    EXPECT_TRUE(received == sent);
}

TEST_P(Transport, ALargeHeaderReachesASlowReaderWhole)
{
    // sendHeader writes without waiting and waits only when the socket is full: over TLS the
    // record that went out in part must be finished by the same bytes offered again.
    Pair pair(GetParam(), 16384);
    std::vector<std::string> lines{"HTTP/1.1 200 OK\r\n"};
    for (int i = 0; i < 600; ++i)
        lines.push_back("X-Filler-" + std::to_string(i) + ": " + std::string(90, 'a' + i % 26) + "\r\n");
    lines.push_back("\r\n");
    std::string expected;
    for (const std::string &line : lines)
        expected += line;
    Header header(lines);
    std::string received;
    std::jthread reader([&] {
        while (received.size() < expected.size()) {
            std::this_thread::sleep_for(1ms);
            Piece piece = read_piece(pair.peer(), 4096, 5, 1);
            received += piece.bytes;
            if (piece.bytes.empty())
                return;
        }
    });
    EXPECT_EQ(sendHeader(pair.ours(), header.get(), 10), static_cast<int>(expected.size()));
    reader.join();
    EXPECT_EQ(received, expected);
}

TEST_P(Transport, NothingArrivingTimesOut)
{
    Pair pair(GetParam());
    Piece piece = read_piece(pair.ours(), 100, 1);
    EXPECT_EQ(piece.status, VETREL_TRANSFER_TIMEOUT);
    EXPECT_EQ(piece.bytes, "");
    ASSERT_TRUE(send_text(pair.peer(), "no line end"));
    Line line = socket_line(pair.ours(), 4096, 1);
    EXPECT_EQ(line.status, VETREL_LINE_TIMEOUT);
    EXPECT_EQ(line.text, std::nullopt);
    // The bytes of the line that timed out stay taken, as from a socket.
    ASSERT_TRUE(send_text(pair.peer(), "!\n"));
    EXPECT_EQ(socket_line(pair.ours()).text, "!\n");
}

enum class Ending { close_notify, tcp_end, reset };

std::ostream &operator<<(std::ostream &out, Ending ending)
{
    const char *names[] = {"close_notify", "TCP end without close_notify", "reset"};
    return out << names[static_cast<int>(ending)];
}

void end_peer(Pair &pair, Ending ending)
{
    switch (ending) {
    case Ending::close_notify:
        vetrel::transport_shutdown(pair.peer(), SHUT_WR);
        break;
    case Ending::tcp_end:
        shutdown(pair.peer(), SHUT_WR);
        break;
    case Ending::reset: {
        linger abort{1, 0};
        setsockopt(pair.peer(), SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
        int number = pair.release_peer();
        close(number);
        // Closed behind the layer's back: its session goes when the next connection begins.
        vetrel::forget_stale_sessions();
        EXPECT_FALSE(vetrel::is_tls(number));
        break;
    }
    }
}

TEST_P(Transport, APeerThatEndsLeavesItsLastBytesAndThenTheEnd)
{
    struct Case {
        Ending ending;
        Line line;          // getSocketLine of "partial" then the end
        Piece piece;        // readFromSocket of "tail" then the end
        ssize_t last_recv;  // what a read says after that
    };
    const Case cases[] = {
        {Ending::close_notify, {"partial", VETREL_LINE_CLOSED}, {"tail", VETREL_TRANSFER_COMPLETE}, 0},
        {Ending::tcp_end, {"partial", VETREL_LINE_CLOSED}, {"tail", VETREL_TRANSFER_COMPLETE}, 0},
        {Ending::reset, {std::nullopt, VETREL_LINE_FAILED}, {"tail", VETREL_TRANSFER_FAILED}, 0},
    };
    for (const Case &expected : cases) {
        SCOPED_TRACE(testing::PrintToString(expected.ending));
        {
            Pair pair(GetParam());
            ASSERT_TRUE(send_text(pair.peer(), "partial"));
            end_peer(pair, expected.ending);
            Line line = socket_line(pair.ours());
            EXPECT_EQ(line.text, expected.line.text);
            EXPECT_EQ(line.status, expected.line.status);
            char byte;
            EXPECT_EQ(vetrel::transport_recv(pair.ours(), &byte, 1, MSG_DONTWAIT), expected.last_recv);
        }
        {
            Pair pair(GetParam());
            ASSERT_TRUE(send_text(pair.peer(), "tail"));
            end_peer(pair, expected.ending);
            Piece piece = read_piece(pair.ours(), 100);
            EXPECT_EQ(piece.bytes, expected.piece.bytes);
            EXPECT_EQ(piece.status, expected.piece.status);
        }
    }
}

// ---- peek_until, the header and ClientHello wait ----

TEST_P(Transport, PeekUntilWaitsForPiecesUnderItsDeadline)
{
    const std::string header = "GET http://site.test/ HTTP/1.1\r\nHost: site.test\r\n\r\n";
    struct Case {
        const char *name;
        std::vector<std::string> pieces;  // sent 30 ms apart
        bool end_after;                   // the peer ends after its pieces
        vetrel::PeekEnd end;
        std::string seen;                 // what the judge saw last
    };
    const Case cases[] = {
        {"whole in pieces", {"GET http://site.test/ HT", "TP/1.1\r\nHost: site", ".test\r\n", "\r\n"}, false,
         vetrel::PeekEnd::enough, header},
        {"stops short", {"GET http://site.test/ HT", "TP/1.1\r\n"}, false, vetrel::PeekEnd::timed_out,
         "GET http://site.test/ HTTP/1.1\r\n"},
        {"ends short", {"GET http://site.test/ HT", "TP/1.1\r\n"}, true, vetrel::PeekEnd::closed,
         "GET http://site.test/ HTTP/1.1\r\n"},
    };
    for (const Case &expected : cases) {
        SCOPED_TRACE(expected.name);
        Pair pair(GetParam());
        std::jthread peer([&] {
            for (const std::string &piece : expected.pieces) {
                std::this_thread::sleep_for(30ms);
                ASSERT_TRUE(send_text(pair.peer(), piece));
            }
            if (expected.end_after)
                vetrel::transport_shutdown(pair.peer(), SHUT_WR);
        });
        std::vector<char> room(65536 + 4);
        std::string seen;
        vetrel::PeekEnd end = vetrel::peek_until(
            pair.ours(), room, vetrel::PeekClock::now() + 600ms, [&](std::string_view waiting) {
                seen = waiting;
                return waiting.find("\r\n\r\n") != std::string_view::npos;
            });
        peer.join();
        EXPECT_EQ(end, expected.end);
        EXPECT_EQ(seen, expected.seen);
        // Everything stays for the reader.
        EXPECT_EQ(read_piece(pair.ours(), static_cast<unsigned>(expected.seen.size()), 1).bytes,
                  expected.seen);
    }
}

// ---- the layer itself ----

TEST_P(Transport, PeekShowsAllThatArrivedAndAReadTakesExactlyItsCount)
{
    Pair pair(GetParam());
    for (const char *piece : {"one ", "two ", "three"})
        ASSERT_TRUE(send_text(pair.peer(), piece));
    // Over loopback the three writes (three records) have arrived when the sends return: one peek
    // shows them all, as it does on a plain socket.
    char buffer[64];
    ssize_t peeked = vetrel::transport_recv(pair.ours(), buffer, sizeof buffer, MSG_PEEK | MSG_DONTWAIT);
    ASSERT_EQ(std::string(buffer, static_cast<std::size_t>(std::max<ssize_t>(peeked, 0))), "one two three");
    ASSERT_EQ(vetrel::transport_recv(pair.ours(), buffer, 4, 0), 4);
    EXPECT_EQ(std::string(buffer, 4), "one ");
    // What is left counts as waiting at once, in the socket or in the session's read-ahead.
    pollfd watched{pair.ours(), POLLIN, 0};
    EXPECT_EQ(vetrel::transport_poll(&watched, 1, 0), 1);
    EXPECT_TRUE(watched.revents & POLLIN);
    ASSERT_EQ(vetrel::transport_recv(pair.ours(), buffer, sizeof buffer, MSG_PEEK), 9);
    EXPECT_EQ(std::string(buffer, 9), "two three");
    ASSERT_EQ(vetrel::transport_read(pair.ours(), buffer, sizeof buffer), 9);
    EXPECT_EQ(vetrel::transport_recv(pair.ours(), buffer, sizeof buffer, MSG_PEEK | MSG_DONTWAIT), -1);
    EXPECT_TRUE(errno == EAGAIN || errno == EWOULDBLOCK);
    EXPECT_EQ(vetrel::transport_poll(&watched, 1, 0), 0);
}

TEST_P(Transport, TheLowWaterMarkHoldsReadinessBackUntilEnoughWaits)
{
    Pair pair(GetParam());
    ASSERT_EQ(vetrel::transport_set_low_water(pair.ours(), 8), 0);
    ASSERT_TRUE(send_text(pair.peer(), "12345"));
    pollfd watched{pair.ours(), POLLIN, 0};
    EXPECT_EQ(vetrel::transport_poll(&watched, 1, 300), 0);
    ASSERT_TRUE(send_text(pair.peer(), "678"));
    EXPECT_EQ(vetrel::transport_poll(&watched, 1, 2000), 1);
    EXPECT_EQ(watched.revents, POLLIN);
    ASSERT_EQ(vetrel::transport_set_low_water(pair.ours(), 1), 0);
    EXPECT_EQ(read_piece(pair.ours(), 8).bytes, "12345678");
}

TEST_P(Transport, ThePeersEndIsReportedAsAHangUp)
{
    Pair pair(GetParam());
    ASSERT_TRUE(send_text(pair.peer(), "last"));
    vetrel::transport_shutdown(pair.peer(), SHUT_WR);
    pollfd watched{pair.ours(), POLLIN | POLLRDHUP, 0};
    timespec limit{2, 0};
    ASSERT_EQ(vetrel::transport_ppoll(&watched, 1, &limit), 1);
    EXPECT_EQ(watched.revents, POLLIN | POLLRDHUP);
    EXPECT_EQ(read_piece(pair.ours(), 100).bytes, "last");
    char byte;
    EXPECT_EQ(vetrel::transport_recv(pair.ours(), &byte, 1, 0), 0);
    // The other direction still works after a half close.
    ASSERT_TRUE(send_text(pair.ours(), "answer"));
    EXPECT_EQ(read_piece(pair.peer(), 6).bytes, "answer");
}

// ---- the tunnel ----

TEST_P(Transport, TheTunnelRelaysBothWaysToAPlainUpstream)
{
    Pair client(GetParam());
    Pair upstream(Kind::plain);
    // Bytes that came with the CONNECT wait in the client side before the tunnel starts.
    ASSERT_TRUE(send_text(client.peer(), "CONNECT site.test:443 HTTP/1.1\r\n\r\nearly"));
    Header connect;
    ASSERT_EQ(getHeader(client.ours(), connect.get(), 5), 1);
    std::jthread relay([&] { tunnel(client.ours(), upstream.ours(), 5); });

    EXPECT_EQ(read_exactly(upstream.peer(), 5), "early");
    ASSERT_TRUE(send_text(client.peer(), "to the origin"));
    EXPECT_EQ(read_exactly(upstream.peer(), 13), "to the origin");
    const std::string answer = pseudo_random_bytes(200000);
    ASSERT_TRUE(send_text(upstream.peer(), answer));
    EXPECT_TRUE(read_exactly(client.peer(), answer.size()) == answer);
    vetrel::transport_shutdown(client.peer(), SHUT_WR);
    relay.join();
}

// ---- sessions and descriptors ----

TEST(TransportSessions, ASessionNeverReachesALaterSocketWithTheSameNumber)
{
    Pair tls(Kind::tls13);
    Pair plain(Kind::plain);
    int number = tls.release_ours();
    ASSERT_TRUE(vetrel::is_tls(number));
    // The number now names another socket, closed and reused behind the layer's back; a client
    // connection begins, as connectionHandle begins each one.
    ASSERT_EQ(dup2(plain.ours(), number), number);
    vetrel::forget_stale_sessions();
    EXPECT_FALSE(vetrel::is_tls(number));
    ASSERT_TRUE(send_text(number, "plain bytes"));
    EXPECT_EQ(read_piece(plain.peer(), 11).bytes, "plain bytes");
    close(number);
}

TEST(TransportSessions, UnbindSaysGoodbyeAndLeavesThePlainSocket)
{
    Pair pair(Kind::tls13);
    SSL *another = new_session(true, Kind::tls13, pair.ours());
    EXPECT_FALSE(vetrel::bind_tls(pair.ours(), another));  // it has one: the caller keeps this one
    SSL_free(another);
    vetrel::unbind(pair.ours());
    EXPECT_FALSE(vetrel::is_tls(pair.ours()));
    EXPECT_GE(fcntl(pair.ours(), F_GETFD), 0);
    char byte;
    EXPECT_EQ(vetrel::transport_recv(pair.peer(), &byte, 1, 0), 0);  // the close_notify
}

TEST(TransportSessions, AKeyUpdateAloneIsNothingToRead)
{
    Pair pair(Kind::tls13);
    ASSERT_EQ(SSL_key_update(pair.peer_session(), SSL_KEY_UPDATE_REQUESTED), 1);
    ASSERT_EQ(SSL_do_handshake(pair.peer_session()), 1);
    Piece nothing = read_piece(pair.ours(), 100, 1);
    EXPECT_EQ(nothing.status, VETREL_TRANSFER_TIMEOUT);
    EXPECT_EQ(nothing.bytes, "");
    ASSERT_TRUE(send_text(pair.peer(), "after"));
    EXPECT_EQ(read_piece(pair.ours(), 5).bytes, "after");
    // Our side answered with its own new keys, which the peer reads.
    ASSERT_TRUE(send_text(pair.ours(), "reply"));
    EXPECT_EQ(read_piece(pair.peer(), 5).bytes, "reply");
}

TEST(TransportSessions, AKeptOriginConnectionKeepsItsSession)
{
    Pair pair(Kind::tls13);
    int fd = pair.ours();
    vetrel::keep_origin(pair.release_ours(), "site.test", 443);
    EXPECT_FALSE(vetrel::is_tls(fd));
    int kept = vetrel::take_kept_origin("site.test", 443);
    ASSERT_GE(kept, 0);
    EXPECT_TRUE(vetrel::is_tls(kept));
    EXPECT_TRUE(vetrel::nothing_waits(kept));
    ASSERT_TRUE(send_text(kept, "request"));
    EXPECT_EQ(read_piece(pair.peer(), 7).bytes, "request");
    ASSERT_TRUE(send_text(pair.peer(), "response"));
    EXPECT_EQ(read_piece(kept, 8).bytes, "response");
    vetrel::transport_close(kept);
}

}  // namespace
