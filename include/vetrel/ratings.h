/* PICS rating labels: finds the label in the meta tags of a page's head and compares the ICRA,
 * RSAC and SafeSurf values in it with the limits in `icra`, `rsac` and `safesurf`. */
#ifndef VETREL_RATINGS_H
#define VETREL_RATINGS_H

#include "abi.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Searches the head of a NUL-terminated page (text is left as it was): 1 when an ICRA value
 * exceeds its limit, else 2 for RSAC, else 4 for SafeSurf (each only when its switch is 1);
 * 0 when no label is found or no value exceeds its limit. */
int checkPICSRating(char *text) VETREL_NOEXCEPT;

/* On a NUL-terminated text from the vocabulary's name to the end of its tag: 1 when a code of that
 * vocabulary exceeds its limit, 0 otherwise (also when no rating list is found). */
int checkICRARating(const char *text) VETREL_NOEXCEPT;
int checkRSACRating(const char *text) VETREL_NOEXCEPT;
int checkSafeSurfRating(const char *text) VETREL_NOEXCEPT;

/* The '(' of the first " r (" in text, else of the first " ratings (", else null. */
char *findRating(const char *text) VETREL_NOEXCEPT;

/* 0 when code occurs in label followed by a decimal value (above 10 counts as 0) greater than
 * limit; 1 otherwise (code absent, or no value after it). */
int isRatingAllowed(const char *label, const char *code, int limit) VETREL_NOEXCEPT;

#ifdef __cplusplus
}
#endif

#endif
