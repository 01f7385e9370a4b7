/* The normalised request URL (host, then path and query; no scheme, no port, no final slash,
 * at most 500 characters plus "..."), its host and port, percent decoding, the numeric-host
 * test, the Last-Modified date of a response, and white-space trimming. */
#ifndef VETREL_REQUEST_URL_H
#define VETREL_REQUEST_URL_H

#include "abi.h"
#include "httpHeader.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Longest URL kept whole; a longer one is cut there and "..." appended. */
#define VETREL_MAX_URL 500

/* The URL of the request line (new string) with *host (new string) and *port set, and the
 * method copied into `request`; null when the line has no HTTP version, a relative request has no
 * Host field, or the port is outside 1-65535. Caller frees both strings. */
char *getURL(HeaderLine *first, int *port, char **host) VETREL_NOEXCEPT;

/* A new copy of text with every %XX escape decoded (an escape of 0 ends it); null when memory runs out. */
char *decodeURL(const char *text) VETREL_NOEXCEPT;

/* 1 for 0-9, A-F and a-f; else 0. */
int isHex(char c) VETREL_NOEXCEPT;

/* The byte that two hexadecimal digits (letters in lower case) encode. */
char hexToChar(char first, char second) VETREL_NOEXCEPT;

/* 1 when the last character of host is a decimal digit; 0 otherwise (also for an empty text). */
int isAnIP(const char *host) VETREL_NOEXCEPT;

/* The value of the "Last-Modified: " line without its CR LF (new string), or null when absent or
 * when memory runs out. */
char *getModificationTime(HeaderLine *first) VETREL_NOEXCEPT;

/* text from its first non-white-space character on (null stays null). */
char *lTrim(char *text) VETREL_NOEXCEPT;

/* text with trailing white space cut in place (null stays null). */
char *rTrim(char *text) VETREL_NOEXCEPT;

/* lTrim(rTrim(text)). */
char *Trim(char *text) VETREL_NOEXCEPT;

#ifdef __cplusplus
}
#endif

#endif
