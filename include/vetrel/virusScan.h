/* Virus scanning: the clients of the two local anti-virus daemons (TOVA in its native and its line
 * protocol, TOVAC in the clamd command protocol), the engine choice that merges their verdicts, and
 * the relay that scans a response while it passes it to the client.
 * Verdicts: 1 infected, 0 clean, -1 daemon not reachable or exchange failed, -2 / -3 scan errors. */
#ifndef VETREL_VIRUSSCAN_H
#define VETREL_VIRUSSCAN_H

#include "abi.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Size of the virus-name buffer that Scan, isInfected and isVirusInfection write into. */
#define VETREL_VIRUS_NAME_SIZE 256

/* Asks TOVA (native protocol) to scan path; name (VETREL_VIRUS_NAME_SIZE bytes) gets the virus name
 * or an error text. 1 infected; 0 clean, encrypted, corrupt or cancelled; -1 null argument, no
 * daemon, failed exchange, a close without reply, status 32 or an unknown status. */
int Scan(const char *path, char *name) VETREL_NOEXCEPT;

/* Asks TOVA (line protocol) to scan path, waiting at most MAX_TIME_FOR_TOVA seconds for the greeting;
 * name gets the virus name of a 322-324 line. 1 infected, 0 clean, -1 no daemon, refused greeting,
 * time-out or failed exchange, -2 scan error (4xx), -3 unrecoverable error (5xx). */
int isInfected(const char *path, char *name) VETREL_NOEXCEPT;

/* Asks TOVAC (clamd protocol) to scan path, judging the word that ends the reply line:
 * 1 "FOUND", 0 "OK", -2 "ERROR" or no verdict word, -1 no daemon or failed exchange. */
int isInfectedclam(const char *path) VETREL_NOEXCEPT;

/* Reads one line (up to and including LF) of at most max-1 bytes into buffer and NUL-terminates it:
 * the bytes stored when LF ended it, one more than that when the stream end or the limit did,
 * 0 when the stream ended before the first byte (buffer untouched), -1 on a read error. */
int readline(int fd, char *buffer, int max) VETREL_NOEXCEPT;

/* 100 * (text[0] - '0') + 10 * (text[1] - '0') + (text[2] - '0'), digits or not. */
int getAVRespCode(const char *text) VETREL_NOEXCEPT;

/* Scans path with the engines whose switch is 1 and merges their verdicts (TOVA infected wins;
 * a TOVA error defers to TOVAC; TOVA clean is overruled only by TOVAC infected); 0 with none. */
int isVirusInfection(const char *path, char *name, int use_tova, int use_tovac) VETREL_NOEXCEPT;

/* Relays client <-> server like a tunnel, copying the server's bytes into the scan file
 * VIRFILE_DIR "scanfile." pid (emptied first) and scanning it before forwarding each piece once
 * threshold bytes have arrived or content_length is reached; sends respheader before the first
 * forwarded byte. -9 when a virus or a daemon failure ended it with the block page, else 0. */
int tunnel_vs(int client_sock, int server_sock, int timeout, int use_tova, int use_tovac,
              int content_length, unsigned int threshold) VETREL_NOEXCEPT;

#ifdef __cplusplus
}
#endif

#endif
