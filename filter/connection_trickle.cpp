// The per-connection cycle: read a request, let the gate decide, forward it with its body, read
// the response header and hand it to routing, until a step ends the connection.
#include "vetrel/connection_trickle.h"

#include <arpa/inet.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string_view>

#include "c_boundary.h"
#include "connection_persistence.h"
#include "connection_state.h"
#include "framed_relay.h"
#include "header_arrival.h"
#include "header_trace.h"
#include "final_answer.h"
#include "ownership.h"
#include "refusal_page.h"
#include "request_framing.h"
#include "upload_detector.h"
#include "request_gate.h"
#include "request_state.h"
#include "request_target.h"
#include "response_routing.h"
#include "tls_inspection.h"
#include "transport.h"
#include "tunnel_admission.h"
#include "upstream.h"
#include "vetrel/debug_log.h"
#include "vetrel/globals.h"
#include "vetrel/htmlTemplate.h"
#include "vetrel/httpBody_iter.h"
#include "vetrel/httpHeader.h"
#include "vetrel/request_url.h"
#include "vetrel/socket.h"
#include "vetrel/tunnel.h"
#include "request_outcome.h"

namespace {

using vetrel::ConnectionState;
using vetrel::CycleState;
using vetrel::StepOutcome;

constexpr int client_timeout = 10;
constexpr int tunnel_idle_timeout = 100;
constexpr int request_body_piece = 10240;

void set_client_ip()
{
    if (!inet_ntop(AF_INET, &clientaddr.sin_addr, clientip, sizeof clientip))
        clientip[0] = '\0';
    dprintf(4, "Client IP is [%s]\n", clientip);
}

// The request line's target, as the client wrote it.
std::string_view request_target(const HeaderLine *request_line)
{
    std::string_view line = request_line && request_line->text ? request_line->text : "";
    std::size_t start = line.find(' ');
    if (start == std::string_view::npos)
        return {};
    std::string_view rest = line.substr(start + 1);
    return rest.substr(0, rest.find(' '));
}

// A request that cannot be framed without doubt gets its status and the connection ends: what
// follows its header cannot be told apart from a next request.
void refuse_request(int status, const char *why)
{
    dprintf(1, "Client IP:%s,STATUS:REFUSED,%d %s:%s\n", clientip, status,
            vetrel::refusal_text(status), why);
    vetrel::send_refusal(clientsock, status);
    vetrel::release_request_state();
}

// CONNECT in direct mode: the origin speaks TLS, not HTTP, so the proxy answers the CONNECT itself
// and then relays the encrypted exchange, once the server its client names has passed the gate.
StepOutcome tunnel_direct_connect(ConnectionState &connection, CycleState &cycle)
{
    if (!vetrel::tell_tunnel_open())
        return StepOutcome::finish(-1);
    return vetrel::carry_open_tunnel(connection, cycle);
}

// The Host field goes on naming the judged host, as a proxy that forwards an absolute target must
// send it: an origin that picks its site by Host would otherwise serve what the client wrote
// there, judged or not. The port is left out where it is the scheme's own.
bool forward_request_header(ConnectionState &connection, CycleState &cycle)
{
    dprintf(4, "URL:%s url\n", url);
    dprintf(4, "PORT:%d\n", cycle.port);
    dprintf(4, "Host: %s\n", hostname ? hostname : "");
    constexpr int http_port = 80;
    constexpr int https_port = 443;
    if (!vetrel::name_judged_host(reqheader.first, hostname, cycle.port,
                                  connection.inspected() ? https_port : http_port)) {
        dprintf(1, "system unable to allocate memory-\n");
        return false;
    }
    // The upstream is asked to keep its connection exactly when the client keeps its own; the
    // client's own connection fields are never passed on (without one, HTTP/1.0 means close).
    if (!cycle.client_persists)
        vetrel::remove_connection_fields(reqheader.first);
    else if (!vetrel::set_connection_field(reqheader.first, true))
        cycle.client_persists = false;
    removeAcceptCoding(reqheader.first);
    modHTTPver(reqheader.first);
    if (sendHeader(proxysock, &reqheader, PROXY_TIMEOUT) <= 0) {
        dprintf(2, "Timeout while sending header to proxy.\n");
        return false;
    }
    cycle.head = isHEADRequest(reqheader.first) != 0;
    return true;
}

// Relays exactly the request body's announced length from the client to the upstream, piece by
// piece, never reading a byte beyond it: what follows is the client's next request, which the
// gate examines like the first. The next result of connectionHandle when the relay ended the
// connection, or proceed.
StepOutcome relay_request_body(CycleState &cycle)
{
    dprintf(2, "It is a  request requiring posting of data\n");
    vetrel::MallocText piece(static_cast<char *>(std::malloc(request_body_piece + 1)));
    if (!piece)
        return StepOutcome::finish(-1);
    vetrel::UploadDetector uploads;
    while (cycle.body_length > 0) {
        int length = static_cast<int>(std::min<long>(cycle.body_length, request_body_piece));
        int wanted = length;
        char status = getHTTPBody(clientsock, piece.get(), &length, client_timeout, wanted);
        piece.get()[length] = '\0';  // the upload check reads the piece as text
        bool upload_checked = blockupload && cycle.port != 8100;
        if (upload_checked && vetrel::check_upload_piece(cycle, uploads, piece.get(), length) ==
                                  vetrel::UploadVerdict::refuse) {
            // The origin sees a truncated request and drops it; no byte of the file reaches it.
            vetrel::transport_shutdown(proxysock, SHUT_RDWR);
            dprintf(2, "Upload/Attachment is BLOCKED.\n");
            blockConnection(clientsock, 1);
            return StepOutcome::finish(1);
        }
        if (length > 0 && sendHTTPBody(proxysock, piece.get(), length, PROXY_TIMEOUT) != 0) {
            if (upload_checked)
                dprintf(7, " sendHTTPBODY()... \n");
            return StepOutcome::finish(-1);
        }
        if (status == VETREL_TRANSFER_TIMEOUT || status == VETREL_TRANSFER_FAILED ||
            length < wanted) {
            dprintf(7, "child returns with -1 due some error in reading or client closed connection\n");
            return StepOutcome::finish(-1);
        }
        cycle.body_length -= length;
    }
    return StepOutcome::proceed();
}

// Methods whose request may be sent twice without a different effect.
bool is_idempotent(HeaderLine *request)
{
    const char *line = request && request->text ? request->text : "";
    for (const char *method : {"GET ", "HEAD ", "OPTIONS "})
        if (std::strncmp(line, method, std::strlen(method)) == 0)
            return true;
    return false;
}

// The response can be framed by the client without the close: it has no body, or a length, or
// it is in chunked coding (an unsuccessful one goes to the client whole, as it came; a successful
// one reaches an HTTP/1.1 client in chunks of the proxy's own, and an HTTP/1.0 client decoded,
// ended by the close).
bool framed_for_client(const CycleState &cycle)
{
    int code = getResponseCode(respheader.first);
    if (cycle.head || (code >= 100 && code < 200) || code == 204 || code == 304)
        return true;
    vetrel::MallocText zero(getContentLength1(respheader.first));
    if (zero || getContentLength(respheader.first) > 0)
        return true;
    bool unsuccessful = code < 101 || code > 299;
    return (unsuccessful || cycle.client_http11) && vetrel::has_chunked_coding(respheader.first);
}

// Decides, once the response header is in, which connections outlive this exchange, and tells
// the client in the response's one Connection field.
void settle_connections(ConnectionState &connection, const CycleState &cycle)
{
    if (!vetrel::upstream_keeps_connection(respheader.first))
        connection.upstream_spent = true;
    // "Connection: close" from the upstream ends the client's connection too; an upstream that
    // merely does not keep its own (an HTTP/1.0 answer) gets a new connection for the next request.
    bool client_keeps = cycle.client_persists && framed_for_client(cycle) &&
                        !vetrel::says_close(respheader.first);
    // An inspected tunnel has its one origin connection: when that ends, so does the client's.
    if (connection.inspected() && connection.upstream_spent)
        client_keeps = false;
    if (!vetrel::tell_client(respheader.first, client_keeps, cycle.client_http11))
        client_keeps = false;
    if (!client_keeps)
        connection.close_after = true;
}

// The error page for an origin that could not be connected, saying why.
StepOutcome answer_unreachable_origin(const ConnectionState &connection)
{
    const char *why = vetrel::origin_failure_text(connection.origin_failure);
    dprintf(1, "Client IP:%s,URL:%s,STATUS:ERROR,%s\n", clientip, url ? url : "", why);
    vetrel::set_block_reason(vetrel::Refusal::upstream_failed, why, "%s", why);
    sendError(clientsock);
    return StepOutcome::finish(-1);
}

// The block page for an inspected site whose certificate was refused, saying why.
StepOutcome answer_untrusted_origin(const ConnectionState &connection)
{
    const char *why = connection.origin_distrust.c_str();
    dprintf(1, "Client IP:%s,URL:%s,STATUS:BLOCKED,TLS:%s\n", clientip, url ? url : "", why);
    vetrel::set_block_reason(vetrel::Refusal::tls_untrusted, why, "%s", why);
    blockConnection(clientsock, 1);
    return StepOutcome::finish(-1);
}

// One request-response cycle; proceed is never returned.
StepOutcome run_cycle(ConnectionState &connection)
{
    CycleState cycle;
    vetrel::begin_request_state();

    if (ProxyPresent == 1 && DisableVetrelService == 1) {
        tunnel(clientsock, proxysock, tunnel_idle_timeout);
        return StepOutcome::finish(1);
    }
    // The whole header must arrive within the time-out, not each byte of it: a client trickling
    // one byte now and then would otherwise hold this process without end.
    vetrel::HeaderArrival arrival = vetrel::wait_for_whole_header(clientsock, client_timeout);
    if (arrival == vetrel::HeaderArrival::timed_out ||
        !getHeader(clientsock, &reqheader, client_timeout)) {
        dprintf(7, "request header not read from the client\n");
        bool oversized = arrival == vetrel::HeaderArrival::too_large ||
                         reqheader.totalLength > VETREL_MAX_HEADER_BYTES ||
                         reqheader.lineCount > VETREL_MAX_HEADER_LINES;
        destroyHeader(&reqheader);
        if (oversized)
            refuse_request(431, "header too large");
        return StepOutcome::finish(-1);
    }
    // DoNotKeepConnectionAlive set while the connection waited (the host sets it when the lists
    // change) ends the connection unanswered: the client sends the request again on a new one,
    // which the new lists examine.
    if (++connection.requests_read > 1 && DoNotKeepConnectionAlive) {
        dprintf(4, "no further request on this connection\n");
        destroyHeader(&reqheader);
        return StepOutcome::finish(1);
    }
    // An upstream proxy that closed its connection after the last response gets a new one (an
    // inspected tunnel's upstream is the tunnel itself: it ends with the client connection).
    bool inspected = connection.inspected();
    if (ProxyPresent == 1 && !inspected && connection.upstream_spent &&
        !connection.upstream_unreachable) {
        vetrel::transport_close(proxysock);
        connection.upstream_spent = false;
        if (!vetrel::connect_upstream_proxy(connection))
            connection.upstream_unreachable = true;
    }
    if (ProxyPresent == 1 && connection.upstream_unreachable) {
        vetrel::set_block_reason(vetrel::Refusal::upstream_failed, "proxy not running", "%s",
                                 "Proxy Server Not Running");
        sendError(clientsock);
        return StepOutcome::finish(-1);
    }
    dprintf(5, "-------------------start of reqheader------------------------------\n");
    vetrel::trace_header_lines(5, reqheader.first);
    dprintf(5, "-------------------end of reqheader------------------------------\n");

    // Only a request that every peer frames the same way goes on; its body is what its
    // Content-Length says and nothing else.
    vetrel::RequestFraming framing = vetrel::judge_request_framing(reqheader.first);
    if (framing.refusal != 0) {
        refuse_request(framing.refusal, framing.why);
        return StepOutcome::finish(-1);
    }
    cycle.body_length = framing.body == vetrel::RequestBody::sized ? framing.length : 0;
    cycle.client_persists =
        DoNotKeepConnectionAlive == 0 && vetrel::client_wants_persistence(reqheader.first);
    cycle.client_http11 = vetrel::speaks_http11(reqheader.first);

    vetrel::TargetReading target = vetrel::read_request_target(cycle);
    if (target == vetrel::TargetReading::malformed) {
        refuse_request(400, "request target that peers could read otherwise");
        return StepOutcome::finish(-1);
    }
    if (target != vetrel::TargetReading::read)
        return StepOutcome::finish(-1);
    if (inspected && !vetrel::request_belongs_to_tunnel(connection, cycle)) {
        refuse_request(421, "another site than the inspected tunnel's");
        return StepOutcome::finish(-1);
    }
    vetrel::note_request_target(request_target(reqheader.first), hostname, cycle.port, inspected);
    if (DisableVetrelService == 1) {
        if (ProxyPresent == 0)
            vetrel::connect_origin(connection, cycle);
        if (sendHeader(proxysock, &reqheader, PROXY_TIMEOUT) <= 0) {
            dprintf(2, "Timeout while sending header to proxy\n");
            return StepOutcome::finish(-1);
        }
        tunnel(clientsock, proxysock, tunnel_idle_timeout);
        return StepOutcome::finish(1);
    }

    // In direct mode the origin is connected only once the gate has let the request pass: a
    // refused host or port never sees a connection from us.
    StepOutcome gate = vetrel::run_request_gate(connection, cycle);
    if (gate.next != StepOutcome::Next::proceed)
        return gate;
    connection.origin_idle = false;
    if (inspected) {
        if (!connection.origin_distrust.empty())
            return answer_untrusted_origin(connection);
    } else if (ProxyPresent == 0 && !vetrel::reuse_or_connect_origin(connection, cycle)) {
        return answer_unreachable_origin(connection);
    }
    if (cycle.connect && ProxyPresent == 0)
        return tunnel_direct_connect(connection, cycle);

    // An origin may close a kept connection while it waits: a request without a body that got no
    // byte of an answer on a reused connection is sent once more on a new one.
    bool retryable = cycle.origin_reused && cycle.body_length == 0 && is_idempotent(reqheader.first);
    bool header_sent = forward_request_header(connection, cycle);
    if (!header_sent && !retryable)
        return StepOutcome::finish(-1);
    if (header_sent && cycle.body_length > 0) {
        StepOutcome body = relay_request_body(cycle);
        if (body.next != StepOutcome::Next::proceed)
            return body;
    }
    bool answered = header_sent && getHeader(proxysock, &respheader, PROXY_TIMEOUT);
    bool nothing_came = !header_sent || respheader.totalLength == 0;
    if (!answered && retryable && nothing_came) {
        dprintf(4, "the reused origin connection was closed: sending the request again\n");
        destroyHeader(&respheader);
        respheader = HttpHeader{};
        if (!vetrel::connect_origin(connection, cycle))
            return answer_unreachable_origin(connection);
        if (!forward_request_header(connection, cycle))
            return StepOutcome::finish(-1);
        answered = getHeader(proxysock, &respheader, PROXY_TIMEOUT);
    }
    // Only the final answer answers the request: one taken for an interim answer would be read as
    // the answer to the next request on the connection.
    vetrel::FinalAnswerResult final_answer;
    if (answered)
        final_answer = vetrel::take_final_answer(proxysock, clientsock, cycle.client_http11,
                                                 PROXY_TIMEOUT);
    if (final_answer.kind == vetrel::FinalAnswer::client_gone)
        return StepOutcome::finish(-1);
    if (final_answer.kind == vetrel::FinalAnswer::unanswered) {
        dprintf(2, "Timeout while getting response header from proxy.\n");
        vetrel::set_block_reason(vetrel::Refusal::upstream_failed, "no response", "%s",
                                 "Timeout while getting response from server.\n");
        sendError(clientsock);
        return StepOutcome::finish(-1);
    }
    dprintf(4, "-----start of-----response header got from proxy-----------------\n");
    vetrel::trace_header_lines(5, respheader.first);
    dprintf(4, "------end of------response header got from proxy-----------------\n");
    dprintf(5, "getting info from header...\n");
    // An answer whose end the client could find elsewhere than the filter does is not relayed, and
    // the upstream connection it came on is not used again.
    if (final_answer.kind == vetrel::FinalAnswer::unusable) {
        connection.upstream_spent = true;
        vetrel::set_block_reason(vetrel::Refusal::upstream_failed, final_answer.why, "%s",
                                 final_answer.why);
        refuse_request(502, final_answer.why);
        return StepOutcome::finish(-1);
    }
    settle_connections(connection, cycle);

    StepOutcome routed = vetrel::route_response(connection, cycle);
    if (routed.next == StepOutcome::Next::finish)
        return routed;
    vetrel::release_request_state();
    dprintf(7, "here one request-response cycle completes\n");
    connection.origin_idle = true;
    return StepOutcome::next_cycle();
}

}  // namespace

extern "C" int connectionHandle(void) noexcept
{
    return vetrel::guarded(__func__, -1, [] {
        ConnectionState connection;
        vetrel::forget_stale_sessions();
        childpid = static_cast<int>(getpid());
        set_client_ip();
        vetrel::count_client_connection();
        if (ProxyPresent == 1 && !vetrel::connect_upstream_proxy(connection))
            connection.upstream_unreachable = true;
        for (;;) {
            if (connection.close_after) {
                vetrel::end_inspection(connection);
                vetrel::keep_origin_for_next_client(connection);
                return connection.body_relay_started ? connection.cycle_status : 1;
            }
            StepOutcome outcome = run_cycle(connection);
            vetrel::finish_request_outcome();
            if (outcome.next == StepOutcome::Next::finish) {
                vetrel::release_request_state();
                vetrel::end_inspection(connection);
                vetrel::keep_origin_for_next_client(connection);
                return outcome.result;
            }
        }
    });
}

extern "C" int isBlockedPort(int port) noexcept
{
    return vetrel::is_blocked_port(port) ? 1 : 0;
}
