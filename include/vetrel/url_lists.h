/* URL and domain lists: the white list, the ad-server list, the pop-up allow list and the
 * black-list categories, each answering by exact URL, wildcard pattern and domain entry. */
#ifndef VETREL_URL_LISTS_H
#define VETREL_URL_LISTS_H

#include "util.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct UrlList {
    SymbolTable *urls;   /* exact entries (no '*'), each with the value "" */
    char **wildcards;    /* null-terminated, entries holding '*', in file order */
    char **domains;      /* null-terminated, the domain file's entries, in file order */
} UrlList;

#ifdef __cplusplus
}
#endif

#endif
