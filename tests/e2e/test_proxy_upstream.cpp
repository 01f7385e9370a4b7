// vetreld in upstream proxy mode (ProxyPresent = 1): real Squid and tinyproxy processes between it
// and nginx must carry pages byte for byte, and a missing upstream must give the client the error
// page instead of silence.
#include <unistd.h>

#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "peers.h"
#include "test_support.h"
#include "vetreld_harness.h"

namespace {

using namespace vetrel::e2e;
using vetrel::test::read_file;

// Runs vetreld with an upstream proxy configured and fetches nginx pages through the whole chain.
// The parameterised test picks the upstream by name and starts it first, because its port goes
// into vetreld's configuration. It then compares the bodies by checksum and counts the requests in
// nginx's access log. The last test names a port where nothing listens and compares the raw answer
// with the error template in the daemon's own root.
const std::string curl_time_limit = "60";

std::vector<std::string> upstream_config(int port)
{
    return {"ProxyPresent = 1", "proxyip = 127.0.0.1", "proxyport = " + std::to_string(port)};
}

class ProxyUpstream : public ::testing::TestWithParam<const char *> {
protected:
    // A name other than "squid" gives tinyproxy, so a new value in the suite below needs its own
    // branch here.
    std::unique_ptr<Peer> make_upstream() const
    {
        if (std::string(GetParam()) == "squid")
            return std::make_unique<Squid>();
        return std::make_unique<Tinyproxy>();
    }
};

TEST_P(ProxyUpstream, PagesFromNginxArriveByteForByte)
{
    const std::string small = "<html><body>" + std::string(2000, 's') + "</body></html>\n";
    const std::string large = pseudo_random_bytes(5 * 1024 * 1024, 5);
    Nginx nginx;
    nginx.add_file("small.html", small);
    nginx.add_file("large.bin", large);
    ASSERT_TRUE(nginx.start()) << nginx.failure();
    std::unique_ptr<Peer> upstream = make_upstream();
    ASSERT_TRUE(upstream->start()) << upstream->failure();
    Vetreld daemon(upstream_config(upstream->port()));
    ASSERT_TRUE(daemon.start()) << daemon.failure();
    TempDir scratch("vetrel-e2e-client");

    // The pairs hold the bodies by reference, so the 5 MB are not copied and small and large must
    // outlive the array.
    const std::pair<std::string, const std::string &> pages[] = {{"/small.html", small},
                                                                 {"/large.bin", large}};
    for (const auto &[path, body] : pages) {
        SCOPED_TRACE(path);
        const std::string body_path = scratch.path() + "/body";
        const std::string header_path = scratch.path() + "/header";
        // Without this, a fetch that writes no body could be judged by the file left from the page
        // before.
        unlink(body_path.c_str());
        RunResult run = curl(through_proxy(daemon.port(), {"--max-time", curl_time_limit, "-D",
                                                           header_path, "-o", body_path,
                                                           nginx.url(path)}));
        ASSERT_EQ(run.status, 0) << run.err;
        std::string header = read_file(header_path);
        EXPECT_EQ(header.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << header;
        // The upstream's own mark shows that the request went through it.
        EXPECT_NE(header.find("Via: "), std::string::npos) << header;
        // The suite's parameter doubles as the text to look for, so it must be spelled as the
        // proxy names itself in the header.
        EXPECT_NE(header.find(GetParam()), std::string::npos) << header;
        EXPECT_EQ(checksum(read_file(body_path)), checksum(body));
    }
    // One GET for each of the two pages: a page answered without asking nginx, or asked for twice,
    // changes the count.
    EXPECT_EQ(count_of(read_file(nginx.dir() + "/access.log"), "\"GET "), 2);
}

INSTANTIATE_TEST_SUITE_P(Upstreams, ProxyUpstream, ::testing::Values("squid", "tinyproxy"));

TEST(ProxyUpstreamDown, ClientGetsTheErrorPage)
{
    // The port is free, so the connection to the upstream is refused at once instead of timing
    // out.
    Vetreld daemon(upstream_config(free_loopback_port()));
    ASSERT_TRUE(daemon.start()) << daemon.failure();
    int client = connect_loopback(daemon.port());
    ASSERT_GE(client, 0);
    ASSERT_TRUE(send_all(client, "GET http://127.0.0.1:9/ HTTP/1.1\r\nHost: 127.0.0.1:9\r\n\r\n"));
    Received answer = read_until_closed(client, 60s);
    close(client);

    EXPECT_TRUE(answer.closed);
    // The error page has no length: it ends when the connection closes.
    const std::string header = "HTTP/1.1 200 OK\r\nContent-Type: text/html\r\nPragma: no-cache\r\n\r\n";
    EXPECT_EQ(answer.bytes.substr(0, header.size()), header);
    const std::string page = read_file(daemon.root() + "/opt/Korvane/etc/vetrel/errortemplate.htm");
    // The template up to the placeholder after the reason, with the reason filled in.
    const std::size_t reason_at = page.find("%r");
    ASSERT_NE(reason_at, std::string::npos);
    // With "%r" at 100 and the next '%' at 130, this joins the 100 characters before it, the
    // reason, and the 28 characters from 102 on. If no '%' follows, the count is huge and substr
    // stops at the template's end.
    const std::string filled = page.substr(0, reason_at) + "Proxy Server Not Running" +
                               page.substr(reason_at + 2, page.find('%', reason_at + 2) - reason_at - 2);
    EXPECT_NE(answer.bytes.find(filled), std::string::npos) << answer.bytes;
    EXPECT_TRUE(daemon.wait_for_log("connectionHandle returned -1")) << daemon.debug_log();
    EXPECT_NE(daemon.debug_log().find("error opening connection to proxy ::Connection refused\n"),
              std::string::npos);
}

}  // namespace
