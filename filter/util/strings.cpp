// White-space trimming in place and a file's size, for the list and phrase loaders.
#include <sys/stat.h>

#include <cstdint>
#include <cstring>

#include "vetrel/util.h"
#include "white_space.h"

using vetrel::is_white_space;

extern "C" {

char *ltrim(char *text) noexcept
{
    if (!text)
        return text;
    std::size_t leading = 0;
    while (is_white_space(text[leading]))
        ++leading;
    // One move of the rest leaves the same text as removing the first character one at a time.
    if (leading > 0)
        std::memmove(text, text + leading, std::strlen(text + leading) + 1);
    return text;
}

char *strcrop(char *text) noexcept
{
    if (!text)
        return text;
    std::size_t length = std::strlen(text);
    while (length > 0 && is_white_space(text[length - 1]))
        --length;
    text[length] = '\0';
    return text;
}

char *trim(char *text) noexcept
{
    return strcrop(ltrim(text));
}

int32_t get_file_size(const char *path) noexcept
{
    struct stat status;
    if (!path || stat(path, &status) != 0)
        return -1;
    // A size beyond 32 bits cannot be reported; a 32-bit stat() fails the same way (EOVERFLOW).
    if (status.st_size > INT32_MAX)
        return -1;
    return static_cast<int32_t>(status.st_size);
}

}  // extern "C"
