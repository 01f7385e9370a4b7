// The block page as the answer to a CONNECT: a browser shows nothing of a "200" answer to a
// CONNECT except a broken tunnel, so a refused tunnel is answered "403 Forbidden" with the page;
// and the end of a tunnel refused after it was opened.
#pragma once

namespace vetrel {

// Sends "HTTP/1.1 403 Forbidden" with the block page showing `reason`, asks the client to close,
// then releases the request's state as blockConnection does.
void refuse_tunnel(int sock);

// Ends a tunnel that the client was already told is open, where no page can be shown: a fatal TLS
// alert "access_denied" tells a browser why, then the request's state is released likewise.
void end_refused_tunnel(int sock);

}  // namespace vetrel
