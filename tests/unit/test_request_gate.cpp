// The request gate inside the connection cycle: ports, IP-based URLs and their exemptions, ad
// servers, the white list, black-list categories, messenger tunnels and upload blocking. The test
// is the client; a scripted loopback origin shows what was forwarded.
#include <arpa/inet.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "globals_snapshot.h"
#include "origin_server.h"
#include "test_support.h"
#include "vetrel/vetrel.h"

namespace {

using vetrel::test::GlobalsSnapshot;
using vetrel::test::LogCapture;
using vetrel::test::OriginServer;
using vetrel::test::SocketPair;
using vetrel::test::TempRoot;
using vetrel::test::read_file;
using vetrel::test::write_file;

const std::string block_head = "HTTP/1.1 200 OK\r\nContent-Type: text/html\r\nPragma: no-cache\r\n";

// GoogleTest builds a new fixture for each test, but the globals belong to the process, so
// whatever a test sets there has to be undone when it ends.
class RequestGate : public ::testing::Test {
protected:
    void SetUp() override
    {
        clientaddr.sin_family = AF_INET;
        clientaddr.sin_addr.s_addr = htonl(0x0a000007);
        PROXY_TIMEOUT = 5;
        // The reason for a refusal takes the place of %r, so block pages in these tests read
        // "blocked: " and then the reason.
        write_file(config("template.htm"), "blocked: %r");
        // Static because logfilename keeps pointing to it after SetUp returns.
        static char log_name[] = "violations.log";
        logfilename = log_name;
        logenable = 1;
    }
    // Runs while the fixture's members still exist, and after every test, including those that
    // never loaded a list.
    void TearDown() override
    {
        freeWhiteList();
        freeADList();
        freeBlackLists();
        // Requests refused at the gate may never have opened a socket to an origin, so only a
        // positive descriptor is closed.
        if (proxysock > 0)
            close(proxysock);
        // The library holds the last response's Last-Modified until the next response replaces it.
        std::free(dateAndTime1);
    }
    std::string config(const std::string &name) const { return root.under(VETREL_CONFIG_DIR) + name; }
    std::string violations() const { return read_file(root.under(VETREL_LOG_DIR) + "violations.log"); }
    // The port is known only at run time. The host is a numeric address, so these URLs also count
    // as IP-based ones.
    std::string origin_url(const std::string &path = "/") const
    {
        return "http://127.0.0.1:" + std::to_string(origin.port()) + path;
    }
    // Writes the files of one category and loads them. The ASSERT leaves only this helper, so a
    // caller carries on after a failed load. Call freeBlackLists before loading a second time in
    // one test.
    void load_category(const std::string &urls, const std::string &domains)
    {
        write_file(config("porn.url.orig"), urls);
        write_file(config("porn.dom"), domains);
        write_file(config("porn.phrase"), "");
        // The library's globals point to these arrays after the helper returns, so they must be
        // static.
        static char file[] = "porn", name[] = "Adult";
        static char *files[] = {file}, *names[] = {name};
        categfiles = files;
        categname = names;
        numcategories = 1;
        urlcheck = 1;
        ASSERT_EQ(makeBlackLists(), 1);
    }
    // Sends one request (the client's side stays open, as a browser's does) and serves it.
    int serve(const std::string &request)
    {
        clientsock = client.ours();
        client.peer_send(request);
        return connectionHandle();
    }
    // Like serve, but the client ends its output first. Only the sending direction is shut down,
    // so the answer can still be read from the same socket.
    int serve_and_end(const std::string &request)
    {
        client.peer_send(request);
        shutdown(client.peer(), SHUT_WR);
        clientsock = client.ours();
        return connectionHandle();
    }

    // Declared first, so it is constructed before the other members and before SetUp changes
    // anything, and destroyed after them.
    GlobalsSnapshot globals;
    TempRoot root;
    // Good for one connection; a test that serves a second one makes its own pair and points
    // clientsock at it.
    SocketPair client;
    OriginServer origin;
};

TEST_F(RequestGate, BlockedPortGetsTheBlockPageAndALogLine)
{
    block_ports = 1;
    logport = 1;
    blockedports[0] = 8081;
    // The port asked for is second in the list, so the search has to go past the first entry.
    blockedports[1] = 25;
    EXPECT_EQ(serve("GET http://mail.test:25/ HTTP/1.0\r\n\r\n"), 1);
    // This text is 38 bytes long, and the Content-Length of the block page has to match it
    // exactly.
    std::string body = "blocked: access to port:25 not allowed";
    EXPECT_EQ(client.peer_receive(),
              block_head + "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body);
    EXPECT_NE(violations().find("\"10.0.0.7\" \"mail.test\" \"Port Blocked\" \"25\"\n"),
              std::string::npos)
        << violations();
    EXPECT_EQ(isBlockedPort(8081), 1);
    EXPECT_EQ(isBlockedPort(80), 0);
}

TEST_F(RequestGate, IpUrlsAreBlockedUnlessExemptForThisRequestOnly)
{
    // Static because WhiteIP1 keeps a pointer to it. The null is the end of the pattern list.
    static IpPattern exempt{"127.0.*", nullptr};
    blockip = 1;
    logip = 1;
    EXPECT_EQ(serve_and_end("GET " + origin_url() + " HTTP/1.0\r\n\r\n"), 1);
    EXPECT_NE(client.peer_receive().find("blocked: access to IP based URLS not allowed"),
              std::string::npos);
    EXPECT_NE(violations().find("\"IP Blocking\" \"127.0.0.1\""), std::string::npos);
    EXPECT_EQ(origin.connections(), 0);  // a refused request never reaches the origin's port
    EXPECT_TRUE(origin.requests().empty());

    // An exempt address passes, and the exemption does not outlive the request.
    SocketPair second;
    clientsock = second.ours();
    WhiteIP1 = &exempt;
    second.peer_send("HEAD " + origin_url() + " HTTP/1.0\r\n\r\n");
    shutdown(second.peer(), SHUT_WR);
    EXPECT_EQ(connectionHandle(), 1);  // answered; HTTP/1.0 without keep-alive ends there
    EXPECT_EQ(origin.requests().size(), 1u);
    // Letting the exempt address through must not leave IP blocking switched off for later
    // requests.
    EXPECT_EQ(blockip, 1);
}

// Address patterns exempt addresses only: a host name that begins like an exempt address (and ends
// in a digit, so it counts as an IP host) is neither exempt from IP blocking nor from the lists.
TEST_F(RequestGate, AddressPatternsDoNotExemptHostNamesThatLookLikeThem)
{
    static IpPattern exempt{"127.0.*", nullptr};
    WhiteIP1 = &exempt;
    blockip = 1;
    EXPECT_EQ(serve("GET http://127.0.evil1/ HTTP/1.0\r\n\r\n"), 1);
    EXPECT_NE(client.peer_receive().find("blocked: access to IP based URLS not allowed"),
              std::string::npos);
    EXPECT_EQ(origin.connections(), 0);
}

TEST_F(RequestGate, AdServersGetTheEmptyAnswerUnlessWhiteListed)
{
    // The two files cover both kinds of match: ads.test/banner is caught by its URL, while the
    // origin's address is listed as a domain and would be caught in the second half.
    write_file(config("adserver.url"), "ads.test/banner");
    write_file(config("adserver.dom"), "127.0.0.1");
    write_file(config("whitelist.url"), "");
    write_file(config("whitelist.dom"), "");
    blockad = 1;
    ASSERT_EQ(makeADList(), 1);
    LogCapture log(1);
    EXPECT_EQ(serve("GET http://ads.test/banner HTTP/1.0\r\n\r\n"), 1);
    // An ad gets an empty body instead of the block page, so the template text must not appear.
    EXPECT_EQ(client.peer_receive(), block_head + "Content-Length: 0\r\n\r\n");
    EXPECT_TRUE(log.contains("Client IP:10.0.0.7,URL:ads.test/banner,STATUS:BLOCKED,BLOCKED SERVER:ADSERVER\n"));
    // The ad shows up in the general log only; the violations log stays empty although logenable
    // is set.
    EXPECT_EQ(violations(), "");

    // The origin is now on both the ad list and the white list, and the white list must win.
    write_file(config("whitelist.dom"), "127.0.0.1");
    enable_whitelist = 1;
    ASSERT_EQ(makeWhiteList(), 1);
    SocketPair second;
    clientsock = second.ours();
    second.peer_send("HEAD " + origin_url() + " HTTP/1.0\r\n\r\n");
    shutdown(second.peer(), SHUT_WR);
    EXPECT_EQ(connectionHandle(), 1);  // answered; HTTP/1.0 without keep-alive ends there
    EXPECT_EQ(origin.requests().size(), 1u);
}

TEST_F(RequestGate, BlackListedUrlsAndDomainsNameTheirCategory)
{
    load_category("bad.test/page", "evil.test");
    logurl = 1;
    // The first request matches the URL list. The second matches the domain list through a
    // subdomain, since only evil.test is listed.
    for (const char *request : {"GET http://bad.test/page HTTP/1.0\r\n\r\n",
                                "GET http://www.evil.test/any HTTP/1.0\r\n\r\n"}) {
        SocketPair pair;
        clientsock = pair.ours();
        pair.peer_send(request);
        // A black-listed request returns -1, whereas a blocked port or IP address returns 1.
        EXPECT_EQ(connectionHandle(), -1) << request;
        EXPECT_NE(pair.peer_receive().find("blocked: Black Listed URL  in category Adult"),
                  std::string::npos)
            << request;
    }
    EXPECT_NE(violations().find("\"bad.test/page\" \"Adult\" \"BlackListed\"\n"), std::string::npos);
    EXPECT_NE(violations().find("\"www.evil.test/any\" \"Adult\" \"BlackListed\"\n"), std::string::npos);

    // The same URL passes once white-listed.
    write_file(config("whitelist.url"), "127.0.0.1/page");
    write_file(config("whitelist.dom"), "");
    enable_whitelist = 1;
    ASSERT_EQ(makeWhiteList(), 1);
    // Drops the first category before the next load, which lists the origin's own page. The entry
    // has no port although the requested URL does, so the port must not count in the match.
    freeBlackLists();
    load_category("127.0.0.1/page", "");
    // Answered whole; HTTP/1.0 without keep-alive ends the connection there.
    EXPECT_EQ(serve_and_end("GET " + origin_url("/page") + " HTTP/1.0\r\n\r\n"), 1);
    EXPECT_EQ(origin.requests().size(), 1u);
}

// A messenger's request goes on as the client sent it, its response comes back by its own framing,
// and the next request on the connection meets the gate like any other.
TEST_F(RequestGate, MessengerExchangesGoOnAsTheyCameAndTheNextRequestIsJudged)
{
    tunnelmessengers = 1;
    std::snprintf(tunnellist[0], sizeof tunnellist[0], "%s", "  127.0.0.1/chat/  ");
    load_category("127.0.0.1/blocked", "");
    std::string request = "POST " + origin_url("/chat/x") +
                          " HTTP/1.1\r\nAccept-Encoding: gzip\r\nContent-Length: 5\r\n\r\nhello";
    std::string answer =
        "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nreply\r\n0\r\n\r\n";
    origin.add_reply({answer, false});
    std::string blocked = "GET " + origin_url("/blocked") + " HTTP/1.1\r\n\r\n";
    EXPECT_EQ(serve_and_end(request + blocked), -1);
    std::string received = client.peer_receive();
    EXPECT_EQ(received.rfind(answer, 0), 0u) << received;
    EXPECT_NE(received.find("blocked: Black Listed URL  in category Adult"), std::string::npos)
        << received;
    ASSERT_EQ(origin.requests().size(), 1u);
    EXPECT_EQ(origin.requests()[0], request);  // no rewrites
    EXPECT_STREQ(tunnellist[0], "127.0.0.1/chat/");  // trimmed in place
}

// Interim answers go to the client before the final one, and the exchange still ends where the
// final one does; a switch to another protocol would turn the connection into a pipe for whatever
// the client sends next, and is not relayed.
TEST_F(RequestGate, MessengerExchangesEndWithTheFinalAnswerAndNeverSwitchProtocols)
{
    tunnelmessengers = 1;
    std::snprintf(tunnellist[0], sizeof tunnellist[0], "%s", "127.0.0.1/chat/");
    load_category("127.0.0.1/blocked", "");
    write_file(config("errortemplate.htm"), "error: %r");
    const std::string final_answer = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok";
    const std::string switched = "HTTP/1.1 101 Switching Protocols\r\nUpgrade: chat\r\n\r\n";
    const struct {
        const char *what;
        std::string answer;
        std::string client_gets;  // at the start of what the client receives
        const char *then;         // after it
    } rows[] = {
        {"100 Continue, then the answer", "HTTP/1.1 100 Continue\r\n\r\n" + final_answer,
         "HTTP/1.1 100 Continue\r\n\r\n" + final_answer,
         "blocked: Black Listed URL  in category Adult"},
        {"a switch of protocols", switched + "UNSOLICITED", "",
         "error: The answer of the messenger cannot be relayed"},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.what);
        OriginServer messenger;
        messenger.add_reply({row.answer, false});
        std::string base = "http://127.0.0.1:" + std::to_string(messenger.port());
        std::string request = "GET " + base + "/chat/poll HTTP/1.1\r\nUpgrade: chat\r\n\r\n";
        SocketPair pair;
        clientsock = pair.ours();
        pair.peer_send(request + "GET " + base + "/blocked HTTP/1.1\r\n\r\n");
        shutdown(pair.peer(), SHUT_WR);
        connectionHandle();
        std::string received = pair.peer_receive();
        EXPECT_EQ(received.rfind(row.client_gets, 0), 0u) << received;
        EXPECT_NE(received.find(row.then, row.client_gets.size()), std::string::npos) << received;
        EXPECT_EQ(received.find("101 Switching"), std::string::npos) << received;
        EXPECT_EQ(received.find("UNSOLICITED"), std::string::npos) << received;
        EXPECT_EQ(messenger.requests().size(), 1u);
        close(proxysock);
        proxysock = -1;
    }
}

TEST_F(RequestGate, UploadsToSitesWithoutPermissionNeverReachTheOrigin)
{
    blockupload = 1;
    std::snprintf(uploadwhitelist[0], sizeof uploadwhitelist[0], "%s", "upload.test");
    // A marker that occurs nowhere else in the request, so finding it at the origin can only mean
    // that the file was forwarded.
    std::string file_content = "SECRET FILE CONTENT";
    std::string body = "--b\r\nContent-Disposition: form-data; name=\"f\"; filename=\"a.txt\"\r\n"
                       "Content-Type: text/plain\r\n\r\n" + file_content + "\r\n--b--\r\n";
    std::string request = "POST " + origin_url("/form") +
                          " HTTP/1.0\r\nContent-Type: multipart/form-data; boundary=b\r\n"
                          "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
    EXPECT_EQ(serve(request), 1);
    EXPECT_NE(client.peer_receive().find("blocked: "), std::string::npos);
    // The origin may have been contacted or not; what counts is that nothing it received holds the
    // file's content.
    for (const std::string &received : origin.requests())
        EXPECT_EQ(received.find(file_content), std::string::npos) << received;
}

}  // namespace
