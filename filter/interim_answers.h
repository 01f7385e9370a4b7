// Interim answers (1xx other than 101) that an upstream sends before its final answer to a request:
// passed on to a client that reads them, dropped for one that does not, and bounded, so that the
// final answer is always the one taken for the request and a peer cannot hold a process with them.
#pragma once

#include <string>

#include "vetrel/http_header_types.h"

namespace vetrel {

// Interim answers taken before the final one; a peer that sends more is not answering.
inline constexpr int max_interim_answers = 16;

// A status that an answer to follow will replace: 1xx other than 101, which ends HTTP on the
// connection instead.
bool is_interim_status(int code) noexcept;

// The interim answer as an HTTP/1.1 client gets it: an HTTP/1.1 status line with its code and
// reason, the fields that belong to the exchange, and the empty line. The fields of one hop
// (connection options and the fields they name, Keep-Alive, Proxy-Connection, TE, Trailer,
// Upgrade) and of a body (Content-Length, Transfer-Encoding) stay behind, and so does every line
// that is not one whole field line (cut by the reader, folded, without a colon).
std::string interim_for_client(const HeaderLine *first);

enum class InterimEnd {
    final_answer,  // the response holds a head that is not interim
    unanswered,    // the next head did not arrive whole in time (the response holds what came)
    endless,       // still interim after max_interim_answers
    client_gone,   // the client could not take an interim answer
};

// While `response` holds an interim answer: passes it to `client` when it reads them (an HTTP/1.1
// client), or drops it, then reads the next head from `upstream` within `timeout` seconds.
InterimEnd pass_interim_answers(HttpHeader &response, int upstream, int client, bool client_reads_interim,
                                int timeout);

}  // namespace vetrel
