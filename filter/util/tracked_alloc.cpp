// The tracked allocator: every block carries a header with a live tag, and the live blocks stay
// linked in a list, so that a block freed twice (or never handed out) is caught at once.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "vetrel/util.h"

namespace {

// The list a block belongs to is kept in front of its MemBlock, so that mem_free_, which is not
// told the list, can unlink a block that heads or ends a caller's list as well as the global one.
// The MemBlock itself still lies right in front of the caller's bytes.
struct TrackedBlock {
    MemBlockList *owner;
    MemBlock header;
};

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

TrackedBlock *tracked_block_of(MemBlock *header)
{
    return reinterpret_cast<TrackedBlock *>(reinterpret_cast<char *>(header) -
                                            offsetof(TrackedBlock, header));
}

}  // namespace

extern "C" {

void *mem_alloc_(MemBlockList *list, size_t size, const char *file, int line)
{
    // The header records the size in 32 bits.
    if (size > UINT32_MAX || size > SIZE_MAX - sizeof(TrackedBlock))
        return nullptr;
    auto *block = static_cast<TrackedBlock *>(system_alloc(sizeof(TrackedBlock) + size));
    if (!block)
        return nullptr;
    block->owner = list ? list : &live_blocks;
    MemBlock *header = &block->header;
    header->size = static_cast<uint32_t>(size);
    header->file = file;
    header->line = line;
    header->tag = VETREL_MEM_TAG_LIVE;
    append(block->owner, header);
    bytes_in_use += size;
    ++allocation_count;
    return header + 1;
}

char *mem_strdup_(MemBlockList *list, const char *text, const char *file, int line)
{
    if (!text)
        return nullptr;
    std::size_t length = std::strlen(text);
    auto *copy = static_cast<char *>(mem_alloc_(list, length + 1, file, line));
    if (copy)
        std::memcpy(copy, text, length + 1);
    return copy;
}

void mem_free_(void *pointer, const char *file, int line)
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
    TrackedBlock *block = tracked_block_of(header);
    bytes_in_use -= header->size;
    unlink(block->owner, header);
    header->tag = VETREL_MEM_TAG_FREED;
    ++free_count;
    std::free(block);
}

}  // extern "C"
