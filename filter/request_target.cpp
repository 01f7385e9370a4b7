#include "request_target.h"

#include <cstdlib>
#include <cstring>

#include "canonical_target.h"
#include "ownership.h"
#include "vetrel/debug_log.h"
#include "vetrel/globals.h"
#include "vetrel/httpHeader.h"
#include "vetrel/request_url.h"

namespace vetrel {

namespace {

// Puts a new malloc'ed text in place of an old one; false when there is none (no memory).
bool replace_text(char *&text, char *replacement)
{
    if (!replacement)
        return false;
    std::free(text);
    text = replacement;
    return true;
}

bool request_line_is_absolute(const HeaderLine *first)
{
    const char *line = first && first->text ? first->text : "";
    const char *target = std::strchr(line, ' ');
    while (target && *target == ' ')
        ++target;
    return target && *target && *target != '/';
}

// The host the request's lists and connection use. An absolute request line decides it (a proxy
// must ignore Host then); a path-only line takes the Host field without its port.
void settle_hostname(const CycleState &cycle)
{
    if (cycle.absolute_url)
        return;
    MallocText host_field(getHostName(reqheader.first));
    if (!host_field)
        return;
    if (char *colon = std::strrchr(host_field.get(), ':'))
        *colon = '\0';
    std::free(hostname);
    hostname = host_field.release();
}

}  // namespace

bool read_request_target(CycleState &cycle)
{
    char *host = nullptr;
    char *raw_url = getURL(reqheader.first, &cycle.port, &host);
    if (!raw_url) {
        std::free(host);
        return false;
    }
    url = raw_url;
    hostname = host;
    cycle.absolute_url = request_line_is_absolute(reqheader.first);
    settle_hostname(cycle);
    char *decoded = decodeURL(url);
    if (decoded) {
        std::free(url);
        url = decoded;
    }
    // Every policy decision sees one form of the target; the request line sent upstream stays as
    // the client wrote it.
    // Without memory for it the request is not served rather than judged in another form.
    if (!replace_text(url, canonical_url(url)) ||
        (hostname && !replace_text(hostname, canonical_host(hostname))))
        return false;
    cycle.query = std::strchr(url, '?') != nullptr;
    cycle.connect = isCONNECTRequest(reqheader.first) != 0;
    dprintf(1, "The hostname id is [ %s ]\n", hostname ? hostname : "");
    return true;
}

bool retarget_to_host(const char *canonical_name)
{
    return replace_text(url, strdup(canonical_name)) &&
           replace_text(hostname, strdup(canonical_name));
}

}  // namespace vetrel
