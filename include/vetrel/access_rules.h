/* Client access rules by address and time of day, the upload white list and attachment stripper,
 * and the banned content types. */
#ifndef VETREL_ACCESS_RULES_H
#define VETREL_ACCESS_RULES_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct AccessRule {
    uint32_t address;      /* already masked, in the host daemon's byte order */
    uint32_t mask;
    int32_t start_minute;  /* minute of the local day, inclusive */
    int32_t end_minute;    /* inclusive */
    signed char action;    /* meaning belongs to the host daemon */
} AccessRule;

#ifdef __cplusplus
}
#endif

#endif
