/* An HTTP header as the list of its raw lines, and the bounds a header read keeps to. */
#ifndef VETREL_HTTP_HEADER_TYPES_H
#define VETREL_HTTP_HEADER_TYPES_H

#include <stdint.h>

typedef struct HeaderLine {
    char *text;              /* raw line with its CR LF; null only in the last node after a failed read */
    struct HeaderLine *next;
} HeaderLine;

typedef struct HttpHeader {
    HeaderLine *first;       /* request or status line first, the empty line last; null when empty */
    uint32_t totalLength;    /* bytes read by getHeader */
    uint32_t lineCount;      /* lines read by getHeader */
} HttpHeader;

/* Longest header line read in one piece; a longer line arrives as several nodes. */
#define VETREL_MAX_HEADER_LINE 8192
/* A header that passes either bound makes getHeader fail. */
#define VETREL_MAX_HEADER_BYTES 65536
#define VETREL_MAX_HEADER_LINES 1000

#endif
