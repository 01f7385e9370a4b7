/* The content verdict on one piece of a text response's body: the PICS rating labels of the page
 * (first piece only), then the weighted phrase scoring of the piece's text; a violation is answered
 * with the block page at once. */
#ifndef VETREL_CONTENT_VERDICT_H
#define VETREL_CONTENT_VERDICT_H

#include "abi.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Judges length bytes of body (first_piece set for the piece the response header has not yet
 * preceded): 0 when the piece passes; -1 when it is blocked, `reason` written, the block page
 * sent on `clientsock` and `url`, `hostname` and both headers released. */
int checkAllRight(const char *body, int length, char first_piece) VETREL_NOEXCEPT;

#ifdef __cplusplus
}
#endif

#endif
