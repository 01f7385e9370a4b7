/* One client access rule: an address range, a time of day and an action. */
#ifndef VETREL_ACCESS_RULE_TYPES_H
#define VETREL_ACCESS_RULE_TYPES_H

#include <stdint.h>

typedef struct AccessRule {
    uint32_t address;      /* already masked, in the host daemon's byte order */
    uint32_t mask;
    int32_t start_minute;  /* minute of the local day, inclusive */
    int32_t end_minute;    /* inclusive */
    signed char action;    /* meaning belongs to the host daemon */
} AccessRule;

#endif
