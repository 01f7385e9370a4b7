// Reading the list files: line counts, one line at a time from a stream, or the whole file at once
// for the loader, all with the same line rule.
#include "list_files.h"

#include <sys/stat.h>

#include <cstring>

#include "vetrel/url_lists.h"

namespace vetrel {

void LineCounter::feed(std::string_view piece)
{
    if (!piece.empty())
        any_byte_ = true;
    for (char c : piece) {
        if (is_list_line_end(c)) {
            ++line_ends_;
            if (star_in_line_)
                ++wildcard_lines_;
            star_in_line_ = false;
        } else if (c == '*') {
            star_in_line_ = true;
        }
    }
}

bool read_rest_of_file(FILE *file, FileBytes &bytes)
{
    constexpr std::size_t first_capacity = 64 * 1024;
    std::size_t capacity = first_capacity;
    struct stat status;
    if (fstat(fileno(file), &status) == 0 && S_ISREG(status.st_mode) && status.st_size > 0 &&
        static_cast<unsigned long long>(status.st_size) < SIZE_MAX / 2)
        capacity = static_cast<std::size_t>(status.st_size) + 1;
    bytes.data.reset(static_cast<char *>(std::malloc(capacity)));
    bytes.size = 0;
    if (!bytes.data)
        return false;
    for (;;) {
        if (bytes.size == capacity) {
            if (capacity > SIZE_MAX / 2)
                return false;
            auto *grown = static_cast<char *>(std::realloc(bytes.data.get(), capacity * 2));
            if (!grown)
                return false;
            bytes.data.release();
            bytes.data.reset(grown);
            capacity *= 2;
        }
        std::size_t got = std::fread(bytes.data.get() + bytes.size, 1, capacity - bytes.size, file);
        bytes.size += got;
        if (got == 0)
            return !std::ferror(file);
    }
}

char *malloc_text(std::string_view text)
{
    auto *copy = static_cast<char *>(std::malloc(text.size() + 1));
    if (!copy)
        return nullptr;
    if (!text.empty())
        std::memcpy(copy, text.data(), text.size());
    copy[text.size()] = '\0';
    return copy;
}

}  // namespace vetrel

namespace {

// Counts the rest of the stream in blocks, then rewinds it.
vetrel::LineCounter count_and_rewind(FILE *file)
{
    vetrel::LineCounter counter;
    char block[16 * 1024];
    for (std::size_t got; (got = std::fread(block, 1, sizeof block, file)) > 0;)
        counter.feed(std::string_view(block, got));
    std::rewind(file);
    return counter;
}

}  // namespace

extern "C" {

int numLines(FILE *file)
{
    return file ? static_cast<int>(count_and_rewind(file).lines()) : 0;
}

int numWildCardLines(FILE *file)
{
    return file ? static_cast<int>(count_and_rewind(file).wildcard_lines()) : 0;
}

// The line is gathered in a buffer that doubles as it fills, where the line of the documented
// reader grows by 15 bytes at a time: the text returned is the same, without the quadratic
// copying on long lines.
char *readURL(FILE *file)
{
    if (!file)
        return nullptr;
    std::size_t capacity = 32;
    std::size_t length = 0;
    auto *line = static_cast<char *>(std::malloc(capacity));
    if (!line)
        return nullptr;
    flockfile(file);
    for (int c; (c = getc_unlocked(file)) != EOF && !vetrel::is_list_line_end(static_cast<char>(c));) {
        if (length + 1 == capacity) {
            auto *grown = static_cast<char *>(std::realloc(line, capacity * 2));
            if (!grown) {
                funlockfile(file);
                std::free(line);
                return nullptr;
            }
            line = grown;
            capacity *= 2;
        }
        line[length++] = static_cast<char>(c);
    }
    funlockfile(file);
    line[length] = '\0';
    return line;
}

}  // extern "C"
