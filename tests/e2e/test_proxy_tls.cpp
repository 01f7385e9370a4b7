// CONNECT through vetreld: a real TLS handshake between curl and openssl s_server must pass the
// tunnel untouched, whether the proxy answers the CONNECT itself (direct mode) or forwards it to
// an upstream proxy; and the server a client names in its handshake is judged as the CONNECT host
// is, so that a tunnel to an allowed host cannot carry a handshake for a black-listed one.
#include <unistd.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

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

// What the client names in its ClientHello, after "CONNECT localhost:port".
struct ServerNameRow {
    const char *what;
    std::vector<std::string> name;  // s_client's arguments for the server name
    bool require_sni;
    bool tunnelled;
    const char *log_record;  // a level-1 record of the debug log ("" for none)
};

const ServerNameRow server_name_rows[] = {
    {"the CONNECT host itself", {"-servername", "localhost"}, false, true,
     "URL:localhost,STATUS:TUNNELED,HTTPS REQUEST"},
    {"a black-listed name", {"-servername", "casino.example"}, false, false,
     "URL:casino.example,STATUS:BLOCKED,BlackListed:Gambling"},
    {"a black-listed name in capitals with a trailing dot", {"-servername", "CASINO.Example."}, false,
     false, "URL:casino.example,STATUS:BLOCKED,BlackListed:Gambling"},
    {"a sub-domain of a black-listed domain", {"-servername", "www.casino.example"}, false, false,
     "URL:www.casino.example,STATUS:BLOCKED,BlackListed:Gambling"},
    {"no name, where none is required", {"-noservername"}, false, true,
     "URL:localhost,STATUS:TUNNELED,HTTPS REQUEST"},
    {"no name, where one is required", {"-noservername"}, true, false,
     "URL:localhost,STATUS:BLOCKED,TLS:the TLS ClientHello names no server"},
};

class TunnelServerName : public ::testing::TestWithParam<const char *> {};

TEST_P(TunnelServerName, TheNamedServerIsJudgedLikeTheConnectHost)
{
    TlsServer tls;
    ASSERT_TRUE(tls.start()) << tls.failure();
    std::unique_ptr<Squid> squid;
    std::vector<std::string> upstream;
    if (std::string(GetParam()) == "squid") {
        squid = std::make_unique<Squid>();
        ASSERT_TRUE(squid->start()) << squid->failure();
        upstream = {"ProxyPresent = 1", "proxyip = 127.0.0.1",
                    "proxyport = " + std::to_string(squid->port())};
    }
    for (const ServerNameRow &row : server_name_rows) {
        SCOPED_TRACE(row.what);
        std::vector<std::string> config = upstream;
        config.push_back("connect_ports = " + std::to_string(tls.port()));
        config.push_back("access_log = access.csv");
        config.push_back("urlcheck = 1");
        config.push_back("blacklist_category = gambling Gambling");
        config.push_back(std::string("tls_require_sni = ") + (row.require_sni ? "1" : "0"));
        Vetreld daemon(config);
        ASSERT_TRUE(daemon.start()) << daemon.failure();

        // s_client sends the server name exactly as given (curl would tidy it up first).
        std::string client = "printf 'GET / HTTP/1.0\\r\\n\\r\\n' | exec openssl s_client -quiet "
                             "-proxy 127.0.0.1:" + std::to_string(daemon.port()) +
                             " -connect localhost:" + std::to_string(tls.port());
        for (const std::string &argument : row.name)
            client += " " + argument;
        RunResult run = run_program({"sh", "-c", client}, 30s);
        // s_server -www answers with a page that shows its own command line.
        bool page = run.out.find("s_server -accept") != std::string::npos;
        EXPECT_EQ(page, row.tunnelled) << run.out << run.err;
        if (!row.tunnelled) {
            EXPECT_NE(run.err.find("alert access denied"), std::string::npos) << run.err;
        }
        EXPECT_TRUE(daemon.wait_for_log(row.log_record)) << daemon.debug_log();
        daemon.stop();
        if (!row.tunnelled && !row.require_sni) {
            std::string accesses = vetrel::test::read_file(daemon.dir() + "/access.csv");
            std::string name = row.log_record + std::strlen("URL:");
            name = name.substr(0, name.find(','));
            EXPECT_NE(accesses.find("\"blocked\",\"Black listed\",\"Gambling\",\"" + name + "\",\"" +
                                    name + ":" + std::to_string(tls.port()) + "\""),
                      std::string::npos)
                << accesses;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Modes, TunnelServerName, ::testing::Values("direct", "squid"));

// A tunnel's first bytes that carry no server name: what is not TLS at all goes on only where no
// name is required; a TLS handshake that breaks off or cannot be read never does, since a server
// might read a name in it. Nothing is read past the ClientHello's bound.
struct BeginningRow {
    const char *what;
    std::string bytes;
    bool required;
    bool refused;
    const char *log_record;
};

TEST(TunnelBeginning, OnlyWhatIsNotTlsAtAllGoesOnWithoutAName)
{
    // A handshake record holding a ClientHello of one byte: too short to be one. The cut-short row
    // waits for the ClientHello's 10 s time-out.
    const std::string broken_hello("\x16\x03\x01\x00\x05\x01\x00\x00\x01\xff", 10);
    const BeginningRow rows[] = {
        {"plain text, no name required", "GET / HTTP/1.0\r\n\r\n", false, false,
         "URL:localhost,STATUS:TUNNELED,HTTPS REQUEST"},
        {"plain text, a name required", "GET / HTTP/1.0\r\n\r\n", true, true,
         "STATUS:BLOCKED,TLS:the tunnel does not begin with TLS"},
        {"a broken ClientHello, no name required", broken_hello, false, true,
         "STATUS:BLOCKED,TLS:the tunnel begins with a TLS ClientHello that cannot be read"},
        // The rest, with a black-listed name, could follow once the time-out had let it through.
        {"the first bytes of a ClientHello, then silence", std::string("\x16\x03\x01\x00\x40\x01\x00\x00\x3c\x03\x03", 11),
         false, true, "STATUS:BLOCKED,TLS:no whole TLS ClientHello arrived"},
    };
    TlsServer tls;
    ASSERT_TRUE(tls.start()) << tls.failure();
    for (const BeginningRow &row : rows) {
        SCOPED_TRACE(row.what);
        Vetreld daemon({"connect_ports = " + std::to_string(tls.port()),
                        std::string("tls_require_sni = ") + (row.required ? "1" : "0")});
        ASSERT_TRUE(daemon.start()) << daemon.failure();
        int fd = connect_loopback(daemon.port());
        ASSERT_GE(fd, 0);
        std::string port = std::to_string(tls.port());
        send_all(fd, "CONNECT localhost:" + port + " HTTP/1.1\r\nHost: localhost:" + port +
                         "\r\n\r\n" + row.bytes);
        Received answer = read_until_closed(fd, 20s);
        close(fd);
        ASSERT_EQ(answer.bytes.rfind("HTTP/1.0 200 Connection established\r\n\r\n", 0), 0u)
            << answer.bytes;
        const std::string access_denied("\x15\x03\x03\x00\x02\x02\x31", 7);
        EXPECT_EQ(answer.bytes.find(access_denied) != std::string::npos, row.refused);
        EXPECT_TRUE(daemon.wait_for_log(row.log_record)) << daemon.debug_log();
    }
}

}  // namespace
