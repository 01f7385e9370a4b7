// The answer to a request that cannot be framed without doubt (400, 411, 431), or that names
// another site than the inspected tunnel it came in (421): a small page of its own, not the block
// page, and a request to close, since the bytes after such a header cannot be told apart from the
// next request. The same page answers for an upstream answer that cannot be framed without doubt
// (502): what follows it on that connection cannot be told apart from the next answer.
#pragma once

namespace vetrel {

// The status line's text for 400, 411, 421, 431 and 502; "Bad Request" for any other.
const char *refusal_text(int status) noexcept;

// Sends the status line, a closing header and a one-line page naming the status; false when the
// client could not take it.
bool send_refusal(int sock, int status) noexcept;

}  // namespace vetrel
