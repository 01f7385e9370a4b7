// The three HTML tables of the report: which records each one selects, and the exact text of its
// head, its row openers, its cell blocks and its closing line, plus the console line of a violation.
#pragma once

#include "csv_reader.h"
#include "like_pattern.h"
#include "output_buffer.h"

#include <array>
#include <cstdint>
#include <string_view>
#include <vector>

namespace tablegen {

enum class Table { violation, infection, access };

inline constexpr std::array<Table, 3> tables_in_order = {Table::violation, Table::infection, Table::access};

inline constexpr std::string_view closing_line = "</TABLE>\n";

// The violation table's link title shows the start of the URL only: the table is narrow.
inline constexpr std::size_t violation_title_length = 55;

std::string_view table_file_name(Table table);
std::string_view table_head(Table table);

// Rows alternate plain and coloured, the first (index 0) plain.
std::string_view row_opener(std::uint64_t row_index);

// The cell block of one selected record, values escaped.
void append_cells(OutputBuffer &out, Table table, const Record &record);

// The standard-output line of a violation record, values as they stand (it is not HTML).
void append_violation_line(OutputBuffer &out, const Record &record);

// Which records a table selects; built once per pass.
class TableSelection {
public:
    explicit TableSelection(Table table);
    bool selects(const Record &record) const;

private:
    struct Condition {
        Column column;
        std::vector<LikePattern> any_of;
    };
    std::vector<Condition> all_of_;
};

} // namespace tablegen
