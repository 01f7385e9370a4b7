// CONNECT through vetreld: a real TLS handshake between curl and openssl s_server must pass the
// tunnel untouched, whether the proxy answers the CONNECT itself (direct mode) or forwards it to
// an upstream proxy.
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "peers.h"
#include "vetreld_harness.h"

namespace {

using namespace vetrel::e2e;

const std::string curl_time_limit = "60";

RunResult fetch_over_tls(int proxy_port, int tls_port)
{
    return curl({"-v", "-k", "--max-time", curl_time_limit, "--proxy",
                 "http://127.0.0.1:" + std::to_string(proxy_port),
                 "https://localhost:" + std::to_string(tls_port) + "/"});
}

void expect_status_page(const RunResult &run)
{
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_NE(run.err.find("SSL connection using"), std::string::npos) << run.err;
    // s_server -www answers with a page that shows its own command line.
    EXPECT_NE(run.out.find("s_server -accept"), std::string::npos) << run.out;
}

TEST(ProxyTls, DirectModeAnswersConnectAndTunnelsTheHandshake)
{
    TlsServer tls;
    ASSERT_TRUE(tls.start()) << tls.failure();
    // The test's TLS server cannot listen on 443: its port is the one tunnels may reach.
    Vetreld daemon({"connect_ports = " + std::to_string(tls.port())});
    ASSERT_TRUE(daemon.start()) << daemon.failure();

    RunResult run = fetch_over_tls(daemon.port(), tls.port());
    expect_status_page(run);
    EXPECT_NE(run.err.find("< HTTP/1.0 200 Connection established"), std::string::npos) << run.err;
    EXPECT_TRUE(daemon.wait_for_log("connectionHandle returned 0")) << daemon.debug_log();
    // The normalised URL of a CONNECT is its host: the port is not part of it.
    EXPECT_NE(daemon.debug_log().find("Client IP:127.0.0.1,URL:localhost,STATUS:TUNNELED,HTTPS REQUEST\n"),
              std::string::npos)
        << daemon.debug_log();
}

class ProxyTlsUpstream : public ::testing::TestWithParam<const char *> {};

// In proxy mode the CONNECT goes to the upstream, whose answer starts the tunnel.
TEST_P(ProxyTlsUpstream, ConnectIsForwardedToTheUpstreamProxy)
{
    TlsServer tls;
    ASSERT_TRUE(tls.start()) << tls.failure();
    std::unique_ptr<Peer> upstream;
    if (std::string(GetParam()) == "squid")
        upstream = std::make_unique<Squid>();
    else
        upstream = std::make_unique<Tinyproxy>();
    ASSERT_TRUE(upstream->start()) << upstream->failure();
    Vetreld daemon({"ProxyPresent = 1", "proxyip = 127.0.0.1",
                    "proxyport = " + std::to_string(upstream->port()),
                    "connect_ports = " + std::to_string(tls.port())});
    ASSERT_TRUE(daemon.start()) << daemon.failure();

    RunResult run = fetch_over_tls(daemon.port(), tls.port());
    expect_status_page(run);
    EXPECT_NE(daemon.debug_log().find("STATUS:TUNNELED,HTTPS REQUEST"), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(Upstreams, ProxyTlsUpstream, ::testing::Values("squid", "tinyproxy"));

}  // namespace
