// The virus-scan whitelist files and their string-to-int hash map, and the fixed host-name table.
#include "vetrel/virus_whitelist.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <string_view>
#include <vector>

#include "ownership.h"
#include "vetrel/debug_log.h"
#include "vetrel/globals.h"
#include "vetrel/request_url.h"

namespace {

// Decides whether a text contains an entry of a whitelist, taken either from a file or from the
// fixed host table. For a file, the content is cut into lines, each line adds, removes or queries
// an entry in a chained hash map, and the surviving keys are then searched for in the text. The
// map is built from singly linked pair lists, one per bucket, and resizes itself as entries come
// and go. Nodes belong to the map, but key texts do not: whoever supplies a key must keep it alive
// until the map is cleared.
StringIntPairNode *new_node(char *key, int value, StringIntPairNode *next)
{
    auto *node = static_cast<StringIntPairNode *>(std::malloc(sizeof(StringIntPairNode)));
    if (node) {
        node->key = key;
        node->value = value;
        node->next = next;
    }
    return node;
}

// A map without buckets is answered before hashing, so a new or cleared map can be searched like
// any other.
StringIntPairNode *find_node(const StringIntHash &map, const char *key)
{
    if (map.size == 0 || !map.buckets || !key)
        return nullptr;
    StringIntPairList &bucket = map.buckets[hash_string(key, map.size)];
    for (StringIntPairNode *node = bucket.head; node; node = node->next)
        if (string_equal(node->key, key))
            return node;
    return nullptr;
}

// Moves position to the head of the first non-empty bucket from index on.
void settle(StringIntHashIterator &iterator)
{
    StringIntHash *map = iterator.map;
    // A bucket's head has no predecessor, so both pointers start out null. If no later bucket has
    // an entry, the node stays null and index ends at size, which is what string_int_hash_done
    // tests.
    iterator.position = {nullptr, nullptr};
    if (!map->buckets)
        return;
    while (iterator.index < map->size && !map->buckets[iterator.index].head)
        ++iterator.index;
    if (iterator.index < map->size)
        iterator.position.node = map->buckets[iterator.index].head;
}

// Rebuilds the map once it has more than three buckets per entry: with 14 buckets, a drop to 4
// entries (14 > 12) leaves 4 * 6 / 5 + 2 = 6 buckets. The result tells that a rebuild was tried,
// even if its allocation failed and the old buckets stayed.
bool shrink_check(StringIntHash &map)
{
    if (map.size > 3 * map.count) {
        string_int_hash_resize(&map, map.count);
        return true;
    }
    return false;
}


std::string whole_file(FILE *file)
{
    std::string content;
    char block[4096];
    for (std::size_t got; (got = std::fread(block, 1, sizeof block, file)) > 0;)
        content.append(block, got);
    return content;
}

// Pieces of at most 255 bytes, each ending at its line feed when one comes within them; a final
// piece without a line feed is dropped.
std::vector<std::string> whitelist_lines(std::string_view rest)
{
    std::vector<std::string> lines;
    while (!rest.empty()) {
        // The line feed stays in the piece and so becomes part of the key; a "-" or "?" line
        // carries one too, which lets its key compare equal to the stored one. A line of 300 bytes
        // and its line feed gives two pieces, of 255 and 46 bytes.
        std::size_t line_feed = rest.substr(0, 255).find('\n');
        if (line_feed == std::string_view::npos && rest.size() <= 255)
            break;
        std::size_t length = line_feed == std::string_view::npos ? 255 : line_feed + 1;
        std::string_view piece = rest.substr(0, length);
        // Lines are C texts: a NUL byte ends the text of its line.
        lines.emplace_back(piece.substr(0, piece.find('\0')));
        rest.remove_prefix(length);
    }
    return lines;
}


// The entries of the whitelist file content, as the map leaves them after every line has been
// applied, tested against text.
int whitelist_match(const char *text, const std::string &content)
{
    // The map holds the entry texts without owning them; they live here until it is cleared.
    std::vector<vetrel::MallocText> texts;
    // Declared after texts and therefore destroyed before it, so the map is cleared on every way
    // out while its keys still exist.
    struct ClearedMap {
        StringIntHash map = string_int_hash_new();
        ~ClearedMap() { string_int_hash_clear(&map); }
    } owner;
    StringIntHash &map = owner.map;
    for (std::string &line : whitelist_lines(content)) {
        if (line[0] == '-') {
            // The entry goes as a whole, however often it was counted: after the same line twice,
            // a single "-" line removes it.
            string_int_hash_remove(&map, line.c_str() + 1);
            std::fputs("Removed\n", stdout);
        } else if (line[0] == '?') {
            const int *seen = string_int_hash_get(map, line.c_str() + 1);
            int times = seen ? *seen : 0;
            std::printf("%d occurrence%s seen\n", times, times == 1 ? "" : "s");
        } else if (const int *seen = string_int_hash_get(map, line.c_str())) {
            // Through the setter, whose growth check also runs when only a value changes; the
            // stored key pointer stays the first copy's.
            string_int_hash_set(&map, line.data(), *seen + 1);
        } else if (vetrel::MallocText copy{my_strdup(line.c_str())}) {
            // Owned before the vector grows, so that a copy is freed when the growth fails.
            char *key = copy.get();
            // The key pointer was taken beforehand because the move leaves copy empty; the text
            // itself stays at the same address, even when the vector grows later.
            texts.push_back(std::move(copy));
            if (!string_int_hash_set(&map, key, 1))
                return 0;
        }
    }
    // Tested only after the lines have been applied, so their messages are printed even without a
    // text.
    if (!text)
        return 0;
    std::string_view subject(text);
    // Only the keys count here, not their values: one key found anywhere in the text is enough,
    // with upper and lower case kept apart.
    for (StringIntHashIterator it = string_int_hash_first(&map); !string_int_hash_done(&it);
         string_int_hash_next(&it)) {
        if (subject.find(Trim(*string_int_hash_key(&it))) != std::string_view::npos)
            return 1;
    }
    return 0;
}

}  // namespace

extern "C" {

StringIntPairList string_int_hash_pair_list_new(void) noexcept
{
    return StringIntPairList{nullptr, nullptr};
}

// The node keeps the key pointer as given. When memory runs out the result is null and the list is
// unchanged, as with the other inserting functions.
StringIntPairNode *string_int_hash_pair_list_push_front(StringIntPairList *list, char *key, int value) noexcept
{
    StringIntPairNode *node = new_node(key, value, list->head);
    if (!node)
        return nullptr;
    list->head = node;
    if (!list->tail)
        list->tail = node;
    return node;
}

StringIntPairNode *string_int_hash_pair_list_push_back(StringIntPairList *list, char *key, int value) noexcept
{
    StringIntPairNode *node = new_node(key, value, nullptr);
    if (!node)
        return nullptr;
    if (list->tail)
        list->tail->next = node;
    else
        list->head = node;
    list->tail = node;
    return node;
}

// Needs a node that is in this list; if it was the last one, the tail moves to the new node.
StringIntPairNode *string_int_hash_pair_list_add_after(StringIntPairList *list, StringIntPairNode *node,
                                                       char *key, int value) noexcept
{
    StringIntPairNode *added = new_node(key, value, node->next);
    if (!added)
        return nullptr;
    node->next = added;
    if (list->tail == node)
        list->tail = added;
    return added;
}

// The list has no backward links, so the caller passes both neighbours, which must be adjacent. A
// null previous inserts at the head, a null next at the tail.
StringIntPairNode *string_int_hash_pair_list_add_before(StringIntPairList *list, StringIntPairNode *next,
                                                        StringIntPairNode *previous, char *key, int value) noexcept
{
    StringIntPairNode *added = new_node(key, value, next);
    if (!added)
        return nullptr;
    if (previous)
        previous->next = added;
    else
        list->head = added;
    if (!next)
        list->tail = added;
    return added;
}

void string_int_hash_pair_list_pop_front(StringIntPairList *list) noexcept
{
    StringIntPairNode *head = list->head;
    if (!head)
        return;
    // Emptying the list must reset the tail as well, or the next push_back would write through a
    // freed node.
    list->head = head->next;
    if (!list->head)
        list->tail = nullptr;
    std::free(head);
}

// Afterwards the position stands on the successor with its previous node unchanged. A loop that
// goes on after a removal must not also call next, or it would skip an entry.
void string_int_hash_pair_list_remove(StringIntPairList *list,
                                      StringIntPairListPosition *position) noexcept
{
    StringIntPairNode *node = position->node;
    if (!node)
        return;
    StringIntPairNode *next = node->next;
    if (position->previous)
        position->previous->next = next;
    else
        list->head = next;
    if (list->tail == node)
        list->tail = position->previous;
    std::free(node);
    position->node = next;
}

void string_int_hash_pair_list_clear(StringIntPairList *list) noexcept
{
    while (list->head)
        string_int_hash_pair_list_pop_front(list);
}

StringIntPairListPosition string_int_hash_pair_list_first(const StringIntPairList *list) noexcept
{
    return StringIntPairListPosition{list->head, nullptr};
}

void string_int_hash_pair_list_next(StringIntPairListPosition *position) noexcept
{
    if (!position->node)
        return;
    // The trailing pointer is what lets a removal relink the list without searching it from the
    // head.
    position->previous = position->node;
    position->node = position->node->next;
}

int string_int_hash_pair_list_done(const StringIntPairListPosition *position) noexcept
{
    return position->node == nullptr;
}

StringIntPairNode *string_int_hash_pair_list_value(
    const StringIntPairListPosition *position) noexcept
{
    return position->node;
}

StringIntPairNode *string_int_hash_pair_list_first_data(StringIntPairNode *node) noexcept
{
    return node;
}

int string_int_hash_pair_list_empty(const StringIntPairList *list) noexcept
{
    return list->head == nullptr;
}

// Multiplies by 8 and adds each character, with those above 0x5f lowered by 0x28; the signed type
// gives the same hash whether plain char is signed or not. For "ab" and 14 buckets: 97 becomes 57,
// 98 becomes 58, 57 * 8 + 58 = 514, and 514 % 14 = 10. The result depends on size, so a bucket
// index is void after a resize.
int hash_string(const char *key, int size) noexcept
{
    if (!key || size <= 0)
        return 0;
    std::uint32_t h = 0;
    for (const char *p = key; *p; ++p) {
        auto c = static_cast<signed char>(*p);
        if (c > 0x5f)
            c = static_cast<signed char>(c - 0x28);
        // Signed 32-bit arithmetic that wraps: done unsigned, with the arithmetic shift of the signed value.
        std::uint32_t carried = static_cast<std::uint32_t>(static_cast<std::int32_t>(h) >> 28);
        h = h * 8 + carried + static_cast<std::uint32_t>(static_cast<std::int32_t>(c));
    }
    return static_cast<int>((h & 0x3fffffffu) % static_cast<std::uint32_t>(size));
}

// Two null pointers are equal, and a null differs from every text, the empty one included.
int string_equal(const char *a, const char *b) noexcept
{
    return a && b ? std::strcmp(a, b) == 0 : a == b;
}

char *my_strdup(const char *text) noexcept
{
    if (!text)
        return nullptr;
    std::size_t length = std::strlen(text) + 1;
    auto *copy = static_cast<char *>(std::malloc(length));
    if (copy)
        std::memcpy(copy, text, length);
    return copy;
}

StringIntHash string_int_hash_new(void) noexcept
{
    return StringIntHash{0, 0, nullptr};
}

// Builds a new table for n entries and swaps it in only when all are moved, so a failure returns 0
// with the old map intact. Key pointers are carried over, but the nodes are new: pointers and
// iterators into the old ones become invalid.
int string_int_hash_resize(StringIntHash *map, int n) noexcept
{
    // The spare buckets keep string_int_hash_set below from growing the new table while it is
    // being filled, so the two functions do not recurse further. For n = 0 there are still 2
    // buckets.
    StringIntHash rebuilt{0, n * 6 / 5 + 2, nullptr};
    // Zeroed memory makes every bucket an empty list.
    rebuilt.buckets = static_cast<StringIntPairList *>(
        std::calloc(static_cast<std::size_t>(rebuilt.size), sizeof(StringIntPairList)));
    if (!rebuilt.buckets)
        return 0;
    for (StringIntHashIterator it = string_int_hash_first(map); !string_int_hash_done(&it);
         string_int_hash_next(&it)) {
        StringIntPairNode *node = it.position.node;
        if (!string_int_hash_set(&rebuilt, node->key, node->value)) {
            string_int_hash_clear(&rebuilt);
            return 0;
        }
    }
    string_int_hash_clear(map);
    *map = rebuilt;
    return 1;
}

// Returns 1 when the value is stored, and 0 for a null key or when memory runs out. A new map gets
// 10 * 6 / 5 + 2 = 14 buckets on its first entry; these last for 12 entries, and the next call
// asks for 34, which gives 42. For a key already present only the value changes, and the old key
// pointer stays.
int string_int_hash_set(StringIntHash *map, char *key, int value) noexcept
{
    if (!key)
        return 0;
    // A failed growth leaves the map as it was; it still takes the entry while it has buckets.
    if (map->size < map->count * 6 / 5 + 1)
        string_int_hash_resize(map, map->count * 2 + 10);
    if (map->size == 0)
        return 0;
    if (StringIntPairNode *node = find_node(*map, key)) {
        node->value = value;
        return 1;
    }
    // Hashed only now, since the growth above may have changed the size.
    if (!string_int_hash_pair_list_push_front(&map->buckets[hash_string(key, map->size)], key, value))
        return 0;
    ++map->count;
    return 1;
}

// The map is passed by value but shares its buckets, so the pointer refers to the stored value
// itself. It holds until the entry is removed or the map is resized or cleared.
int *string_int_hash_get(StringIntHash map, const char *key) noexcept
{
    StringIntPairNode *node = find_node(map, key);
    return node ? &node->value : nullptr;
}

int string_int_hash_contains_key(StringIntHash map, const char *key) noexcept
{
    return find_node(map, key) != nullptr;
}

void string_int_hash_remove(StringIntHash *map, const char *key) noexcept
{
    if (map->size == 0 || !key)
        return;
    StringIntPairList &bucket = map->buckets[hash_string(key, map->size)];
    for (StringIntPairListPosition at = string_int_hash_pair_list_first(&bucket);
         !string_int_hash_pair_list_done(&at); string_int_hash_pair_list_next(&at)) {
        if (string_equal(at.node->key, key)) {
            string_int_hash_pair_list_remove(&bucket, &at);
            --map->count;
            break;
        }
    }
    // Runs even if the key was not found, so a removal can rebuild the map without removing
    // anything.
    shrink_check(*map);
}

// Frees nodes and buckets but not the key texts, and leaves an empty map that can be filled or
// cleared again.
void string_int_hash_clear(StringIntHash *map) noexcept
{
    for (int i = 0; i < map->size && map->buckets; ++i)
        string_int_hash_pair_list_clear(&map->buckets[i]);
    std::free(map->buckets);
    *map = string_int_hash_new();
}

int string_int_hash_empty(StringIntHash map) noexcept
{
    return map.count == 0;
}

// The iterator keeps the map's address, so the map must stay in place during the walk. Entries
// come in bucket order, not in the order they were added.
StringIntHashIterator string_int_hash_first(StringIntHash *map) noexcept
{
    StringIntHashIterator iterator{map, 0, {nullptr, nullptr}};
    settle(iterator);
    return iterator;
}

void string_int_hash_next(StringIntHashIterator *iterator) noexcept
{
    if (string_int_hash_done(iterator))
        return;
    string_int_hash_pair_list_next(&iterator->position);
    if (!iterator->position.node) {
        ++iterator->index;
        settle(*iterator);
    }
}

int string_int_hash_done(const StringIntHashIterator *iterator) noexcept
{
    return !iterator->map->buckets || iterator->index >= iterator->map->size;
}

// Gives the address of the node's own key pointer; the entry is not rehashed if the key is changed
// through it.
char **string_int_hash_key(const StringIntHashIterator *iterator) noexcept
{
    return string_int_hash_done(iterator) ? nullptr : &iterator->position.node->key;
}

int *string_int_hash_value(const StringIntHashIterator *iterator) noexcept
{
    return string_int_hash_done(iterator) ? nullptr : &iterator->position.node->value;
}

// Moves on to the next entry by itself, so the caller must not call next as well. When the map is
// rebuilt, the walk starts over and entries already visited come up again.
void string_int_hash_remove_iterator(StringIntHashIterator *iterator) noexcept
{
    if (string_int_hash_done(iterator))
        return;
    StringIntHash *map = iterator->map;
    string_int_hash_pair_list_remove(&map->buckets[iterator->index], &iterator->position);
    --map->count;
    if (!iterator->position.node) {
        ++iterator->index;
        settle(*iterator);
    }
    // A rebuild frees every node the iterator could point at; it restarts on the new map.
    if (shrink_check(*map))
        *iterator = string_int_hash_first(map);
}

int inVirusWhiteList(const char *host) noexcept
{
    if (!host)
        return 0;
    for (const auto &slot : viruswhitelist) {
        // A fragment may fill its slot without a terminating NUL, hence the bounded length here
        // and the %.*s in the traces.
        std::string_view fragment(slot, strnlen(slot, sizeof slot));
        if (fragment.empty())
            break;
        int length = static_cast<int>(fragment.size());
        dprintf(7, "[%.*s]\n", length, slot);
        if (std::string_view(host).find(fragment) != std::string_view::npos) {
            dprintf(7, "The listed domain is:[%.*s]", length, slot);
            return 1;
        }
    }
    return 0;
}

// Reads the file and builds the map anew on each call, so an edited list takes effect at the next
// one. A null path or a file that cannot be opened counts as not listed.
int inVirusWhiteList_hash(const char *text, const char *path) noexcept
{
    if (!path)
        return 0;
    vetrel::UniqueFile file(std::fopen(path, "r"));
    if (!file)
        return 0;
    // The function is noexcept, so a bad_alloc leaving it would end the process.
    try {
        std::string content = whole_file(file.get());
        file.reset();
        return whitelist_match(text, content);
    } catch (const std::bad_alloc &) {
        return 0;  // out of memory: not whitelisted, the response is scanned
    }
}

}  // extern "C"
