// One pass over the log for one table: the head, the rows of the records it selects (and, for the
// violation table, their console lines), the closing line. Problems with the log are reported on
// the error stream and end the rows; the table is always completed.
#pragma once

#include "output_buffer.h"
#include "tables.h"

#include <string>

namespace tablegen {

struct Console {
    OutputBuffer &out;
    OutputBuffer &err;
};

// False when the log could not be opened or read (the table then holds the rows read before).
bool write_table(Table table, const std::string &csv_path, OutputBuffer &file, Console console);

// Puts a message on the error stream after everything pending on standard output.
void report_problem(Console console, std::string_view message);

} // namespace tablegen
