// vetreld in direct mode between real clients and real origins: curl and a raw socket as clients,
// nginx and a scripted in-test origin behind it. Bodies must arrive byte for byte, a response
// without a body must leave the client connection open for the next request, and a request body
// must reach the origin exactly as the client sent it.
#include <sys/socket.h>
#include <unistd.h>

#include <map>
#include <mutex>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "canned_origin.h"
#include "peers.h"
#include "test_support.h"
#include "vetreld_harness.h"

namespace {

using namespace vetrel::e2e;
using vetrel::test::read_file;

constexpr auto client_wait = 60s;
const std::string curl_time_limit = "60";

std::string port_text(int port) { return std::to_string(port); }

std::string with_length(const std::string &body, const std::string &status = "200 OK")
{
    return "HTTP/1.1 " + status + "\r\nContent-Type: application/octet-stream\r\nContent-Length: " +
           std::to_string(body.size()) + "\r\n\r\n" + body;
}

// The body cut into chunks of growing sizes (one larger than the proxy's 64 KiB pieces), with a
// chunk extension and a trailer field that the client must cope with after the relay.
std::string chunked(const std::string &body)
{
    std::string out = "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nTransfer-Encoding: chunked\r\n\r\n";
    std::size_t at = 0;
    std::size_t size = 1;
    while (at < body.size()) {
        std::size_t piece = std::min(size, body.size() - at);
        char line[32];
        std::snprintf(line, sizeof line, "%zx%s\r\n", piece, at == 0 ? ";first=yes" : "");
        out += line + body.substr(at, piece) + "\r\n";
        at += piece;
        size *= 7;
    }
    return out + "0\r\nX-Trailer: done\r\n\r\n";
}

struct Fetch {
    RunResult run;
    std::string body;
    std::string header;
};

Fetch fetch(int proxy_port, const std::string &url, const TempDir &dir)
{
    const std::string body_path = dir.path() + "/body";
    const std::string header_path = dir.path() + "/header";
    unlink(body_path.c_str());
    unlink(header_path.c_str());
    Fetch result;
    result.run = curl(through_proxy(proxy_port, {"--max-time", curl_time_limit, "-D", header_path,
                                                 "-o", body_path, url}));
    result.body = read_file(body_path);
    result.header = read_file(header_path);
    return result;
}

class ProxyDirect : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(daemon.start()) << daemon.failure();
    }
    Vetreld daemon;
    TempDir scratch{"vetrel-e2e-client"};
};

struct Page {
    std::string label;
    std::string url;
    std::string body;          // what the client must get after curl's decoding
    std::string header_part;   // a line the relayed header must hold
};

TEST_F(ProxyDirect, CurlGetsTheOriginsBodiesByteForByte)
{
    const std::string small = "<html><body>" + std::string(1500, 'x') + "</body></html>\n";
    const std::string large = pseudo_random_bytes(5 * 1024 * 1024, 7);
    const std::string text = pseudo_random_bytes(300000, 11);
    CannedOrigin origin({{"/small", with_length(small)},
                       {"/large", with_length(large)},
                       {"/chunked", chunked(text)}});
    Nginx nginx;
    nginx.add_file("small.html", small);
    nginx.add_file("large.bin", large);
    ASSERT_TRUE(nginx.start()) << nginx.failure();

    const std::string small_length = "Content-Length: " + std::to_string(small.size()) + "\r\n";
    const std::string large_length = "Content-Length: " + std::to_string(large.size()) + "\r\n";
    const Page pages[] = {
        {"in-test origin, small page", origin.url("/small"), small, small_length},
        {"in-test origin, 5 MB", origin.url("/large"), large, large_length},
        // The chunks are decoded on the way and the body goes on in chunks of the proxy's own.
        {"in-test origin, chunked", origin.url("/chunked"), text, "Transfer-Encoding: chunked\r\n"},
        {"nginx, small page", nginx.url("/small.html"), small, small_length},
        {"nginx, 5 MB", nginx.url("/large.bin"), large, large_length},
    };
    for (const Page &page : pages) {
        SCOPED_TRACE(page.label);
        Fetch got = fetch(daemon.port(), page.url, scratch);
        ASSERT_EQ(got.run.status, 0) << got.run.err;
        EXPECT_EQ(got.header.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << got.header;
        EXPECT_NE(got.header.find(page.header_part), std::string::npos) << got.header;
        EXPECT_EQ(checksum(got.body), checksum(page.body));
    }
    EXPECT_EQ(origin.connections(), 3);
    EXPECT_TRUE(daemon.wait_for_log("connectionHandle returned", 5)) << daemon.debug_log();
}

struct TrickleCase {
    const char *label;
    std::size_t pieces_sent;  // of the body's 8 pieces, before the origin closes
    int curl_status;          // 0, or 18: the transfer ended before the announced length
};

// The relay must wait out an origin's pauses, and must pass an origin's early close on to the
// client instead of padding or holding the connection.
TEST_F(ProxyDirect, SlowAndBrokenOffBodiesReachTheClientAsSent)
{
    const std::string body = pseudo_random_bytes(8 * 20000, 13);
    const TrickleCase cases[] = {
        {"slow origin", 8, 0},
        {"origin closes halfway", 4, 18},
    };
    for (const TrickleCase &test_case : cases) {
        SCOPED_TRACE(test_case.label);
        ScriptedOrigin origin([&](int fd) {
            read_header(fd, 10s);
            send_all(fd, "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n");
            for (std::size_t piece = 0; piece < test_case.pieces_sent; ++piece) {
                std::this_thread::sleep_for(100ms);
                send_all(fd, body.substr(piece * 20000, 20000));
            }
        });
        Fetch got = fetch(daemon.port(), "http://127.0.0.1:" + port_text(origin.port()) + "/", scratch);
        EXPECT_EQ(got.run.status, test_case.curl_status) << got.run.err;
        EXPECT_EQ(checksum(got.body), checksum(body.substr(0, test_case.pieces_sent * 20000)));
    }
}

struct KeepAliveCase {
    const char *label;
    std::vector<std::string> first_request;  // curl options for the request without a body
    std::string first_response;
};

TEST_F(ProxyDirect, ResponseWithoutBodyKeepsTheClientConnectionForTheNextRequest)
{
    const KeepAliveCase cases[] = {
        {"Content-Length: 0", {}, "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n"},
        {"HEAD", {"-I"}, "HTTP/1.1 200 OK\r\nContent-Length: 6\r\n\r\n"},
    };
    for (const KeepAliveCase &test_case : cases) {
        SCOPED_TRACE(test_case.label);
        CannedOrigin origin({{"/first", test_case.first_response},
                           {"/second", with_length("second")}});
        std::vector<std::string> args =
            through_proxy(daemon.port(), {"-v", "--max-time", curl_time_limit});
        args.insert(args.end(), test_case.first_request.begin(), test_case.first_request.end());
        args.push_back(origin.url("/first"));
        args.push_back("--next");
        for (const std::string &word :
             through_proxy(daemon.port(), {"-v", "--max-time", curl_time_limit, origin.url("/second")}))
            args.push_back(word);

        RunResult run = curl(args);
        ASSERT_EQ(run.status, 0) << run.err;
        EXPECT_NE(run.err.find("Re-using existing connection"), std::string::npos) << run.err;
        EXPECT_EQ(count_of(run.err, "Connected to 127.0.0.1"), 1) << run.err;
        EXPECT_TRUE(run.out.ends_with("second")) << run.out;
        // Direct mode opens an origin connection per request.
        EXPECT_EQ(origin.connections(), 2);
    }
}

TEST_F(ProxyDirect, HeadThenGetOnOneRawConnectionToNginx)
{
    const std::string page = "<html><body>" + std::string(4000, 'k') + "</body></html>\n";
    Nginx nginx;
    nginx.add_file("page.html", page);
    ASSERT_TRUE(nginx.start()) << nginx.failure();
    int client = connect_loopback(daemon.port());
    ASSERT_GE(client, 0);
    const std::string host = "Host: 127.0.0.1:" + port_text(nginx.port()) + "\r\n";

    ASSERT_TRUE(send_all(client, "HEAD " + nginx.url("/page.html") + " HTTP/1.1\r\n" + host +
                                     "Connection: keep-alive\r\n\r\n"));
    Received head = read_header(client, client_wait);
    ASSERT_FALSE(head.closed) << head.bytes;
    EXPECT_EQ(head.bytes.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << head.bytes;
    EXPECT_NE(head.bytes.find("Content-Length: " + std::to_string(page.size()) + "\r\n"),
              std::string::npos) << head.bytes;
    // Nothing but the header: the next bytes on the connection must be the GET's answer.
    EXPECT_TRUE(head.bytes.ends_with("\r\n\r\n")) << head.bytes;

    ASSERT_TRUE(send_all(client, "GET " + nginx.url("/page.html") + " HTTP/1.1\r\n" + host + "\r\n"));
    Received get = read_until_closed(client, client_wait);
    close(client);
    EXPECT_TRUE(get.closed);
    std::size_t body_start = get.bytes.find("\r\n\r\n");
    ASSERT_NE(body_start, std::string::npos) << get.bytes;
    EXPECT_EQ(get.bytes.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << get.bytes.substr(0, body_start);
    EXPECT_EQ(get.bytes.substr(body_start + 4), page);
    EXPECT_EQ(count_of(read_file(nginx.dir() + "/access.log"), "\"HEAD "), 1);
}

struct PostCase {
    const char *label;
    std::string length_line;  // the Content-Length line the client sends, or nothing
    std::string body;
};

// A request body reaches the origin unchanged behind the rewritten header.
TEST_F(ProxyDirect, PostBodyReachesTheOriginExactly)
{
    const PostCase cases[] = {
        // Larger than the proxy's 10240-byte pieces: several reads and sends.
        {"with Content-Length", "Content-Length: 25000\r\n", pseudo_random_bytes(25000, 3)},
        // Without a length there is no body.
        {"without Content-Length", "", ""},
    };
    for (const PostCase &test_case : cases) {
        SCOPED_TRACE(test_case.label);
        std::mutex lock;
        std::string received;
        const std::string reply = "HTTP/1.0 201 Created\r\nContent-Length: 7\r\n\r\nstored\n";
        ScriptedOrigin origin([&](int fd) {
            Received header = read_header(fd, 10s);
            std::size_t end = header.bytes.find("\r\n\r\n");
            std::size_t want = end == std::string::npos ? 0 : end + 4 + test_case.body.size();
            std::string whole = header.bytes;
            if (whole.size() < want)
                whole += read_bytes(fd, want - whole.size(), 10s).bytes;
            {
                std::lock_guard guard(lock);
                received = whole;
            }
            send_all(fd, reply);
        });
        const std::string url = "http://127.0.0.1:" + port_text(origin.port()) + "/upload?id=1";
        const std::string host = "Host: 127.0.0.1:" + port_text(origin.port()) + "\r\n";
        // The client's "Connection: close" ends the connection after the answer and, a field of
        // this hop only, is not passed on.
        const std::string fields = host + "Accept-Encoding: gzip, deflate\r\n" +
                                   "Content-Type: application/octet-stream\r\n" +
                                   "Connection: close\r\n" + test_case.length_line + "\r\n";

        int client = connect_loopback(daemon.port());
        ASSERT_GE(client, 0);
        ASSERT_TRUE(send_all(client, "POST " + url + " HTTP/1.1\r\n" + fields + test_case.body));
        Received answer = read_until_closed(client, client_wait);
        close(client);
        EXPECT_EQ(answer.bytes, reply);

        const std::string forwarded = "POST " + url + " HTTP/1.0\r\n" + host +
                                      "Accept-Encoding: identity\r\n" +
                                      "Content-Type: application/octet-stream\r\n" +
                                      test_case.length_line + "\r\n";
        std::lock_guard guard(lock);
        EXPECT_EQ(received.substr(0, forwarded.size()), forwarded);
        EXPECT_EQ(checksum(received.substr(std::min(forwarded.size(), received.size()))),
                  checksum(test_case.body));
    }
}

}  // namespace
