/* A dry run of the request gate: what the filter would do with a request for a URL, and why,
 * judged by the lists and settings loaded now, for administrators who ask why a page was refused. */
#ifndef VETREL_REQUEST_CHECK_H
#define VETREL_REQUEST_CHECK_H

#include "abi.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Judges a request for target (an absolute URL such as "http://host[:port]/path", or "host:port"
 * when method is "CONNECT"; method null means "GET") as the request gate would, in the gate's
 * order, without contacting anything (an IP host's name is not looked up), sending, logging or
 * reporting. Writes the explanation into text (lines ending in a line feed: the request as the
 * lists see it, the lists that hold it, then the step that decides and the entry and file that
 * matched, or "passes the gate"), cut to size - 1 bytes and NUL-terminated. Uses and releases
 * the current request's globals: never call it while connectionHandle runs.
 * Returns 1 when the gate lets the request pass (a messenger exchange included), 0 when it refuses
 * it, -1 when the target is not a usable URL, a null argument or size below 1 is given, or memory
 * runs out. */
int explainRequest(const char *method, const char *target, char *text, int size) VETREL_NOEXCEPT;

#ifdef __cplusplus
}
#endif

#endif
