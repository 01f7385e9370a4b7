/* Two-way relays between the client and the upstream socket for connections that are not examined
 * any further: plain, one block only, and with a per-client conversation log. */
#ifndef VETREL_TUNNEL_H
#define VETREL_TUNNEL_H

#include "abi.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Copies bytes both ways until a side closes, fails or both stay idle for timeout seconds
 * (< 0: no limit). Closes neither socket; returns 0. */
int tunnel(int client_sock, int upstream_sock, int timeout) VETREL_NOEXCEPT;

/* Forwards at most one read from the upstream, returning as soon as that block went out or the
 * client began to send (its bytes stay unread); returns 0. */
int tunnel1(int client_sock, int upstream_sock, int timeout) VETREL_NOEXCEPT;

/* As tunnel, appending the conversation to the log file of `clientip`; returns 0. */
int tunnellog(int client_sock, int upstream_sock, int timeout) VETREL_NOEXCEPT;

#ifdef __cplusplus
}
#endif

#endif
