/*
 * Resets the globals that outlive a request; each freed string's pointer is nulled at once, so
 * releasing at a cycle's end and again at the next begin frees nothing twice.
 */
#include "request_state.h"

#include <cstdlib>

#include "request_outcome.h"
#include "vetrel/globals.h"
#include "vetrel/httpHeader.h"

namespace vetrel {

void begin_request_state()
{
    // Must precede read_request_target, which overwrites url and hostname without freeing them.
    release_request_state();
    forget_resolved_host();
    isipaddr = 0;
    request[0] = '\0';
    reason[0] = '\0';
    virwhite_reason[0] = '\0';
    std::free(dateAndTime1);
    dateAndTime1 = nullptr;
    begin_request_outcome();
}

void release_request_state() noexcept
{
    std::free(url);
    url = nullptr;
    std::free(hostname);
    hostname = nullptr;
    destroyHeader(&reqheader);
    destroyHeader(&respheader);
}

void forget_resolved_host() noexcept
{
    // Only cleared, whereas the two strings below are freed.
    reqhost = nullptr;
    std::free(reshostname);
    reshostname = nullptr;
    std::free(resurl);
    resurl = nullptr;
}

}  // namespace vetrel
