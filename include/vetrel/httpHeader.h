/* An HTTP header held as the list of its raw lines (each with its CR LF): reading and sending it,
 * tests on its first line, field accessors by case-insensitive name prefix, and in-place rewrites. */
#ifndef VETREL_HTTPHEADER_H
#define VETREL_HTTPHEADER_H

#include <stdint.h>

#include "abi.h"
#include "http_header_types.h"

#ifdef __cplusplus
extern "C" {
#endif

/* A new node with text and next null, or null when memory runs out. */
HeaderLine *createHeaderLine(void) VETREL_NOEXCEPT;

/* Frees the node and its text; null is ignored. */
void destroyHeaderLine(HeaderLine *line) VETREL_NOEXCEPT;

/* Frees every line and sets first to null; an empty header stays as it is. */
void destroyHeader(HttpHeader *header) VETREL_NOEXCEPT;

/* Reads a header up to its empty line into an empty header: 1 when complete; 0 on time-out, close,
 * failure or a header over the size bounds (the lines read stay attached; destroyHeader frees them). */
int getHeader(int sock, HttpHeader *header, int timeout) VETREL_NOEXCEPT;

/* Sends every line in order, continuing short sends (no SIGPIPE): bytes sent, or 0 on failure.
 * A short send is continued after waiting timeout seconds for the socket (< 0: no limit; 0 polls). */
int sendHeader(int sock, HttpHeader *header, int timeout) VETREL_NOEXCEPT;

/* 1 when text begins with prefix, compared case-insensitively over the prefix's length; else 0. */
int beginsWithCI(const char *text, const char *prefix) VETREL_NOEXCEPT;

/* 1 when the line (after leading spaces) starts with the method word, compared case-sensitively. */
int isPOSTRequest(HeaderLine *first) VETREL_NOEXCEPT;
int isPROPPATCHRequest(HeaderLine *first) VETREL_NOEXCEPT;
int isPROPFINDRequest(HeaderLine *first) VETREL_NOEXCEPT;
int isHEADRequest(HeaderLine *first) VETREL_NOEXCEPT;
int isCONNECTRequest(HeaderLine *first) VETREL_NOEXCEPT;

/* 1 when the given line itself starts (after spaces) with "Proxy-Authorization"; else 0. */
int isAuthPresent(HeaderLine *first) VETREL_NOEXCEPT;

/* The three-digit status after the first word of the first line, or -1 when no digit follows. */
int getResponseCode(HeaderLine *first) VETREL_NOEXCEPT;

/* Value of the first line starting with name: after spaces, up to a space or CR (caller frees); null if absent. */
char *getFieldValue(HeaderLine *first, const char *name) VETREL_NOEXCEPT;

/* As getFieldValue, up to the CR only. */
char *getFieldValue1(HeaderLine *first, const char *name) VETREL_NOEXCEPT;

/* "Host:" value, port included; null if absent. */
char *getHostName(HeaderLine *first) VETREL_NOEXCEPT;

/* "Transfer-Encoding:" value; null if absent. */
char *getTransferEncoding(HeaderLine *first) VETREL_NOEXCEPT;

/* "Content-Encoding:" value; null if absent. */
char *getContentCoding(HeaderLine *first) VETREL_NOEXCEPT;

/* The scheme word of "Proxy-Authorization:"; null if absent. */
char *getAuthType(HeaderLine *first) VETREL_NOEXCEPT;

/* "Content-Type:" media type, up to a space, CR or ';'; null if absent. */
char *getContentType(HeaderLine *first) VETREL_NOEXCEPT;

/* A string (normally empty) when a "Pragma: no-cache" line is present; null otherwise. */
char *isPragmaNoCache(HeaderLine *first) VETREL_NOEXCEPT;

/* "Content-Length:" as a plain non-negative decimal number; 0 when absent or not such a number. */
long getContentLength(HeaderLine *first) VETREL_NOEXCEPT;

/* A string when a "Content-Length:" line holds the digit 0 first; null otherwise. */
char *getContentLength1(HeaderLine *first) VETREL_NOEXCEPT;

/* Rewrites the first "Content-Length:" line to the given length; never adds one. */
void modContentLength(HeaderLine *first, long length) VETREL_NOEXCEPT;

/* First "Accept:" line becomes "Accept: *" "/" "*". */
void modAccept(HeaderLine *first) VETREL_NOEXCEPT;

/* First "Accept-Language:" line becomes "Accept-Language: en-us". */
void modAcceptLanguage(HeaderLine *first) VETREL_NOEXCEPT;

/* First line containing "HTTP/1.1" is cut there and ends in "HTTP/1.0\r\n". */
void modHTTPver(HeaderLine *first) VETREL_NOEXCEPT;

/* Unlinks and frees the first "Content-Length:" line after the first line. */
void removeContentLength(HeaderLine *first) VETREL_NOEXCEPT;

/* First "Content-Encoding:" line becomes "Content-Encoding: identity". */
void removeContentCoding(HeaderLine *first) VETREL_NOEXCEPT;

/* Every "Accept-Encoding:" line becomes "Accept-Encoding: identity". */
void removeAcceptCoding(HeaderLine *first) VETREL_NOEXCEPT;

/* First "Transfer-Encoding:" line becomes "Transfer-Encoding: identity". */
void removeTransferEncoding(HeaderLine *first) VETREL_NOEXCEPT;

/* Every Connection:/Proxy-Connection: line holding keep-alive or Keep-Alive becomes "...: Close". */
void removePersistent(HeaderLine *first) VETREL_NOEXCEPT;

/* 1 when a Connection: or Proxy-Connection: line holds "close" or "CLOSE" (not "Close"); else 0. */
int isconnectionclosed(HeaderLine *first) VETREL_NOEXCEPT;

/* 0 without a "Proxy-Authorization:" line; 1 when its scheme is NTLM; 2 otherwise. */
int ShowAuth(HeaderLine *first) VETREL_NOEXCEPT;

#ifdef __cplusplus
}
#endif

#endif
