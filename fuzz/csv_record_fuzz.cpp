// The CSV record reader against a deliberately simple reference (one byte at a time over the whole
// input), with the input handed out in chunks and a buffer of fuzzer-chosen sizes; each record is
// also written into all three tables, whose text must never carry a double quote or a tag from a
// value.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "csv_reader.h"
#include "output_buffer.h"
#include "tables.h"

namespace {

using namespace tablegen;

using Values = std::vector<std::string>;

// The outcome of one parse: the rows completed before it stopped, each with exactly column_count
// values, then the final status. The malformation stays none unless that status is malformed.
struct Parsed {
    std::vector<Values> records;
    ReadStatus final = ReadStatus::end;
    Malformation malformation = Malformation::none;
};

// Reads fields until a newline or the end of input closes the row. A trailing newline adds no row,
// but an empty line gives one row of empty values, and "a," ends with an empty second field.
Parsed reference_parse(std::string_view d)
{
    Parsed parsed;
    std::size_t pos = 0;
    // Rows already stored stay in the result; the row being read is dropped.
    auto fail = [&](Malformation why) {
        parsed.final = ReadStatus::malformed;
        parsed.malformation = why;
        return parsed;
    };
    while (pos < d.size()) {
        Values values;
        for (;;) {
            std::string value;
            if (pos < d.size() && d[pos] == '"') {
                ++pos;
                for (;;) {
                    if (pos == d.size())
                        return fail(Malformation::unterminated_quote);
                    if (d[pos] == '"') {
                        // A doubled quote stands for one, so "b""c" inside quotes gives b"c. A
                        // quote that is the last byte of input closes the field.
                        if (pos + 1 < d.size() && d[pos + 1] == '"') {
                            value += '"';
                            pos += 2;
                            continue;
                        }
                        ++pos;
                        break;
                    }
                    value += d[pos++];
                }
                // A carriage return counts as text here, while an unquoted field keeps it as part
                // of its value.
                if (pos < d.size() && d[pos] != ',' && d[pos] != '\n')
                    return fail(Malformation::text_after_closing_quote);
            } else {
                while (pos < d.size() && d[pos] != ',' && d[pos] != '\n') {
                    if (d[pos] == '"')
                        return fail(Malformation::quote_in_unquoted_field);
                    value += d[pos++];
                }
            }
            values.push_back(value);
            // Must come before the read of d[pos] below, which would otherwise pass the end.
            if (pos == d.size())
                break;
            if (d[pos++] == '\n')
                break;
        }
        // Short rows are padded with empty strings and surplus fields dropped, so the comparison
        // can index every column.
        values.resize(column_count);
        parsed.records.push_back(values);
    }
    return parsed;
}

// Since the whole cell text is searched, the tables' own markup must be free of double quotes too.
void check_tables(const Record &record)
{
    for (Table table : tables_in_order) {
        OutputBuffer html;
        append_cells(html, table, record);
        const std::string_view text = html.pending();
        if (text.find('"') != std::string_view::npos || text.find("<script") != std::string_view::npos)
            std::abort();
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    if (size < 2)
        return 0;
    // Chunks run from 1 to 256 bytes and buffers from 1 to 64: a second byte of 200 gives 200 & 63
    // = 8, so a buffer of 9.
    const std::size_t chunk = 1 + data[0];
    const std::size_t buffer_size = 1 + (data[1] & 63);
    const std::string_view input(reinterpret_cast<const char *>(data + 2), size - 2);

    const Parsed expected = reference_parse(input);
    MemorySource source(input, chunk);
    CsvReader reader(source, buffer_size);
    // Reused for every row, so a value left over from a longer row shows up as a mismatch.
    Record record;
    std::size_t count = 0;
    ReadStatus status;
    while ((status = reader.next(record)) == ReadStatus::record) {
        // Checked before indexing, as the reader may return more rows than the reference.
        if (count >= expected.records.size())
            std::abort();
        const Values &values = expected.records[count++];
        for (std::size_t k = 0; k < column_count; ++k)
            if (record.fields[k] != values[k])
                std::abort();
        check_tables(record);
    }
    // The operands run left to right: the extra next() comes last and requires the final status to
    // repeat.
    if (count != expected.records.size() || status != expected.final ||
        reader.malformation() != expected.malformation || reader.next(record) != status)
        std::abort();
    return 0;
}
