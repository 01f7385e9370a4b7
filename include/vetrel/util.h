/* The utility library the lists use: a hashed symbol table of named entries, a tracked allocator
 * that tags every block and keeps the live ones in a list, white-space trimming and file size. */
#ifndef VETREL_UTIL_H
#define VETREL_UTIL_H

#include <stddef.h>
#include <stdint.h>

#include "abi.h"
#include "util_types.h"

#ifdef __cplusplus
extern "C" {
#endif

/* A new empty table, or null when memory runs out. */
SymbolTable *sym_create_table_(const char *file, int line) VETREL_NOEXCEPT;

/* Adds a symbol (duplicates allowed; the newest is found first) with a copy of value (may be null):
 * the symbol, or null when memory runs out (table unchanged). */
Symbol *sym_create_symbol_(SymbolTable *table, const char *name, const char *value,
                           const char *file, int line) VETREL_NOEXCEPT;

/* The newest symbol named exactly name, or null. */
Symbol *sym_lookup_symbol(SymbolTable *table, const char *name) VETREL_NOEXCEPT;

/* Frees the table, its symbols and their values (not their data); null is ignored. */
void sym_delete_table(SymbolTable *table) VETREL_NOEXCEPT;

/* Bucket index 0-255: the byte sum of name modulo 256. */
int sym_hash(const char *name) VETREL_NOEXCEPT;

/* size usable bytes in a tracked block, or null (after calling any low-memory handlers once). */
void *mem_alloc_(MemBlockList *list, size_t size, const char *file, int line) VETREL_NOEXCEPT;

/* A tracked copy of text; null for a null text or when memory runs out. */
char *mem_strdup_(MemBlockList *list, const char *text, const char *file, int line) VETREL_NOEXCEPT;

/* Frees a tracked block (null ignored); a block without the live tag prints
 * "Memory tag error - ..." on standard output and aborts. */
void mem_free_(void *pointer, const char *file, int line) VETREL_NOEXCEPT;

/* Removes leading white space by moving the text left; returns text. */
char *ltrim(char *text) VETREL_NOEXCEPT;

/* Cuts trailing white space in place; null is returned unchanged. */
char *strcrop(char *text) VETREL_NOEXCEPT;

/* ltrim then strcrop; returns text. */
char *trim(char *text) VETREL_NOEXCEPT;

/* The file's size in bytes, or -1 when its status cannot be read. */
int32_t get_file_size(const char *path) VETREL_NOEXCEPT;

#ifdef __cplusplus
}
#endif

#endif
