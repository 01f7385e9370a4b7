/*
 * Renders log records as HTML table rows and decides which records belong in which table. A record
 * goes through TableSelection::selects first; a row is then row_opener's text followed by the
 * block from append_cells, which holds the closing TR tag, so the order of the two matters.
 * table_head opens the table element that closing_line ends. Record values reach the HTML through
 * the escaping helpers, while append_violation_line writes them raw for the console. Apart from
 * the conditions a TableSelection builds in its constructor, no state is kept between calls.
 */
#include "tables.h"

#include "html_escape.h"

namespace tablegen {
namespace {

// The tabs and runs of spaces differ between the three heads and are part of the output, so
// building them from one shared template would change the pages.
constexpr std::string_view violation_head =
    "<b>ACCESS VIOLATION LOG</b>\n"
    "<table class='kvl_data' border='2' bordercolor='#ECECEC' cellpadding='2' cellspacing='0' width='100%'>\n"
    "        <TR>    \n"
    "                <TD bgcolor='#AACCDD' width='15%'><B><center>Time\t</center></B></TD>\n"
    "                <TD bgcolor='#AACCEE' width='15%'><B><center>Client IP\t</center></B></TD>\n"
    "                <TD bgcolor='#AACCEE' width='15%'><B><center>Reason\t</center></B></TD>\n"
    "                <TD bgcolor='#AACCFF' width='15%'><B><center>Category\t</center></B></TD>\n"
    "                <TD bgcolor='#AADDBB' width='20%'><B><center>Domain\t</center></B></TD>\n"
    "        </TR>\n";

constexpr std::string_view infection_head =
    "<b>INFECTED CONTENTS LOG</b>\n"
    "<table class='kvl_data' border='2' bordercolor='#ECECEC' cellpadding='2' cellspacing='0' width='100%'>\n"
    "        <TR>\n"
    "                <TD bgcolor='#AACCDD' width='15%'><B><center>Time       </center></B></TD>\n"
    "                <TD bgcolor='#AACCEE' width='15%'><B><center>Client IP  </center></B></TD>\n"
    "                <TD bgcolor='#AACCEE' width='15%'><B><center>Reason   </center></B></TD>\n"
    "                <TD bgcolor='#AACCFF' width='15%'><B><center>Category     </center></B></TD>\n"
    "                <TD bgcolor='#AADDBB' width='20%'><B><center>Domain     </center></B></TD>\n"
    "        </TR>\n";

// Four columns of 20% here against 15 + 15 + 15 + 15 + 20 in the other two heads: both add up to
// 80%. The columns must stay in step with the cells append_access_cells writes.
constexpr std::string_view access_head =
    "<b>ACCESS LOG</b>\n"
    "<table class='kvl_data' border='2' bordercolor='#ECECEC' cellpadding='2' cellspacing='0' width='100%'>\n"
    "        <TR>\n"
    "                <TD bgcolor='#AACCDD' width='20%'><B><center>Time       </center></B></TD>\n"
    "                <TD bgcolor='#AACCEE' width='20%'><B><center>Client IP  </center></B></TD>\n"
    "                <TD bgcolor='#AACCEE' width='20%'><B><center>Size   \t</center></B></TD>\n"
    "                <TD bgcolor='#AADDBB' width='20%'><B><center>Domain     </center></B></TD>\n"
    "        </TR>\n";

// The title value stands without quotes: link_start ends right after "title=" and link_middle
// begins with the '>' that ends the tag.
constexpr std::string_view link_start = "<a href='javascript:void(0)' title=";
constexpr std::string_view link_middle = "><font color='#000080'>";
constexpr std::string_view link_end = "</font></a>";

// Only value is escaped. before and after go out as markup, so text from a record must not be
// passed in them.
void append_cell(OutputBuffer &out, std::string_view before, std::string_view value, std::string_view after)
{
    out.append(before);
    append_html_text(out, value);
    out.append(after);
}

void append_link(OutputBuffer &out, std::string_view before, std::string_view title, std::string_view domain,
                 std::string_view after)
{
    out.append(before);
    out.append(link_start);
    // In an unquoted attribute a blank or a '>' ends the value, so the title needs its own
    // escaping and cannot share append_html_text with the domain.
    append_unquoted_attribute(out, title);
    out.append(link_middle);
    append_html_text(out, domain);
    out.append(link_end);
    out.append(after);
}

// The column headed "Reason" shows categ and the one headed "Category" shows reason.
void append_violation_cells(OutputBuffer &out, const Record &r)
{
    // Ends the line that row_opener began, as its text has no line break.
    out.append('\n');
    append_cell(out, "\t\t<TD nowrap>", r[Column::time], "\t</TD>\n");
    append_cell(out, "\t\t<TD nowrap>", r[Column::client], "\t</TD>\n");
    append_cell(out, "\t\t<TD nowrap>", r[Column::categ], "\t</TD>\n");
    append_cell(out, "\t\t<TD nowrap>", r[Column::reason], "\t</TD>\n");
    // The cut comes before the escaping, so it counts bytes of the URL itself and cannot split an
    // escape: an 80-byte URL gives 55 bytes, a 20-byte one stays whole, an empty one stays empty.
    append_link(out, "\t\t<TD nowrap>", r[Column::url].substr(0, violation_title_length), r[Column::domain],
                "\t</TD>\n");
    out.append("\t</TR>\n");
}

// Under the same headings as the violation cells, categ again comes before reason. The padding is
// spaces, and its length varies from cell to cell.
void append_infection_cells(OutputBuffer &out, const Record &r)
{
    constexpr std::string_view cell = "                <TD nowrap>";
    out.append('\n');
    append_cell(out, cell, r[Column::time], "       </TD>\n");
    append_cell(out, cell, r[Column::client], "     </TD>\n");
    append_cell(out, cell, r[Column::categ], "      </TD>\n");
    append_cell(out, cell, r[Column::reason], "     </TD>\n");
    append_link(out, cell, r[Column::url], r[Column::domain], "  </TD>\n");
    out.append("        </TR>\n");
}

void append_access_cells(OutputBuffer &out, const Record &r)
{
    out.append('\n');
    append_cell(out, "\t\t<TD>", r[Column::time], "\t</TD>\n");
    append_cell(out, "\t\t<TD>", r[Column::client], "\t</TD>\n");
    append_cell(out, "\t\t<TD>", r[Column::size], "\t</TD>\n");
    // This cell is indented with spaces and has nowrap, unlike the three above it.
    append_link(out, "                <TD nowrap>", r[Column::url], r[Column::domain], "  </TD>\n");
    out.append("\n\t</TR>\n");
}

} // namespace

std::string_view table_file_name(Table table)
{
    switch (table) {
    case Table::violation:
        return "V_0001_violation_log.html";
    case Table::infection:
        return "V_0002_infection_log.html";
    case Table::access:
        // access leaves the switch so that the function ends in a return whatever the value. With
        // no default label, a compiler can warn when a new Table has no case.
        break;
    }
    return "A_0001_access_log.html";
}

std::string_view table_head(Table table)
{
    switch (table) {
    case Table::violation:
        return violation_head;
    case Table::infection:
        return infection_head;
    case Table::access:
        break;
    }
    return access_head;
}

// The colours alternate only if row_index counts rows written, not records read: 0 and 2 are
// plain, 1 and 3 coloured.
std::string_view row_opener(std::uint64_t row_index)
{
    return row_index % 2 == 0 ? " <TR>" : " <TR bgcolor='#cfeef7'>";
}

void append_cells(OutputBuffer &out, Table table, const Record &record)
{
    switch (table) {
    case Table::violation:
        append_violation_cells(out, record);
        return;
    case Table::infection:
        append_infection_cells(out, record);
        return;
    case Table::access:
        append_access_cells(out, record);
        return;
    }
}

void append_violation_line(OutputBuffer &out, const Record &r)
{
    // A blank parts time from client, and tabs part the rest. The URL is written in full, not cut
    // as in the link title.
    out.append(r[Column::time]);
    out.append(' ');
    out.append(r[Column::client]);
    for (Column column : {Column::categ, Column::reason, Column::domain, Column::url}) {
        out.append('\t');
        out.append(r[column]);
    }
    out.append('\n');
}

TableSelection::TableSelection(Table table)
{
    switch (table) {
    case Table::violation:
        // One condition with four alternatives: a match of categ with one of them is enough.
        all_of_.push_back({Column::categ,
                           {LikePattern("offensive%"), LikePattern("Black%"), LikePattern("black%"),
                            LikePattern("%block%")}});
        return;
    case Table::infection:
        all_of_.push_back({Column::categ, {LikePattern("infected%")}});
        return;
    case Table::access:
        // Two conditions, both required: a record whose status matches but whose contenttype does
        // not is left out.
        all_of_.push_back({Column::status, {LikePattern("passed")}});
        all_of_.push_back({Column::contenttype, {LikePattern("text/html")}});
        return;
    }
}

// An "and" over the conditions, with an "or" over the patterns inside each. With no conditions the
// answer is true, so a new Table without a case in the constructor would select every record.
bool TableSelection::selects(const Record &record) const
{
    for (const Condition &condition : all_of_) {
        bool any = false;
        for (const LikePattern &pattern : condition.any_of)
            if (pattern.matches(record[condition.column])) {
                // Leaves the pattern loop only; the remaining conditions are still tested.
                any = true;
                break;
            }
        if (!any)
            return false;
    }
    return true;
}

} // namespace tablegen
