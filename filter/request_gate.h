// The request gate: decides from the request alone whether it is forwarded, tunnelled unexamined
// or refused, and checks upload bodies piece by piece while they are relayed.
#pragma once

#include "connection_state.h"

namespace vetrel {

// Runs the gate's checks in their order; proceed lets the request be forwarded.
StepOutcome run_request_gate(ConnectionState &connection, CycleState &cycle);

// Examines one piece of a request body before it is sent upstream; may remove a file part from
// it in place. Returns the number of bytes removed (0: send the piece whole).
int check_upload_piece(CycleState &cycle, char *piece, int length);

}  // namespace vetrel
