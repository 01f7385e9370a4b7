/* Delivering a response body: where the pop-up blocker goes into an HTML page. */
#ifndef VETREL_BODY_RELAY_H
#define VETREL_BODY_RELAY_H

#include "abi.h"

#ifdef __cplusplus
extern "C" {
#endif

/* The position before which the pop-up blocker goes: just after the '>' that closes the first
 * "<html" or "<HTML" found in the first length - 1 bytes (the search stops at a NUL byte), a
 * number from 1 to length; -1 for an empty buffer, when neither tag occurs, or when no '>'
 * follows it. The buffer is not changed. */
int getPopUpIndex(const char *buffer, int length) VETREL_NOEXCEPT;

#ifdef __cplusplus
}
#endif

#endif
