#include "tls_inspection.h"

#include <memory>
#include <string>
#include <string_view>

#include "block_page.h"
#include "exemption_entries.h"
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

using DomainTable = char[VETREL_TABLE_ENTRIES][VETREL_TABLE_ENTRY_SIZE];

// Whether one domain of the table (up to its first empty entry) covers both the host the tunnel
// was opened to and the server its ClientHello names. An exemption speaks for one site: were each
// host judged alone, a client could name an exempt site in its handshake and reach any other host
// under its exemption, or the other way round. Both hosts are canonical.
bool one_entry_covers_both(const DomainTable &table, std::string_view connected,
                           std::string_view named)
{
    for (const auto &entry : table) {
        if (!entry[0])
            break;
        if (domain_entry_covers(entry, connected) && domain_entry_covers(entry, named))
            return true;
    }
    return false;
}

bool domain_listed(const DomainTable &table, std::string_view host)
{
    return one_entry_covers_both(table, host, host);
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

// The origin's TLS on proxysock, or why not in connection.origin_distrust. The certificate must
// verify for the named server unless one tls_noverify entry covers it and the host connected to.
void take_origin_tls(ConnectionState &connection, std::string_view connected)
{
    std::string error;
    OriginTrust trust = OriginTrust::other_failure;
    bool verify = !one_entry_covers_both(tls_noverify, connected, hostname);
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

// Whether the tunnel goes on uninspected: one tls_noinspect entry covers both the host connected
// to and the server named (without a name in the ClientHello, the tunnel's host is the host
// connected to).
bool exempt_from_inspection(std::string_view connected)
{
    if (one_entry_covers_both(tls_noinspect, connected, hostname)) {
        dprintf(4, "%s is on tls_noinspect: the tunnel is not inspected\n", hostname);
        return true;
    }
    if (domain_listed(tls_noinspect, connected) || domain_listed(tls_noinspect, hostname))
        dprintf(2, "Client IP:%s: the tunnel to %s names %s in its TLS handshake; no tls_noinspect "
                   "entry covers both, so it is inspected\n",
                clientip, std::string(connected).c_str(), hostname);
    return false;
}

// proceed: not inspected, the tunnel goes on as it is; next_cycle: inspected, the next cycle
// reads the first request inside it; finish: the client's handshake failed, or the tunnel cannot
// be inspected and is refused.
StepOutcome inspect_tunnel(ConnectionState &connection, CycleState &cycle,
                           std::string_view connected)
{
    if (!tls_inspect)
        return StepOutcome::proceed();
    // No host to mint a leaf for: refused rather than relayed unexamined.
    if (!hostname) {
        end_refused_tunnel(clientsock);
        return StepOutcome::finish(-1);
    }
    if (exempt_from_inspection(connected))
        return StepOutcome::proceed();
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
    take_origin_tls(connection, connected);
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
    // The admission judges the server that the ClientHello names in place of the CONNECT host; the
    // tunnel still leads to the CONNECT host.
    std::string connected = hostname ? hostname : "";
    StepOutcome admitted = admit_tunnel(connection, cycle);
    if (admitted.next != StepOutcome::Next::proceed)
        return admitted;
    StepOutcome inspected = inspect_tunnel(connection, cycle, connected);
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
