/* The responses the library writes itself: the block page and the error page filled from the
 * administrator's HTML templates, and the empty answer that ends a connection. */
#ifndef VETREL_HTMLTEMPLATE_H
#define VETREL_HTMLTEMPLATE_H

#include "abi.h"

#ifdef __cplusplus
extern "C" {
#endif

/* The template at path with %e (errorcode), %a (mailto), %r (reason, HTML-escaped) and %u (url,
 * first 50 characters, HTML-escaped) replaced and any other %x dropped; *length gets its length.
 * Null when the file cannot be opened or memory runs out. Caller frees. */
char *readTemplate(const char *path, int *length) VETREL_NOEXCEPT;

/* Sends "HTTP/1.1 200 OK" with the block page (body_flag nonzero) or an empty body, then releases
 * `url`, `hostname`, `reqheader` and `respheader`. */
void blockConnection(int sock, char body_flag) VETREL_NOEXCEPT;

/* Sends the error page (no Content-Length: it ends with the connection), then releases the
 * request's state as blockConnection does. */
void sendError(int sock) VETREL_NOEXCEPT;

/* Sends an empty response, releases the request's state, deletes scan_file_path and shuts both
 * sockets down (without closing them). */
void closeConnection(int client_sock, int upstream_sock,
                     const char *scan_file_path) VETREL_NOEXCEPT;

#ifdef __cplusplus
}
#endif

#endif
