/* The library's diagnostic log: one process-wide output stream, a threshold level, an optional
 * fixed text at the start of every line, and the prefix of the last line kept in `errorcode`. */
#ifndef VETREL_DEBUG_LOG_H
#define VETREL_DEBUG_LOG_H

#include <stdio.h>

#include "abi.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Prefix (debug string, date, time, process id) of the last line written; null before the first. */
extern char *errorcode;

/* Writes one line when a stream is set and level (as signed 8-bit) <= the threshold; always 0.
 * Control bytes of the message other than tab and its final LF or CR LF are written as %0A-style
 * escapes, so a line is one record. Shares its name with the POSIX call; inside the library it is
 * always this logger. It throws nothing, but it alone has no VETREL_NOEXCEPT: <stdio.h> declares
 * the POSIX call first, and C++ forbids a later declaration to add noexcept to it. */
int dprintf(int level, const char *format, ...) __attribute__((format(printf, 2, 3)));

/* Stores level as the threshold (signed 8-bit); returns the level given. */
int setDebugLevel(int level) VETREL_NOEXCEPT;

/* Keeps the first 50 characters of text as the line start; null stops using it (text is kept). */
void setDebugString(const char *text) VETREL_NOEXCEPT;

/* A new copy of the stored debug string (caller frees), or null when memory runs out. */
char *getDebugString(void) VETREL_NOEXCEPT;

/* Set / clear the process-id option (with the time option or a debug string the message follows the prefix). */
void printPID(void) VETREL_NOEXCEPT;
void skipPID(void) VETREL_NOEXCEPT;

/* Set / clear the time option. */
void printTime(void) VETREL_NOEXCEPT;
void skipTime(void) VETREL_NOEXCEPT;

/* Opens path for appending as the output stream: 1, or 0 (and no stream) when it cannot be opened. */
int dFileOpen(const char *path) VETREL_NOEXCEPT;

/* Makes an open stream of the caller's the output stream. */
void dFileStreamSet(FILE *stream) VETREL_NOEXCEPT;

/* Opens path (if given; 0 at once on failure), then sets threshold, debug string and options: 1. */
int dInitialise(const char *path, signed char threshold, const char *debug_string,
                char pid_option, char time_option) VETREL_NOEXCEPT;

/* Closes the output stream if there is one: fclose's result, or 0 when there was none. */
int dFileClose(void) VETREL_NOEXCEPT;

#ifdef __cplusplus
}
#endif

#endif
