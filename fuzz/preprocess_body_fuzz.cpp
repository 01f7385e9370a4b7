// preProcessBody on arbitrary bytes, at every start alignment: the output is NUL-terminated at its
// reported length, never longer than the input, holds no NUL, no ASCII capital, no CR/tab/LF, no
// two spaces in a row and no trailing space, and equals the byte-by-byte rule exactly.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "vetrel/httpBody_iter.h"

namespace {

std::string normalised_by_rule(const std::uint8_t *body, std::size_t size)
{
    std::string out;
    bool pending_space = false;
    for (std::size_t i = 0; i < size; ++i) {
        std::uint8_t c = body[i];
        if (c == 0)
            continue;
        if (c == ' ' || c == '\r' || c == '\t' || c == '\n') {
            pending_space = true;
            continue;
        }
        if (pending_space)
            out += ' ';
        pending_space = false;
        out += static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
    }
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    if (size == 0 || size > 1u << 20)
        return 0;
    // The first byte picks the start alignment of the body in its own allocation.
    std::size_t offset = data[0] % 8;
    std::vector<char> storage(offset + size);  // never empty: memcpy needs a real address
    std::memcpy(storage.data() + offset, data + 1, size - 1);
    const char *body = storage.data() + offset;
    std::size_t body_size = size - 1;

    int length = -1;
    char *text = preProcessBody(body, static_cast<int>(body_size), &length);
    if (!text || length < 0 || static_cast<std::size_t>(length) > body_size || text[length] != '\0')
        std::abort();
    for (int i = 0; i < length; ++i) {
        unsigned char c = static_cast<unsigned char>(text[i]);
        if (c == '\0' || (c >= 'A' && c <= 'Z') || c == '\r' || c == '\t' || c == '\n')
            std::abort();
        if (c == ' ' && (i + 1 == length || text[i + 1] == ' '))
            std::abort();
    }
    if (std::string(text, static_cast<std::size_t>(length)) !=
        normalised_by_rule(reinterpret_cast<const std::uint8_t *>(body), body_size))
        std::abort();
    std::free(text);
    return 0;
}
