// How the final answer's body is framed, judged once from its header lines: the one framing that
// the filter, the client and every peer between read alike, or a refusal (502) where two of them
// could read the bytes differently and one could see a boundary the filter did not.
#pragma once

#include <cstdint>

#include "vetrel/http_header_types.h"

namespace vetrel {

enum class ResponseBody {
    sized,        // Content-Length gives the length (0 included)
    chunked,      // Transfer-Encoding names chunked and nothing else
    until_close,  // no length and no chunked coding: the body ends when the server closes
};

struct ResponseFraming {
    bool refuse = false;      // answer 502 and do not reuse the upstream connection
    const char *why = "";     // static text naming the fault, for the trace ("" when accepted)
    ResponseBody body = ResponseBody::until_close;
    std::int64_t length = 0;  // sized: the length every Content-Length value agrees on
};

// The status code of a status line "HTTP/1.x NNN", then a blank and the reason or the line end;
// -1 for any other line (a status outside 100-599 included).
int response_status(const HeaderLine *status_line) noexcept;

// Judges a response header that getHeader read whole (the last node is the empty line). Pure: no
// I/O, no logging, no other module. Refused: a status line or a field line of another shape than
// all HTTP/1.1 parsers read alike (cut by the reader, folded, a bare CR or LF, no colon, blanks or
// separators in a name), Content-Length values that differ or are not plain decimal numbers, and
// a Transfer-Encoding other than chunked alone or identity alone (a coding the filter cannot undo
// leaves the body unexaminable). Chunked frames the body whatever Content-Length says; identity
// frames it by the close.
ResponseFraming judge_response_framing(const HeaderLine *first) noexcept;

}  // namespace vetrel
