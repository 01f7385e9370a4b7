/* Moving message bodies piece by piece, normalising body text for the phrase scoring, and the
 * gzip and deflate decompression routines. */
#ifndef VETREL_HTTPBODY_ITER_H
#define VETREL_HTTPBODY_ITER_H

#include <zlib.h>

#include "abi.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Coding kinds returned by isCompressed. */
enum {
    VETREL_CODING_IDENTITY = 0,
    VETREL_CODING_GZIP = 1,
    VETREL_CODING_DEFLATE = 2,
    VETREL_CODING_COMPRESS = 3
};

/* sendToSocket's result as a signed byte: 0 sent, -1 time-out, -2 failure, -3 nothing written. */
signed char sendHTTPBody(int sock, const char *data, int length, int timeout) VETREL_NOEXCEPT;

/* readFromSocket with *length as capacity in and bytes read out; returns the transfer status 0-3. */
char getHTTPBody(int sock, char *buffer, int *length, int timeout,
                 int expected_total) VETREL_NOEXCEPT;

/* As getHTTPBody, reading decompressed bytes from a gzip stream opened on the socket. */
char getGZHTTPBody(int sock, gzFile stream, char *buffer, int *length, int timeout,
                   int expected_total) VETREL_NOEXCEPT;

/* A new text: NULs dropped, A-Z lowered, CR/tab/LF runs and spaces collapsed to one space, trailing
 * white space dropped; *normalised_length gets its length. Null when memory runs out. */
char *preProcessBody(const char *body, int length, int *normalised_length) VETREL_NOEXCEPT;

/* 0 identity or unknown, 1 gzip, 2 deflate, 3 compress (substring tests in that order). */
int isCompressed(const char *value) VETREL_NOEXCEPT;

/* Inflates length bytes of a zlib-wrapped deflate body fed in pieces (first_call set on the first;
 * the caller ends the stream with inflateEnd): a new buffer with *length bytes produced (followed
 * by a NUL), *status the last zlib result (-4 also when the output cannot grow, or would grow past
 * what an int can count); null when the first buffer cannot be had (status untouched), when four
 * times length does not fit an int (status -4) or when inflateInit2 fails. Caller frees. */
char *zlibDecompress(const char *input, int *length, signed char *status, char first_call,
                     z_stream *stream) VETREL_NOEXCEPT;

/* Waits up to timeout seconds (< 0: no limit) for the socket, then opens a gzip reading stream on
 * it into *stream: 1, or -1 on time-out or failure. Closing the stream closes the socket. */
int openGZStream(int sock, const char *mode, int timeout, gzFile *stream) VETREL_NOEXCEPT;

#ifdef __cplusplus
}
#endif

#endif
