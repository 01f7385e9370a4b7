// The upstream's final answer to the request just sent: the interim answers before it passed on
// (or dropped), and its framing judged once and restated in the one form the client reads.
#pragma once

namespace vetrel {

enum class FinalAnswer {
    ready,        // respheader holds the final answer, framed without doubt
    unanswered,   // no whole head arrived in time
    client_gone,  // the client could not take an interim answer
    unusable,     // an answer no peer can be trusted to read as the filter does: answer 502
};

struct FinalAnswerResult {
    FinalAnswer kind = FinalAnswer::unanswered;
    const char *why = "";  // unusable: the fault, for the trace and the access log
};

// respheader holds the first head read from upstream. Interim answers go to an HTTP/1.1 client
// (client_http11) or are dropped, and the next head is read within timeout seconds each. The
// request went on without its connection fields, so it asked for no upgrade: a 101 is unusable.
FinalAnswerResult take_final_answer(int upstream, int client, bool client_http11, int timeout);

}  // namespace vetrel
