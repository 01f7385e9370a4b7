// How vetreld in direct mode frames the bodies it relays, seen by a raw client: chunked bodies are
// decoded and end with the connection, unsuccessful and bodiless responses go whole by their own
// framing so the kept connection carries the next answer cleanly, a body without a length may be
// tunnelled, and a body the origin cuts short or frames wrongly ends the client connection instead
// of leaving it out of step.
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "canned_origin.h"
#include "peers.h"
#include "vetreld_harness.h"

namespace {

using namespace vetrel::e2e;

constexpr auto client_wait = 30s;

// The origin's upstream time-out strikes after one second, so a stalled origin costs little.
class BodyFraming : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        daemon_ = std::make_unique<Vetreld>(std::vector<std::string>{"PROXY_TIMEOUT = 1"});
        if (!daemon_->start())
            FAIL() << daemon_->failure();
    }
    static void TearDownTestSuite() { daemon_.reset(); }
    void SetUp() override { ASSERT_TRUE(daemon_->running()); }

    // Everything the proxy answers to one GET up to the close.
    static HttpResponse get_until_closed(const std::string &url)
    {
        int client = connect_loopback(daemon_->port());
        if (client < 0)
            return {};
        send_all(client, proxy_get(url));
        HttpResponse response = split_response(read_until_closed(client, client_wait));
        close(client);
        return response;
    }

    static std::unique_ptr<Vetreld> daemon_;
};

std::unique_ptr<Vetreld> BodyFraming::daemon_;

struct ChunkedCase {
    const char *label;
    std::string body;
    std::vector<std::size_t> chunk_sizes;
    std::string trailer;
    std::vector<std::string> log_lines;  // traces this body must leave
};

// A chunked body is decoded into the pieces the filter judges and goes on to an HTTP/1.1 client
// in chunks of the proxy's own, on a connection that stays open; an HTTP/1.0 client gets it
// decoded, ended by the close.
TEST_F(BodyFraming, ChunkedBodyArrivesInTheProxysOwnChunks)
{
    const ChunkedCase cases[] = {
        // Pieces of 64 KiB are read across the chunks, whatever their sizes: 404074 bytes are
        // six full pieces and 10858 bytes.
        {"chunks over 64 KiB",
         pseudo_random_bytes(70000 + 65536 + 65537 + 200000 + 1 + 3000, 5),
         {70000, 65536, 65537, 200000, 1},
         "",
         {"Chunk size is 70000\n", "Chunk size is 65537\n", "Got 65536 byte of http body",
          "Got 10858 byte of http body"}},
        {"only the last chunk", "", {}, "", {}},
        {"trailer fields after the last chunk", std::string(5000, 't') + "\r\n0\r\n\r\n",
         {17, 4000},
         "X-Checksum: 77\r\nX-Served-By: origin\r\n",
         {"Chunk size is 17\n"}},
    };
    for (const ChunkedCase &test_case : cases) {
        SCOPED_TRACE(test_case.label);
        const std::string chunks =
            chunked_body(test_case.body, test_case.chunk_sizes, test_case.trailer);
        CannedOrigin origin({{"/file", chunked_response(chunks, "application/octet-stream")}});
        int client = connect_loopback(daemon_->port());
        ASSERT_GE(client, 0);
        send_all(client, proxy_get(origin.url("/file")));
        HttpResponse got = read_response(client, client_wait);
        close(client);
        EXPECT_TRUE(got.whole);
        EXPECT_FALSE(got.closed);
        EXPECT_EQ(got.header.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << got.header;
        EXPECT_NE(got.header.find("Transfer-Encoding: chunked\r\n"), std::string::npos) << got.header;
        EXPECT_EQ(got.header.find("identity"), std::string::npos) << got.header;
        EXPECT_EQ(checksum(chunked_data(got.body)), checksum(test_case.body));

        int old_client = connect_loopback(daemon_->port());
        ASSERT_GE(old_client, 0);
        send_all(old_client, "GET " + origin.url("/file") + " HTTP/1.0\r\n\r\n");
        HttpResponse decoded = split_response(read_until_closed(old_client, client_wait));
        close(old_client);
        EXPECT_NE(decoded.header.find("Transfer-Encoding: identity\r\n"), std::string::npos)
            << decoded.header;
        EXPECT_EQ(checksum(decoded.body), checksum(test_case.body));
        std::string log = daemon_->debug_log();
        EXPECT_NE(log.find("Body is chunked\n"), std::string::npos);
        for (const std::string &line : test_case.log_lines)
            EXPECT_NE(log.find(line), std::string::npos) << line;
    }
}

struct BrokenChunksCase {
    const char *label;
    std::string chunks;  // what follows the header before the origin closes
};

// A chunk that is not closed as framed loses that chunk's piece: the client keeps the chunks
// before it and the connection ends there, without a last chunk, so that the cut body never
// reads as complete.
TEST_F(BodyFraming, BrokenChunkFramingEndsTheBodyAfterTheLastGoodChunk)
{
    const BrokenChunksCase cases[] = {
        {"chunk not followed by CR LF", "3\r\nabc\r\n5\r\nhelloXX\r\n0\r\n\r\n"},
        {"origin closes inside a chunk", "3\r\nabc\r\n100\r\nhel"},
    };
    int errors = 0;
    for (const BrokenChunksCase &test_case : cases) {
        SCOPED_TRACE(test_case.label);
        CannedOrigin origin(
            {{"/file", chunked_response(test_case.chunks, "application/octet-stream")}});
        HttpResponse got = get_until_closed(origin.url("/file"));
        EXPECT_TRUE(got.closed);
        EXPECT_EQ(got.header.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << got.header;
        EXPECT_EQ(got.body, "3\r\nabc\r\n");
        EXPECT_TRUE(daemon_->wait_for_log("Error in getting end of chunk\n", ++errors));
    }
}

struct KeptExchange {
    const char *path;
    std::string response;  // what the origin sends
    std::string status_line;
    std::string body;      // what the client must read by the response's framing
};

TEST_F(BodyFraming, UnsuccessfulResponsesArriveWholeOnTheKeptConnection)
{
    const std::string page = "<html><body>" + std::string(20 * 1024, 'n') + "</body></html>\n";
    const std::string chunked_page = chunked_body(page, {7000, 7000}, "X-Trailer: kept\r\n");
    const KeptExchange exchanges[] = {
        {"/unchanged", "HTTP/1.1 304 Not Modified\r\nETag: \"v1\"\r\n\r\n",
         "HTTP/1.1 304 Not Modified\r\n", ""},
        // Larger than one read of the relay: the rest must not pass for the next response.
        {"/missing", response_with_length(page, "text/html", "", "404 Not Found"),
         "HTTP/1.1 404 Not Found\r\n", page},
        {"/missing-chunked", chunked_response(chunked_page, "text/html", "404 Not Found"),
         "HTTP/1.1 404 Not Found\r\n", chunked_page},
        {"/after", response_with_length("after\n", "text/plain"), "HTTP/1.1 200 OK\r\n", "after\n"},
        {"/gone", "HTTP/1.1 410 Gone\r\nContent-Type: text/plain\r\n\r\ngone for good\n", "", ""},
    };
    std::map<std::string, std::string> responses;
    for (const KeptExchange &exchange : exchanges)
        responses[exchange.path] = exchange.response;
    CannedOrigin origin(responses);

    int client = connect_loopback(daemon_->port());
    ASSERT_GE(client, 0);
    for (const KeptExchange &exchange : exchanges) {
        if (exchange.status_line.empty())
            continue;
        SCOPED_TRACE(exchange.path);
        ASSERT_TRUE(send_all(client, proxy_get(origin.url(exchange.path))));
        HttpResponse got = read_response(client, client_wait);
        EXPECT_TRUE(got.whole) << got.header;
        EXPECT_FALSE(got.closed) << got.header;
        EXPECT_EQ(got.header.rfind(exchange.status_line, 0), 0u) << got.header;
        EXPECT_EQ(checksum(got.body), checksum(exchange.body));
        EXPECT_EQ(got.extra, "");
    }
    // Two requests in one write: the second waits in the socket while the first is answered.
    ASSERT_TRUE(
        send_all(client, proxy_get(origin.url("/missing")) + proxy_get(origin.url("/after"))));
    std::string pending;
    HttpResponse first = read_response(client, client_wait, pending);
    EXPECT_EQ(first.header.rfind("HTTP/1.1 404 Not Found\r\n", 0), 0u) << first.header;
    EXPECT_EQ(checksum(first.body), checksum(page));
    HttpResponse second = read_response(client, client_wait, pending);
    EXPECT_EQ(second.header.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << second.header;
    EXPECT_EQ(second.body, "after\n");
    EXPECT_EQ(pending, "");
    // Without a length or chunks an error page ends with the origin's close, and so does the
    // client connection.
    ASSERT_TRUE(send_all(client, proxy_get(origin.url("/gone"))));
    HttpResponse gone = read_response(client, client_wait);
    EXPECT_TRUE(gone.closed);
    EXPECT_EQ(gone.header.rfind("HTTP/1.1 410 Gone\r\n", 0), 0u) << gone.header;
    EXPECT_EQ(gone.body, "gone for good\n");
    close(client);
    EXPECT_EQ(origin.connections(), 7);
    std::string log = daemon_->debug_log();
    EXPECT_NE(log.find("TCP_MISS/200 304 GET"), std::string::npos);
    EXPECT_EQ(count_of(log, "TCP_MISS/200 404 GET"), 3);
}

// A 204 has no body by definition, so the client knows where it ends: like a 304, it must leave
// the connection ready for the next request.
TEST_F(BodyFraming, NoContentResponseKeepsTheConnection)
{
    CannedOrigin origin({{"/empty", "HTTP/1.1 204 No Content\r\n\r\n"},
                         {"/after", response_with_length("after\n", "text/plain")}});
    int client = connect_loopback(daemon_->port());
    ASSERT_GE(client, 0);
    ASSERT_TRUE(send_all(client, proxy_get(origin.url("/empty"))));
    HttpResponse empty = read_response(client, client_wait);
    EXPECT_EQ(empty.header.rfind("HTTP/1.1 204 No Content\r\n", 0), 0u) << empty.header;
    ASSERT_TRUE(send_all(client, proxy_get(origin.url("/after"))));
    HttpResponse after = read_response(client, client_wait);
    close(client);
    EXPECT_EQ(after.header.rfind("HTTP/1.1 200 OK\r\n", 0), 0u)
        << "the connection ended after the 204: " << after.header;
    EXPECT_EQ(after.body, "after\n");
}

struct ConnectionFieldCase {
    std::string field;  // the origin's Connection field
    bool kept;
};

// An announced body leaves the client connection open unless the origin's header asks to close
// it, in any letter case.
TEST_F(BodyFraming, AnnouncedBodyKeepsTheConnectionUnlessTheOriginClosesIt)
{
    const ConnectionFieldCase cases[] = {
        {"Connection: close\r\n", false},
        {"Connection: CLOSE\r\n", false},
        {"Connection: Close\r\n", false},
        {"Connection: keep-alive, Close\r\n", false},
        {"Connection: keep-alive\r\n", true},
        {"", true},
    };
    const std::string body = pseudo_random_bytes(30000, 43);
    for (const ConnectionFieldCase &test_case : cases) {
        SCOPED_TRACE(test_case.field);
        CannedOrigin origin(
            {{"/file", response_with_length(body, "application/octet-stream", test_case.field)},
             {"/after", response_with_length("after\n", "text/plain")}});
        int client = connect_loopback(daemon_->port());
        ASSERT_GE(client, 0);
        ASSERT_TRUE(send_all(client, proxy_get(origin.url("/file"))));
        HttpResponse got = read_response(client, client_wait);
        EXPECT_TRUE(got.whole) << got.header;
        EXPECT_EQ(checksum(got.body), checksum(body));
        send_all(client, proxy_get(origin.url("/after")));
        HttpResponse after = read_response(client, client_wait);
        close(client);
        EXPECT_EQ(after.body == "after\n", test_case.kept) << after.header << after.body;
        EXPECT_EQ(origin.connections(), test_case.kept ? 2 : 1);
    }
}

struct CutShortCase {
    const char *label;
    std::size_t sent;       // of the announced 100000 bytes
    bool origin_stalls;     // keeps the connection open instead of closing it
    std::size_t delivered;  // what the client must get
    std::string log_line;
};

// The client gets what came, then the close: neither padding nor a wait for its next request.
TEST_F(BodyFraming, BodyCutShortByTheOriginEndsTheClientConnection)
{
    const std::string body = pseudo_random_bytes(100000, 21);
    const CutShortCase cases[] = {
        {"origin closes early", 40000, false, 40000, ""},
        // The relay's second 64 KiB read times out: the bytes of that read are dropped, and the
        // client keeps the first piece.
        {"origin stalls", 70000, true, 65536, "Error 2 while recieving http body\n"},
    };
    for (const CutShortCase &test_case : cases) {
        SCOPED_TRACE(test_case.label);
        ScriptedOrigin origin([&](int fd) {
            read_header(fd, 10s);
            const std::string whole = response_with_length(body, "application/octet-stream");
            send_all(fd, whole.substr(0, whole.size() - body.size() + test_case.sent));
            if (test_case.origin_stalls)
                read_until_closed(fd, 20s);
        });
        int client = connect_loopback(daemon_->port());
        ASSERT_GE(client, 0);
        ASSERT_TRUE(send_all(client, proxy_get("http://127.0.0.1:" + std::to_string(origin.port()) +
                                               "/file")));
        HttpResponse got = split_response(read_until_closed(client, client_wait));
        close(client);
        EXPECT_TRUE(got.closed);
        EXPECT_NE(got.header.find("Content-Length: 100000\r\n"), std::string::npos) << got.header;
        EXPECT_EQ(checksum(got.body), checksum(body.substr(0, test_case.delivered)));
        if (!test_case.log_line.empty()) {
            EXPECT_NE(daemon_->debug_log().find(test_case.log_line), std::string::npos);
        }
    }
}

struct UnannouncedCase {
    const char *label;
    std::string setting;
    int tunnel_traces;
};

// A 200 without a length, relayed up to the origin's close either through the tunnel or through
// the body relay; the client gets the same bytes both ways.
TEST(UnannouncedLength, TunnelledOnlyWhenConfigured)
{
    const std::string body = pseudo_random_bytes(300000, 9);
    const UnannouncedCase cases[] = {
        {"tunnelled", "TunnelPacketsWithoutContentLength = 1", 1},
        {"through the body relay", "TunnelPacketsWithoutContentLength = 0", 0},
    };
    for (const UnannouncedCase &test_case : cases) {
        SCOPED_TRACE(test_case.label);
        Vetreld daemon({test_case.setting});
        ASSERT_TRUE(daemon.start()) << daemon.failure();
        CannedOrigin origin({{"/stream", response_until_close(body, "application/octet-stream")}});
        int client = connect_loopback(daemon.port());
        ASSERT_GE(client, 0);
        ASSERT_TRUE(send_all(client, proxy_get(origin.url("/stream"))));
        HttpResponse got = split_response(read_until_closed(client, client_wait));
        close(client);
        EXPECT_TRUE(got.closed);
        EXPECT_EQ(got.header.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << got.header;
        EXPECT_EQ(checksum(got.body), checksum(body));
        ASSERT_TRUE(daemon.wait_for_log("connectionHandle returned")) << daemon.debug_log();
        std::string log = daemon.debug_log();
        EXPECT_EQ(count_of(log, "Tunneling content length as -1\n"), test_case.tunnel_traces);
        EXPECT_EQ(log.find("enter in the while loop") == std::string::npos,
                  test_case.tunnel_traces == 1)
            << "the body relay's loop runs only when the body is not tunnelled";
    }
}

}  // namespace
