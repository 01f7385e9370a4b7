// How a request's body is framed, judged from the header lines that getHeader read. A request that
// two HTTP/1.1 parsers could frame differently is refused instead of guessed, so that no peer
// (client, upstream proxy, origin) can see a request boundary the filter did not see.
#pragma once

#include "vetrel/httpHeader.h"

namespace vetrel {

enum class RequestBody { none, sized };

struct RequestFraming {
    int refusal = 0;               // 0: the request may go on; else the status to answer: 400, 411 or 431
    RequestBody body = RequestBody::none;
    long length = 0;               // sized: the body's length from Content-Length (> 0)
    const char *why = "";          // static text naming the fault, for the debug trace ("" when accepted)
};

// Judges a request header that getHeader read whole (its lines as HeaderLine nodes, each raw line
// with its line end; the last node is the empty line "\r\n"). Pure function, no I/O, no logging.
// Refusals: 431 for a line that getHeader had to cut; 411 for a chunked body (the upstream hop
// speaks HTTP/1.0); 400 for every other malformed or ambiguous header. A request without
// Content-Length and Transfer-Encoding has no body, whatever its method.
RequestFraming judge_request_framing(const HeaderLine *first) noexcept;

}  // namespace vetrel
