// The server name check of a CONNECT tunnel: once the client has been told that its tunnel is
// open, the ClientHello it sends first is read, and the server it names is judged by the request
// gate as the CONNECT host was, so that "CONNECT allowed.test:443" cannot carry a handshake for a
// refused site. Nothing is taken from the socket: the tunnel relays the ClientHello as it came.
#pragma once

#include "connection_state.h"

namespace vetrel {

// Tells the client that the proxy opened its tunnel ("HTTP/1.0 200 Connection established");
// false when the client could not take it.
bool tell_tunnel_open();

// proceed: the tunnel may carry the connection (the named server passed, or no name could be read
// and tls_require_sni is 0); finish: the tunnel was refused and ended, or the client went away.
StepOutcome admit_tunnel(ConnectionState &connection, CycleState &cycle);

}  // namespace vetrel
