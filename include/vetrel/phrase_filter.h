/* Weighted phrase lists per content category and the single-pass scoring of page text. */
#ifndef VETREL_PHRASE_FILTER_H
#define VETREL_PHRASE_FILTER_H

#include <stdio.h>

#include "abi.h"
#include "phrase_types.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Loads the phrase list and first-character index of every content category (`numcategories1`,
 * `categfiles1`) into `phraselists`, `initiallists` and `categweight`: 1; -1 when a phrase file
 * cannot be opened or holds no record (the categories before it stay loaded); 0 when memory for
 * a path runs out. An empty phrase file leaves its category without a list. */
int makePhraseLists(void) VETREL_NOEXCEPT;

/* Frees every list and index, the three per-category arrays and the cursor pool. */
void freePhraseLists(void) VETREL_NOEXCEPT;

/* Sets up a fresh scoring state (recorded phrases, counts, cursor pool), releasing an existing
 * one first: 1, or -1 when memory runs out (no state exists then). */
int iniContentFilter(void) VETREL_NOEXCEPT;

/* Releases the scoring state when one exists (`contentinitialised` 1). */
void relContentFilter(void) VETREL_NOEXCEPT;

/* Scores text (length bytes; text[length] must be 0) category by category, stopping at the
 * first whose weight reaches `allowedweight`: its 1-based number, or 0 when none does. Without
 * a scoring state nothing is matched or recorded. */
int isOffensiveContent(char *text, int length) VETREL_NOEXCEPT;

/* Scores category (from 0) whose index is `initiallists`[category]; the weight is left in
 * `totalweight`: 1 when it reached `allowedweight`, else 0 (also for a category without a list). */
int calcWeight(char *text, int length, PhraseRun *index, int category) VETREL_NOEXCEPT;

/* The list of the phrase file named "<filename>.phrase" in the configuration directory, in file
 * order; null when the file cannot be opened, holds no record or memory runs out at once. */
Phrase *buildList(char *filename) VETREL_NOEXCEPT;

/* The next record of an open phrase file, or null at its end or when memory runs out. */
Phrase *readPhrase(FILE *file) VETREL_NOEXCEPT;

/* Returns list unchanged: the phrase files are kept in their own order. */
Phrase *sortList(Phrase *list) VETREL_NOEXCEPT;

/* Frees every phrase of list and its text. */
void freeList(Phrase *list) VETREL_NOEXCEPT;

/* The first-character index of list (runs of equal first bytes, ended by first_char 0), or null
 * when memory runs out. */
PhraseRun *buildIniList(Phrase *list) VETREL_NOEXCEPT;

/* Position of the run for first byte ch in index, or -1 when there is none (also for ch 0). */
int returnIndex(char ch, PhraseRun *index) VETREL_NOEXCEPT;

/* Creates the pool of VETREL_CURSOR_POOL zeroed cursors as the free queue (`fifohead`,
 * `fifotail`): 1, or -1 when memory runs out. */
int initialiseFifo(void) VETREL_NOEXCEPT;

/* Takes the cursor at the head of the free queue; null when it is empty. */
MatchCursor *getFromFifo(void) VETREL_NOEXCEPT;

/* Appends cursor at the tail of the free queue (its next cleared). */
void releaseToFifo(MatchCursor *cursor) VETREL_NOEXCEPT;

/* Returns every cursor of the list that starts at first to the free queue, in list order. */
void releaseAllToFifo(MatchCursor *first) VETREL_NOEXCEPT;

/* Frees every cursor of the free queue. */
void freeFifo(void) VETREL_NOEXCEPT;

#ifdef __cplusplus
}
#endif

#endif
