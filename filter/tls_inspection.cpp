#include "tls_inspection.h"

#include <algorithm>
#include <cctype>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>

#include "block_page.h"
#include "header_arrival.h"
#include "request_state.h"
#include "tls_authority.h"
#include "tls_sessions.h"
#include "transport.h"
#include "tunnel_admission.h"
#include "vetrel/debug_log.h"
#include "vetrel/globals.h"
#include "vetrel/htmlTemplate.h"
#include "vetrel/httpHeader.h"
#include "vetrel/socket.h"

namespace vetrel {

namespace {

constexpr int client_handshake_timeout = 10;

// The CA of this process, read on the first inspected tunnel. Null, once and for all, when it
// does not load: then no tunnel is inspected, and none goes on unexamined either.
TlsAuthority *authority(std::string &error)
{
    static std::unique_ptr<TlsAuthority> loaded;
    static std::string load_error;
    static bool tried = false;
    if (!tried) {
        tried = true;
        loaded = TlsAuthority::load(tls_ca_cert, tls_ca_key, load_error);
    }
    error = load_error;
    return loaded.get();
}

int origin_timeout() { return PROXY_TIMEOUT > 0 ? PROXY_TIMEOUT : 30; }

// Whether a domain of the table (up to its first empty entry) is host or a domain above it. The
// entries are written as the administrator likes (any case, a leading or final dot); host is
// canonical.
bool domain_listed(const char (&table)[VETREL_TABLE_ENTRIES][VETREL_TABLE_ENTRY_SIZE],
                   std::string_view host)
{
    for (const auto &entry : table) {
        std::string_view domain(entry, strnlen(entry, sizeof entry));
        if (domain.empty())
            break;
        while (domain.starts_with('.'))
            domain.remove_prefix(1);
        while (domain.ends_with('.'))
            domain.remove_suffix(1);
        if (domain.empty() || domain.size() > host.size())
            continue;
        std::string_view tail = host.substr(host.size() - domain.size());
        bool same = std::equal(tail.begin(), tail.end(), domain.begin(), [](char a, char b) {
            return std::tolower(static_cast<unsigned char>(a)) ==
                   std::tolower(static_cast<unsigned char>(b));
        });
        if (same && (tail.size() == host.size() || host[host.size() - domain.size() - 1] == '.'))
            return true;
    }
    return false;
}

}  // namespace

StepOutcome inspect_tunnel(ConnectionState &connection, CycleState &cycle)
{
    if (!tls_inspect || !hostname)
        return StepOutcome::proceed();
    if (domain_listed(tls_noinspect, hostname)) {
        dprintf(4, "%s is on tls_noinspect: the tunnel is not inspected\n", hostname);
        return StepOutcome::proceed();
    }
    std::string error;
    TlsAuthority *ca = authority(error);
    if (!ca) {
        dprintf(1, "Client IP:%s,URL:%s,STATUS:ERROR,TLS inspection has no CA: %s\n", clientip,
                url ? url : "", error.c_str());
        end_refused_tunnel(clientsock);
        return StepOutcome::finish(-1);
    }
    UniqueSsl client = accept_client_tls(clientsock, *ca, hostname, client_handshake_timeout, error);
    if (!client) {
        dprintf(1, "Client IP:%s,URL:%s,STATUS:ERROR,TLS with the client failed: %s\n", clientip,
                url ? url : "", error.c_str());
        return StepOutcome::finish(-1);
    }
    if (!bind_tls(clientsock, client.get())) {
        dprintf(1, "Client IP:%s,URL:%s,STATUS:ERROR,no place for the client's TLS session\n",
                clientip, url ? url : "");
        return StepOutcome::finish(-1);
    }
    client.release();
    connection.inspected_host = hostname;
    connection.inspected_port = cycle.port;
    OriginTrust trust = OriginTrust::other_failure;
    bool verify = !domain_listed(tls_noverify, hostname);
    UniqueSsl origin =
        connect_origin_tls(proxysock, hostname, verify, origin_timeout(), trust, error);
    if (origin && bind_tls(proxysock, origin.get())) {
        origin.release();
    } else if (origin) {
        connection.origin_distrust = origin_trust_text(OriginTrust::other_failure);
    } else {
        connection.origin_distrust = origin_trust_text(trust);
        dprintf(1, "Client IP:%s,URL:%s,STATUS:ERROR,TLS with the site failed: %s (%s)\n", clientip,
                hostname, connection.origin_distrust.c_str(), error.c_str());
    }
    dprintf(1, "Client IP:%s,URL:%s,STATUS:INSPECTED,HTTPS REQUEST\n", clientip, hostname);
    // Whatever the answer to the CONNECT said of its connection, the tunnel now carries the
    // client's requests.
    connection.upstream_spent = false;
    connection.close_after = false;
    connection.origin_idle = false;
    return StepOutcome::next_cycle();
}

bool block_inside_tls(bool tunnel_open, char body_flag)
{
    if (!tls_inspect || !hostname || domain_listed(tls_noinspect, hostname))
        return false;
    std::string error;
    TlsAuthority *ca = authority(error);
    if (!ca)
        return false;
    if (!tunnel_open && !tell_tunnel_open()) {
        release_request_state();
        return true;
    }
    UniqueSsl client = accept_client_tls(clientsock, *ca, hostname, client_handshake_timeout, error);
    if (!client || !bind_tls(clientsock, client.get())) {
        dprintf(1, "Client IP:%s,URL:%s,STATUS:ERROR,TLS with the client failed: %s\n", clientip,
                url ? url : "", error.c_str());
        release_request_state();
        return true;
    }
    client.release();
    // The page is the answer to the request the browser sends inside the tunnel.
    HttpHeader request{};
    if (wait_for_whole_header(clientsock, client_handshake_timeout) == HeaderArrival::whole &&
        getHeader(clientsock, &request, client_handshake_timeout)) {
        dprintf(1, "Refusing the tunnel with the block page inside TLS.\n");
        blockConnection(clientsock, body_flag);
    } else {
        release_request_state();
    }
    destroyHeader(&request);
    unbind(clientsock);
    return true;
}

bool request_belongs_to_tunnel(const ConnectionState &connection, CycleState &cycle)
{
    cycle.port = connection.inspected_port;
    return !cycle.connect && hostname && connection.inspected_host == hostname;
}

void end_inspection(ConnectionState &connection)
{
    if (connection.inspected_host.empty())
        return;
    unbind(clientsock);
    unbind(proxysock);
}

}  // namespace vetrel
