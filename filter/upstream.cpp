#include "upstream.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "vetrel/debug_log.h"
#include "vetrel/globals.h"

#include "origin_pool.h"
#include "transport.h"

namespace vetrel {

namespace {

constexpr int max_connect_retries = 5;

// A response header and its body, or a request header and its body, go out in separate writes;
// with Nagle's rule the second waits for the peer to acknowledge the first, which a peer that
// delays its acknowledgements holds back for up to 40 ms on every exchange of a kept connection.
void send_without_delay(int sock)
{
    int on = 1;
    setsockopt(sock, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
}

// Connects proxysock to proxyaddr, retrying after 1 ms while the connection's budget of five
// retries lasts. A failed socket is replaced by a fresh one before each retry, since a socket
// whose connect failed may not be reused portably. peer names the other side in the log; the
// error of the last attempt is left in errno.
bool connect_with_retries(ConnectionState &connection, const char *peer)
{
    for (;;) {
        if (proxysock >= 0 &&
            connect(proxysock, reinterpret_cast<const sockaddr *>(&proxyaddr), sizeof proxyaddr) == 0) {
            send_without_delay(proxysock);
            return true;
        }
        int error = proxysock >= 0 ? errno : EBADF;
        if (connection.connect_retries >= max_connect_retries) {
            dprintf(1, "error opening connection to %s ::%s\n", peer, std::strerror(error));
            errno = error;
            return false;
        }
        usleep(1000);
        ++connection.connect_retries;
        dprintf(4, "error opening connection to %s ::%s\n", peer, std::strerror(error));
        if (proxysock >= 0)
            vetrel::transport_close(proxysock);
        proxysock = socket(AF_INET, SOCK_STREAM, 0);
    }
}

int origin_port(const CycleState &cycle)
{
    return cycle.port != 0 ? cycle.port : (cycle.connect ? 443 : 80);
}

// A host name that is a dotted IPv4 address resolves to itself: the entry is filled here as the
// resolver would fill it (official name the text itself, no aliases, one address), without the
// resolver's reading of its configuration files on every request. Other forms go to the resolver.
hostent *resolve_host(const char *name)
{
    static char name_copy[256];
    static in_addr address;
    static char *addresses[2] = {reinterpret_cast<char *>(&address), nullptr};
    static char *aliases[1] = {nullptr};
    static hostent numeric{name_copy, aliases, AF_INET, sizeof address, addresses};
    if (std::strlen(name) >= sizeof name_copy || inet_pton(AF_INET, name, &address) != 1)
        return gethostbyname(name);
    std::strcpy(name_copy, name);
    return &numeric;
}

}  // namespace

bool connect_upstream_proxy(ConnectionState &connection)
{
    proxysock = socket(AF_INET, SOCK_STREAM, 0);
    connection.origin_open = proxysock >= 0;
    std::memset(&proxyaddr, 0, sizeof proxyaddr);
    proxyaddr.sin_family = AF_INET;
    proxyaddr.sin_port = htons(static_cast<uint16_t>(proxyport));
    if (!proxyip || inet_pton(AF_INET, proxyip, &proxyaddr.sin_addr) != 1)
        proxyaddr.sin_addr.s_addr = INADDR_NONE;
    return connect_with_retries(connection, "proxy");
}

bool connect_origin(ConnectionState &connection, const CycleState &cycle)
{
    remote_host = resolve_host(hostname);
    connection.origin_failure = OriginFailure::none;
    if (!remote_host)
        dprintf(1, "error in resolving the origin's name [ %s ]\n", hostname);
    if (connection.origin_open)
        vetrel::transport_close(proxysock);
    connection.origin_host.clear();
    connection.upstream_spent = false;
    proxysock = socket(AF_INET, SOCK_STREAM, 0);
    connection.origin_open = proxysock >= 0;
    proxyport = origin_port(cycle);
    if (!remote_host || remote_host->h_addrtype != AF_INET || !remote_host->h_addr_list[0]) {
        connection.origin_failure = OriginFailure::unresolved;
        return false;
    }
    std::memset(&proxyaddr, 0, sizeof proxyaddr);
    proxyaddr.sin_family = AF_INET;
    proxyaddr.sin_port = htons(static_cast<uint16_t>(proxyport));
    std::memcpy(&proxyaddr.sin_addr, remote_host->h_addr_list[0], sizeof proxyaddr.sin_addr);
    if (!connect_with_retries(connection, "origin")) {
        connection.origin_failure = errno == ECONNREFUSED ? OriginFailure::refused
                                    : errno == ETIMEDOUT  ? OriginFailure::timed_out
                                                          : OriginFailure::unreachable;
        return false;
    }
    connection.origin_host = hostname;
    connection.origin_port = proxyport;
    return true;
}

bool reuse_or_connect_origin(ConnectionState &connection, CycleState &cycle)
{
    bool same_origin = connection.origin_open && !connection.origin_host.empty() && hostname &&
                       connection.origin_host == hostname &&
                       connection.origin_port == origin_port(cycle);
    if (same_origin && !cycle.connect && !connection.upstream_spent && nothing_waits(proxysock)) {
        dprintf(7, "reusing the origin connection to %s:%d\n", hostname, connection.origin_port);
        proxyport = connection.origin_port;
        cycle.origin_reused = true;
        return true;
    }
    int kept = !cycle.connect && hostname ? take_kept_origin(hostname, origin_port(cycle)) : -1;
    if (kept >= 0) {
        dprintf(7, "reusing a kept origin connection to %s:%d\n", hostname, origin_port(cycle));
        if (connection.origin_open)
            vetrel::transport_close(proxysock);
        proxysock = kept;
        proxyport = origin_port(cycle);
        connection.origin_open = true;
        connection.origin_host = hostname;
        connection.origin_port = proxyport;
        connection.upstream_spent = false;
        cycle.origin_reused = true;
        return true;
    }
    cycle.origin_reused = false;
    return connect_origin(connection, cycle);
}

const char *origin_failure_text(OriginFailure failure)
{
    switch (failure) {
    case OriginFailure::unresolved:
        return "The site's name could not be resolved";
    case OriginFailure::refused:
        return "The site refused the connection";
    case OriginFailure::timed_out:
        return "The site did not answer the connection in time";
    case OriginFailure::unreachable:
    case OriginFailure::none:
        break;
    }
    return "The site could not be reached";
}

void keep_origin_for_next_client(ConnectionState &connection)
{
    if (ProxyPresent != 0 || DoNotKeepConnectionAlive || !connection.origin_idle ||
        connection.inspected() ||
        !connection.origin_open || connection.upstream_spent || connection.origin_host.empty() ||
        proxysock < 0 || proxysock == clientsock)
        return;
    keep_origin(proxysock, connection.origin_host, connection.origin_port);
    proxysock = -1;
    connection.origin_open = false;
}

}  // namespace vetrel
