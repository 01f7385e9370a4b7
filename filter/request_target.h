// The request's target as the policy sees it: the URL, host and port of the request line, in the
// one canonical form that every list and rule judges; and the request line and Host field that go
// upstream, which name exactly what was judged.
#pragma once

#include "connection_state.h"
#include "vetrel/http_header_types.h"

namespace vetrel {

enum class TargetReading {
    read,           // url, hostname and the cycle's flags hold the target
    malformed,      // no reading that every peer shares: the request gets 400
    out_of_memory,  // the request is not served, and not answered either
};

// Takes the fragment off the target of reqheader's request line (it goes upstream no more than
// it is judged), then reads the target into url and hostname (new strings; an absolute line
// decides the host, a path-only one takes the Host field without its port) and the cycle's port,
// query and CONNECT flags.
TargetReading read_request_target(CycleState &cycle);

// From here on the policy judges another host than the request line's (the server that a
// tunnel's ClientHello names): url and hostname become copies of canonical_name, which is already
// in the canonical form. False when memory runs out.
bool retarget_to_host(const char *canonical_name);

// Puts one Host field, right after the request line, in place of every Host line of the request:
// the judged host, and ":port" when port is not default_port. An origin that picks its site by
// the Host field then serves the site that was judged, whatever the client wrote there. False
// when memory runs out (the header is then as it was).
bool name_judged_host(HeaderLine *request_line, const char *host, int port, int default_port);

}  // namespace vetrel
