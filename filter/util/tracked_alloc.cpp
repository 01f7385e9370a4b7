// The tracked allocator: every block carries a header with a live tag, and the live blocks stay
// linked in a list, so that a block freed twice (or never handed out) is caught at once.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "vetrel/util.h"

namespace {

// In front of each MemBlock lies the list the block belongs to, so that mem_free_, which is not
// told the list, can unlink a block that heads or ends a caller's list as well as the global one.
// The MemBlock itself lies right in front of the caller's bytes, and the whole prefix is padded so
// that those bytes keep the system allocator's alignment.
constexpr std::size_t owner_size = sizeof(MemBlockList *);
constexpr std::size_t prefix_size =
    (owner_size + sizeof(MemBlock) + alignof(std::max_align_t) - 1) / alignof(std::max_align_t) *
    alignof(std::max_align_t);
constexpr std::size_t header_offset = prefix_size - sizeof(MemBlock);

using low_memory_handler = void (*)();

MemBlockList live_blocks;
std::size_t bytes_in_use;
unsigned long allocation_count;
unsigned long free_count;

// Handlers called once each before the one retry of a refused allocation. Nothing registers any
// in this library; the list is kept so that the retry rule stays in one place.
constexpr std::size_t low_memory_handler_capacity = 8;
low_memory_handler low_memory_handlers[low_memory_handler_capacity];
std::size_t low_memory_handler_count;

void *system_alloc(std::size_t bytes)
{
    if (void *memory = std::malloc(bytes))
        return memory;
    for (std::size_t i = 0; i < low_memory_handler_count; ++i)
        low_memory_handlers[i]();
    return std::malloc(bytes);
}

void append(MemBlockList *list, MemBlock *block)
{
    block->next = nullptr;
    block->prev = list->tail;
    if (list->tail)
        list->tail->next = block;
    else
        list->head = block;
    list->tail = block;
}

void unlink(MemBlockList *list, MemBlock *block)
{
    if (block->prev)
        block->prev->next = block->next;
    else
        list->head = block->next;
    if (block->next)
        block->next->prev = block->prev;
    else
        list->tail = block->prev;
    block->next = block->prev = nullptr;
}

char *start_of(MemBlock *header)
{
    return reinterpret_cast<char *>(header) - header_offset;
}

MemBlockList *owner_of(MemBlock *header)
{
    MemBlockList *owner;
    std::memcpy(&owner, reinterpret_cast<char *>(header) - owner_size, owner_size);
    return owner;
}

}  // namespace

extern "C" {

void *mem_alloc_(MemBlockList *list, size_t size, const char *file, int line) noexcept
{
    // The header records the size in 32 bits.
    if (size > UINT32_MAX || size > SIZE_MAX - prefix_size)
        return nullptr;
    auto *start = static_cast<char *>(system_alloc(prefix_size + size));
    if (!start)
        return nullptr;
    MemBlockList *owner = list ? list : &live_blocks;
    auto *header = reinterpret_cast<MemBlock *>(start + header_offset);
    std::memcpy(start + header_offset - owner_size, &owner, owner_size);
    header->size = static_cast<uint32_t>(size);
    header->file = file;
    header->line = line;
    header->tag = VETREL_MEM_TAG_LIVE;
    append(owner, header);
    bytes_in_use += size;
    ++allocation_count;
    return header + 1;
}

char *mem_strdup_(MemBlockList *list, const char *text, const char *file, int line) noexcept
{
    if (!text)
        return nullptr;
    std::size_t length = std::strlen(text);
    auto *copy = static_cast<char *>(mem_alloc_(list, length + 1, file, line));
    if (copy)
        std::memcpy(copy, text, length + 1);
    return copy;
}

void mem_free_(void *pointer, const char *file, int line) noexcept
{
    if (!pointer)
        return;
    MemBlock *header = static_cast<MemBlock *>(pointer) - 1;
    if (header->tag != VETREL_MEM_TAG_LIVE) {
        std::printf("Memory tag error - %p - %s (%ld)\n", static_cast<void *>(header),
                    file ? file : "<Unknown>", static_cast<long>(line));
        std::fflush(stdout);
        std::abort();
    }
    bytes_in_use -= header->size;
    unlink(owner_of(header), header);
    header->tag = VETREL_MEM_TAG_FREED;
    ++free_count;
    std::free(start_of(header));
}

}  // extern "C"
