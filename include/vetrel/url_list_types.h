/* One URL list: its exact entries, wildcard patterns and domain entries. */
#ifndef VETREL_URL_LIST_TYPES_H
#define VETREL_URL_LIST_TYPES_H

#include "util_types.h"

typedef struct UrlList {
    SymbolTable *urls;   /* exact entries (no '*'), each with the value "" */
    char **wildcards;    /* null-terminated, entries holding '*', in file order */
    char **domains;      /* null-terminated, the domain file's entries, in file order */
} UrlList;

#endif
