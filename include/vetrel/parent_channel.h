/* Messages from a connection process to the parent daemon on the parent socket (one connection per
 * message, nothing read back), and the small list of owned texts exported beside them. */
#ifndef VETREL_PARENT_CHANNEL_H
#define VETREL_PARENT_CHANNEL_H

#include "abi.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Node of a singly linked list of owned texts; the list is a pointer to its first node. */
typedef struct StringListNode {
    char *text;
    struct StringListNode *next;
} StringListNode;

/* Sends "URL:", the 0-based content category index with a blank, and url with its NUL, in three
 * writes. A parent that cannot be reached loses the message (traced); no result. */
void sendURLToParent(int index, const char *url) VETREL_NOEXCEPT;

/* Sends "ADD:" and url with its NUL in one write; a URL too long for the 1024-byte message is not
 * sent (traced at level 2). No result. */
void addtoURL_CACHESIZE(const char *url) VETREL_NOEXCEPT;

/* Sends the 16 bytes "DEL:" and 12 zero bytes. No result. */
void deletefromURL_CACHESIZE(void) VETREL_NOEXCEPT;

/* Appends a node holding a copy of text at the end of *list: 1, or 0 when memory runs out (the
 * list is then unchanged). */
int append(StringListNode **list, const char *text) VETREL_NOEXCEPT;

/* Writes every text of list, each followed by a line feed, to standard output. */
void display(StringListNode *list) VETREL_NOEXCEPT;

/* Frees every node of list and its text. */
void delete_all_nodes(StringListNode *list) VETREL_NOEXCEPT;

/* 1 when some node's text equals text byte for byte, else 0. */
int compstrall(const char *text, StringListNode *list) VETREL_NOEXCEPT;

#ifdef __cplusplus
}
#endif

#endif
