#include "tunnel_admission.h"

#include <array>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <span>
#include <string>

#include "block_page.h"
#include "canonical_target.h"
#include "ownership.h"
#include "peek_wait.h"
#include "request_gate.h"
#include "request_outcome.h"
#include "tls_client_hello.h"
#include "vetrel/debug_log.h"
#include "vetrel/globals.h"

namespace vetrel {

namespace {

// The ClientHello must arrive within the time a request header has.
constexpr int hello_timeout = 10;

// The ClientHello as far as it arrived: a client that closes, stays silent or sends too little
// within the time-out is judged on what came, which the reader calls incomplete.
ClientHello peek_client_hello()
{
    std::array<char, client_hello_bound> room;
    ClientHello hello;
    auto judged = [&hello](std::string_view waiting) {
        hello = read_client_hello(std::span(reinterpret_cast<const unsigned char *>(waiting.data()),
                                            waiting.size()));
        return hello.status != HelloStatus::incomplete;
    };
    PeekEnd end = peek_until(clientsock, room, PeekClock::now() + std::chrono::seconds(hello_timeout),
                             judged);
    if (end == PeekEnd::full && hello.status == HelloStatus::incomplete)
        hello.status = HelloStatus::malformed;
    return hello;
}

const char *hello_problem(const ClientHello &hello)
{
    switch (hello.status) {
    case HelloStatus::incomplete:
        return "no whole TLS ClientHello arrived";
    case HelloStatus::unnamed:
        return "the TLS ClientHello names no server";
    case HelloStatus::malformed:
        return "the tunnel does not begin with a TLS ClientHello that can be read";
    case HelloStatus::named:
        break;
    }
    return "";
}

StepOutcome refuse_unnamed(const ClientHello &hello)
{
    const char *why = hello_problem(hello);
    set_block_reason(Refusal::tls_unnamed, why, "%s", why);
    dprintf(1, "Client IP:%s,URL:%s,STATUS:BLOCKED,TLS:%s\n", clientip, url ? url : "", why);
    end_refused_tunnel(clientsock);
    return StepOutcome::finish(1);
}

// From here on the policy judges the named server: the request's URL and host become its name,
// and the access log names it as the tunnel's target.
bool judge_by_name(const char *name, int port)
{
    MallocText host(canonical_host(name));
    MallocText same_url(host ? strdup(host.get()) : nullptr);
    if (!same_url)
        return false;
    std::free(url);
    std::free(hostname);
    url = same_url.release();
    hostname = host.release();
    note_request_target(std::string(hostname) + ":" + std::to_string(port), hostname, port);
    return true;
}

}  // namespace

StepOutcome admit_tunnel(ConnectionState &connection, CycleState &cycle)
{
    cycle.tunnel_open = true;
    ClientHello hello = peek_client_hello();
    if (hello.status != HelloStatus::named) {
        if (tls_require_sni)
            return refuse_unnamed(hello);
        dprintf(2, "Client IP:%s,URL:%s: %s; tunnelled without a server name check\n", clientip,
                url ? url : "", hello_problem(hello));
        return StepOutcome::proceed();
    }
    MallocText named(canonical_host(hello.server_name.c_str()));
    if (!named)
        return StepOutcome::finish(-1);
    if (hostname && std::strcmp(named.get(), hostname) == 0)
        return StepOutcome::proceed();
    dprintf(2, "Client IP:%s: the tunnel to %s asks for %s in its TLS handshake\n", clientip,
            hostname ? hostname : "", named.get());
    if (!judge_by_name(named.get(), cycle.port))
        return StepOutcome::finish(-1);
    return run_request_gate(connection, cycle);
}

}  // namespace vetrel
