#include "request_state.h"

#include <cstdlib>

#include "vetrel/globals.h"

namespace vetrel {

void release_request_state() noexcept
{
    std::free(url);
    url = nullptr;
    std::free(hostname);
    hostname = nullptr;
    destroyHeader(&reqheader);
    destroyHeader(&respheader);
}

}  // namespace vetrel
