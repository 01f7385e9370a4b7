/* The symbol table and the tracked allocator's block records. */
#ifndef VETREL_UTIL_TYPES_H
#define VETREL_UTIL_TYPES_H

#include <stdint.h>

typedef struct Symbol {
    struct Symbol *next;        /* list of all symbols, newest first */
    struct Symbol *prev;
    struct Symbol *chain_next;  /* hash chain of the bucket, newest first */
    struct Symbol *chain_prev;
    char *name;                 /* copy held right behind the record */
    char *value;                /* owned copy of the value, or null */
    void *data;                 /* the caller's; never freed by the table */
    unsigned char hash;
} Symbol;

#define VETREL_SYMBOL_BUCKETS 256

typedef struct SymbolTable {
    Symbol *symbols;                          /* newest first */
    Symbol *buckets[VETREL_SYMBOL_BUCKETS];   /* chain heads by sym_hash */
    int32_t count;
} SymbolTable;

/* Header in front of every tracked block; a list of them is the list of live blocks. */
typedef struct MemBlock {
    struct MemBlock *next;
    struct MemBlock *prev;
    uint16_t tag;               /* 0xA55A while live, 0x5AA5 once freed */
    uint32_t size;
    const char *file;
    int32_t line;
} MemBlock;

/* A list of live blocks; null in the calls below means the library's one global list. */
typedef struct MemBlockList {
    MemBlock *head;
    MemBlock *tail;
} MemBlockList;

#define VETREL_MEM_TAG_LIVE 0xA55Au
#define VETREL_MEM_TAG_FREED 0x5AA5u

#endif
