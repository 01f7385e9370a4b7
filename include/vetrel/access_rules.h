/* Client access rules by address and time of day, the upload white list and attachment stripper,
 * and the banned content types. */
#ifndef VETREL_ACCESS_RULES_H
#define VETREL_ACCESS_RULES_H

#include <stdint.h>

#include "abi.h"
#include "access_rule_types.h"

#ifdef __cplusplus
extern "C" {
#endif

/* The highest action of the rules in `acllist` that cover the client's address at the present
 * local minute of the day; 2 when none covers it or none of those has an action above 0. */
int getAccessControl(uint32_t client_address) VETREL_NOEXCEPT;

/* 1 when request_url contains an entry of `uploadwhitelist` (an entry starting "www." is
 * searched without it), so uploads to it are allowed; 0 otherwise, and for a null URL. */
int checkUrl(const char *request_url) VETREL_NOEXCEPT;

/* Strips the name of the first uploaded file (a part whose filename is not "") and its part's
 * Content-Type text from the length bytes of buffer in place; the markers match in any letter
 * case. Writes `reason`. Returns the number of bytes removed (the freed tail is zeroed), 0 when no
 * such file part is in the buffer. */
int blockAttachment(int length, char *buffer) VETREL_NOEXCEPT;

/* 1 when content_type contains an entry of `blockedcontent` ("access to content type %s blocked"
 * with the entry is then written into `reason`); 0 otherwise, and for a null text. */
int isBannedContentType(const char *content_type) VETREL_NOEXCEPT;

#ifdef __cplusplus
}
#endif

#endif
