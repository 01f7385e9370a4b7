// Reading the list files: line counts, one line at a time from a stream, or the whole file at once
// for the loader, all with the same line rule.
#include "list_files.h"

#include <algorithm>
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

LineReader::~LineReader()
{
    std::free(carry_);
}

bool LineReader::refill()
{
    position_ = 0;
    end_ = std::fread(block_, 1, sizeof block_, file_);
    next_lf_ = next_cr_ = unknown;
    if (end_ == 0)
        return false;
    any_byte_ = true;
    return true;
}

bool LineReader::keep(const char *bytes, std::size_t size)
{
    if (carry_size_ + size + 1 > carry_capacity_) {
        std::size_t capacity = std::max<std::size_t>(64, (carry_size_ + size + 1) * 2);
        auto *grown = static_cast<char *>(std::realloc(carry_, capacity));
        if (!grown) {
            out_of_memory_ = true;
            return false;
        }
        carry_ = grown;
        carry_capacity_ = capacity;
    }
    std::memcpy(carry_ + carry_size_, bytes, size);
    carry_size_ += size;
    carry_[carry_size_] = '\0';
    return true;
}

// The position of the next line end in the block, or end_. The next LF and the next CR are each
// searched for once and kept, so that a file without CR is not searched for one on every line.
std::size_t LineReader::next_line_end()
{
    auto find = [this](std::size_t &cached, char c) {
        if (cached == unknown || cached < position_) {
            const void *hit = std::memchr(block_ + position_, c, end_ - position_);
            cached = hit ? static_cast<std::size_t>(static_cast<const char *>(hit) - block_) : end_;
        }
        return cached;
    };
    return std::min(find(next_lf_, '\n'), find(next_cr_, '\r'));
}

bool LineReader::next(std::span<char> &line)
{
    if (carry_handed_out_) {
        carry_size_ = 0;
        carry_handed_out_ = false;
    }
    while (!finished_) {
        if (position_ < end_) {
            std::size_t line_end = next_line_end();
            if (line_end < end_) {
                std::size_t start = position_;
                position_ = line_end + 1;
                block_[line_end] = '\0';
                if (carry_size_ == 0) {
                    line = std::span<char>(block_ + start, line_end - start);
                    return true;
                }
                if (!keep(block_ + start, line_end - start))
                    return false;
                line = std::span<char>(carry_, carry_size_);
                carry_handed_out_ = true;
                return true;
            }
            if (!keep(block_ + position_, end_ - position_))
                return false;
            position_ = end_;
        }
        if (!at_end_ && refill())
            continue;
        at_end_ = true;
        finished_ = true;
        // The text after the last line end is one more line, unless the file is empty.
        if (!any_byte_)
            return false;
        if (carry_size_ == 0 && !keep("", 0))
            return false;
        line = std::span<char>(carry_, carry_size_);
        carry_handed_out_ = true;
        return true;
    }
    return false;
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

int numLines(FILE *file) noexcept
{
    return file ? static_cast<int>(count_and_rewind(file).lines()) : 0;
}

int numWildCardLines(FILE *file) noexcept
{
    return file ? static_cast<int>(count_and_rewind(file).wildcard_lines()) : 0;
}

// The line is gathered in a buffer that doubles as it fills, where the line of the documented
// reader grows by 15 bytes at a time: the text returned is the same, without the quadratic
// copying on long lines.
char *readURL(FILE *file) noexcept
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
