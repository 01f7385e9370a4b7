// Two-way relays between the client and the upstream for connections that are not examined any
// further: the plain tunnel, the one-block tunnel1, and tunnellog, which records the conversation.
#include "vetrel/tunnel.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <memory>
#include <new>
#include <string>

#include "conversation_log.h"
#include "paths.h"
#include "vetrel/debug_log.h"
#include "relay_wait.h"
#include "transport.h"
#include "util/safe_files.h"
#include "vetrel/globals.h"
#include "vetrel/socket.h"

namespace {

constexpr std::size_t relay_block = 8192;

using LogFile = std::unique_ptr<FILE, vetrel::FileCloser>;
using vetrel::Bursts;
using vetrel::ClientIp;
using vetrel::Readiness;
using vetrel::Side;
using vetrel::url_text;
using vetrel::wait_either;

// A null log makes this a no-op, which is how the unlogged tunnels share the relay code. The
// marker is written even when count is 0 or negative, so an end of stream or a failed read leaves
// a marker with nothing after it.
void write_record(FILE *log, const char *marker, const char *bytes, ssize_t count)
{
    if (!log)
        return;
    std::fputs(marker, log);
    if (count > 0)
        std::fwrite(bytes, 1, static_cast<std::size_t>(count), log);
}

// What the loop does after one step.
enum class Step { next_pass, carry_on, end };

// Reads one block from the upstream, logs it and passes it to the client.
Step relay_from_upstream(int client_sock, int upstream_sock, int timeout, char *buffer,
                         Bursts &bursts, FILE *log)
{
    dprintf(7, "reading from proxy++------>\n");
    ssize_t got = vetrel::transport_read(upstream_sock, buffer, relay_block);
    int error = errno;
    write_record(log, "\nProxy:", buffer, got);
    dprintf(1, "CLIENT IP:%s,URL:%s,SIZE=%d\n", ClientIp().text, url_text(), static_cast<int>(got));
    if (got == 0)
        return Step::end;
    if (got < 0)
        return error == EINTR ? Step::next_pass : Step::end;
    bursts.count(Side::upstream);
    if (sendToSocket(client_sock, buffer, static_cast<int>(got), timeout) != 0)
        return Step::end;
    return Step::carry_on;
}

// The loop of tunnel and tunnellog; log, when set, receives the conversation records.
Bursts relay(int client_sock, int upstream_sock, int timeout, FILE *log)
{
    char buffer[relay_block];
    Bursts bursts;
    for (;;) {
        dprintf(7, "\n no. of client---->%d\n", bursts.client);
        dprintf(7, "\n no  of proxy----->%d\n", bursts.upstream);
        Readiness ready = wait_either(client_sock, upstream_sock, timeout);
        dprintf(7, "%d:%s=> Inside tunnel and status is = %ld\n", __LINE__, __FILE_NAME__,
                static_cast<long>(ready.result));
        if (ready.ends_tunnel())
            return bursts;
        if (ready.result < 0)
            continue;
        if (ready.client) {
            ssize_t got = vetrel::transport_read(client_sock, buffer, relay_block);
            int error = errno;
            write_record(log, "\nClient:", buffer, got);
            if (got == 0 || (got < 0 && error != EINTR))
                return bursts;
            if (got < 0)
                continue;
            bursts.count(Side::client);
            if (sendToSocket(upstream_sock, buffer, static_cast<int>(got), timeout) != 0)
                return bursts;
        }
        if (ready.upstream) {
            Step step = relay_from_upstream(client_sock, upstream_sock, timeout, buffer, bursts, log);
            if (step == Step::end)
                return bursts;
        }
    }
}

// The tunnel log of the current client, opened for appending; none when it cannot be had.
// It holds whole conversations, so it is readable by its owner and group only, whatever the
// umask; a symbolic link where it goes is never followed.
LogFile open_tunnel_log()
{
    std::string path;
    try {
        path = vetrel::log_file_path(std::string(ClientIp().text) + ".log");
    } catch (const std::bad_alloc &) {
        dprintf(4, "Malloc failed while logging Tunnel\n");
        return nullptr;
    }
    int fd = vetrel::open_append_only(path.c_str(), 0640);
    FILE *file = fd >= 0 ? fdopen(fd, "a") : nullptr;
    if (!file) {
        if (fd >= 0)
            close(fd);
        std::fputs("error opening tunnel file", stdout);
        std::fflush(stdout);
    }
    return LogFile(file);
}

void write_start_record(FILE *log)
{
    // ctime_r needs at least 26 bytes. Its text is 24 characters and a newline, which the %.24s
    // below cuts off so that the record stays on one line.
    char when[32] = "";
    std::time_t now = std::time(nullptr);
    if (!ctime_r(&now, when))
        when[0] = '\0';
    std::fprintf(log, "\n%.24s %s ::New Tunnel Started---> \n", when, ClientIp().text);
}

}  // namespace

namespace vetrel {

ConversationLog::ConversationLog() : file_(open_tunnel_log().release())
{
    if (file_)
        write_start_record(file_);
}

ConversationLog::~ConversationLog()
{
    if (file_)
        std::fclose(file_);
}

void ConversationLog::from_client(const char *bytes, std::size_t length)
{
    write_record(file_, "\nClient:", bytes, static_cast<ssize_t>(length));
}

void ConversationLog::from_upstream(const char *bytes, std::size_t length)
{
    write_record(file_, "\nProxy:", bytes, static_cast<ssize_t>(length));
}

}  // namespace vetrel

extern "C" {

// Returns 0 however the relay ended, so the result does not tell a time-out from a normal close.
int tunnel(int client_sock, int upstream_sock, int timeout) noexcept
{
    dprintf(7, "%d:%s => Inside tunnel.\n", __LINE__, __FILE_NAME__);
    Bursts bursts = relay(client_sock, upstream_sock, timeout, nullptr);
    dprintf(4, "tunnel(): in tunnel times read from client %d, times read from proxy %d\n",
            bursts.client, bursts.upstream);
    return 0;
}

// Passes on upstream data only, and stops at the top of the loop once either count is 1. If both
// sides are ready in one pass, the upstream block is still relayed before that test is reached.
int tunnel1(int client_sock, int upstream_sock, int timeout) noexcept
{
    dprintf(7, "%d:%s => Inside tunnel1.\n", __LINE__, __FILE_NAME__);
    char buffer[relay_block];
    Bursts bursts;
    for (;;) {
        dprintf(7, "\n no. of client---->%d\n", bursts.client);
        dprintf(7, "\n no  of proxy---->%d\n", bursts.upstream);
        // Client bytes are never read here, so they would keep the socket readable; without this
        // exit the loop could spin on them.
        if (bursts.client == 1 || bursts.upstream == 1)
            return 0;
        Readiness ready = wait_either(client_sock, upstream_sock, timeout);
        dprintf(7, "%d:%s=> Inside tunnel and status is = %ld\n", __LINE__, __FILE_NAME__,
                static_cast<long>(ready.result));
        if (ready.ends_tunnel())
            break;
        if (ready.result < 0)
            continue;
        // The client's bytes stay in its socket for the connection cycle to read.
        if (ready.client)
            ++bursts.client;
        if (ready.upstream &&
            relay_from_upstream(client_sock, upstream_sock, timeout, buffer, bursts, nullptr) ==
                Step::end)
            break;
    }
    dprintf(4, "tunnel1(): in tunnel times read from client %d, times read from proxy %d\n",
            bursts.client, bursts.upstream);
    return 0;
}

int tunnellog(int client_sock, int upstream_sock, int timeout) noexcept
{
    dprintf(7, "%d:%s => Inside tunnellog.\n", __LINE__, __FILE_NAME__);
    LogFile log = open_tunnel_log();
    // Without a log the tunnel still runs, just unrecorded: relay accepts the null pointer.
    if (log)
        write_start_record(log.get());
    Bursts bursts = relay(client_sock, upstream_sock, timeout, log.get());
    dprintf(4, "in tunnel times read from client %d, times read from proxy %d\n", bursts.client,
            bursts.upstream);
    return 0;
}

}  // extern "C"
