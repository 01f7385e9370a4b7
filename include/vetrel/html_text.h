/* HTML to plain text for the phrase scoring: tags dropped, five named and the decimal numeric
 * references decoded, and text that a page hides from its reader (white or tiny fonts, noframes
 * content, white-space gaps between tags) left out. */
#ifndef VETREL_HTML_TEXT_H
#define VETREL_HTML_TEXT_H

#include "abi.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Converts buffer[0..*length) in place: the text at the start, the rest of the old length zeroed,
 * *length its new length (never longer). Unchanged when memory runs out or *length < 0. */
void ConvertHTMLToText(char *buffer, int *length) VETREL_NOEXCEPT;

/* Position of the first occurrence of pattern in text, letter case ignored, or -1. */
int ifpresent1(const char *text, const char *pattern) VETREL_NOEXCEPT;

/* Removes in place the spaces around every occurrence of byte[0] in text (a space: runs of spaces
 * become one); a space after it also trims the white space at the end of the text. */
void RemoveSpacesBeforeAndAfterByte(char *text, const char *byte) VETREL_NOEXCEPT;

/* Trims leading spaces and tabs and trailing tabs, LF, spaces and CR in place: the position of the
 * last character kept, or 0 when none is left or text is empty or null. */
int processmystring1(char *text) VETREL_NOEXCEPT;

/* When tag holds "href" and something after the '=' that follows it: cuts tag to begin at
 * "href", appends the text after that '=' and a space to output (a zero-filled buffer whose text
 * ends at *output_length) and advances *output_length past both; else nothing happens. */
void CheckForHREFLink(char *tag, char *output, int *output_length) VETREL_NOEXCEPT;

#ifdef __cplusplus
}
#endif

#endif
