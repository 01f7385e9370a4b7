// The request gate: decides from the request alone whether it is forwarded, tunnelled unexamined
// or refused, and checks upload bodies piece by piece while they are relayed.
#pragma once

#include "connection_state.h"
#include "upload_detector.h"

namespace vetrel {

// Runs the gate's checks in their order; proceed lets the request be forwarded.
StepOutcome run_request_gate(ConnectionState &connection, CycleState &cycle);

enum class UploadVerdict { send, refuse };

// Examines one piece of a request body before it is sent upstream: refuse when the URL may not
// receive uploads and the piece carries a file. A refused piece must not reach the upstream at
// all (stripping only the file's name would still deliver its data).
// The detector follows the whole body across its pieces; a body in a content coding cannot be
// examined and is refused for a URL that may not receive uploads.
UploadVerdict check_upload_piece(const CycleState &cycle, UploadDetector &uploads, char *piece,
                                 int length);

}  // namespace vetrel
