// The client access rules (acllist), applied by a connection process to each client it accepts,
// before anything of the request is read.
#pragma once

#include <netinet/in.h>

namespace vetreld {

// What getAccessControl's result means to this daemon: 1 lets the client in; 2 (no rule with a
// positive action covers the client at this minute) and any higher action refuse it.
bool access_rules_admit(int action);

// True when the client may be served: always when no rules are configured (the library is not
// even asked), otherwise when its rules give 1. A refused client gets a short 403 page, written
// without waiting for its request and under short time-outs, and one level-1 log line; the
// caller then closes fd.
bool admit_client(int fd, const sockaddr_in &address);

}  // namespace vetreld
