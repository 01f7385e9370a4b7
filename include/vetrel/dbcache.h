/* The URL verdict cache: per URL, the verdict reached on a response (0 clean, 1 infected,
 * 2 offensive) with the response's Last-Modified date, in a gdbm file shared by every process;
 * plus the generic lookups on such a file that the host daemon uses. */
#ifndef VETREL_DBCACHE_H
#define VETREL_DBCACHE_H

#include "abi.h"

#ifdef __cplusplus
extern "C" {
#endif

/* The value stored under key (a new text, caller frees), or null when the file cannot be opened
 * as a reader, key is longer than 256 characters or has no record. */
char *SearchTok(const char *key, const char *dbpath) VETREL_NOEXCEPT;

/* Stores value under key, replacing an older record: 1, or -1 when the existing file cannot be
 * opened as a writer (another process's lock is not waited for), key is longer than 256
 * characters or the store fails; also -1 when another store of this process (a signal handler's,
 * another thread's) keeps the file for longer than a short bounded wait. */
int InsertTok(const char *key, const char *value, const char *dbpath) VETREL_NOEXCEPT;

/* Deletes the record whose key is the text without its terminating NUL: 0 deleted, -1 not deleted
 * or file not opened; 0 without deleting for a key longer than 256 characters. */
int UpdateDB(const char *key, const char *dbpath) VETREL_NOEXCEPT;

/* Prints every record with a value on standard error between dash lines: 1 (nothing printed when
 * the file cannot be opened). */
int DumpDB(const char *dbpath) VETREL_NOEXCEPT;

/* 1 when a key of the database occurs in domain, else 0 (also when the file cannot be opened). */
int isDom_vir_wl(const char *dbpath, const char *domain) VETREL_NOEXCEPT;

/* Seconds since the epoch (signed 32-bit, local time) of a "Sun, 06 Nov 1994 08:49:37 GMT" date;
 * a text that does not match converts what was parsed before the mismatch; -1 when out of range. */
long convertTimeToEpoch(const char *date) VETREL_NOEXCEPT;

/* The verdict cached for url under the date last_modified (0, 1 or 2), or -1 for a miss: no
 * record, another date, no date given, or a stored verdict other than 0, 1 and 2. */
int if_url_scanned_check_ok(const char *url, const char *last_modified) VETREL_NOEXCEPT;

/* Caches verdict for url under the date last_modified: 1 stored, -1 failed (also without a date). */
int addto_urlcache_db(const char *url, const char *last_modified, int verdict) VETREL_NOEXCEPT;

#ifdef __cplusplus
}
#endif

#endif
