// Memory for the large tables of the list indexes.
#include "key_table.h"

#include <sys/mman.h>

namespace vetrel::lists {

namespace {

// Small tables come from calloc and large ones from an anonymous mapping, both zero-filled;
// release_table must get back the bytes and mapped values that allocate_table stored.
constexpr std::size_t huge_page = 2 * 1024 * 1024;
constexpr std::size_t mapped_from = 1024 * 1024;

}  // namespace

void *allocate_table(std::size_t &bytes, bool &mapped)
{
    mapped = bytes >= mapped_from;
    if (!mapped)
        return std::calloc(1, bytes);
    if (bytes > SIZE_MAX - huge_page)
        return nullptr;
    // Whole huge pages: 3 MiB becomes 4 MiB, and munmap later needs this stored size.
    bytes = (bytes + huge_page - 1) / huge_page * huge_page;
    void *memory = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (memory == MAP_FAILED)
        return nullptr;
    madvise(memory, bytes, MADV_HUGEPAGE);
    return memory;
}

void release_table(void *memory, std::size_t bytes, bool mapped)
{
    if (mapped)
        munmap(memory, bytes);
    else
        std::free(memory);
}

}  // namespace vetrel::lists
