/* The violation log: one line of five quoted fields (time, client, URL, category, detail) per
 * blocked request or response, appended to the file named by `logfilename`. */
#ifndef VETREL_VIOLATION_LOG_H
#define VETREL_VIOLATION_LOG_H

#include "abi.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Appends one line for `url` and `clientip` when `logenable` is set; flag has no effect. */
void storeLog(const char *category, const char *detail, char flag) VETREL_NOEXCEPT;

#ifdef __cplusplus
}
#endif

#endif
