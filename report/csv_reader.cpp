#include "csv_reader.h"

#include <algorithm>
#include <bit>
#include <cerrno>
#include <cstdint>
#include <cstring>

namespace tablegen {
namespace {

constexpr std::array<bool, 256> make_unquoted_stops()
{
    std::array<bool, 256> stops{};
    stops[static_cast<unsigned char>(',')] = true;
    stops[static_cast<unsigned char>('\n')] = true;
    stops[static_cast<unsigned char>('"')] = true;
    return stops;
}

constexpr std::array<bool, 256> unquoted_stops = make_unquoted_stops();

constexpr std::uint64_t every_byte(unsigned char c)
{
    return 0x0101010101010101ULL * c;
}

// Bit 7 of each byte of `word` that is zero; exact up to the first zero byte, which is all that
// find_unquoted_stop uses.
constexpr std::uint64_t zero_bytes(std::uint64_t word)
{
    return (word - every_byte(0x01)) & ~word & every_byte(0x80);
}

// The first comma, line feed or quote at or after `j`, or n. Eight bytes at a time: an unquoted
// field is where the reader spends its time.
std::size_t find_unquoted_stop(const char *p, std::size_t j, std::size_t n)
{
    if constexpr (std::endian::native == std::endian::little) {
        for (; j + 8 <= n; j += 8) {
            std::uint64_t word;
            std::memcpy(&word, p + j, 8);
            std::uint64_t stops = zero_bytes(word ^ every_byte(',')) | zero_bytes(word ^ every_byte('\n')) |
                                  zero_bytes(word ^ every_byte('"'));
            if (stops != 0)
                return j + static_cast<std::size_t>(std::countr_zero(stops)) / 8;
        }
    }
    while (j < n && !unquoted_stops[static_cast<unsigned char>(p[j])])
        ++j;
    return j;
}

} // namespace

// The progress lives in locals while the bytes are scanned (the compiler must assume that any
// store into `scan` could change what `p` points at) and goes back into `scan` on the way out.
ScanStatus scan_record(std::string_view data, bool at_end, RecordScan &scan)
{
    const char *p = data.data();
    const std::size_t n = data.size();
    if (n == 0)
        return at_end ? ScanStatus::end : ScanStatus::need_more;

    std::size_t field_count = scan.field_count;
    std::size_t start = scan.field_start;
    std::size_t position = scan.position;
    bool doubled_quotes = scan.doubled_quotes;
    auto stop = [&](ScanStatus status, std::size_t resume_at) {
        scan.field_count = field_count;
        scan.field_start = start;
        scan.position = resume_at;
        scan.doubled_quotes = doubled_quotes;
        return status;
    };
    auto fail = [&](Malformation why) {
        scan.malformation = why;
        return stop(ScanStatus::malformed, position);
    };

    for (;;) {
        FieldSpan span;
        std::size_t next;  // index of the byte after the field: a comma, a line feed, or n
        if (start < n && p[start] == '"') {
            std::size_t j = std::max(position, start + 1);
            for (;;) {
                const void *quote = std::memchr(p + j, '"', n - j);
                if (quote == nullptr)
                    return at_end ? fail(Malformation::unterminated_quote) : stop(ScanStatus::need_more, n);
                std::size_t q = static_cast<std::size_t>(static_cast<const char *>(quote) - p);
                if (q + 1 == n && !at_end)
                    return stop(ScanStatus::need_more, q);  // the next byte decides: doubled, or the end
                if (q + 1 < n && p[q + 1] == '"') {
                    doubled_quotes = true;
                    j = q + 2;
                    continue;
                }
                span = {start + 1, q - start - 1, doubled_quotes};
                next = q + 1;
                break;
            }
            if (next < n && p[next] != ',' && p[next] != '\n')
                return fail(Malformation::text_after_closing_quote);
        } else {
            std::size_t j = find_unquoted_stop(p, std::max(position, start), n);
            if (j == n && !at_end)
                return stop(ScanStatus::need_more, n);
            if (j < n && p[j] == '"')
                return fail(Malformation::quote_in_unquoted_field);
            span = {start, j - start, false};
            next = j;
        }
        if (field_count < column_count)
            scan.fields[field_count] = span;
        ++field_count;
        if (next == n || p[next] == '\n') {
            scan.consumed = next == n ? n : next + 1;
            return stop(ScanStatus::record, 0);
        }
        start = next + 1;
        position = next + 1;
        doubled_quotes = false;
    }
}

std::size_t collapse_doubled_quotes(char *text, std::size_t length)
{
    std::size_t out = 0;
    for (std::size_t in = 0; in < length; ++in) {
        text[out++] = text[in];
        if (text[in] == '"' && in + 1 < length && text[in + 1] == '"')
            ++in;
    }
    return out;
}

CsvReader::CsvReader(ByteSource &source, std::size_t buffer_size)
    : source_(source), capacity_(buffer_size == 0 ? 1 : buffer_size)
{
}

ReadStatus CsvReader::next(Record &record)
{
    if (final_ != ReadStatus::record)
        return final_;
    if (!buffer_) {
        buffer_.reset(static_cast<char *>(std::malloc(capacity_)));
        if (!buffer_) {
            error_ = ENOMEM;
            return finish(ReadStatus::failed);
        }
    }
    for (;;) {
        char *base = buffer_.get() + begin_;
        switch (scan_record(std::string_view(base, end_ - begin_), source_done_, scan_)) {
        case ScanStatus::record: {
            const std::size_t kept = std::min(scan_.field_count, column_count);
            for (std::size_t k = 0; k < kept; ++k) {
                const FieldSpan &span = scan_.fields[k];
                std::size_t length = span.length;
                if (span.doubled_quotes)
                    length = collapse_doubled_quotes(base + span.offset, length);
                record.fields[k] = std::string_view(base + span.offset, length);
            }
            for (std::size_t k = kept; k < column_count; ++k)
                record.fields[k] = std::string_view();
            begin_ += scan_.consumed;
            scan_.restart();
            ++records_read_;
            return ReadStatus::record;
        }
        case ScanStatus::end:
            return finish(ReadStatus::end);
        case ScanStatus::malformed:
            malformation_ = scan_.malformation;
            return finish(ReadStatus::malformed);
        case ScanStatus::need_more:
            if (!refill())
                return finish(ReadStatus::failed);
            break;
        }
    }
}

// The buffer is released at once: a reader is often kept until its table is complete.
ReadStatus CsvReader::finish(ReadStatus status)
{
    buffer_.reset();
    return final_ = status;
}

// Moves the unfinished record to the front, doubling the buffer when the record already fills it,
// then reads as much as fits. The scan's offsets count from the record's start, so they survive.
bool CsvReader::refill()
{
    if (begin_ > 0) {
        std::memmove(buffer_.get(), buffer_.get() + begin_, end_ - begin_);
        end_ -= begin_;
        begin_ = 0;
    } else if (end_ == capacity_ && !grow()) {
        return false;
    }
    std::ptrdiff_t got = source_.read(buffer_.get() + end_, capacity_ - end_);
    if (got < 0) {
        error_ = errno;
        return false;
    }
    if (got == 0)
        source_done_ = true;
    end_ += static_cast<std::size_t>(got);
    return true;
}

// realloc: a large block grows in place or by remapping, without copying the bytes or touching
// its pages again, which matters for a record of hundreds of megabytes.
bool CsvReader::grow()
{
    std::size_t bigger = capacity_ * 2;
    void *grown = bigger > capacity_ ? std::realloc(buffer_.get(), bigger) : nullptr;
    if (grown == nullptr) {
        error_ = ENOMEM;
        return false;
    }
    buffer_.release();
    buffer_.reset(static_cast<char *>(grown));
    capacity_ = bigger;
    return true;
}

} // namespace tablegen
