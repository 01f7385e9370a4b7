// The request's target as the policy sees it: the URL, host and port of the request line, in the
// one canonical form that every list and rule judges.
#pragma once

#include "connection_state.h"

namespace vetrel {

// Reads the target of reqheader's request line into url and hostname (new strings; an absolute
// line decides the host, a path-only one takes the Host field without its port) and the cycle's
// port, query and CONNECT flags. False when the request has no usable URL or memory runs out.
bool read_request_target(CycleState &cycle);

// From here on the policy judges another host than the request line's (the server that a
// tunnel's ClientHello names): url and hostname become copies of canonical_name, which is already
// in the canonical form. False when memory runs out.
bool retarget_to_host(const char *canonical_name);

}  // namespace vetrel
