/* URL and domain lists: the white list, the ad-server list, the pop-up allow list and the
 * black-list categories, each answering by exact URL, wildcard pattern and domain entry; with the
 * list-file reader, the URL-file regeneration, the wildcard matcher and the small string tests. */
#ifndef VETREL_URL_LISTS_H
#define VETREL_URL_LISTS_H

#include <stdio.h>

#include "abi.h"
#include "url_list_types.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Loads the list "whitelist" into `whitelist`: 1, or -1 when its URL or domain file fails. */
int makeWhiteList(void) VETREL_NOEXCEPT;

/* Loads the list "adserver" into `adlist`: 1 or -1. */
int makeADList(void) VETREL_NOEXCEPT;

/* Loads the list "popup" into `popuplist`: 1 or -1. */
int makePOPUPList(void) VETREL_NOEXCEPT;

/* Allocates `categories` for `numcategories` lists and loads each `categfiles` name in order:
 * 1, or -1 at the first list that fails (the lists after it stay empty). */
int makeBlackLists(void) VETREL_NOEXCEPT;

/* Release `whitelist`, `adlist`, `popuplist` (their fields become null). */
void freeWhiteList(void) VETREL_NOEXCEPT;
void freeADList(void) VETREL_NOEXCEPT;
void freePOPUPList(void) VETREL_NOEXCEPT;

/* Releases every black-list category and the `categories` array (set to null). */
void freeBlackLists(void) VETREL_NOEXCEPT;

/* Loads the list of the given base name into list (regenerating its URL file first unless it is
 * "adserver", "whitelist" or "popup"): 1, or -1 with the parts not filled left empty. */
int buildURLList(const char *name, UrlList *list) VETREL_NOEXCEPT;

/* Frees the wildcard texts and array, the symbol table, the domain texts and array of list, and
 * sets the three fields to null. */
void freeURLList(UrlList *list) VETREL_NOEXCEPT;

/* 1 when the white list holds url (exact or wildcard) or covers host (trimmed in place), else 0. */
int inWhiteList(const char *url, char *host, int isipaddress) VETREL_NOEXCEPT;

/* 1 when the ad-server list holds url or covers host (trimmed in place), else 0. */
int inADList(const char *url, char *host, int isipaddress) VETREL_NOEXCEPT;

/* 1 when the pop-up allow list holds url or covers host (trimmed in place), else 0. */
int inPOPUPList(const char *url, char *host, int isipaddress) VETREL_NOEXCEPT;

/* The 1-based number (up to 255) of the first black-list category whose URL test or domain test
 * holds the request, the URL test first within a category; 0 when none does. */
int inBlackLists(const char *url, char *host, int isipaddress) VETREL_NOEXCEPT;

/* 1 when url is an exact entry of list or matches one of its wildcard entries, else 0. */
int inURLList(UrlList *list, const char *url) VETREL_NOEXCEPT;

/* 1 when a domain entry of list covers host, else 0; host and the entries tried are trimmed in place. */
int inDomainList(UrlList *list, char *host, int isipaddress) VETREL_NOEXCEPT;

/* 1 when entry covers host: equal, or host ends in "." + entry (isipaddress 0, first occurrence
 * of it at the end), or host begins with entry + "." (isipaddress nonzero); both trimmed in place. */
int isDomainMatching(char *host, char *entry, int isipaddress) VETREL_NOEXCEPT;

/* 1 when pattern ('*' for any run of characters, each segment bound to its first occurrence)
 * matches the whole text, else 0. */
int isMatching(const char *text, const char *pattern) VETREL_NOEXCEPT;

/* Appends url to the master file of the black-list category named `categfiles1`[index] and adds it
 * to that category's table; refuses an index out of range and a URL holding CR, LF or '*'. */
void addURLToList(int index, const char *url) VETREL_NOEXCEPT;

/* The next line of file (up to LF, CR or the end, without it) as a new malloc'ed text; the empty
 * text at the end of the file; null when memory runs out. */
char *readURL(FILE *file) VETREL_NOEXCEPT;

/* Number of LF and CR bytes from the current position to the end, plus one when any byte was
 * read; the file is rewound. */
int numLines(FILE *file) VETREL_NOEXCEPT;

/* Number of lines (as numLines delimits them) that hold '*'; the file is rewound. */
int numWildCardLines(FILE *file) VETREL_NOEXCEPT;

/* Rewrites the URL file from the master file and the phrase file's phrases ("phrase*" and
 * "www.phrase*", or "*phrase*" when `phraseinurl` is set): 0, or -1 when a file cannot be opened. */
int readPhrase1(const char *phrasefile, const char *urlfile, const char *origfile) VETREL_NOEXCEPT;

/* 1 when text begins with prefix, byte for byte, else 0. */
int beginsWith(const char *text, const char *prefix) VETREL_NOEXCEPT;

/* Offset of the first occurrence of needle in text, or -1. */
int strsearch(const char *text, const char *needle) VETREL_NOEXCEPT;

/* isMatching of text against pattern with a '*' added before and after unless already there. */
int contains(const char *text, const char *pattern) VETREL_NOEXCEPT;

/* Offset of the first occurrence of needle in the part of text before the first delimiter
 * (the whole text when there is none), or -1. */
int containsBeforeDelim(const char *text, const char *needle, char delimiter) VETREL_NOEXCEPT;

#ifdef __cplusplus
}
#endif

#endif
