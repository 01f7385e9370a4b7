#include "upstream.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <new>
#include <string>
#include <vector>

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

// One address of an origin, as the resolver gives it.
struct OriginAddress {
    sockaddr_storage address{};
    socklen_t length = 0;

    int family() const { return address.ss_family; }
    const sockaddr *get() const { return reinterpret_cast<const sockaddr *>(&address); }
};

constexpr std::size_t most_addresses = 16;

// The origin's addresses, IPv6 and IPv4, in the order the resolver prefers them. A dotted IPv4
// address stands for itself, without the resolver and its configuration files on every request.
std::vector<OriginAddress> origin_addresses(const char *name, int port)
{
    std::vector<OriginAddress> found;
    sockaddr_in numeric{};
    if (inet_pton(AF_INET, name, &numeric.sin_addr) == 1) {
        numeric.sin_family = AF_INET;
        numeric.sin_port = htons(static_cast<uint16_t>(port));
        OriginAddress one;
        std::memcpy(&one.address, &numeric, sizeof numeric);
        one.length = sizeof numeric;
        found.push_back(one);
        return found;
    }
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_NUMERICSERV;
    addrinfo *results = nullptr;
    const std::string service = std::to_string(port);
    if (getaddrinfo(name, service.c_str(), &hints, &results) != 0)
        return found;
    for (const addrinfo *result = results; result && found.size() < most_addresses;
         result = result->ai_next) {
        bool usable = (result->ai_family == AF_INET || result->ai_family == AF_INET6) &&
                      result->ai_addrlen <= sizeof(sockaddr_storage);
        if (!usable)
            continue;
        OriginAddress one;
        std::memcpy(&one.address, result->ai_addr, result->ai_addrlen);
        one.length = result->ai_addrlen;
        found.push_back(one);
    }
    freeaddrinfo(results);
    return found;
}

// remote_host as a host reads it: the name and the addresses found, the IPv4 ones when there are
// any (an entry holds one family), else the IPv6 ones. Null when nothing was found.
hostent *describe_resolved(const char *name, const std::vector<OriginAddress> &addresses)
{
    static char name_copy[256];
    static unsigned char bytes[most_addresses][16];
    static char *address_list[most_addresses + 1];
    static char *aliases[1] = {nullptr};
    static hostent entry{name_copy, aliases, AF_INET, 4, address_list};
    bool any_ipv4 = std::any_of(addresses.begin(), addresses.end(),
                                [](const OriginAddress &a) { return a.family() == AF_INET; });
    entry.h_addrtype = any_ipv4 ? AF_INET : AF_INET6;
    entry.h_length = any_ipv4 ? 4 : 16;
    std::size_t count = 0;
    for (const OriginAddress &a : addresses) {
        if (a.family() != entry.h_addrtype)
            continue;
        if (a.family() == AF_INET)
            std::memcpy(bytes[count], &reinterpret_cast<const sockaddr_in *>(a.get())->sin_addr, 4);
        else
            std::memcpy(bytes[count], &reinterpret_cast<const sockaddr_in6 *>(a.get())->sin6_addr, 16);
        address_list[count] = reinterpret_cast<char *>(bytes[count]);
        ++count;
    }
    address_list[count] = nullptr;
    if (count == 0)
        return nullptr;
    std::snprintf(name_copy, sizeof name_copy, "%s", name);
    return &entry;
}

// Connects proxysock to one of the origin's addresses, each tried in turn, and the whole list
// again after 1 ms while the connection's budget of five retries lasts. proxyaddr records an IPv4
// address connected to (it has no room for another); the error of the last attempt is left in
// errno.
bool connect_to_any(ConnectionState &connection, const std::vector<OriginAddress> &addresses)
{
    for (;;) {
        int error = EHOSTUNREACH;
        for (const OriginAddress &address : addresses) {
            int sock = socket(address.family(), SOCK_STREAM, 0);
            if (sock < 0) {
                error = errno;
                continue;
            }
            if (connect(sock, address.get(), address.length) == 0) {
                proxysock = sock;
                send_without_delay(proxysock);
                std::memset(&proxyaddr, 0, sizeof proxyaddr);
                if (address.family() == AF_INET)
                    std::memcpy(&proxyaddr, address.get(), sizeof proxyaddr);
                return true;
            }
            error = errno;
            close(sock);
        }
        if (connection.connect_retries >= max_connect_retries) {
            dprintf(1, "error opening connection to %s ::%s\n", "origin", std::strerror(error));
            errno = error;
            return false;
        }
        usleep(1000);
        ++connection.connect_retries;
        dprintf(4, "error opening connection to %s ::%s\n", "origin", std::strerror(error));
    }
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
    connection.origin_failure = OriginFailure::none;
    if (connection.origin_open)
        vetrel::transport_close(proxysock);
    connection.origin_host.clear();
    connection.upstream_spent = false;
    connection.origin_open = false;
    proxysock = -1;
    proxyport = origin_port(cycle);
    std::vector<OriginAddress> addresses;
    try {
        addresses = origin_addresses(hostname ? hostname : "", proxyport);
    } catch (const std::bad_alloc &) {
        addresses.clear();
    }
    remote_host = describe_resolved(hostname ? hostname : "", addresses);
    if (addresses.empty()) {
        dprintf(1, "error in resolving the origin's name [ %s ]\n", hostname ? hostname : "");
        // The request then fails when it cannot be sent, as on a socket never connected.
        proxysock = socket(AF_INET, SOCK_STREAM, 0);
        connection.origin_open = proxysock >= 0;
        connection.origin_failure = OriginFailure::unresolved;
        return false;
    }
    if (!connect_to_any(connection, addresses)) {
        connection.origin_failure = errno == ECONNREFUSED ? OriginFailure::refused
                                    : errno == ETIMEDOUT  ? OriginFailure::timed_out
                                                          : OriginFailure::unreachable;
        proxysock = socket(AF_INET, SOCK_STREAM, 0);
        connection.origin_open = proxysock >= 0;
        return false;
    }
    connection.origin_open = true;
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
