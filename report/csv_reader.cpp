#include "csv_reader.h"

#include <cerrno>
#include <cstring>
#include <new>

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

RecordScan malformed(Malformation why)
{
    RecordScan scan;
    scan.status = ScanStatus::malformed;
    scan.malformation = why;
    return scan;
}

RecordScan need_more()
{
    return RecordScan{};
}

} // namespace

RecordScan scan_record(std::string_view data, bool at_end)
{
    const char *p = data.data();
    const std::size_t n = data.size();
    if (n == 0) {
        RecordScan scan;
        scan.status = at_end ? ScanStatus::end : ScanStatus::need_more;
        return scan;
    }

    RecordScan scan;
    std::size_t field = 0;
    std::size_t i = 0;
    for (;;) {
        FieldSpan span;
        std::size_t next;  // index of the byte after the field: a comma, a line feed, or n
        if (i < n && p[i] == '"') {
            span.offset = i + 1;
            std::size_t j = i + 1;
            for (;;) {
                const void *quote = std::memchr(p + j, '"', n - j);
                if (quote == nullptr)
                    return at_end ? malformed(Malformation::unterminated_quote) : need_more();
                std::size_t q = static_cast<std::size_t>(static_cast<const char *>(quote) - p);
                if (q + 1 == n && !at_end)
                    return need_more();  // the next byte decides: a doubled quote or the end
                if (q + 1 < n && p[q + 1] == '"') {
                    span.doubled_quotes = true;
                    j = q + 2;
                    continue;
                }
                span.length = q - span.offset;
                next = q + 1;
                break;
            }
            if (next < n && p[next] != ',' && p[next] != '\n')
                return malformed(Malformation::text_after_closing_quote);
        } else {
            std::size_t j = i;
            while (j < n && !unquoted_stops[static_cast<unsigned char>(p[j])])
                ++j;
            if (j == n && !at_end)
                return need_more();
            if (j < n && p[j] == '"')
                return malformed(Malformation::quote_in_unquoted_field);
            span.offset = i;
            span.length = j - i;
            next = j;
        }
        if (field < column_count)
            scan.fields[field] = span;
        ++field;
        if (next == n) {
            scan.consumed = n;
            break;
        }
        if (p[next] == '\n') {
            scan.consumed = next + 1;
            break;
        }
        i = next + 1;
    }
    scan.status = ScanStatus::record;
    return scan;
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
        buffer_.reset(new (std::nothrow) char[capacity_]);
        if (!buffer_) {
            error_ = ENOMEM;
            return final_ = ReadStatus::failed;
        }
    }
    for (;;) {
        char *base = buffer_.get() + begin_;
        RecordScan scan = scan_record(std::string_view(base, end_ - begin_), source_done_);
        switch (scan.status) {
        case ScanStatus::record:
            for (std::size_t k = 0; k < column_count; ++k) {
                const FieldSpan &span = scan.fields[k];
                std::size_t length = span.length;
                if (span.doubled_quotes)
                    length = collapse_doubled_quotes(base + span.offset, length);
                record.fields[k] = std::string_view(base + span.offset, length);
            }
            begin_ += scan.consumed;
            ++records_read_;
            return ReadStatus::record;
        case ScanStatus::end:
            return final_ = ReadStatus::end;
        case ScanStatus::malformed:
            malformation_ = scan.malformation;
            return final_ = ReadStatus::malformed;
        case ScanStatus::need_more:
            if (!refill())
                return final_ = ReadStatus::failed;
            break;
        }
    }
}

// Moves the unfinished record to the front, doubling the buffer when the record already fills it,
// then reads until the buffer is full or the source ends. Filling it completely keeps the rescans
// of a record that outgrows the buffer geometric, so a huge field costs linear time.
bool CsvReader::refill()
{
    if (begin_ > 0) {
        std::memmove(buffer_.get(), buffer_.get() + begin_, end_ - begin_);
        end_ -= begin_;
        begin_ = 0;
    } else if (end_ == capacity_ && !grow()) {
        return false;
    }
    while (end_ < capacity_) {
        std::ptrdiff_t got = source_.read(buffer_.get() + end_, capacity_ - end_);
        if (got < 0) {
            error_ = errno;
            return false;
        }
        if (got == 0) {
            source_done_ = true;
            break;
        }
        end_ += static_cast<std::size_t>(got);
    }
    return true;
}

bool CsvReader::grow()
{
    std::size_t bigger = capacity_ * 2;
    char *fresh = bigger > capacity_ ? new (std::nothrow) char[bigger] : nullptr;
    if (fresh == nullptr) {
        error_ = ENOMEM;
        return false;
    }
    std::memcpy(fresh, buffer_.get(), end_);
    buffer_.reset(fresh);
    capacity_ = bigger;
    return true;
}

} // namespace tablegen
