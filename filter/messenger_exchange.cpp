#include "messenger_exchange.h"

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>

#include "connection_persistence.h"
#include "conversation_log.h"
#include "final_answer.h"
#include "httpHeader.h"
#include "framed_relay.h"
#include "ownership.h"
#include "request_outcome.h"
#include "upstream.h"
#include "vetrel/debug_log.h"
#include "vetrel/globals.h"
#include "vetrel/htmlTemplate.h"
#include "vetrel/httpBody_iter.h"
#include "vetrel/httpHeader.h"
#include "vetrel/socket.h"

namespace vetrel {

namespace {

constexpr int client_timeout = 10;
constexpr int header_send_timeout = 10;
// A messenger may hold its answer back until it has something to say (a long poll).
constexpr int messenger_idle_timeout = 100;
constexpr int body_piece = 10240;

StepOutcome answer_with_error(const char *detail, const char *why)
{
    dprintf(1, "Client IP:%s,URL:%s,STATUS:ERROR,%s\n", clientip, url ? url : "", why);
    set_block_reason(Refusal::upstream_failed, detail, "%s", why);
    sendError(clientsock);
    return StepOutcome::finish(-1);
}

// The upstream the exchange goes to: the tunnel's origin inside an inspected tunnel (never one
// whose certificate was refused), the upstream proxy, or in direct mode the request's origin.
StepOutcome open_upstream(ConnectionState &connection, const CycleState &cycle)
{
    if (connection.inspected()) {
        if (connection.origin_distrust.empty())
            return StepOutcome::proceed();
        const char *why = connection.origin_distrust.c_str();
        dprintf(1, "Client IP:%s,URL:%s,STATUS:BLOCKED,TLS:%s\n", clientip, url ? url : "", why);
        set_block_reason(Refusal::tls_untrusted, why, "%s", why);
        blockConnection(clientsock, 1);
        return StepOutcome::finish(-1);
    }
    if (ProxyPresent == 1 || connect_origin(connection, cycle))
        return StepOutcome::proceed();
    const char *why = origin_failure_text(connection.origin_failure);
    return answer_with_error(why, why);
}

// Exactly the announced length goes from the client to the upstream, never a byte beyond it:
// what follows is the client's next request.
bool relay_request_body(long length, ConversationLog *log)
{
    MallocText piece(static_cast<char *>(std::malloc(body_piece)));
    if (!piece)
        return false;
    while (length > 0) {
        int wanted = static_cast<int>(std::min<long>(length, body_piece));
        int got = wanted;
        char status = getHTTPBody(clientsock, piece.get(), &got, client_timeout, wanted);
        if (got > 0 && log)
            log->from_client(piece.get(), static_cast<std::size_t>(got));
        if (got > 0 && sendHTTPBody(proxysock, piece.get(), got, PROXY_TIMEOUT) != 0)
            return false;
        if (status == VETREL_TRANSFER_TIMEOUT || status == VETREL_TRANSFER_FAILED || got < wanted)
            return false;
        length -= got;
    }
    return true;
}

}  // namespace

StepOutcome relay_messenger_exchange(ConnectionState &connection, const CycleState &cycle,
                                     const char *entry)
{
    dprintf(7, "messenger connected ==>%s\n", entry);
    std::optional<ConversationLog> log;
    if (logtunnel) {
        dprintf(7, "Tunnellog for messenger ==>\n");
        log.emplace();
    }
    connection.origin_idle = false;
    StepOutcome upstream = open_upstream(connection, cycle);
    if (upstream.next != StepOutcome::Next::proceed)
        return upstream;
    if (sendHeader(proxysock, &reqheader, PROXY_TIMEOUT) <= 0) {
        dprintf(2, "Timeout while sending header to proxy.\n");
        return StepOutcome::finish(-1);
    }
    if (log) {
        std::string sent = header_text(reqheader.first);
        log->from_client(sent.data(), sent.size());
    }
    if (cycle.body_length > 0 && !relay_request_body(cycle.body_length, log ? &*log : nullptr))
        return StepOutcome::finish(-1);

    // A switch to another protocol is not relayed: it would make the connection a pipe that carries
    // whatever the client sends next.
    FinalAnswerResult answer{FinalAnswer::unanswered};
    if (getHeader(proxysock, &respheader, messenger_idle_timeout))
        answer = take_final_answer(proxysock, clientsock, cycle.client_http11, messenger_idle_timeout);
    switch (answer.kind) {
    case FinalAnswer::client_gone:
        return StepOutcome::finish(-1);
    case FinalAnswer::unanswered:
        return answer_with_error("no response", "Timeout while getting response from server.\n");
    case FinalAnswer::unusable:
        connection.upstream_spent = true;
        return answer_with_error(answer.why, "The answer of the messenger cannot be relayed.");
    case FinalAnswer::ready:
        break;
    }
    MallocText content_type(getContentType(respheader.first));
    note_content_type(content_type.get());
    if (log) {
        std::string answered = header_text(respheader.first);
        log->from_upstream(answered.data(), answered.size());
    }
    if (sendHeader(clientsock, &respheader, header_send_timeout) <= 0)
        return StepOutcome::finish(-1);
    bool head = isHEADRequest(reqheader.first) != 0;
    RelayWitness to_log = [&log](const char *bytes, std::size_t length) {
        log->from_upstream(bytes, length);
    };
    FramedEnd end = head ? FramedEnd::whole
                         : relay_framed_body(respheader.first, proxysock, clientsock,
                                             messenger_idle_timeout, log ? &to_log : nullptr);

    // The response reaches the client with the upstream's own connection fields: the client keeps
    // its connection only where the upstream keeps its own.
    bool upstream_keeps = end == FramedEnd::whole && upstream_keeps_connection(respheader.first);
    connection.upstream_spent = !upstream_keeps;
    connection.origin_idle = upstream_keeps;
    if (!upstream_keeps || !cycle.client_persists)
        connection.close_after = true;
    return StepOutcome::next_cycle();
}

}  // namespace vetrel
