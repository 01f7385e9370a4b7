// Response routing: once the response header has arrived, decides whether the response is relayed
// without a body, tunnelled, blocked or handed to the body relay.
#pragma once

#include "connection_state.h"

namespace vetrel {

// Decides the route of the response held in respheader and carries it out.
StepOutcome route_response(ConnectionState &connection, CycleState &cycle);

}  // namespace vetrel
