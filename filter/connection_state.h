// What the connection cycle keeps for one client connection and for one request-response cycle,
// and how a step of the cycle (the request gate, response routing) tells the cycle what comes next.
#pragma once

#include <string>

namespace vetrel {

// Why the last attempt to connect to an origin failed.
enum class OriginFailure { none, unresolved, refused, timed_out, unreachable };

struct ConnectionState {
    bool upstream_unreachable = false;  // proxy mode: the upstream proxy could not be connected
    int connect_retries = 0;            // retries used so far on this client connection (at most 5)
    bool origin_open = false;           // direct mode: proxysock is an origin socket we opened
    bool upstream_spent = false;        // the upstream closes its connection after this response
    std::string origin_host;            // direct mode: where the open origin socket leads, or empty
    int origin_port = 0;
    OriginFailure origin_failure = OriginFailure::none;
    bool origin_idle = false;           // the last cycle completed and left the origin socket open
    bool close_after = false;           // end the connection after the current cycle
    bool body_relay_started = false;    // cycle_status has been given a value
    int cycle_status = 0;               // 1 while a body relay runs, -1 when it failed or blocked
    int requests_read = 0;              // request headers read on this connection
    // An inspected tunnel: the client's requests arrive decrypted, and all go to this host and
    // port over the one TLS session to the origin.
    std::string inspected_host;         // empty: the connection is not inspected
    int inspected_port = 0;
    std::string origin_distrust;        // inspected: why the origin's certificate was refused

    bool inspected() const { return !inspected_host.empty(); }
};

struct CycleState {
    int port = 0;
    bool query = false;          // the decoded URL holds '?'
    bool encoded_query_mark = false;  // the path holds "%3F": the URL's first '?' may be its own
    bool connect = false;        // CONNECT request
    bool head = false;           // HEAD request
    bool absolute_url = false;   // the request line carried the host
    long body_length = 0;        // the request's Content-Length
    int removed_bytes = 0;       // taken out of the request body by the upload check
    bool whitelisted = false;    // the gate found the URL or host on the white list
    bool popup_listed = false;   // the gate found the URL or host on the pop-up allow list
    bool client_persists = false;  // the client asked to keep its connection, and may
    bool client_http11 = false;    // the client's request line named HTTP/1.1
    bool origin_reused = false;    // the request goes over the origin connection of an earlier one
    bool tunnel_open = false;      // the client was told its tunnel is open: a refusal ends it
};

// What a step decided: go on with the cycle, start the next cycle, or return from
// connectionHandle with a result.
struct StepOutcome {
    enum class Next { proceed, next_cycle, finish };
    Next next = Next::proceed;
    int result = 0;

    static StepOutcome proceed() { return {}; }
    static StepOutcome next_cycle() { return {Next::next_cycle, 0}; }
    static StepOutcome finish(int result) { return {Next::finish, result}; }
};

}  // namespace vetrel
