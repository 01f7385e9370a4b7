// getPopUpIndex against a byte-by-byte reference: the first "<html" or "<HTML" that lies wholly in
// the bytes before the last one and before any NUL, then the first '>' from there in the whole
// buffer; the buffer must come back unchanged.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "vetrel/body_relay.h"

namespace {

bool tag_at(const std::vector<char> &bytes, std::size_t at, std::size_t searched)
{
    static const char lower[] = "<html";
    static const char upper[] = "<HTML";
    if (at + 5 > searched)
        return false;
    return std::memcmp(&bytes[at], lower, 5) == 0 || std::memcmp(&bytes[at], upper, 5) == 0;
}

int reference_index(const std::vector<char> &bytes)
{
    if (bytes.empty())
        return -1;
    std::size_t searched = 0;
    while (searched < bytes.size() - 1 && bytes[searched] != '\0')
        ++searched;
    for (std::size_t at = 0; at < searched; ++at) {
        if (!tag_at(bytes, at, searched))
            continue;
        for (std::size_t close = at; close < bytes.size(); ++close)
            if (bytes[close] == '>')
                return static_cast<int>(close) + 1;
        return -1;
    }
    return -1;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    std::vector<char> bytes(data, data + size);
    const std::vector<char> original = bytes;
    int index = getPopUpIndex(bytes.data(), static_cast<int>(bytes.size()));
    if (index != reference_index(bytes) || bytes != original)
        std::abort();
    return 0;
}
