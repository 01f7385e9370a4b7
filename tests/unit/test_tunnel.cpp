// The relays between a client and an upstream: what they pass on, when they stop, the burst
// counters and log lines they report, and the conversation file of tunnellog.
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "file_modes.h"
#include "globals_snapshot.h"
#include "test_support.h"
#include "thread_watch.h"
#include "vetrel/vetrel.h"

namespace {

using vetrel::test::GlobalsSnapshot;
using vetrel::test::LogCapture;
using vetrel::test::SocketPair;
using vetrel::test::TempRoot;
using vetrel::test::UmaskScope;
using vetrel::test::mode_of;

// The two connections of a tunnel: browser <-> client socket, upstream socket <-> origin.
// clientip and url are set for the level-1 lines; the globals are put back afterwards.
class TunnelTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // clientip appears in the log lines and also names the file that tunnellog writes.
        std::snprintf(clientip, sizeof clientip, "10.0.0.7");
        // A null url shows up as "(null)" in the expected log lines.
        url = nullptr;
    }

    template <typename Relay>
    std::thread start(Relay relay, int timeout)
    {
        // The relay and time-out are copied, but the sockets are reached through the fixture, so a
        // test must join the thread before it ends.
        return std::thread([=, this] { relay(client.ours(), upstream.ours(), timeout); });
    }

    int browser() const { return client.peer(); }
    int origin() const { return upstream.peer(); }

    // Declared first, so it is taken before SetUp() changes the globals and is destroyed last,
    // after both socket pairs have closed.
    GlobalsSnapshot globals;
    SocketPair client;
    SocketPair upstream;
};

void send_all(int sock, const std::string &bytes)
{
    std::size_t sent = 0;
    while (sent < bytes.size()) {
        ssize_t n = send(sock, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
        // Gives up silently; the test notices through the byte count at the receiving end.
        if (n <= 0)
            return;
        sent += static_cast<std::size_t>(n);
    }
}

// Bounds every wait for the relay, so that a relay that hangs fails the test instead of holding it.
constexpr std::chrono::milliseconds hang_limit{30000};

// Exactly count bytes from sock (fewer if it closes or stays quiet for the hang limit).
std::string receive(int sock, std::size_t count)
{
    std::string received;
    char buffer[65536];
    pollfd waiting{sock, POLLIN, 0};
    const int quiet_ms = static_cast<int>(hang_limit.count());
    while (received.size() < count && poll(&waiting, 1, quiet_ms) > 0) {
        // Asking for no more than is still missing leaves later bytes in the socket for the next
        // receive().
        ssize_t n = recv(sock, buffer, std::min(sizeof buffer, count - received.size()), 0);
        if (n <= 0)
            break;
        received.append(buffer, static_cast<std::size_t>(n));
    }
    return received;
}

std::string pattern(std::size_t size, unsigned seed)
{
    std::string bytes(size, '\0');
    for (std::size_t i = 0; i < size; ++i)
        bytes[i] = static_cast<char>((i * seed) ^ (i >> 9));
    return bytes;
}

TEST_F(TunnelTest, RelaysBothWaysByteForByte)
{
    const std::string up = pattern(300000, 7);
    const std::string down = pattern(400000, 13);
    std::thread relay = start(tunnel, 5);
    // Both directions run at once, with a thread for each sender and one for the upstream
    // receiver. A single thread that sent everything before reading could stall with the socket
    // buffers full.
    std::thread browser_sends([&] { send_all(browser(), up); });
    std::thread origin_sends([&] { send_all(origin(), down); });
    std::string at_origin;
    std::thread origin_receives([&] { at_origin = receive(origin(), up.size()); });
    std::string at_browser = receive(browser(), down.size());
    browser_sends.join();
    origin_sends.join();
    origin_receives.join();
    // The relay stops when a side closes, so this waits until both directions have been received
    // in full.
    client.close_peer();
    relay.join();
    EXPECT_TRUE(at_origin == up) << at_origin.size() << " of " << up.size() << " bytes upstream";
    EXPECT_TRUE(at_browser == down) << at_browser.size() << " of " << down.size() << " bytes down";
}

TEST_F(TunnelTest, CountsBurstsAndLogsEachUpstreamRead)
{
    LogCapture log;
    std::thread relay = start(tunnel, 5);
    send_all(browser(), "CONNECT-ish hello");
    // Waiting for the bytes before sending more makes the relay read them separately; sent
    // together, they could merge into one read.
    EXPECT_EQ(receive(origin(), 17), "CONNECT-ish hello");
    send_all(browser(), "second read, same burst");
    EXPECT_EQ(receive(origin(), 23), "second read, same burst");
    send_all(origin(), "answer");
    EXPECT_EQ(receive(browser(), 6), "answer");
    send_all(browser(), "more");
    EXPECT_EQ(receive(origin(), 4), "more");
    upstream.close_peer();
    relay.join();

    EXPECT_TRUE(log.contains("Vetrel[" + std::to_string(getpid()) + "]: CLIENT IP:10.0.0.7,URL:(null),SIZE=6\n"));
    EXPECT_TRUE(log.contains("CLIENT IP:10.0.0.7,URL:(null),SIZE=0\n"));
    // Bursts are counted, not reads: the first two client messages follow each other and count
    // once, the answer from upstream ends that burst, and "more" starts the second.
    EXPECT_TRUE(log.contains("tunnel(): in tunnel times read from client 2, times read from proxy 1\n"));
    EXPECT_TRUE(log.contains(":tunnel.cpp => Inside tunnel.\n"));
    EXPECT_TRUE(log.contains("reading from proxy++------>\n"));
    EXPECT_TRUE(log.contains("%0A no  of proxy----->1\n"));
    char byte;  // neither socket was closed: the browser sees no end of stream
    EXPECT_EQ(recv(browser(), &byte, 1, MSG_DONTWAIT), -1);
    // Read directly after recv(), before another call can change errno. EAGAIN means open but
    // empty, while a closed socket would have made recv() return 0.
    EXPECT_EQ(errno, EAGAIN);
}

TEST_F(TunnelTest, UpstreamCloseEndsItWithSizeZero)
{
    // The global url takes a pointer to writable text, and static keeps the text alive for as long
    // as the global points to it.
    static char page[] = "http://example.com/";
    url = page;
    LogCapture log(4);
    std::thread relay = start(tunnel, 5);
    upstream.close_peer();
    relay.join();
    EXPECT_TRUE(log.contains("CLIENT IP:10.0.0.7,URL:http://example.com/,SIZE=0\n"));
    EXPECT_TRUE(log.contains("tunnel(): in tunnel times read from client 0, times read from proxy 0\n"));
    EXPECT_FALSE(log.contains("no. of client"));  // level 7 stays out at threshold 4
}

TEST_F(TunnelTest, IdleTimeoutEndsIt)
{
    LogCapture log;
    start(tunnel, 1).join();
    EXPECT_TRUE(log.contains("=> Inside tunnel and status is = 0\n"));
    EXPECT_TRUE(log.contains("tunnel(): in tunnel times read from client 0, times read from proxy 0\n"));
}

// The traffic comes only once the relay sleeps in its wait: a relay that took -1 for "do not
// wait" would have returned by then.
TEST_F(TunnelTest, NegativeTimeoutWaitsForTraffic)
{
    std::atomic<pid_t> relay_thread{0};
    std::atomic<bool> returned{false};
    std::thread relay([&] {
        // Published before the relay starts, so that the test thread knows which thread to watch;
        // until then the id is 0.
        relay_thread = vetrel::test::current_thread_id();
        tunnel(client.ours(), upstream.ours(), -1);
        returned = true;
    });
    // The callback ends the watch early if the relay has already returned, since it would then
    // never be found asleep in its wait.
    bool waiting = vetrel::test::wait_until_asleep(relay_thread, [&] { return returned.load(); },
                                                   hang_limit);
    if (returned) {
        ADD_FAILURE() << "the relay returned before any traffic";
    } else {
        EXPECT_TRUE(waiting) << "the relay did not come to wait within the hang limit";
        send_all(origin(), "late");
        EXPECT_EQ(receive(browser(), 4), "late");
    }
    // Ends a relay that is still waiting, so the join is reached with a way out on both branches.
    client.close_peer();
    relay.join();
}

TEST_F(TunnelTest, ClientCloseEndsIt)
{
    LogCapture log;
    std::thread relay = start(tunnel, 5);
    send_all(browser(), "bye");
    // Closed without waiting for delivery: the queued "bye" must still reach the origin before the
    // end of stream stops the relay.
    client.close_peer();
    relay.join();
    EXPECT_EQ(receive(origin(), 3), "bye");
    EXPECT_TRUE(log.contains("tunnel(): in tunnel times read from client 1, times read from proxy 0\n"));
}

TEST_F(TunnelTest, Tunnel1ForwardsOneBlockAndReturns)
{
    // More than twice the 8192 bytes that one call may forward, so a relay that looped would be
    // noticed.
    const std::string ready = pattern(20000, 5);
    send_all(origin(), ready);
    LogCapture log;
    start(tunnel1, 5).join();
    std::string forwarded = client.peer_receive(50);
    EXPECT_GT(forwarded.size(), 0u);
    EXPECT_LE(forwarded.size(), 8192u);
    EXPECT_EQ(forwarded + upstream.peek_ours(), ready);  // the rest is left upstream
    EXPECT_TRUE(log.contains(":tunnel.cpp => Inside tunnel1.\n"));
    EXPECT_TRUE(log.contains("%0A no  of proxy---->1\n"));
    EXPECT_TRUE(log.contains("CLIENT IP:10.0.0.7,URL:(null),SIZE=" + std::to_string(forwarded.size()) + "\n"));
    // The summary line belongs to the time-out case tested below and must be absent after a
    // forwarded block.
    EXPECT_FALSE(log.contains("tunnel1(): in tunnel"));
}

TEST_F(TunnelTest, Tunnel1ReturnsWhenTheClientSpeaks)
{
    send_all(browser(), "GET / HTTP/1.0\r\n");
    LogCapture log;
    start(tunnel1, 5).join();
    // The client's bytes stay unread in its socket for the caller, and the next check shows that
    // none went upstream.
    EXPECT_EQ(client.peek_ours(), "GET / HTTP/1.0\r\n");
    EXPECT_EQ(upstream.peer_receive(50), "");
    EXPECT_TRUE(log.contains("%0A no. of client---->1\n"));
    EXPECT_FALSE(log.contains("tunnel1(): in tunnel"));
}

TEST_F(TunnelTest, Tunnel1EndsOnTimeoutAndClose)
{
    LogCapture log;
    // A time-out of 0 polls and returns at once with the summary line.
    start(tunnel1, 0).join();
    EXPECT_TRUE(log.contains("tunnel1(): in tunnel times read from client 0, times read from proxy 0\n"));

    upstream.close_peer();
    start(tunnel1, 5).join();
    EXPECT_TRUE(log.contains("CLIENT IP:10.0.0.7,URL:(null),SIZE=0\n"));
}

TEST_F(TunnelTest, TunnellogRecordsTheConversation)
{
    TempRoot root;
    // The file holds whole conversations: readable by its owner and group only, whatever the umask.
    UmaskScope open_umask(0);
    LogCapture log;
    std::thread relay = start(tunnellog, 5);
    send_all(browser(), "hello");
    EXPECT_EQ(receive(origin(), 5), "hello");
    send_all(origin(), "world!");
    EXPECT_EQ(receive(browser(), 6), "world!");
    upstream.close_peer();
    relay.join();
    EXPECT_TRUE(log.contains(":tunnel.cpp => Inside tunnellog.\n"));
    EXPECT_TRUE(log.contains("in tunnel times read from client 1, times read from proxy 1\n"));

    const std::string path = root.under("/var/Korvane/var/log/10.0.0.7.log");
    std::string first = vetrel::test::read_file(path);
    // "\n", the 24-character ctime form of the start, then the records.
    ASSERT_GT(first.size(), 25u);
    EXPECT_EQ(first[0], '\n');
    std::string when = first.substr(1, 24);
    std::tm parsed{};
    const char *parsed_to = strptime(when.c_str(), "%a %b %e %H:%M:%S %Y", &parsed);
    EXPECT_TRUE(parsed_to && *parsed_to == '\0') << when;
    EXPECT_EQ(first.substr(25),
              " 10.0.0.7 ::New Tunnel Started---> \n\nClient:hello\nProxy:world!\nProxy:");

    EXPECT_EQ(mode_of(path), 0640);

    // A second tunnel of the same client appends; the client's end of stream is recorded too.
    SocketPair again_client, again_upstream;
    again_client.close_peer();
    tunnellog(again_client.ours(), again_upstream.ours(), 5);
    std::string both = vetrel::test::read_file(path);
    ASSERT_EQ(both.compare(0, first.size(), first), 0);
    EXPECT_NE(both.find("::New Tunnel Started---> \n\nClient:", first.size()), std::string::npos);
    EXPECT_EQ(both.substr(both.size() - 8), "\nClient:");
}

TEST_F(TunnelTest, TunnellogRelaysWithoutAFile)
{
    TempRoot root;
    // The slashes turn the file name into a path through directories that do not exist, so opening
    // the file fails.
    std::snprintf(clientip, sizeof clientip, "no/such/dir");
    // The message goes to standard output and not to the log, and the capture has to begin before
    // the relay thread can print it.
    testing::internal::CaptureStdout();
    std::thread relay = start(tunnellog, 5);
    send_all(browser(), "still relayed");
    EXPECT_EQ(receive(origin(), 13), "still relayed");
    client.close_peer();
    relay.join();
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "error opening tunnel file");
}

// A link planted where the client's file goes is never followed: the tunnel runs without records.
TEST_F(TunnelTest, TunnellogNeverWritesThroughALink)
{
    namespace fs = std::filesystem;
    TempRoot root;
    UmaskScope open_umask(0);
    const std::string path = root.under("/var/Korvane/var/log/10.0.0.7.log");
    const std::string existing = root.path() + "/precious";
    const std::string missing = root.path() + "/made-through-the-link";
    vetrel::test::write_file(existing, "precious\n");
    for (const std::string &target : {existing, missing}) {
        SCOPED_TRACE(target);
        fs::remove(path);
        fs::create_symlink(target, path);
        SocketPair browser_side, origin_side;
        testing::internal::CaptureStdout();
        std::thread relay([&] { tunnellog(browser_side.ours(), origin_side.ours(), 5); });
        send_all(browser_side.peer(), "relayed");
        EXPECT_EQ(receive(origin_side.peer(), 7), "relayed");
        browser_side.close_peer();
        relay.join();
        EXPECT_EQ(testing::internal::GetCapturedStdout(), "error opening tunnel file");
        EXPECT_TRUE(fs::is_symlink(path));
    }
    EXPECT_EQ(vetrel::test::read_file(existing), "precious\n");
    EXPECT_FALSE(fs::exists(missing));
}

}  // namespace
