// The line format of the URL and domain list files: a line ends at a line feed, at a carriage
// return or at the end of the file, every other byte (NUL and 0xFF included) is data, and the text
// after the last line end is one more line; an empty file has no line.
#pragma once

#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string_view>

namespace vetrel {

inline bool is_list_line_end(char c)
{
    return c == '\n' || c == '\r';
}

// Counts lines, and lines that hold '*' anywhere in their bytes, over text fed in pieces.
class LineCounter {
public:
    void feed(std::string_view piece);
    // Line-end bytes plus one when any byte was fed.
    std::size_t lines() const { return line_ends_ + (any_byte_ ? 1 : 0); }
    std::size_t wildcard_lines() const { return wildcard_lines_ + (star_in_line_ ? 1 : 0); }

private:
    std::size_t line_ends_ = 0;
    std::size_t wildcard_lines_ = 0;
    bool any_byte_ = false;
    bool star_in_line_ = false;
};

// Cuts the size bytes at data (followed by room for one more byte) into lines in place: each
// line end, and the byte behind the last line, becomes a NUL. Calls emit(line) for every line in
// order, with the line's bytes up to (not including) that NUL.
template <typename Emit>
void cut_list_lines(char *data, std::size_t size, Emit &&emit)
{
    if (size == 0)
        return;
    data[size] = '\0';
    std::size_t start = 0;
    for (std::size_t i = 0; i <= size; ++i) {
        if (i == size || is_list_line_end(data[i])) {
            data[i] = '\0';
            emit(std::string_view(data + start, i - start));
            start = i + 1;
        }
    }
}

struct FreeDeleter {
    void operator()(void *block) const noexcept { std::free(block); }
};

// The bytes of a file from its current position to its end, in one malloc'ed buffer.
struct FileBytes {
    std::unique_ptr<char, FreeDeleter> data;
    std::size_t size = 0;
    std::string_view view() const { return {data.get(), size}; }
};

// Reads the rest of file into bytes, with room for one more byte behind them: false when memory
// runs out or reading fails.
bool read_rest_of_file(FILE *file, FileBytes &bytes);

// A new malloc'ed NUL-terminated copy of text, or null when memory runs out.
char *malloc_text(std::string_view text);

}  // namespace vetrel
