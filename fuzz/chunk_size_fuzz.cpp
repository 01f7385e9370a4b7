// getChunkSize against a deliberately simple reference: the hexadecimal digits up to the first
// other character, and the invalid marker once the value no longer fits in 32 bits.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "vetrel/socket.h"

namespace {

std::uint32_t reference_size(const char *line)
{
    std::uint64_t size = 0;
    for (const char *p = line; *p; ++p) {
        int digit;
        if (*p >= '0' && *p <= '9')
            digit = *p - '0';
        else if (*p >= 'a' && *p <= 'f')
            digit = *p - 'a' + 10;
        else if (*p >= 'A' && *p <= 'F')
            digit = *p - 'A' + 10;
        else
            break;
        size = size * 16 + static_cast<std::uint64_t>(digit);
        if (size > 0xFFFFFFFFull)
            return VETREL_CHUNK_SIZE_INVALID;
    }
    return static_cast<std::uint32_t>(size);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    std::vector<char> line(data, data + size);
    line.push_back('\0');
    if (getChunkSize(line.data()) != reference_size(line.data()))
        std::abort();
    return 0;
}
