// Relaying a response body verbatim by its own framing (Content-Length, chunked coding, or the
// server's close), so that the connection stays in step for the next request.
#pragma once

#include <cstddef>
#include <functional>

#include "response_framing.h"
#include "vetrel/httpHeader.h"

namespace vetrel {

enum class FramedEnd {
    whole,         // the body ended by its framing; the connection can carry the next request
    until_close,   // the body had no framing and ended with the server's close
    broken,        // a read, a send or the framing failed part-way
};

// Whether the response's Transfer-Encoding field names chunked coding alone.
bool has_chunked_coding(HeaderLine *response);

// Makes the response header state the framing that the judge found, and nothing else: one
// Content-Length line for a sized body, one "Transfer-Encoding: chunked" line and no
// Content-Length for a chunked one (a peer that went by the length would cut the body where the
// filter did not), neither field for one that ends with the close. A line that says it plainly
// already stays as it came. False when memory ran out: the header may then say two things.
bool restate_response_framing(HeaderLine *response, const ResponseFraming &framing) noexcept;

// Sees every byte that a relay passes on, as it goes.
using RelayWitness = std::function<void(const char *bytes, std::size_t length)>;

// Relays the body that follows the response header `response` from upstream to client; witness,
// when given, sees the bytes relayed.
FramedEnd relay_framed_body(HeaderLine *response, int upstream, int client, int timeout,
                            const RelayWitness *witness = nullptr);

// Relays what the upstream sends until it closes (or stays idle for timeout seconds; negative:
// no limit). Nothing goes the other way.
FramedEnd relay_until_close(int upstream, int client, int timeout);

}  // namespace vetrel
