// Opt-in inspection of HTTPS (tls_inspect): an admitted tunnel is answered with TLS of our own,
// a leaf minted by the administrator's CA for the server the client named, and continued to the
// origin with TLS whose certificate is verified; the connection's cycle then reads the client's
// requests from the decrypted stream and examines them and their responses like plain HTTP.
#pragma once

#include "connection_state.h"

namespace vetrel {

// A tunnel the client was told is open: the server its ClientHello names is judged
// (tunnel_admission), then the tunnel is inspected, or relayed as it is when one tls_noinspect
// entry covers both the CONNECT host and that server (tls_noverify likewise: the origin's
// certificate need not verify only then). next_cycle: inspected, and
// the next cycle reads the first request inside it (an origin whose certificate was refused leaves
// connection.origin_distrust for that request's answer); finish: relayed to its end, refused, or
// the client's handshake failed. Never proceed.
StepOutcome carry_open_tunnel(ConnectionState &connection, CycleState &cycle);

// With tls_inspect, a refused CONNECT (or a tunnel refused for the server its ClientHello names,
// tunnel_open) is answered inside TLS: the tunnel is opened, the client's handshake completed with
// the refused host's leaf, and its first request answered with the block page (body_flag as
// blockConnection's), which the browser then shows in the site's own address. No origin is
// contacted. False, with nothing sent, when inspection does not apply to the host: the caller
// refuses as without it.
bool block_inside_tls(bool tunnel_open, char body_flag);

// A request inside an inspected tunnel must be for the tunnel's own host (the origin it goes to)
// and not a CONNECT; its port is the tunnel's. False: it is refused (421).
bool request_belongs_to_tunnel(const ConnectionState &connection, CycleState &cycle);

// Ends the inspected sessions of the connection (close_notify to both peers) before the host
// closes the sockets.
void end_inspection(ConnectionState &connection);

}  // namespace vetrel
