// One process serves one request after another, on one connection and across connections: each
// request sees nothing of an earlier one in the library's globals.
#include <arpa/inet.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "globals_snapshot.h"
#include "origin_server.h"
#include "test_support.h"
#include "vetrel/connection_trickle.h"
#include "vetrel/globals.h"
#include "vetrel/paths.h"

namespace {

using vetrel::test::OriginReply;
using vetrel::test::OriginServer;
using vetrel::test::SocketPair;
using vetrel::test::TempRoot;

class RequestState : public ::testing::Test {
protected:
    void SetUp() override
    {
        clientaddr.sin_family = AF_INET;
        clientaddr.sin_addr.s_addr = htonl(0x0a000007);
        PROXY_TIMEOUT = 5;
        block_ports = 1;
        blockedports[0] = 25;
        blockedports[1] = 0;
        vetrel::test::write_file(root.under(VETREL_CONFIG_DIR) + "template.htm", "<p>%r</p>");
    }
    void TearDown() override
    {
        if (proxysock > 0)
            close(proxysock);
    }
    // Serves one client connection that sends bytes and then ends its input; returns what the
    // client received.
    std::string serve_connection(const std::string &bytes)
    {
        SocketPair client;
        clientsock = client.ours();
        client.peer_send(bytes);
        shutdown(client.peer(), SHUT_WR);
        connectionHandle();
        return client.peer_receive();
    }
    std::string origin_url(const std::string &path) const
    {
        return "http://127.0.0.1:" + std::to_string(origin.port()) + path;
    }

    vetrel::test::GlobalsSnapshot globals;
    TempRoot root;
    OriginServer origin;
};

TEST_F(RequestState, NothingOfARequestIsLeftForTheNextOne)
{
    // A refused port writes the block reason.
    std::string page = serve_connection("GET http://news.example:25/ HTTP/1.1\r\n\r\n");
    EXPECT_NE(page.find("access to port:25 not allowed"), std::string::npos) << page;

    // A request refused for its framing, on the next connection of the process, gets no reason
    // of the earlier one.
    serve_connection("GET http://news.example/ HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n");
    EXPECT_STREQ(reason, "");

    // A page with a modification date from a numeric host, then on the same connection a request
    // that the framing refuses: the second has neither the first's date nor its host's resolved
    // form, method or numeric flag.
    origin.add_reply({"HTTP/1.1 200 OK\r\nContent-Length: 2\r\nContent-Type: text/plain\r\n"
                      "Last-Modified: Tue, 15 Dec 2026 03:00:00 GMT\r\n\r\nok",
                      true});
    page = serve_connection("GET " + origin_url("/a") + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n" +
                            "POST " + origin_url("/b") +
                            " HTTP/1.1\r\nContent-Length: 1\r\nContent-Length: 2\r\n\r\nxx");
    EXPECT_NE(page.find("\r\n\r\nok"), std::string::npos) << page;
    EXPECT_NE(page.find("400 Bad Request"), std::string::npos) << page;
    EXPECT_EQ(dateAndTime1, nullptr);
    EXPECT_EQ(resurl, nullptr);
    EXPECT_EQ(reshostname, nullptr);
    EXPECT_EQ(reqhost, nullptr);
    EXPECT_EQ(isipaddr, 0);
    EXPECT_STREQ(request, "");
    EXPECT_STREQ(reason, "");
    EXPECT_EQ(url, nullptr);
    EXPECT_EQ(hostname, nullptr);
    EXPECT_EQ(reqheader.first, nullptr);
    EXPECT_EQ(respheader.first, nullptr);
}

}  // namespace
