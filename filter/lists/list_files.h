// The line format of the URL and domain list files: a line ends at a line feed, at a carriage
// return or at the end of the file, every other byte (NUL and 0xFF included) is data, and the text
// after the last line end is one more line; an empty file has no line.
#pragma once

#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <span>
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

// Reads the lines of a stream one at a time through a fixed block, the way the loader takes
// them: every line is handed out NUL-terminated where its line end was, so that it is a C text.
class LineReader {
public:
    explicit LineReader(FILE *file) : file_(file) {}
    ~LineReader();
    LineReader(const LineReader &) = delete;
    LineReader &operator=(const LineReader &) = delete;

    // The next line, valid until the next call, its bytes followed by a NUL; they are the reader's
    // own, so the caller may change them in place. False after the last line, or when memory for
    // a line that spans blocks runs out (out_of_memory() then tells). A read error ends the file.
    bool next(std::span<char> &line);
    bool out_of_memory() const { return out_of_memory_; }

private:
    static constexpr std::size_t block_size = 64 * 1024;
    static constexpr std::size_t unknown = static_cast<std::size_t>(-1);

    bool refill();
    bool keep(const char *bytes, std::size_t size);
    std::size_t next_line_end();

    FILE *file_;
    char block_[block_size];
    std::size_t position_ = 0;
    std::size_t end_ = 0;
    std::size_t next_lf_ = unknown;   // where the next LF (CR) lies from position_ on, end_ if none
    std::size_t next_cr_ = unknown;
    char *carry_ = nullptr;      // a line that spans blocks
    std::size_t carry_size_ = 0;
    std::size_t carry_capacity_ = 0;
    bool carry_handed_out_ = false;
    bool any_byte_ = false;
    bool at_end_ = false;
    bool finished_ = false;
    bool out_of_memory_ = false;
};

// A new malloc'ed NUL-terminated copy of text, or null when memory runs out.
char *malloc_text(std::string_view text);

}  // namespace vetrel
