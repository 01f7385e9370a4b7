// Response routing and the body relay in-process: the test is the client (one end of a socket
// pair), a scripted loopback origin answers, connectionHandle serves the other end. The
// anti-virus daemon, where one is needed, is the scripted stand-in answering in clamd's words.
#include <arpa/inet.h>
#include <gdbm.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "fake_tova.h"
#include "globals_snapshot.h"
#include "origin_server.h"
#include "test_support.h"
#include "vetrel/body_relay.h"
#include "vetrel/connection_trickle.h"
#include "vetrel/dbcache.h"
#include "vetrel/globals.h"
#include "vetrel/paths.h"

namespace {

using vetrel::test::FakeTova;
using vetrel::test::FakeTovaScript;
using vetrel::test::GlobalsSnapshot;
using vetrel::test::LogCapture;
using vetrel::test::OriginReply;
using vetrel::test::OriginServer;
using vetrel::test::SocketPair;
using vetrel::test::TempRoot;

TEST(PopUpIndex, FindsThePlaceAfterTheFirstHtmlTag)
{
    struct Case {
        std::string buffer;
        int expected;
    } cases[] = {
        {"", -1},
        {"<html>", 6},
        {"<html lang=\"en\"><head>", 16},
        {"<HTML><body><html>", 6},
        {"text <html><HTML>", 11},
        {"<Html>", -1},                 // only these two spellings count
        {"<html", -1},                  // no '>' after the tag
        {"x<html", -1},                 // the last byte takes no part in the search for the tag
        {std::string("a\0<html>", 8), -1},  // nor does anything after a NUL byte
        {"<html\n>", 7},
        {"<!doctype html>\n<html>", 22},
    };
    for (const Case &c : cases) {
        std::string copy = c.buffer;
        EXPECT_EQ(getPopUpIndex(copy.data(), static_cast<int>(copy.size())), c.expected) << c.buffer;
        EXPECT_EQ(copy, c.buffer);
    }
    EXPECT_EQ(getPopUpIndex(nullptr, 5), -1);
}

struct Served {
    int result;
    std::string received;
};

// Sends the client's requests, ends the client's input (a tunnel, though, ends at the client's end
// of stream: tunnelled exchanges keep it open) and serves the connection on a thread while the test
// reads what the client gets, so that bodies larger than the socket's buffer pass.
Served serve_on(const SocketPair &pair, const std::string &requests, bool end_input = true)
{
    pair.peer_send(requests);
    if (end_input)
        shutdown(pair.peer(), SHUT_WR);
    clientsock = pair.ours();
    std::atomic<bool> done{false};
    int result = 0;
    std::thread handler([&] {
        result = connectionHandle();
        done = true;
    });
    std::string received;
    char buffer[65536];
    for (;;) {
        bool finished = done;
        pollfd ready{pair.peer(), POLLIN, 0};
        if (poll(&ready, 1, 20) > 0) {
            ssize_t got = recv(pair.peer(), buffer, sizeof buffer, MSG_DONTWAIT);
            if (got > 0) {
                received.append(buffer, static_cast<std::size_t>(got));
                continue;
            }
        }
        if (finished)
            break;
    }
    handler.join();
    return {result, received};
}

const std::string popup(popupblocker, static_cast<std::size_t>(popuplen));

std::string with_length(const std::string &head, const std::string &body)
{
    return head + "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

std::string text_of(std::size_t size, char seed)
{
    std::string text;
    while (text.size() < size)
        text += "line " + std::to_string(text.size()) + " of ordinary text " + seed + "\n";
    text.resize(size);
    return text;
}

class BodyRelay : public ::testing::Test {
protected:
    void SetUp() override
    {
        clientsock = client.ours();
        clientaddr.sin_family = AF_INET;
        clientaddr.sin_addr.s_addr = htonl(0x0a000007);
        PROXY_TIMEOUT = 2;
        vetrel::test::write_file(root.under(VETREL_CONFIG_DIR) + "template.htm", "Blocked: %r");
        vetrel::test::write_file(root.under(VETREL_CONFIG_DIR) + "errortemplate.htm", "Error: %r");
    }
    void TearDown() override
    {
        if (proxysock > 0)
            close(proxysock);
        // The library holds the last response's Last-Modified until the next response replaces it.
        std::free(dateAndTime1);
    }
    Served serve(const std::string &requests, bool end_input = true)
    {
        return serve_on(client, requests, end_input);
    }
    std::string get(const std::string &path = "/") const
    {
        return "GET http://127.0.0.1:" + std::to_string(origin.port()) + path + " HTTP/1.1\r\n\r\n";
    }
    void scan_with_fake_clamd(const std::optional<std::string> &reply)
    {
        std::string dir = root.path() + "/scan/";
        ASSERT_EQ(mkdir(dir.c_str(), 0700), 0);
        std::snprintf(VIRFILE_DIR, sizeof VIRFILE_DIR, "%s", dir.c_str());
        virusscan = 1;
        DoClamScan = 1;
        if (reply) {
            FakeTovaScript script;
            script.reply = *reply;
            clamd.emplace(root.under(VETREL_TOVAC_SOCKET), script);
        }
    }
    std::string block_page(const std::string &why) const
    {
        std::string text = "Blocked: " + why;
        return "HTTP/1.1 200 OK\r\nContent-Type: text/html\r\nPragma: no-cache\r\nContent-Length: " +
               std::to_string(text.size()) + "\r\n\r\n" + text;
    }

    GlobalsSnapshot globals;
    TempRoot root;
    SocketPair client;
    OriginServer origin;
    std::optional<FakeTova> clamd;
};

// Every case sends two requests: a connection that goes on answers the second with the same
// reply. Results: -1 when the connection waited in vain for a third request (or the relay
// failed), 1 when the relay ended the connection after a body the client frames by the close.
// A chunked body goes on to these HTTP/1.1 requests in chunks of the relay's own: the 64 KiB
// pieces it reads, whatever the origin's chunks were, without the origin's trailer.
TEST_F(BodyRelay, BodiesArriveWholeAndTheConnectionEndsOnlyWhenTheClientCannotFrameThem)
{
    const std::string big = text_of(70000, 'b');
    const std::string small = text_of(10, 's');
    struct Case {
        const char *name;
        std::string reply;
        std::string expected;
        int result;
        int answers;
    } cases[] = {
        {"announced length", with_length("HTTP/1.1 200 OK\r\n", big),
         with_length("HTTP/1.1 200 OK\r\n", big), -1, 2},
        {"chunks over 64 KiB and a trailer",
         "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n11170\r\n" + big + "\r\na\r\n" + small +
             "\r\n0\r\nX-Trailer: yes\r\n\r\n",
         "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n10000\r\n" + (big + small).substr(0, 65536) +
             "\r\n117a\r\n" + (big + small).substr(65536) + "\r\n0\r\n\r\n",
         -1, 2},
        {"only the last chunk", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n",
         "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n", -1, 2},
        {"no length: until the origin closes", "HTTP/1.1 200 OK\r\n\r\n" + big,
         "HTTP/1.1 200 OK\r\n\r\n" + big, 1, 1},
        {"cut short before the announced length",
         "HTTP/1.1 200 OK\r\nContent-Length: 90000\r\n\r\n" + big,
         "HTTP/1.1 200 OK\r\nContent-Length: 90000\r\n\r\n" + big, 1, 1},
        // The chunk's end is read before anything of the chunk goes out.
        {"a chunk without its line end",
         "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhelloXY", "", -1, 1},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        SocketPair pair;
        OriginServer server;
        server.add_reply({c.reply});
        std::string request = "GET http://127.0.0.1:" + std::to_string(server.port()) + "/ HTTP/1.1\r\n\r\n";
        Served served = serve_on(pair, request + request);
        EXPECT_EQ(served.result, c.result);
        std::string expected = c.expected;
        if (c.answers == 2)
            expected += c.expected;
        EXPECT_EQ(served.received.size(), expected.size());
        EXPECT_TRUE(served.received == expected);
        EXPECT_EQ(server.requests().size(), static_cast<std::size_t>(c.answers));
        if (proxysock > 0)
            close(proxysock);
        proxysock = 0;
    }
}

TEST_F(BodyRelay, UnsuccessfulResponsesGoWholeAndKeepTheConnection)
{
    const std::string page = text_of(20000, 'e');
    const std::string not_found = with_length("HTTP/1.1 404 Not Found\r\n", page);
    const std::string chunked_error = "HTTP/1.1 500 Oops\r\nTransfer-Encoding: chunked\r\n\r\n"
                                      "4\r\nsome\r\n0\r\nX-T: 1\r\n\r\n";
    const std::string not_modified = "HTTP/1.1 304 Not Modified\r\nETag: \"x\"\r\n\r\n";
    origin.add_reply({not_found});
    origin.add_reply({chunked_error});
    origin.add_reply({not_modified});
    Served served = serve(get("/missing") + get("/broken") + get("/same"));
    EXPECT_EQ(served.result, -1);
    EXPECT_EQ(served.received, not_found + chunked_error + not_modified);
    EXPECT_EQ(origin.requests().size(), 3u);
}

TEST_F(BodyRelay, HtmlPagesGetThePopUpBlockerAfterTheirHtmlTag)
{
    blockpopup = 1;
    const std::string page = "<html lang=\"en\"><head><title>t</title></head><body>" +
                             text_of(3000, 'p') + "</body></html>";
    const std::string head = "HTTP/1.1 200 OK\r\nContent-Type: text/html\r\n";
    struct Case {
        const char *name;
        std::string reply;
        std::string expected;
    } cases[] = {
        {"announced length raised by the script",
         with_length(head, page),
         head + "Content-Length: " + std::to_string(page.size() + popup.size()) + "\r\n\r\n" +
             page.substr(0, 16) + popup + page.substr(16)},
        {"no length", head + "\r\n" + page, head + "\r\n" + page.substr(0, 16) + popup + page.substr(16)},
        {"no html tag", with_length(head, "<p>plain</p>"), with_length(head, "<p>plain</p>")},
        {"not html", with_length("HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\n", page),
         with_length("HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\n", page)},
        {"a length that is no number is refused", head + "Content-Length: 12x\r\n\r\n" + page,
         "HTTP/1.1 502 Bad Gateway\r\nContent-Type: text/html\r\nContent-Length: 51\r\n"
         "Connection: close\r\n\r\n<html><body><h1>502 Bad Gateway</h1></body></html>\n"},
    };
    for (const Case &c : cases) {
        SocketPair pair;
        OriginServer server;
        server.add_reply({c.reply});
        Served served = serve_on(pair, "GET http://127.0.0.1:" + std::to_string(server.port()) +
                                           "/ HTTP/1.1\r\n\r\n");
        EXPECT_EQ(served.received, c.expected) << c.name;
        if (proxysock > 0)
            close(proxysock);
        proxysock = 0;
    }
}

TEST_F(BodyRelay, RoutesThatEndTheHandlerBeforeTheBody)
{
    std::snprintf(blockedcontent[0], sizeof blockedcontent[0], "video/");
    origin.add_reply({with_length("HTTP/1.1 200 OK\r\nContent-Type: video/mp4\r\n", "frames")});
    Served served = serve(get("/clip"));
    EXPECT_EQ(served.result, -1);
    EXPECT_EQ(served.received, block_page("access to content type video/mp4 blocked"));
}

// A refusal in the verdict cache answers before the body relay, with a reason of its own, not one
// that an earlier block left behind. A clean record that a host stored (it carries no digest of
// the body judged) speaks for no body: the page is relayed as any other.
TEST_F(BodyRelay, CachedVerdictsAnswerBeforeTheBody)
{
    const std::string cache = root.under(VETREL_CACHE_FILE);
    GDBM_FILE file = gdbm_open(cache.c_str(), 0, GDBM_NEWDB, 0666, nullptr);
    ASSERT_NE(file, nullptr);
    gdbm_close(file);
    const std::string modified = "Sun, 06 Nov 1994 08:49:37 GMT";
    const std::string reply = with_length("HTTP/1.1 200 OK\r\nContent-Type: text/html\r\n"
                                          "Last-Modified: " + modified + "\r\n", "<html>cached</html>");
    struct Case {
        const char *path;
        int verdict;
        std::string expected;
        int result;
    } cases[] = {
        {"/clean", 0, reply, 1},
        {"/infected", 1, block_page("Content is infected\n"), 1},
        {"/offensive", 2, block_page("Offensive content found on the site"), 1},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.path);
        std::snprintf(reason, sizeof reason, "%s", "an earlier block");
        SocketPair pair;
        OriginServer server;
        server.add_reply({reply});
        std::string key = "http://127.0.0.1:" + std::to_string(server.port()) + c.path;
        ASSERT_EQ(addto_urlcache_db(key.c_str(), modified.c_str(), c.verdict), 1);
        LogCapture log(4);
        Served served = serve_on(pair, "GET http://127.0.0.1:" + std::to_string(server.port()) +
                                           c.path + " HTTP/1.0\r\n\r\n", true);
        EXPECT_EQ(served.result, c.result);
        EXPECT_EQ(served.received, c.expected);
        EXPECT_FALSE(log.contains("is the page judged clean before")) << log.text();
        if (proxysock > 0)
            close(proxysock);
        proxysock = 0;
    }
}

TEST_F(BodyRelay, UnannouncedBodiesAreTunnelledWhenConfiguredSo)
{
    TunnelPacketsWithoutContentLength = 1;
    LogCapture log(7);
    const std::string reply = "HTTP/1.1 200 OK\r\nContent-Type: text/html\r\n\r\n<html>x</html>";
    origin.add_reply({reply});
    Served served = serve(get(), false);
    EXPECT_EQ(served.result, 1);
    EXPECT_EQ(served.received, reply);
    EXPECT_TRUE(log.contains("Tunneling content length as -1\n"));
}

TEST_F(BodyRelay, ScannedBodiesReachTheClientOnlyAfterACleanScan)
{
    scan_with_fake_clamd(std::string("/scan/file: OK\n"));
    blockpopup = 1;
    LogCapture log(7);
    const std::string page = "<html><body>" + text_of(5000, 'c') + "</body></html>";
    const std::string head = "HTTP/1.1 200 OK\r\nContent-Type: text/html\r\n";
    origin.add_reply({with_length(head, page)});
    Served served = serve(get("/page.html"));
    EXPECT_EQ(served.result, -1);
    EXPECT_EQ(served.received, head + "Content-Length: " +
                                         std::to_string(page.size() + popup.size()) + "\r\n\r\n" +
                                         page.substr(0, 6) + popup + page.substr(6));
    // With no start size the only piece is scanned at once; its first byte is trickled after the
    // header, the rest follows the scan at the end.
    EXPECT_TRUE(log.contains("dataToSend=1. sendOneByte=< \n")) << log.text();
    EXPECT_TRUE(log.contains("--else--not infected.\n"));
    EXPECT_EQ(clamd->exchanges(1).size(), 1u);
}

// A leftover scan file is removed before the body arrives, but a symlink to nowhere looks absent
// and stays: storing the first piece must neither follow it nor give up scanning.
TEST_F(BodyRelay, AScanFileNameThatLinksElsewhereIsNeverFollowed)
{
    scan_with_fake_clamd(std::string("/scan/file: OK\n"));
    const std::string name = std::string(VIRFILE_DIR) + "scanfile." + std::to_string(getpid());
    const std::string target = root.path() + "/elsewhere";
    ASSERT_EQ(symlink(target.c_str(), name.c_str()), 0);
    const std::string reply =
        with_length("HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\n", text_of(3000, 'l'));
    origin.add_reply({reply});
    Served served = serve(get("/linked.txt"));
    EXPECT_EQ(served.received, reply);
    EXPECT_EQ(clamd->exchanges(1).size(), 1u);
    EXPECT_NE(access(target.c_str(), F_OK), 0) << "the link was followed";
}

TEST_F(BodyRelay, ScansRunAtDoublingThresholds)
{
    scan_with_fake_clamd(std::string("/scan/file: OK\n"));
    startScanSize = 8;  // KiB
    const std::string body = text_of(150000, 'd');
    origin.add_reply({with_length("HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\n", body)});
    Served served = serve(get("/file.bin"));
    EXPECT_EQ(served.result, -1);
    const std::string &received = served.received;
    ASSERT_GE(received.size(), body.size());
    EXPECT_TRUE(received.substr(received.size() - body.size()) == body);
    // Pieces arrive as the socket gives them; at least the scans at 8, 16, 32, 64 and 128 KiB
    // or at the end.
    EXPECT_GE(clamd->exchanges(5).size(), 3u);
}

TEST_F(BodyRelay, VirusesAndDaemonFailuresGiveTheBlockPage)
{
    const std::string body = text_of(3000, 'v');
    const std::string reply = with_length("HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\n", body);
    struct Case {
        const char *name;
        std::optional<std::string> clamd_reply;
        std::string why;
        int result;
        std::size_t answers;  // a failed daemon keeps the connection: the second request is served
    } cases[] = {
        {"virus", std::string("/scan/file: Eicar-Signature FOUND\n"), "Content is infected\n", -1, 1},
        {"daemon not running", std::nullopt, "Anti Virus Server Not Running\n", -1, 2},
        {"scan error", std::string("/scan/file: lstat() failed. ERROR\n"), "Error In Scanning For Virus\n",
         -1, 2},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        TempRoot case_root;
        vetrel::test::write_file(case_root.under(VETREL_CONFIG_DIR) + "template.htm", "Blocked: %r");
        std::optional<FakeTova> daemon;
        std::string dir = case_root.path() + "/scan/";
        ASSERT_EQ(mkdir(dir.c_str(), 0700), 0);
        std::snprintf(VIRFILE_DIR, sizeof VIRFILE_DIR, "%s", dir.c_str());
        virusscan = 1;
        DoClamScan = 1;
        if (c.clamd_reply) {
            FakeTovaScript script;
            script.reply = *c.clamd_reply;
            daemon.emplace(case_root.under(VETREL_TOVAC_SOCKET), script);
        }
        SocketPair pair;
        OriginServer server;
        server.add_reply({reply});
        std::string request = "GET http://127.0.0.1:" + std::to_string(server.port()) + "/f HTTP/1.1\r\n\r\n";
        Served served = serve_on(pair, request + request);
        EXPECT_EQ(served.result, c.result);
        std::string page = block_page(c.why);
        std::string expected = page;
        if (c.answers == 2)
            expected += page;
        EXPECT_EQ(served.received, expected);
        EXPECT_EQ(server.requests().size(), c.answers);
        if (proxysock > 0)
            close(proxysock);
        proxysock = 0;
    }
}

}  // namespace
