/* The phrase lists of the content categories and the scoring's bounds. */
#ifndef VETREL_PHRASE_TYPES_H
#define VETREL_PHRASE_TYPES_H

typedef struct Phrase {
    char *text;            /* bytes as in the phrase file */
    int weight;
    struct Phrase *next;
} Phrase;

/* One run of a category's first-character index; the array ends with first_char 0. */
typedef struct PhraseRun {
    char first_char;
    Phrase *first;
    Phrase *end;           /* the phrase after the run, or null */
} PhraseRun;

/* One partial match in progress over a range of phrases. */
typedef struct MatchCursor {
    Phrase *current;
    Phrase *end;           /* exclusive; null for the end of the list */
    unsigned char depth;
    struct MatchCursor *next;
} MatchCursor;

/* Slots per category that record the phrases credited in one scoring. */
#define VETREL_FOUND_SLOTS 20
/* Cursors in the scoring pool. */
#define VETREL_CURSOR_POOL 30

/* Longest phrase a phrase file may hold; a longer record is skipped (with a level-2 trace). */
#define VETREL_PHRASE_MAX 126

#endif
