#include "tls_inspection.h"

#include <memory>
#include <string>
#include <string_view>

#include "block_page.h"
#include "canonical_target.h"
#include "header_arrival.h"
#include "ownership.h"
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
#include "vetrel/tunnel.h"

namespace vetrel {

namespace {

constexpr int client_handshake_timeout = 10;
constexpr int tunnel_idle_timeout = 100;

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

// Whether a domain of the table (up to its first empty entry) is host or a domain above it. An
// entry is taken in the canonical form (any case, a final dot), and a leading dot is dropped;
// host is canonical.
bool domain_listed(const char (&table)[VETREL_TABLE_ENTRIES][VETREL_TABLE_ENTRY_SIZE],
                   std::string_view host)
{
    for (const auto &entry : table) {
        if (!entry[0])
            break;
        const char *written = entry;
        while (*written == '.')
            ++written;
        MallocText domain(canonical_host(written));
        std::string_view name = domain ? domain.get() : "";
        if (!name.empty() && host.ends_with(name) &&
            (host.size() == name.size() || host[host.size() - name.size() - 1] == '.'))
            return true;
    }
    return false;
}

// Inspection applies to the tunnel's host: it is on, and the host is not on tls_noinspect.
bool inspects_host()
{
    return tls_inspect && hostname && !domain_listed(tls_noinspect, hostname);
}

// Completes the client's handshake with host's leaf and binds the session to clientsock; false,
// after the log line, when either fails.
bool take_client_tls(TlsAuthority &ca)
{
    std::string error;
    UniqueSsl client = accept_client_tls(clientsock, ca, hostname, client_handshake_timeout, error);
    if (client && bind_tls(clientsock, client.get())) {
        client.release();
        return true;
    }
    dprintf(1, "Client IP:%s,URL:%s,STATUS:ERROR,TLS with the client failed: %s\n", clientip,
            url ? url : "", client ? "no place for its session" : error.c_str());
    return false;
}

// The origin's TLS on proxysock, or why not in connection.origin_distrust.
void take_origin_tls(ConnectionState &connection)
{
    std::string error;
    OriginTrust trust = OriginTrust::other_failure;
    bool verify = !domain_listed(tls_noverify, hostname);
    UniqueSsl origin =
        connect_origin_tls(proxysock, hostname, verify, origin_timeout(), trust, error);
    if (origin && bind_tls(proxysock, origin.get())) {
        origin.release();
        return;
    }
    connection.origin_distrust = origin_trust_text(origin ? OriginTrust::other_failure : trust);
    dprintf(1, "Client IP:%s,URL:%s,STATUS:ERROR,TLS with the site failed: %s (%s)\n", clientip,
            hostname, connection.origin_distrust.c_str(),
            origin ? "no place for its session" : error.c_str());
}

// proceed: not inspected, the tunnel goes on as it is; next_cycle: inspected, the next cycle
// reads the first request inside it; finish: the client's handshake failed.
StepOutcome inspect_tunnel(ConnectionState &connection, CycleState &cycle)
{
    if (!inspects_host()) {
        if (tls_inspect && hostname)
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
    if (!take_client_tls(*ca))
        return StepOutcome::finish(-1);
    connection.inspected_host = hostname;
    connection.inspected_port = cycle.port;
    take_origin_tls(connection);
    dprintf(1, "Client IP:%s,URL:%s,STATUS:INSPECTED,HTTPS REQUEST\n", clientip, hostname);
    // Whatever the answer to the CONNECT said of its connection, the tunnel now carries the
    // client's requests.
    connection.upstream_spent = false;
    connection.close_after = false;
    connection.origin_idle = false;
    return StepOutcome::next_cycle();
}

}  // namespace

StepOutcome carry_open_tunnel(ConnectionState &connection, CycleState &cycle)
{
    StepOutcome admitted = admit_tunnel(connection, cycle);
    if (admitted.next != StepOutcome::Next::proceed)
        return admitted;
    StepOutcome inspected = inspect_tunnel(connection, cycle);
    if (inspected.next != StepOutcome::Next::proceed)
        return inspected;
    dprintf(1, "Client IP:%s,URL:%s,STATUS:TUNNELED,HTTPS REQUEST\n", clientip, url ? url : "(null)");
    dprintf(4, "making tunnel (3)\n");
    tunnel(clientsock, proxysock, tunnel_idle_timeout);
    dprintf(4, "Data transferred over https tunnel\n");
    return StepOutcome::finish(0);
}

bool block_inside_tls(bool tunnel_open, char body_flag)
{
    if (!inspects_host())
        return false;
    std::string error;
    TlsAuthority *ca = authority(error);
    if (!ca)
        return false;
    if ((!tunnel_open && !tell_tunnel_open()) || !take_client_tls(*ca)) {
        release_request_state();
        return true;
    }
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
    if (!connection.inspected())
        return;
    unbind(clientsock);
    unbind(proxysock);
}

}  // namespace vetrel
