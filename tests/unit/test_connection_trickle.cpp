// The connection cycle in-process: the test is the client (one end of a socket pair) and a
// scripted loopback origin (or upstream proxy); connectionHandle serves the other end.
#include <arpa/inet.h>
#include <netinet/tcp.h>
#include <dirent.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include "globals_snapshot.h"
#include "origin_server.h"
#include "test_support.h"
#include "vetrel/connection_trickle.h"
#include "vetrel/globals.h"
#include "vetrel/paths.h"

namespace {

using vetrel::test::GlobalsSnapshot;
using vetrel::test::LogCapture;
using vetrel::test::OriginReply;
using vetrel::test::OriginServer;
using vetrel::test::SocketPair;
using vetrel::test::TempRoot;

// Open descriptors of this process connected to port on loopback. Counted by peer rather than
// in total: the library keeps origin connections of earlier connections for a while, and closes
// them when it finds their origin gone, whichever test opened them.
int connections_to(int port)
{
    int count = 0;
    if (DIR *dir = opendir("/proc/self/fd")) {
        while (dirent *entry = readdir(dir)) {
            sockaddr_in peer{};
            socklen_t length = sizeof peer;
            int fd = std::atoi(entry->d_name);
            if (entry->d_name[0] != '.' && fd != dirfd(dir) &&
                getpeername(fd, reinterpret_cast<sockaddr *>(&peer), &length) == 0 &&
                peer.sin_family == AF_INET && ntohs(peer.sin_port) == port)
                ++count;
        }
        closedir(dir);
    }
    return count;
}

class ConnectionCycle : public ::testing::Test {
protected:
    void SetUp() override
    {
        clientsock = client.ours();
        clientaddr.sin_family = AF_INET;
        clientaddr.sin_addr.s_addr = htonl(0x0a000007);  // 10.0.0.7
        PROXY_TIMEOUT = 5;
        vetrel::test::write_file(root.under(VETREL_CONFIG_DIR) + "errortemplate.htm", "<h1>%r</h1>");
    }
    void TearDown() override
    {
        if (proxysock > 0)
            close(proxysock);
        // The library holds the last response's Last-Modified until the next response replaces it.
        std::free(dateAndTime1);
    }
    // Sends the client's bytes and serves the connection. Ending the client's input makes the
    // read of a further request fail at once; a tunnel, though, ends at the client's end of
    // stream, so tunnelled exchanges keep the client's side open and end with the origin's close.
    int serve(const std::string &client_bytes, bool end_client_input = true)
    {
        client.peer_send(client_bytes);
        if (end_client_input)
            shutdown(client.peer(), SHUT_WR);
        return connectionHandle();
    }
    std::string origin_url(const std::string &path = "/") const
    {
        return "http://127.0.0.1:" + std::to_string(origin.port()) + path;
    }

    GlobalsSnapshot globals;
    TempRoot root;
    SocketPair client;
    OriginServer origin;
};

TEST_F(ConnectionCycle, DirectModeRewritesTheRequestAndRelaysTheResponse)
{
    std::string response = "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\n\r\nhello, world";
    origin.add_reply({response});
    int result = serve("GET " + origin_url("/a/b?x=%41") +
                       " HTTP/1.1\r\nHost: 127.0.0.1\r\nAccept-Encoding: gzip, br\r\n"
                       "Connection: keep-alive\r\n\r\n", false);
    EXPECT_EQ(result, 1);
    EXPECT_EQ(client.peer_receive(), response);
    ASSERT_EQ(origin.requests().size(), 1u);
    // Host names the judged authority, port included, whatever the client wrote there.
    EXPECT_EQ(origin.requests()[0],
              "GET " + origin_url("/a/b?x=%41") + " HTTP/1.0\r\nHost: 127.0.0.1:" +
                  std::to_string(origin.port()) +
                  "\r\nAccept-Encoding: identity\r\nConnection: keep-alive\r\n\r\n");
    EXPECT_STREQ(clientip, "10.0.0.7");
}

TEST_F(ConnectionCycle, ResponsesWithoutBodyKeepTheConnectionForTheNextRequest)
{
    std::string empty_200 = "HTTP/1.0 200 OK\r\nContent-Length: 0\r\n\r\n";
    std::string head_reply = "HTTP/1.0 200 OK\r\nContent-Length: 99\r\n\r\n";
    origin.add_reply({empty_200});
    origin.add_reply({head_reply});
    std::string host = "Host: 127.0.0.1:" + std::to_string(origin.port()) + "\r\n";
    int result = serve("GET /one HTTP/1.1\r\n" + host + "\r\n" + "HEAD /two HTTP/1.1\r\n" + host +
                       "\r\n");
    // After two answered requests the client sent nothing more: the third read fails. The
    // responses' HTTP/1.0 status lines would read as closing to the client: each says it stays.
    EXPECT_EQ(result, -1);
    const std::string kept = "Connection: keep-alive\r\n\r\n";
    EXPECT_EQ(client.peer_receive(),
              empty_200.substr(0, empty_200.size() - 2) + kept +
                  head_reply.substr(0, head_reply.size() - 2) + kept);
    EXPECT_EQ(origin.connections(), 2);  // one origin connection per request in direct mode
    EXPECT_EQ(connections_to(origin.port()), 1);  // the earlier origin socket was closed
}

// A kept origin connection that the origin closes just as the next request goes out: the request
// (a GET, without a body, answered with no byte) is sent once more on a new connection.
TEST_F(ConnectionCycle, ARequestLostOnAReusedOriginConnectionIsSentAgain)
{
    const std::string kept = "HTTP/1.1 200 OK\r\nContent-Length: 3\r\n\r\none";
    const std::string again = "HTTP/1.1 200 OK\r\nContent-Length: 3\r\n\r\ntwo";
    origin.add_reply({kept, true});
    origin.add_reply({"", false});  // reads the request, answers nothing, closes
    origin.add_reply({again, false});
    std::string host = "Host: 127.0.0.1:" + std::to_string(origin.port()) + "\r\n";
    serve("GET " + origin_url("/one") + " HTTP/1.1\r\n" + host + "\r\n" + "GET " +
          origin_url("/two") + " HTTP/1.1\r\n" + host + "\r\n");
    EXPECT_EQ(client.peer_receive(), kept + again);
    EXPECT_EQ(origin.connections(), 2);
    ASSERT_EQ(origin.requests().size(), 3u);
    EXPECT_EQ(origin.requests()[1], origin.requests()[2]);
}

TEST_F(ConnectionCycle, OriginSocketsSendWithoutDelay)
{
    serve("GET " + origin_url() + " HTTP/1.0\r\n\r\n");
    ASSERT_GT(proxysock, 0);
    int no_delay = 0;
    socklen_t size = sizeof no_delay;
    ASSERT_EQ(getsockopt(proxysock, IPPROTO_TCP, TCP_NODELAY, &no_delay, &size), 0);
    EXPECT_NE(no_delay, 0);
}

// A body is what its Content-Length says, not a byte more: without one, what follows the header is
// the next request, and it goes through the gate as a request of its own.
TEST_F(ConnectionCycle, RequestBodiesAreForwardedByTheirFramingOnly)
{
    std::string big_body(30000, 'b');
    for (std::size_t i = 0; i < big_body.size(); i += 7)
        big_body[i] = static_cast<char>('0' + i % 10);
    struct Case {
        const char *name;
        std::string header_lines;
        std::string body;
        std::string forwarded_body;
    } cases[] = {
        {"announced length over several pieces",
         "Content-Length: " + std::to_string(big_body.size()) + "\r\n", big_body, big_body},
        {"no length: no body, the bytes are no request", "", "name=value&x=1", ""},
        {"announced zero length", "Content-Length: 0\r\n", "", ""},
        {"a length shorter than what follows", "Content-Length: 4\r\n", "abcdGET", "abcd"},
    };
    for (const Case &c : cases) {
        SocketPair pair;
        OriginServer server;
        clientsock = pair.ours();
        const std::string authority = "127.0.0.1:" + std::to_string(server.port());
        std::string header =
            "POST http://" + authority + "/form HTTP/1.0\r\n" + c.header_lines + "\r\n";
        pair.peer_send(header + c.body);
        shutdown(pair.peer(), SHUT_WR);
        // The response went whole and the connection ended with it: an HTTP/1.0 request
        // without keep-alive does not keep it.
        EXPECT_EQ(connectionHandle(), 1) << c.name;
        ASSERT_EQ(server.requests().size(), 1u) << c.name;
        EXPECT_EQ(server.requests()[0], "POST http://" + authority + "/form HTTP/1.0\r\nHost: " +
                                            authority + "\r\n" + c.header_lines + "\r\n" +
                                            c.forwarded_body)
            << c.name;
    }
}

// A request that does not parse, or names no host or port that every peer reads alike, gets "400"
// and the connection ends; one that never ends, ends without an answer.
TEST_F(ConnectionCycle, UnusableRequestsEndTheConnection)
{
    struct Case {
        const char *request;
        const char *answer_start;
    } cases[] = {
        {"GET /x\r\nHost: a.test\r\n\r\n", "HTTP/1.1 400 Bad Request\r\n"},
        {"POST http://a.test/ HTTP/1.1\r\nContent-Length: 5\r\nTransfer-Encoding: chunked\r\n\r\n"
         "0\r\n\r\n",
         "HTTP/1.1 400 Bad Request\r\n"},
        {"POST http://a.test/ HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n",
         "HTTP/1.1 411 Length Required\r\n"},
        {"GET /x HTTP/1.0\r\n\r\n", "HTTP/1.1 400 Bad Request\r\n"},
        {"GET http://a.test:65561/ HTTP/1.0\r\n\r\n", "HTTP/1.1 400 Bad Request\r\n"},
        {"GET / HTTP/1.0\r\n", ""},
    };
    for (const Case &c : cases) {
        SocketPair pair;
        clientsock = pair.ours();
        pair.peer_send(c.request);
        shutdown(pair.peer(), SHUT_WR);
        EXPECT_EQ(connectionHandle(), -1) << c.request;
        std::string answer = pair.peer_receive();
        EXPECT_TRUE(answer.starts_with(c.answer_start)) << c.request << answer;
        EXPECT_EQ(answer.empty(), c.answer_start[0] == '\0') << c.request;
    }
    EXPECT_EQ(origin.connections(), 0);
}

TEST_F(ConnectionCycle, AnAbsoluteUrlDecidesTheHostOverTheHostField)
{
    LogCapture log(1);
    serve("GET " + origin_url("/page") + " HTTP/1.0\r\nHost: other-host.invalid\r\n\r\n");
    EXPECT_EQ(origin.requests().size(), 1u);
    EXPECT_TRUE(log.contains("The hostname id is [ 127.0.0.1 ]\n")) << log.text();
}

TEST_F(ConnectionCycle, ProxyModeSendsEveryRequestToTheUpstream)
{
    static char loopback[] = "127.0.0.1";
    ProxyPresent = 1;
    proxyip = loopback;
    proxyport = origin.port();
    // The upstream keeps its connection after the first answer (it says keep-alive), and closes
    // it after the second (an HTTP/1.0 answer without keep-alive): the third request goes over a
    // new connection.
    origin.add_reply({"HTTP/1.0 200 OK\r\nContent-Length: 0\r\nConnection: keep-alive\r\n\r\n", true});
    origin.add_reply({"HTTP/1.0 200 OK\r\nContent-Length: 0\r\n\r\n", false});
    origin.add_reply({"HTTP/1.0 200 OK\r\nContent-Length: 0\r\n\r\n", false});
    int result = serve("GET http://elsewhere.test/ HTTP/1.1\r\n\r\n"
                       "GET http://b.test/y HTTP/1.1\r\nProxy-Connection: keep-alive\r\n\r\n"
                       "HEAD http://b.test/x HTTP/1.0\r\n\r\n");
    // The last request was HTTP/1.0 without keep-alive: the connection ended after its answer.
    EXPECT_EQ(result, 1);
    EXPECT_EQ(origin.connections(), 2);
    ASSERT_EQ(origin.requests().size(), 3u);
    // Connection fields are the proxy's own toward the upstream: a kept client's request asks
    // the upstream to keep its connection too, and Proxy-Connection is never passed on. Host names
    // the URL's authority, as the upstream itself would send it on.
    EXPECT_EQ(origin.requests()[0], "GET http://elsewhere.test/ HTTP/1.0\r\nHost: elsewhere.test\r\n"
                                    "Connection: keep-alive\r\n\r\n");
    EXPECT_EQ(origin.requests()[1],
              "GET http://b.test/y HTTP/1.0\r\nHost: b.test\r\nConnection: keep-alive\r\n\r\n");
    EXPECT_EQ(origin.requests()[2], "HEAD http://b.test/x HTTP/1.0\r\nHost: b.test\r\n\r\n");
}

TEST_F(ConnectionCycle, UpstreamProxyDownGivesTheErrorPage)
{
    static char loopback[] = "127.0.0.1";
    ProxyPresent = 1;
    proxyip = loopback;
    proxyport = vetrel::test::unused_loopback_port();
    LogCapture log(4);
    EXPECT_EQ(serve("GET http://a.test/ HTTP/1.0\r\n\r\n"), -1);
    EXPECT_EQ(client.peer_receive(), "HTTP/1.1 200 OK\r\nContent-Type: text/html\r\n"
                                     "Pragma: no-cache\r\n\r\n<h1>Proxy Server Not Running</h1>");
    // Six attempts: five retries traced at level 4, then the level-1 line.
    std::string text = log.text();
    std::size_t retries = 0;
    for (std::size_t at = 0; (at = text.find("error opening connection to proxy ::", at)) != std::string::npos; ++at)
        ++retries;
    EXPECT_EQ(retries, 6u) << text;
}

// Direct mode: an origin that cannot be connected gets the error page saying why, not an empty
// reply, and the log calls it the origin; the same for the target of a CONNECT.
void expect_refused_page(int result, const std::string &received, const std::string &log)
{
    EXPECT_EQ(result, -1);
    EXPECT_EQ(received, "HTTP/1.1 200 OK\r\nContent-Type: text/html\r\n"
                        "Pragma: no-cache\r\n\r\n<h1>The site refused the connection</h1>");
    EXPECT_NE(log.find("error opening connection to origin ::Connection refused\n"), std::string::npos)
        << log;
}

TEST_F(ConnectionCycle, UnreachableOriginGivesAnErrorPageThatSaysWhy)
{
    const int closed_port = vetrel::test::unused_loopback_port();
    LogCapture log(4);
    int result = serve("GET http://127.0.0.1:" + std::to_string(closed_port) + "/ HTTP/1.1\r\n\r\n");
    expect_refused_page(result, client.peer_receive(), log.text());
}

TEST_F(ConnectionCycle, UnreachableConnectTargetGivesAnErrorPageThatSaysWhy)
{
    const int closed_port = vetrel::test::unused_loopback_port();
    connect_ports[0] = closed_port;
    LogCapture log(4);
    int result = serve("CONNECT 127.0.0.1:" + std::to_string(closed_port) + " HTTP/1.1\r\n\r\n");
    expect_refused_page(result, client.peer_receive(), log.text());
}

TEST_F(ConnectionCycle, SilentUpstreamGivesTheTimeoutPage)
{
    PROXY_TIMEOUT = 1;
    origin.add_reply({"", true});
    EXPECT_EQ(serve("GET " + origin_url() + " HTTP/1.0\r\n\r\n"), -1);
    EXPECT_EQ(client.peer_receive(),
              "HTTP/1.1 200 OK\r\nContent-Type: text/html\r\nPragma: no-cache\r\n\r\n"
              "<h1>Timeout while getting response from server.\n</h1>");
}

TEST_F(ConnectionCycle, HeaderDumpsHideCredentials)
{
    LogCapture log(5);
    serve("GET " + origin_url() + " HTTP/1.0\r\nAuthorization: Basic c2VjcmV0\r\n"
          "Proxy-Authorization: Basic cHJveHk=\r\nCookie: session=abc123\r\n\r\n");
    std::string text = log.text();
    EXPECT_EQ(text.find("c2VjcmV0"), std::string::npos);
    EXPECT_EQ(text.find("cHJveHk="), std::string::npos);
    EXPECT_EQ(text.find("abc123"), std::string::npos);
    EXPECT_NE(text.find("Cookie: [hidden]\r\n"), std::string::npos) << text;
}

TEST_F(ConnectionCycle, DirectConnectIsAnsweredByTheProxyAndTunnelled)
{
    connect_ports[0] = origin.port();
    origin.add_reply({"server bytes", false});
    LogCapture log(1);
    int result = serve("CONNECT 127.0.0.1:" + std::to_string(origin.port()) +
                       " HTTP/1.1\r\nHost: x\r\n\r\nclient hello\r\n\r\n", false);
    EXPECT_EQ(result, 0);
    EXPECT_EQ(client.peer_receive(), "HTTP/1.0 200 Connection established\r\n\r\nserver bytes");
    ASSERT_EQ(origin.requests().size(), 1u);
    EXPECT_EQ(origin.requests()[0], "client hello\r\n\r\n");
    EXPECT_TRUE(log.contains("Client IP:10.0.0.7,URL:127.0.0.1,STATUS:TUNNELED,HTTPS REQUEST\n"));
}

// Direct mode opens tunnels only to the ports meant for them (443 unless configured): a tunnel to a
// plain-HTTP port would carry pages around the phrase scoring. The refusal says 403, never 200,
// and the origin's port never sees a connection.
TEST_F(ConnectionCycle, DirectConnectToAnotherPortIsRefusedBeforeAnyConnection)
{
    for (int allowed : {0, 8443}) {
        SCOPED_TRACE(allowed);
        connect_ports[0] = allowed;
        SocketPair pair;
        clientsock = pair.ours();
        pair.peer_send("CONNECT 127.0.0.1:" + std::to_string(origin.port()) +
                       " HTTP/1.1\r\nHost: x\r\n\r\nclient hello");
        shutdown(pair.peer(), SHUT_WR);
        EXPECT_EQ(connectionHandle(), 1);
        std::string answer = pair.peer_receive();
        EXPECT_TRUE(answer.starts_with("HTTP/1.1 403 Forbidden\r\n")) << answer;
        EXPECT_NE(answer.find("Connection: close\r\n"), std::string::npos) << answer;
        EXPECT_STREQ(reason, ("access to port:" + std::to_string(origin.port()) + " not allowed").c_str());
    }
    EXPECT_EQ(origin.connections(), 0);
}

// What follows an upstream's successful answer to a CONNECT is the tunnel's, whatever the answer
// says of a body: a "Content-Length: 0" must not make the proxy read the tunnel's bytes as the
// client's next request.
TEST_F(ConnectionCycle, UpstreamAnswerToConnectOpensTheTunnelWhateverItSaysOfABody)
{
    static char loopback[] = "127.0.0.1";
    ProxyPresent = 1;
    proxyip = loopback;
    proxyport = origin.port();
    origin.add_reply({"HTTP/1.1 200 Connection established\r\nContent-Length: 0\r\n\r\nserver bytes", false});
    LogCapture log(1);
    int result = serve("CONNECT site.test:443 HTTP/1.1\r\nHost: site.test:443\r\n\r\nclient bytes", false);
    EXPECT_EQ(result, 0);
    EXPECT_EQ(client.peer_receive(),
              "HTTP/1.1 200 Connection established\r\nContent-Length: 0\r\n\r\nserver bytes");
    EXPECT_TRUE(log.contains("Client IP:10.0.0.7,URL:site.test,STATUS:TUNNELED,HTTPS REQUEST\n"));
}

TEST_F(ConnectionCycle, DisabledServiceInProxyModeTunnelsFromTheFirstByte)
{
    static char loopback[] = "127.0.0.1";
    ProxyPresent = 1;
    DisableVetrelService = 1;
    proxyip = loopback;
    proxyport = origin.port();
    origin.add_reply({"raw reply", false});
    EXPECT_EQ(serve("not even http\r\n\r\n", false), 1);
    EXPECT_EQ(client.peer_receive(), "raw reply");
    EXPECT_EQ(origin.requests()[0], "not even http\r\n\r\n");
}

}  // namespace
