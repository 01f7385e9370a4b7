/* The per-connection entry point: the request-response cycle on one client connection, run by the
 * host daemon in a child process of its own after it set `clientsock` and `clientaddr`. */
#ifndef VETREL_CONNECTION_TRICKLE_H
#define VETREL_CONNECTION_TRICKLE_H

#include "abi.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Serves every request of the client connection until one step ends it: 1 finished (block page,
 * tunnel, relayed response), 0 an HTTPS tunnel ended, -1 failure, -9 the client closed during a
 * scanned delivery, or the last cycle status when the connection was to close after a cycle.
 * Closes neither `clientsock` nor `proxysock`. */
int connectionHandle(void) VETREL_NOEXCEPT;

/* 1 when port is one of the entries of `blockedports` before its first 0; else 0. */
int isBlockedPort(int port) VETREL_NOEXCEPT;

#ifdef __cplusplus
}
#endif

#endif
