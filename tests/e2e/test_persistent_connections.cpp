// Kept connections: a client that asks to keep its connection (HTTP/1.1, or keep-alive named in
// Connection or Proxy-Connection) sends its next requests on it, and the proxy sends them over the
// same origin connection while the origin keeps it. Each row plays two requests on one client
// connection and says whether the second is answered on it; the origin records what it got and
// over how many connections.
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "canned_origin.h"
#include "peers.h"
#include "recording_origin.h"
#include "test_support.h"
#include "vetrel/paths.h"
#include "vetreld_harness.h"

namespace {

using namespace vetrel::e2e;
using namespace std::chrono_literals;

constexpr auto client_wait = 30s;

std::string with_length(const std::string &body, const std::string &extra_fields = "")
{
    return "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\n" + extra_fields +
           "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

std::map<std::string, std::string> answers()
{
    return {
        {"/a", with_length("page a\n")},
        {"/b", with_length("page b\n")},
        {"/c", with_length("page c\n")},
        {"/closing", with_length("closing\n", "Connection: close\r\n")},
        {"/chunked",
         "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nTransfer-Encoding: chunked\r\n\r\n"
         "8\r\nchunked\n\r\n0\r\n\r\n"},
        {"/unframed", "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nConnection: close\r\n\r\n"
                      "until the close\n"},
        {"/old", "HTTP/1.0 200 OK\r\nContent-Type: text/plain\r\nContent-Length: 4\r\n\r\nold\n"},
    };
}

class PersistentConnections : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        daemon_ = std::make_unique<Vetreld>();
        if (!daemon_->start())
            FAIL() << daemon_->failure();
    }
    static void TearDownTestSuite() { daemon_.reset(); }

    std::string get(const std::string &path, const std::string &version,
                    const std::string &fields) const
    {
        std::string host = "127.0.0.1:" + std::to_string(origin_.port());
        return "GET http://" + host + path + " " + version + "\r\nHost: " + host + "\r\n" +
               fields + "\r\n";
    }

    static std::unique_ptr<Vetreld> daemon_;
    RecordingOrigin origin_;
};

std::unique_ptr<Vetreld> PersistentConnections::daemon_;

// A browser's proxy requests: curl sends several URLs over one connection with HTTP/1.1 and
// "Proxy-Connection: Keep-Alive", as Chromium does.
TEST_F(PersistentConnections, ABrowserLikeClientUsesOneConnectionEachSide)
{
    origin_.reset(answers());
    const int handled = count_of(daemon_->debug_log(), "connectionHandle returned");
    std::string base = "http://127.0.0.1:" + std::to_string(origin_.port());
    RunResult run = curl(through_proxy(daemon_->port(), {"--max-time", "60", base + "/a",
                                                         base + "/b", base + "/c"}));
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.out, "page a\npage b\npage c\n");
    EXPECT_TRUE(daemon_->wait_for_log("connectionHandle returned", handled + 1, 20s));
    EXPECT_EQ(count_of(daemon_->debug_log(), "connectionHandle returned"), handled + 1)
        << "curl's requests came over more than one client connection";
    EXPECT_EQ(origin_.connections(), 1);
    ASSERT_EQ(origin_.requests().size(), 3u);
    for (const OriginRequest &request : origin_.requests()) {
        EXPECT_NE(request.header.find("\r\nConnection: keep-alive\r\n"), std::string::npos)
            << request.header;
        EXPECT_EQ(request.header.find("roxy-Connection"), std::string::npos) << request.header;
        EXPECT_EQ(request.header.rfind("GET ", 0), 0u);
        EXPECT_NE(request.header.find(" HTTP/1.0\r\n"), std::string::npos) << request.header;
    }
}

struct KeepCase {
    const char *label;
    std::string first;           // path of the first request
    std::string version;         // of both requests
    std::string fields;          // of the first request
    bool origin_closes_first;    // the origin closes its idle connection before the second request
    bool kept;                   // the second request is answered on the same connection
    int origin_connections;      // for both requests (1 when the second never came)
    std::string first_shows;     // the first answer holds it
};

TEST_F(PersistentConnections, TheConnectionLastsAsTheRequestAndTheFramingSay)
{
    const std::vector<KeepCase> cases = {
        {"HTTP/1.1 without a Connection field", "/a", "HTTP/1.1", "", false, true, 1, "page a"},
        {"HTTP/1.1 with Proxy-Connection: keep-alive", "/a", "HTTP/1.1",
         "Proxy-Connection: keep-alive\r\n", false, true, 1, "page a"},
        {"HTTP/1.0 with Connection: keep-alive is told it stays", "/a", "HTTP/1.0",
         "Connection: keep-alive\r\n", false, true, 1, "\r\nConnection: keep-alive\r\n"},
        {"HTTP/1.0 without keep-alive", "/a", "HTTP/1.0", "", false, false, 1, "page a"},
        {"the client says close", "/a", "HTTP/1.1", "Connection: close\r\n", false, false, 1,
         "page a"},
        {"the client says close in Proxy-Connection", "/a", "HTTP/1.1",
         "Proxy-Connection: Close\r\n", false, false, 1, "page a"},
        {"the origin says close", "/closing", "HTTP/1.1", "", false, false, 1,
         "\r\nConnection: close\r\n"},
        {"a chunked body goes on to an HTTP/1.1 client in chunks", "/chunked", "HTTP/1.1", "",
         false, true, 1, "\r\nTransfer-Encoding: chunked\r\n\r\n8\r\nchunked\n\r\n0\r\n\r\n"},
        {"a chunked body reaches an HTTP/1.0 client decoded, ended by the close", "/chunked",
         "HTTP/1.0", "Connection: keep-alive\r\n", false, false, 1, "chunked\n"},
        {"a body without framing ends with the close", "/unframed", "HTTP/1.1", "", false, false, 1,
         "until the close"},
        // The origin closed its idle connection: the next request goes over a new one.
        {"after the origin closed the idle connection", "/a", "HTTP/1.1", "", true, true, 2,
         "page a"},
        // An HTTP/1.0 answer without keep-alive means that origin closes: a new connection.
        {"an HTTP/1.0 answer is announced as kept to the client", "/old", "HTTP/1.1", "", false,
         true, 2, "\r\nConnection: keep-alive\r\n"},
    };
    for (const KeepCase &row : cases) {
        SCOPED_TRACE(row.label);
        origin_.reset(answers());
        int client = connect_loopback(daemon_->port());
        ASSERT_GE(client, 0);
        ASSERT_TRUE(send_all(client, get(row.first, row.version, row.fields)));
        std::string pending;
        HttpResponse first = read_response(client, client_wait, pending);
        EXPECT_TRUE(first.whole) << first.header;
        EXPECT_NE((first.header + first.body).find(row.first_shows), std::string::npos)
            << first.header << first.body;
        if (row.origin_closes_first) {
            EXPECT_TRUE(origin_.close_connections(30s)) << "the origin's connection stayed open";
        }
        send_all(client, get("/b", row.version, row.fields));
        HttpResponse second = read_response(client, client_wait, pending);
        close(client);
        EXPECT_EQ(second.body == "page b\n", row.kept) << second.header << second.body;
        EXPECT_TRUE(origin_.wait_until_idle(30s));
        EXPECT_EQ(origin_.connections(), row.origin_connections);
        for (const OriginRequest &request : origin_.requests())
            EXPECT_EQ(request.header.find("roxy-Connection"), std::string::npos) << request.header;
    }
}

// A process keeps the origin connection of a client connection that ended for the next client
// connection it serves (browsers open several to the proxy), unless the origin closed it meanwhile.
TEST(KeptOriginConnection, ALaterClientConnectionOfTheProcessUsesIt)
{
    RecordingOrigin origin;
    origin.reset(answers());
    Vetreld daemon({"maxchild = 1"});
    ASSERT_TRUE(daemon.start()) << daemon.failure();
    const std::string host = "127.0.0.1:" + std::to_string(origin.port());
    auto fetch = [&](const std::string &path) {
        const int handled = count_of(daemon.debug_log(), "connectionHandle returned");
        int client = connect_loopback(daemon.port());
        if (client < 0)
            return std::string("no connection");
        send_all(client, "GET http://" + host + path + " HTTP/1.1\r\nHost: " + host + "\r\n\r\n");
        HttpResponse answer = read_response(client, client_wait);
        close(client);
        daemon.wait_for_log("connectionHandle returned", handled + 1, 20s);
        return answer.body;
    };
    EXPECT_EQ(fetch("/a"), "page a\n");
    EXPECT_EQ(fetch("/b"), "page b\n");
    EXPECT_TRUE(origin.wait_until_idle(30s));
    EXPECT_EQ(origin.connections(), 1) << daemon.debug_log();
    EXPECT_EQ(origin.requests().size(), 2u);

    origin.reset(answers());   // closes the kept connection
    EXPECT_EQ(fetch("/c"), "page c\n");
    EXPECT_EQ(origin.connections(), 1);
    EXPECT_EQ(origin.requests().size(), 1u);
}

// A kept connection is no way around a list change: once the lists are loaded again, the process
// serving the connection answers no further request on it, and the request sent again on a new
// connection meets the new lists.
TEST(KeptConnectionAndListChange, TheNextRequestMeetsTheNewLists)
{
    CannedOrigin origin({{"/a", with_length("page a\n")}, {"/b", with_length("page b\n")}});
    Vetreld daemon({"urlcheck = 1", "blacklist_category = later Later"});
    const std::string lists = daemon.root() + VETREL_CONFIG_DIR;
    vetrel::test::write_file(lists + "later.url.orig", "");
    vetrel::test::write_file(lists + "later.dom", "");
    vetrel::test::write_file(lists + "later.phrase", "");
    ASSERT_TRUE(daemon.start()) << daemon.failure();

    int client = connect_loopback(daemon.port());
    ASSERT_GE(client, 0);
    ASSERT_TRUE(send_all(client, proxy_get(origin.url("/a"))));
    HttpResponse first = read_response(client, client_wait);
    EXPECT_EQ(first.body, "page a\n");

    vetrel::test::write_file(lists + "later.url.orig", "127.0.0.1/b*\n");
    daemon.signal(SIGHUP);
    // The daemon signals the busy process before it writes this line, and a signal pending for a
    // process is handled before it reads anything further: the next request meets it.
    ASSERT_TRUE(daemon.wait_for_log("lists changed: ")) << daemon.debug_log();
    send_all(client, proxy_get(origin.url("/b")));
    HttpResponse second = read_response(client, client_wait);
    close(client);
    EXPECT_TRUE(second.closed);
    EXPECT_EQ(second.header + second.body, "") << "answered on the kept connection";

    int again = connect_loopback(daemon.port());
    ASSERT_GE(again, 0);
    ASSERT_TRUE(send_all(again, proxy_get(origin.url("/b"))));
    HttpResponse refused = read_response(again, client_wait);
    close(again);
    EXPECT_NE(refused.body.find("Black Listed URL"), std::string::npos) << refused.header << refused.body;
    EXPECT_EQ(origin.requests("/b"), 0);
}

}  // namespace
