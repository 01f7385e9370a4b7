// A messenger's exchange: its request goes to the upstream as the client sent it and its response
// comes back as the upstream sent it, neither examined, but each by its own framing and no further,
// so that the client's next request on the connection meets the gate like any other.
#pragma once

#include "connection_state.h"

namespace vetrel {

// Relays the exchange of the request in reqheader (with its body of cycle.body_length bytes),
// the request first, unrewritten, then the response with its body. next_cycle: the exchange ended
// where its framing says (connection.close_after when either side does not keep its connection);
// finish: it could not be carried out, and the client got the error page or nothing.
StepOutcome relay_messenger_exchange(ConnectionState &connection, const CycleState &cycle,
                                     const char *entry);

}  // namespace vetrel
