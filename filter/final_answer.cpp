#include "final_answer.h"

#include "framed_relay.h"
#include "interim_answers.h"
#include "response_framing.h"
#include "vetrel/globals.h"

namespace vetrel {

FinalAnswerResult take_final_answer(int upstream, int client, bool client_http11, int timeout)
{
    InterimEnd interim = pass_interim_answers(respheader, upstream, client, client_http11, timeout);
    if (interim == InterimEnd::client_gone)
        return {FinalAnswer::client_gone};
    if (interim == InterimEnd::unanswered)
        return {FinalAnswer::unanswered};
    if (interim == InterimEnd::endless)
        return {FinalAnswer::unusable, "interim answers without end"};
    if (response_status(respheader.first) == 101)
        return {FinalAnswer::unusable, "switching protocols unasked"};
    ResponseFraming framing = judge_response_framing(respheader.first);
    if (framing.refuse)
        return {FinalAnswer::unusable, framing.why};
    if (!restate_response_framing(respheader.first, framing))
        return {FinalAnswer::unusable, "out of memory restating the framing"};
    return {FinalAnswer::ready};
}

}  // namespace vetrel
