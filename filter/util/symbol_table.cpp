// The hashed symbol table behind the exact entries of the URL lists: 256 chains indexed by the
// byte sum of a name, newest symbol first, memory from the tracked allocator.
#include <cstring>

#include "vetrel/util.h"

namespace {

// Keeps names with optional text values and finds them again through a hash. Each symbol is linked
// into two lists at once: the table-wide list, which deletion walks, and the chain of its hash,
// which lookup walks. The hash is the byte sum modulo 256, so the order of the letters does not
// count: "ab" and "ba" both give 97 + 98 = 195 and share a chain.
unsigned char hash_of(const char *name)
{
    unsigned int sum = 0;
    for (const unsigned char *byte = reinterpret_cast<const unsigned char *>(name); *byte; ++byte)
        sum += *byte;
    return static_cast<unsigned char>(sum);
}

}  // namespace

extern "C" {

SymbolTable *sym_create_table_(const char *file, int line) noexcept
{
    auto *table = static_cast<SymbolTable *>(mem_alloc_(nullptr, sizeof(SymbolTable), file, line));
    if (table)
        std::memset(table, 0, sizeof *table);
    return table;
}

// Both texts are copied. An existing symbol of the same name is not looked for: the new one goes
// to the front of the chain and hides the older one from lookup.
Symbol *sym_create_symbol_(SymbolTable *table, const char *name, const char *value,
                           const char *file, int line) noexcept
{
    if (!table || !name)
        return nullptr;
    std::size_t name_size = std::strlen(name) + 1;
    // One block holds the record and, right behind it, the name.
    auto *symbol =
        static_cast<Symbol *>(mem_alloc_(nullptr, sizeof(Symbol) + name_size, file, line));
    if (!symbol)
        return nullptr;
    char *value_copy = nullptr;
    if (value) {
        value_copy = mem_strdup_(nullptr, value, file, line);
        if (!value_copy) {
            mem_free_(symbol, file, line);
            return nullptr;
        }
    }
    // Linking starts only after both allocations have succeeded, so a failure above leaves the
    // table unchanged.
    unsigned char hash = hash_of(name);
    symbol->next = table->symbols;
    symbol->prev = nullptr;
    symbol->chain_next = table->buckets[hash];
    symbol->chain_prev = nullptr;
    symbol->name = reinterpret_cast<char *>(symbol + 1);
    symbol->value = value_copy;
    symbol->data = nullptr;
    symbol->hash = hash;
    std::memcpy(symbol->name, name, name_size);

    if (table->symbols)
        table->symbols->prev = symbol;
    table->symbols = symbol;
    if (table->buckets[hash])
        table->buckets[hash]->chain_prev = symbol;
    table->buckets[hash] = symbol;
    ++table->count;
    return symbol;
}

Symbol *sym_lookup_symbol(SymbolTable *table, const char *name) noexcept
{
    if (!table || !name)
        return nullptr;
    for (Symbol *symbol = table->buckets[hash_of(name)]; symbol; symbol = symbol->chain_next) {
        if (std::strcmp(symbol->name, name) == 0)
            return symbol;
    }
    return nullptr;
}

void sym_delete_table(SymbolTable *table) noexcept
{
    if (!table)
        return;
    Symbol *symbol = table->symbols;
    while (symbol) {
        // The successor is read before its symbol is freed; the name goes with the symbol's block,
        // and data is not freed.
        Symbol *next = symbol->next;
        mem_free_(symbol->value, nullptr, 0);
        mem_free_(symbol, nullptr, 0);
        symbol = next;
    }
    mem_free_(table, nullptr, 0);
}

int sym_hash(const char *name) noexcept
{
    return name ? hash_of(name) : 0;
}

}  // extern "C"
