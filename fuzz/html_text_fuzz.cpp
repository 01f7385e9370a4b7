// ConvertHTMLToText on arbitrary bytes in an allocation of exactly their size: it stays inside
// the buffer, the text is never longer than the input, the rest of the old length is zeroed, and
// a page without '<' and '&' comes back unchanged.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "vetrel/html_text.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    if (size > 1u << 20)
        return 0;
    std::unique_ptr<char[]> buffer(new char[size == 0 ? 1 : size]);
    std::memcpy(buffer.get(), data, size);
    int length = static_cast<int>(size);
    ConvertHTMLToText(buffer.get(), &length);
    if (length < 0 || static_cast<std::size_t>(length) > size)
        std::abort();
    for (std::size_t k = static_cast<std::size_t>(length); k < size; ++k)
        if (buffer[k] != '\0')
            std::abort();
    bool markup = std::memchr(data, '<', size) || std::memchr(data, '&', size);
    if (!markup && (static_cast<std::size_t>(length) != size ||
                    std::memcmp(buffer.get(), data, size) != 0))
        std::abort();
    return 0;
}
