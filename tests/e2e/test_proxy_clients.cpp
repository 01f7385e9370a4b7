// Clients and origins that do not behave: every connection process must end within the proxy's
// time-outs (10 seconds on the client side, PROXY_TIMEOUT on the origin side) and the daemon must
// go on serving.
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "origin_server.h"
#include "peers.h"
#include "vetreld_harness.h"

namespace {

using namespace vetrel::e2e;
using Clock = std::chrono::steady_clock;
using vetrel::test::OriginServer;

// The client-side time-out plus room for a slow start under the emulator or the sanitizers.
constexpr auto client_timeout_bound = 40s;

// A normal request through the proxy, answered by the origin's default reply.
void expect_normal_request_succeeds(const Vetreld &daemon, const OriginServer &origin)
{
    RunResult run = curl(through_proxy(
        daemon.port(), {"--max-time", "60", "http://127.0.0.1:" + std::to_string(origin.port()) + "/"}));
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.out, "ok");
}

// The proxy waits out its 10 seconds and then closes. Only the lower bound is timed: a slow
// machine makes the close later, never earlier; the upper end is the hang guard.
TEST(ProxyClients, SilentClientIsClosedAfterTenSeconds)
{
    Vetreld daemon;
    ASSERT_TRUE(daemon.start()) << daemon.failure();
    int client = connect_loopback(daemon.port());
    ASSERT_GE(client, 0);
    const auto connected = Clock::now();
    Received answer = read_until_closed(client, client_timeout_bound);
    const auto waited = std::chrono::duration<double>(Clock::now() - connected).count();
    close(client);
    EXPECT_TRUE(answer.closed) << "still open after " << client_timeout_bound.count() << " s";
    EXPECT_EQ(answer.bytes, "");
    EXPECT_GE(waited, 9.0) << "closed before the client's time-out";
    EXPECT_TRUE(daemon.wait_for_log("connectionHandle returned ")) << daemon.debug_log();
}

struct Misbehaviour {
    const char *label;
    std::string bytes;    // what the client sends
    bool stop_sending;    // the client then ends its side of the connection
    std::string answer;   // how what it receives before the proxy closes begins ("" for nothing)
};

// All clients run at once against one daemon, so the cases that wait out the 10-second
// time-out cost it once.
TEST(ProxyClients, MisbehavingClientsEndTheirConnectionsAndTheDaemonServesOn)
{
    OriginServer origin;
    Vetreld daemon;
    ASSERT_TRUE(daemon.start()) << daemon.failure();
    const std::string host = "127.0.0.1:" + std::to_string(origin.port());
    const std::string url = "http://" + host + "/";
    std::string many_fields;
    for (int i = 0; i < 10000; ++i)
        many_fields += "X-Filler-" + std::to_string(i) + ": value\r\n";

    const std::vector<Misbehaviour> cases = {
        // A request that does not parse, or names no host, is refused.
        {"request line without a version", "GET " + url + "\r\nHost: " + host + "\r\n\r\n", false,
         "HTTP/1.1 400 Bad Request\r\n"},
        {"relative URL without Host", "GET /index.html HTTP/1.1\r\nAccept: */*\r\n\r\n", false,
         "HTTP/1.1 400 Bad Request\r\n"},
        {"header without its empty line", "GET " + url + " HTTP/1.1\r\nHost: " + host + "\r\n",
         false, ""},
        // Past the bound of 1000 header lines the read fails.
        {"header of 10 000 lines", "GET " + url + " HTTP/1.1\r\n" + many_fields + "\r\n", false,
         "HTTP/1.1 431 Request Header Fields Too Large\r\n"},
        {"client stops mid-header", "GET " + url + " HTTP/1.1\r\nHost: 127.0", true, ""},
        {"empty request", "\r\n", false, "HTTP/1.1 400 Bad Request\r\n"},
    };
    std::vector<int> clients;
    for (const Misbehaviour &test_case : cases) {
        int client = connect_loopback(daemon.port());
        ASSERT_GE(client, 0);
        clients.push_back(client);
        // A proxy that stops reading a long header resets the connection; that ends the send.
        send_all(client, test_case.bytes);
        if (test_case.stop_sending)
            shutdown(client, SHUT_WR);
    }
    for (std::size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(cases[i].label);
        Received answer = read_until_closed(clients[i], client_timeout_bound);
        close(clients[i]);
        EXPECT_TRUE(answer.closed) << "still open after " << client_timeout_bound.count() << " s";
        EXPECT_EQ(answer.bytes.substr(0, cases[i].answer.size()), cases[i].answer);
        EXPECT_EQ(answer.bytes.empty(), cases[i].answer.empty()) << answer.bytes;
    }
    EXPECT_TRUE(daemon.wait_for_log("connectionHandle returned ", static_cast<int>(cases.size())))
        << daemon.debug_log();
    EXPECT_TRUE(daemon.running());
    EXPECT_EQ(origin.requests().size(), 0u);
    expect_normal_request_succeeds(daemon, origin);
}

TEST(ProxyClients, SilentOriginGetsTheErrorPageAfterProxyTimeout)
{
    // Reads the request and never answers; it lets go when the proxy closes or after a minute.
    ScriptedOrigin silent([](int fd) { read_until_closed(fd, 60s); });
    OriginServer normal;
    Vetreld daemon({"PROXY_TIMEOUT = 2"});
    ASSERT_TRUE(daemon.start()) << daemon.failure();
    int client = connect_loopback(daemon.port());
    ASSERT_GE(client, 0);
    const std::string host = "127.0.0.1:" + std::to_string(silent.port());
    ASSERT_TRUE(send_all(client, "GET http://" + host + "/slow HTTP/1.1\r\nHost: " + host + "\r\n\r\n"));
    Received answer = read_until_closed(client, client_timeout_bound);
    close(client);

    EXPECT_TRUE(answer.closed);
    EXPECT_EQ(answer.bytes.rfind("HTTP/1.1 200 OK\r\nContent-Type: text/html\r\nPragma: no-cache\r\n\r\n", 0), 0u)
        << answer.bytes;
    EXPECT_NE(answer.bytes.find("Timeout while getting response from server.\n"), std::string::npos)
        << answer.bytes;
    EXPECT_TRUE(daemon.wait_for_log("Timeout while getting response header from proxy.\n"));
    EXPECT_TRUE(daemon.wait_for_log("connectionHandle returned -1")) << daemon.debug_log();
    expect_normal_request_succeeds(daemon, normal);
}

}  // namespace
