#include "origin_pool.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>
#include <vector>

#include "transport.h"
#include "vetrel/debug_log.h"

namespace vetrel {

namespace {

// Kept descriptors are moved up to here, out of the way of the descriptors that one client
// connection opens and closes (the host watches the lowest free descriptor for leaks).
constexpr int kept_descriptor_floor = 256;

struct KeptOrigin {
    int fd;
    std::string host;
    int port;
    time_t since;
};

std::vector<KeptOrigin> &kept()
{
    static std::vector<KeptOrigin> origins;
    return origins;
}

time_t now()
{
    timespec clock{};
    clock_gettime(CLOCK_MONOTONIC, &clock);
    return clock.tv_sec;
}

void close_expired(time_t at)
{
    auto &origins = kept();
    for (auto it = origins.begin(); it != origins.end();) {
        if (at - it->since >= kept_origin_idle_seconds || !nothing_waits(it->fd)) {
            transport_close(it->fd);
            it = origins.erase(it);
        } else {
            ++it;
        }
    }
}

}  // namespace

bool nothing_waits(int sock)
{
    char byte;
    ssize_t got = transport_recv(sock, &byte, 1, MSG_PEEK | MSG_DONTWAIT);
    return got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
}

void keep_origin(int fd, const std::string &host, int port)
{
    time_t at = now();
    close_expired(at);
    int moved = fcntl(fd, F_DUPFD_CLOEXEC, kept_descriptor_floor);
    // A TLS session goes with the connection to its new number.
    if (moved >= 0 && !transport_renumber(fd, moved)) {
        close(moved);
        moved = -1;
    }
    transport_close(fd);
    if (moved < 0)
        return;
    auto &origins = kept();
    try {
        if (static_cast<int>(origins.size()) >= kept_origin_limit) {
            transport_close(origins.front().fd);
            origins.erase(origins.begin());
        }
        origins.push_back({moved, host, port, at});
        dprintf(7, "keeping the origin connection to %s:%d for the next client\n", host.c_str(), port);
    } catch (...) {
        transport_close(moved);
    }
}

int take_kept_origin(const std::string &host, int port)
{
    auto &origins = kept();
    if (origins.empty())
        return -1;
    close_expired(now());
    for (auto it = origins.begin(); it != origins.end(); ++it) {
        if (it->host == host && it->port == port) {
            int fd = it->fd;
            // Erasing drops only the record; the descriptor stays open for the caller.
            origins.erase(it);
            return fd;
        }
    }
    return -1;
}

}  // namespace vetrel
