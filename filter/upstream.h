// Connecting to the upstream: the upstream proxy once per client connection, or in direct mode
// the origin server of each request, under one retry budget per client connection.
#pragma once

#include "connection_state.h"

namespace vetrel {

// Proxy mode: connects proxysock to proxyip:proxyport (proxyaddr records it). False when the
// connection rule gives up.
bool connect_upstream_proxy(ConnectionState &connection);

// Direct mode: resolves hostname (IPv6 and IPv4 addresses, described in remote_host), closes the
// previous origin socket and connects a new proxysock to the request's port (proxyport) at each
// address in turn until one answers. Failures are only traced (the request then fails when it
// cannot be sent); true when connected.
bool connect_origin(ConnectionState &connection, const CycleState &cycle);

// Direct mode: keeps the origin socket of the previous request when it leads to the same host and
// port, its origin keeps it, and nothing waits in it (neither its close nor stray bytes), or
// takes one to that host and port that this process kept from an earlier client connection; sets
// cycle.origin_reused then. Otherwise as connect_origin.
bool reuse_or_connect_origin(ConnectionState &connection, CycleState &cycle);

// What the error page says when the origin could not be connected.
const char *origin_failure_text(OriginFailure failure);

// Direct mode, as the client connection ends: an origin connection that the last cycle left idle
// and open is kept for the next client connection this process serves (proxysock becomes -1).
void keep_origin_for_next_client(ConnectionState &connection);

}  // namespace vetrel
