#include "tunnel_admission.h"

#include <array>
#include <chrono>
#include <cstring>
#include <span>
#include <string>

#include "block_page.h"
#include "canonical_target.h"
#include "ownership.h"
#include "peek_wait.h"
#include "request_gate.h"
#include "request_outcome.h"
#include "request_target.h"
#include "tls_client_hello.h"
#include "vetrel/debug_log.h"
#include "vetrel/globals.h"
#include "vetrel/socket.h"

namespace vetrel {

namespace {

// The ClientHello must arrive within the time a request header has.
constexpr int hello_timeout = 10;
constexpr char handshake_record_type = 22;

// The tunnel's first bytes as far as they arrived within the time-out.
struct TunnelBeginning {
    ClientHello hello;
    bool tls = false;  // they open a TLS handshake record
};

// Nothing is taken from the socket: a client that closes, stays silent or sends too little within
// the time-out is judged on what came, which the reader calls incomplete.
TunnelBeginning peek_beginning()
{
    std::array<char, client_hello_bound> room;
    TunnelBeginning beginning;
    auto judged = [&beginning](std::string_view waiting) {
        beginning.tls = !waiting.empty() && waiting.front() == handshake_record_type;
        beginning.hello = read_client_hello(
            std::span(reinterpret_cast<const unsigned char *>(waiting.data()), waiting.size()));
        return beginning.hello.status != HelloStatus::incomplete;
    };
    PeekEnd end = peek_until(clientsock, room, PeekClock::now() + std::chrono::seconds(hello_timeout),
                             judged);
    if (end == PeekEnd::full && beginning.hello.status == HelloStatus::incomplete)
        beginning.hello.status = HelloStatus::malformed;
    return beginning;
}

// What keeps the server name from being read. A client that begins a TLS handshake and then breaks
// it, or stops halfway, is refused whatever tls_require_sni says: no real client does so, and a
// server might read a name there that this reader does not.
const char *beginning_problem(const TunnelBeginning &beginning, bool &always_refused)
{
    always_refused = false;
    if (!beginning.tls)
        return "the tunnel does not begin with TLS";
    if (beginning.hello.status == HelloStatus::unnamed)
        return "the TLS ClientHello names no server";
    always_refused = true;
    return beginning.hello.status == HelloStatus::incomplete
               ? "no whole TLS ClientHello arrived"
               : "the tunnel begins with a TLS ClientHello that cannot be read";
}

StepOutcome refuse_unnamed(const char *why)
{
    set_block_reason(Refusal::tls_unnamed, why, "%s", why);
    dprintf(1, "Client IP:%s,URL:%s,STATUS:BLOCKED,TLS:%s\n", clientip, url ? url : "", why);
    end_refused_tunnel(clientsock);
    return StepOutcome::finish(1);
}

}  // namespace

bool tell_tunnel_open()
{
    static const char established[] = "HTTP/1.0 200 Connection established\r\n\r\n";
    return sendToSocket(clientsock, established, sizeof established - 1, hello_timeout) == 0;
}

StepOutcome admit_tunnel(ConnectionState &connection, CycleState &cycle)
{
    cycle.tunnel_open = true;
    TunnelBeginning beginning = peek_beginning();
    if (beginning.hello.status != HelloStatus::named) {
        bool always_refused = false;
        const char *why = beginning_problem(beginning, always_refused);
        if (tls_require_sni || always_refused)
            return refuse_unnamed(why);
        dprintf(2, "Client IP:%s,URL:%s: %s; tunnelled without a server name check\n", clientip,
                url ? url : "", why);
        return StepOutcome::proceed();
    }
    MallocText named(canonical_host(beginning.hello.server_name.c_str()));
    if (!named)
        return StepOutcome::finish(-1);
    if (hostname && std::strcmp(named.get(), hostname) == 0)
        return StepOutcome::proceed();
    dprintf(2, "Client IP:%s: the tunnel to %s asks for %s in its TLS handshake\n", clientip,
            hostname ? hostname : "", named.get());
    // The access log names the server asked for as the tunnel's target.
    if (!retarget_to_host(named.get()))
        return StepOutcome::finish(-1);
    note_request_target(std::string(hostname) + ":" + std::to_string(cycle.port), hostname,
                        cycle.port);
    return run_request_gate(connection, cycle);
}

}  // namespace vetrel
