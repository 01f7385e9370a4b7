/* The virus-scan whitelist: host names and content types that need no scan, read afresh from an
 * administrator's file on every call through a small string-to-int hash map, and the fixed table
 * `viruswhitelist` of host-name fragments. */
#ifndef VETREL_VIRUS_WHITELIST_H
#define VETREL_VIRUS_WHITELIST_H

#include "abi.h"

#ifdef __cplusplus
extern "C" {
#endif

/* One entry: the caller's key text (never copied or freed by the map), its value, the next node. */
typedef struct StringIntPairNode {
    char *key;
    int value;
    struct StringIntPairNode *next;
} StringIntPairNode;

/* One bucket's chain. */
typedef struct StringIntPairList {
    StringIntPairNode *head;
    StringIntPairNode *tail;
} StringIntPairList;

/* A position in a chain: the current node (null past the end) and the node before it. */
typedef struct StringIntPairListPosition {
    StringIntPairNode *node;
    StringIntPairNode *previous;
} StringIntPairListPosition;

/* The map: count entries in size buckets; size 0 while there is no bucket array. */
typedef struct StringIntHash {
    int count;
    int size;
    StringIntPairList *buckets;
} StringIntHash;

/* Walks the buckets from index 0 up, each chain from its head (newest key first). */
typedef struct StringIntHashIterator {
    StringIntHash *map;
    int index;
    StringIntPairListPosition position;
} StringIntHashIterator;

/* 1 when a slot of `viruswhitelist` (up to the first empty one) occurs in host, else 0. */
int inVirusWhiteList(const char *host) VETREL_NOEXCEPT;

/* 1 when an entry of the whitelist file at path, trimmed, occurs in text; else 0 (also when the
 * file cannot be read). "?" and "-" lines print their result on standard output. */
int inVirusWhiteList_hash(const char *text, const char *path) VETREL_NOEXCEPT;

/* An empty map: count 0, size 0, no bucket array. */
StringIntHash string_int_hash_new(void) VETREL_NOEXCEPT;

/* Stores value under key (the pointer itself), replacing the value of an equal key; may first
 * rebuild the map larger. 1, or 0 when memory runs out (nothing stored). */
int string_int_hash_set(StringIntHash *map, char *key, int value) VETREL_NOEXCEPT;

/* The value stored under key, or null (also for a map without buckets). */
int *string_int_hash_get(StringIntHash map, const char *key) VETREL_NOEXCEPT;

/* 1 when key is stored, else 0. */
int string_int_hash_contains_key(StringIntHash map, const char *key) VETREL_NOEXCEPT;

/* Frees key's node (not its text) when present, then may rebuild the map smaller; nothing at all
 * for a map without buckets. */
void string_int_hash_remove(StringIntHash *map, const char *key) VETREL_NOEXCEPT;

/* Frees every node and the bucket array (not the key texts): an empty map. */
void string_int_hash_clear(StringIntHash *map) VETREL_NOEXCEPT;

/* Rebuilds the map with n * 6 / 5 + 2 buckets: 1, or 0 when memory runs out (map unchanged). */
int string_int_hash_resize(StringIntHash *map, int n) VETREL_NOEXCEPT;

/* 1 when the map holds no entry, else 0. */
int string_int_hash_empty(StringIntHash map) VETREL_NOEXCEPT;

/* An iterator on the first entry of map (done at once when there is none). */
StringIntHashIterator string_int_hash_first(StringIntHash *map) VETREL_NOEXCEPT;

/* Moves the iterator to the next entry. */
void string_int_hash_next(StringIntHashIterator *iterator) VETREL_NOEXCEPT;

/* 1 when the map has no bucket array or the iterator has passed the last bucket, else 0. */
int string_int_hash_done(const StringIntHashIterator *iterator) VETREL_NOEXCEPT;

/* Address of the current entry's key pointer, or null when done. */
char **string_int_hash_key(const StringIntHashIterator *iterator) VETREL_NOEXCEPT;

/* Address of the current entry's value, or null when done. */
int *string_int_hash_value(const StringIntHashIterator *iterator) VETREL_NOEXCEPT;

/* Frees the current node, moves to the next entry, then may rebuild the map smaller; after such
 * a rebuild the iterator starts again at the first entry of the rebuilt map. */
void string_int_hash_remove_iterator(StringIntHashIterator *iterator) VETREL_NOEXCEPT;

/* Bucket index of key among size buckets (size > 0). */
int hash_string(const char *key, int size) VETREL_NOEXCEPT;

/* 1 when both texts are equal byte for byte, else 0. */
int string_equal(const char *a, const char *b) VETREL_NOEXCEPT;

/* A new copy of text (caller frees), or null when memory runs out. */
char *my_strdup(const char *text) VETREL_NOEXCEPT;

/* An empty chain. */
StringIntPairList string_int_hash_pair_list_new(void) VETREL_NOEXCEPT;

/* New node before the head (also the tail of an empty list); like every adder below it returns
 * the new node, or null when memory runs out (list unchanged). */
StringIntPairNode *string_int_hash_pair_list_push_front(StringIntPairList *list, char *key,
                                                        int value) VETREL_NOEXCEPT;

/* New node after the tail (or the head of an empty list). */
StringIntPairNode *string_int_hash_pair_list_push_back(StringIntPairList *list, char *key,
                                                       int value) VETREL_NOEXCEPT;

/* New node after node; the tail moves when node was the tail. */
StringIntPairNode *string_int_hash_pair_list_add_after(StringIntPairList *list, StringIntPairNode *node,
                                                       char *key, int value) VETREL_NOEXCEPT;

/* New node between previous and next: the head when previous is null, the tail when next is null. */
StringIntPairNode *string_int_hash_pair_list_add_before(StringIntPairList *list, StringIntPairNode *next,
                                                        StringIntPairNode *previous, char *key,
                                                        int value) VETREL_NOEXCEPT;

/* Frees the head node (nothing for an empty list). */
void string_int_hash_pair_list_pop_front(StringIntPairList *list) VETREL_NOEXCEPT;

/* Frees the node at position and moves position to the next node, fixing head and tail. */
void string_int_hash_pair_list_remove(StringIntPairList *list,
                                      StringIntPairListPosition *position) VETREL_NOEXCEPT;

/* Frees every node: head and tail null. */
void string_int_hash_pair_list_clear(StringIntPairList *list) VETREL_NOEXCEPT;

/* Position on the head. */
StringIntPairListPosition string_int_hash_pair_list_first(
    const StringIntPairList *list) VETREL_NOEXCEPT;

/* Steps the position on. */
void string_int_hash_pair_list_next(StringIntPairListPosition *position) VETREL_NOEXCEPT;

/* 1 when the position is past the end, else 0. */
int string_int_hash_pair_list_done(const StringIntPairListPosition *position) VETREL_NOEXCEPT;

/* The node at the position (null past the end). */
StringIntPairNode *string_int_hash_pair_list_value(
    const StringIntPairListPosition *position) VETREL_NOEXCEPT;

/* Returns node. */
StringIntPairNode *string_int_hash_pair_list_first_data(StringIntPairNode *node) VETREL_NOEXCEPT;

/* 1 when the list has no node, else 0. */
int string_int_hash_pair_list_empty(const StringIntPairList *list) VETREL_NOEXCEPT;

#ifdef __cplusplus
}
#endif

#endif
