// The access log's CSV dialect: records of up to eleven fields, read one at a time from a byte
// source through one buffer, so that memory stays flat whatever the size of the log. The record
// scanner is a pure function over bytes; the reader feeds it and keeps the buffer.
#pragma once

#include "byte_source.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string_view>

namespace tablegen {

inline constexpr std::size_t column_count = 11;

enum class Column : std::size_t {
    conn, pid, time, size, client, contenttype, status, categ, reason, domain, url
};

// The values of one record; missing fields are empty. The views point into the reader's buffer
// and stay valid until the reader's next call.
struct Record {
    std::array<std::string_view, column_count> fields{};
    std::string_view operator[](Column column) const { return fields[static_cast<std::size_t>(column)]; }
};

enum class ScanStatus { record, need_more, end, malformed };

// What makes a record unparseable. The dialect is read strictly, because a record that
// would have to be guessed at could put a stranger's bytes into the wrong column:
// - unterminated_quote: the file ends inside a quoted field;
// - quote_in_unquoted_field: a double quote in a field that did not begin with one (ab"c);
// - text_after_closing_quote: anything but a comma, a line feed or the end of the file after a
//   closing quote ("ab"c). This includes the CR of a CR LF line end after a quoted last field:
//   the CR belongs to the field, and a quoted field cannot hold bytes after its closing quote.
// Not errors: empty lines (a record whose values are all empty), short records, extra fields,
// NUL and every other byte inside fields, a CR inside an unquoted field.
enum class Malformation { none, unterminated_quote, quote_in_unquoted_field, text_after_closing_quote };

struct FieldSpan {
    std::size_t offset = 0;
    std::size_t length = 0;
    bool doubled_quotes = false;  // the span still holds "" pairs that stand for one quote
};

// One record's scan. A fresh (or restarted) RecordScan starts a record; after need_more it holds the
// progress, so that the next call, given the same bytes and more, goes on from there instead of
// starting over.
struct RecordScan {
    std::size_t consumed = 0;  // bytes of the record, its line feed included
    Malformation malformation = Malformation::none;
    // The first min(field_count, column_count) are the record's; fields beyond the eleventh are
    // checked, not kept.
    std::array<FieldSpan, column_count> fields{};
    std::size_t field_count = 0;

    std::size_t field_start = 0;  // offset of the current field
    std::size_t position = 0;     // where the search in the current field goes on
    bool doubled_quotes = false;  // seen so far in the current field

    // Ready for the next record; the spans are left as they are, field_count says what is valid.
    void restart()
    {
        consumed = 0;
        field_count = 0;
        field_start = 0;
        position = 0;
        doubled_quotes = false;
    }
};

// Scans the record at the start of `data`. `at_end` says that no byte follows `data`; without it, a
// record that `data` does not hold up to its line feed gives need_more.
ScanStatus scan_record(std::string_view data, bool at_end, RecordScan &scan);

// Turns each "" pair of a quoted field's text into one quote, in place; gives the new length.
std::size_t collapse_doubled_quotes(char *text, std::size_t length);

enum class ReadStatus { record, end, malformed, failed };

class CsvReader {
public:
    static constexpr std::size_t default_buffer_size = std::size_t{1} << 20;

    explicit CsvReader(ByteSource &source, std::size_t buffer_size = default_buffer_size);

    // The next record. end, malformed and failed are final: later calls give them again.
    ReadStatus next(Record &record);

    Malformation malformation() const { return malformation_; }
    int error() const { return error_; }  // errno of a failed read, ENOMEM when a record cannot fit
    std::uint64_t records_read() const { return records_read_; }

private:
    bool refill();
    bool grow();
    ReadStatus finish(ReadStatus status);

    ByteSource &source_;
    struct FreeBuffer {
        void operator()(char *buffer) const { std::free(buffer); }
    };
    std::unique_ptr<char, FreeBuffer> buffer_;
    std::size_t capacity_;
    std::size_t begin_ = 0;
    std::size_t end_ = 0;
    RecordScan scan_;
    bool source_done_ = false;
    ReadStatus final_ = ReadStatus::record;
    Malformation malformation_ = Malformation::none;
    int error_ = 0;
    std::uint64_t records_read_ = 0;
};

} // namespace tablegen
