#include "response_routing.h"

#include <cstdlib>

#include "vetrel/debug_log.h"
#include "vetrel/globals.h"
#include "vetrel/httpHeader.h"
#include "vetrel/tunnel.h"

namespace vetrel {

namespace {

constexpr int tunnel_idle_timeout = 100;

bool has_zero_content_length(const HeaderLine *first)
{
    char *zero = getContentLength1(const_cast<HeaderLine *>(first));
    std::free(zero);
    return zero != nullptr;
}

}  // namespace

// A response without a body ends the cycle after its header; any other response is relayed with
// the tunnel until a side closes, which ends the connection. The content checks take over the
// second route once they exist.
StepOutcome route_response(ConnectionState &connection, CycleState &cycle)
{
    if (cycle.head || has_zero_content_length(respheader.first)) {
        if (sendHeader(clientsock, &respheader, 10) > 0)
            return StepOutcome::next_cycle();
        dprintf(7, "Client closed connection while receiving reponse header\n");
        connection.cycle_status = -1;
        return StepOutcome::finish(-1);
    }
    sendHeader(clientsock, &respheader, 10);
    tunnel(clientsock, proxysock, tunnel_idle_timeout);
    return StepOutcome::finish(1);
}

}  // namespace vetrel
