/* Socket reads and writes bounded by time-outs in whole seconds, reporting small status codes.
 * The line readers never take a byte beyond the end of the line from the socket. */
#ifndef VETREL_SOCKET_H
#define VETREL_SOCKET_H

#include <zlib.h>

#include "abi.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Transfer status written by readFromSocket/readGZFromSocket and returned by the body reads. */
enum {
    VETREL_TRANSFER_FULL = 0,     /* exactly the requested capacity was read */
    VETREL_TRANSFER_COMPLETE = 1, /* the expected total was reached, or the peer closed */
    VETREL_TRANSFER_TIMEOUT = 2,  /* the wait for data timed out */
    VETREL_TRANSFER_FAILED = 3    /* the wait or the read failed */
};

/* Line status written by getSocketLine and getSocketLine1. */
enum {
    VETREL_LINE_COMPLETE = 0,     /* the line ended with LF (or reached the maximum length) */
    VETREL_LINE_CLOSED = 1,       /* the peer closed before the end of the line */
    VETREL_LINE_GROW_FAILED = 253,
    VETREL_LINE_FAILED = 254,     /* allocation or wait failed, or (getSocketLine1) the line is too long */
    VETREL_LINE_TIMEOUT = 255
};

/* Longest chunk-size line that getSocketLine1 accepts, LF included. */
#define VETREL_MAX_CHUNK_LINE 8192

/* getChunkSize's answer for a size that does not fit in 32 bits. */
#define VETREL_CHUNK_SIZE_INVALID 0xFFFFFFFFu

/* Sends all length bytes, waiting before every write (timeout < 0: no limit; 0 polls):
 * 0 all sent, -1 time-out, -2 wait or write failed (peer gone included), -3 a write took nothing. */
int sendToSocket(int sock, const char *data, int length, int timeout) VETREL_NOEXCEPT;

/* Reads until capacity is full (status 0), expected_total is reached or the peer closes (1),
 * a wait times out (2) or fails (3); returns the bytes read in this call. */
int readFromSocket(int sock, char *buffer, unsigned int capacity, char *status, int timeout,
                   int expected_total) VETREL_NOEXCEPT;

/* readFromSocket taking the bytes with gzread from a gzip stream opened on sock (the wait is on
 * sock itself): decompressed bytes delivered in this call. */
int readGZFromSocket(int sock, gzFile stream, char *buffer, unsigned int capacity, char *status,
                     int timeout, int expected_total) VETREL_NOEXCEPT;

/* A new line of at most *length bytes (in: maximum; out: bytes read), CR LF kept, NUL-terminated;
 * waits (timeout <= 0: no limit) before every read. Status 0, 1 (partial line returned),
 * 253 (partial line returned), 254 or 255 (no line). Caller frees. */
char *getSocketLine(int sock, int *length, unsigned char *status, int timeout) VETREL_NOEXCEPT;

/* A new chunk-size line up to its LF (at most VETREL_MAX_CHUNK_LINE bytes), waiting up to timeout
 * seconds (< 0: no limit) before each read. Status 0; 1 peer closed (partial line, or none when the
 * first buffer could not be had); 254 line too long, or a wait, read or growth failed (partial
 * line); 255 time-out (no line). Caller frees. */
char *getSocketLine1(int sock, int *length, unsigned char *status, int timeout) VETREL_NOEXCEPT;

/* One wait and one write of the whole text: its length on success (a short write counts), 0 on failure. */
int sendSocketLine(int sock, const char *text, int timeout) VETREL_NOEXCEPT;

/* Reads the next two bytes (CR and LF may arrive apart; 10 s wait): 0 when they are CR LF, else -1. */
int getCRLF(int sock) VETREL_NOEXCEPT;

/* Writes CR LF (10 s wait): 0 when written, else -1. */
int sendCRLF(int sock) VETREL_NOEXCEPT;

/* The hexadecimal size at the start of a chunk-size line; the first non-hex character ends it
 * (so a line with no leading hex digit gives 0). VETREL_CHUNK_SIZE_INVALID when it does not fit in
 * 32 bits or line is null; a literal ffffffff equals that value and so reads as invalid too. */
unsigned int getChunkSize(const char *line) VETREL_NOEXCEPT;

#ifdef __cplusplus
}
#endif

#endif
