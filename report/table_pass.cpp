/*
 * Builds one table from one pass over the log: the head, a row for each selected record, the
 * closing line. Each call opens the log anew with its own source and reader, so no reading
 * position carries over between tables. A log that cannot be opened, read or parsed is reported on
 * the console, and the table still gets its closing line.
 */
#include "table_pass.h"

#include "byte_source.h"
#include "csv_reader.h"

#include <cstring>

namespace tablegen {
namespace {

std::string_view malformation_text(Malformation why)
{
    switch (why) {
    case Malformation::unterminated_quote:
        return "quoted field not closed before the end of the file";
    case Malformation::quote_in_unquoted_field:
        return "quote inside an unquoted field";
    case Malformation::text_after_closing_quote:
        return "text after a closing quote";
    case Malformation::none:
        break;
    }
    return "unknown";
}

std::string log_problem(const std::string &csv_path, std::string_view what)
{
    std::string message = "vt_tablegen: ";
    message += csv_path;
    message += ": ";
    message += what;
    message += '\n';
    return message;
}

// Writes the rows of the selected records; gives how the reading ended.
ReadStatus write_rows(Table table, CsvReader &reader, OutputBuffer &file, OutputBuffer &out)
{
    const TableSelection selection(table);
    Record record;
    std::uint64_t rows = 0;
    ReadStatus status;
    // The record's views last only until the next call of next, so what is taken from them is
    // appended within the same turn.
    while ((status = reader.next(record)) == ReadStatus::record) {
        if (!selection.selects(record))
            continue;
        // Counts the rows written, not the records read, so skipped records leave no gap in the
        // numbers.
        file.append(row_opener(rows++));
        append_cells(file, table, record);
        if (table == Table::violation)
            append_violation_line(out, record);
    }
    return status;
}

} // namespace

void report_problem(Console console, std::string_view message)
{
    // Flushed first, so that the message comes after the lines already appended to console.out.
    console.out.flush();
    console.err.append(message);
    console.err.flush();
}

bool write_table(Table table, const std::string &csv_path, OutputBuffer &file, Console console)
{
    file.append(table_head(table));
    FileSource source;
    if (int error = source.open(csv_path); error != 0) {
        report_problem(console, log_problem(csv_path, std::string("cannot open: ") + std::strerror(error)));
        file.append(closing_line);
        return false;
    }
    bool read = true;
    CsvReader reader(source);
    switch (write_rows(table, reader, file, console.out)) {
    case ReadStatus::malformed:
        // records_read counts the records delivered: after 4 good ones the message names record 5.
        // The result stays true here; only a failed open or read gives false.
        report_problem(console, log_problem(csv_path, "record " + std::to_string(reader.records_read() + 1) +
                                                          " cannot be parsed (" +
                                                          std::string(malformation_text(reader.malformation())) +
                                                          "); " + std::string(table_file_name(table)) +
                                                          " ends before it"));
        break;
    case ReadStatus::failed:
        report_problem(console, log_problem(csv_path, std::string("cannot read: ") + std::strerror(reader.error())));
        read = false;
        break;
    // write_rows does not return record, since its loop ends only on another status; the case
    // completes the switch.
    case ReadStatus::record:
    case ReadStatus::end:
        break;
    }
    file.append(closing_line);
    return read;
}

} // namespace tablegen
