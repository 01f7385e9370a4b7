// Which records each table selects, and how values are escaped into cells and link titles.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "html_escape.h"
#include "tables.h"

namespace {

using namespace std::string_literals;
using tablegen::Column;
using tablegen::OutputBuffer;
using tablegen::Record;
using tablegen::Table;
using tablegen::TableSelection;

// Sets only the three columns the cases vary; the other fields keep their defaults.
Record record_with(std::string_view status, std::string_view contenttype, std::string_view categ)
{
    Record record;
    record.fields[static_cast<std::size_t>(Column::status)] = status;
    record.fields[static_cast<std::size_t>(Column::contenttype)] = contenttype;
    record.fields[static_cast<std::size_t>(Column::categ)] = categ;
    return record;
}

struct SelectionCase {
    const char *status;
    const char *contenttype;
    const char *categ;
    bool violation;
    bool infection;
    bool access;
};

TEST(TableSelection, EachTableItsRecords)
{
    // The tables are not exclusive: "infected and blocked" goes to both violation and infection,
    // and a passed "offensive" page to both violation and access. "BlackListed" and "blacklisted"
    // are selected but "BLACK" is not, so particular spellings are accepted rather than any case.
    const std::vector<SelectionCase> cases = {
        {"blocked", "text/html", "offensive", true, false, false},
        {"blocked", "text/html", "offensive content", true, false, false},
        {"blocked", "text/html", "Offensive Content", false, false, false},
        {"blocked", "text/html", "BlackListed", true, false, false},
        {"blocked", "text/html", "blacklisted", true, false, false},
        {"blocked", "text/html", "BLACK", false, false, false},
        {"blocked", "text/html", "URL blocked by rule", true, false, false},
        {"blocked", "text/html", "Blocked", false, false, false},
        {"blocked", "application/zip", "infected", false, true, false},
        {"blocked", "application/zip", "infected and blocked", true, true, false},
        {"blocked", "application/zip", "Infected", false, false, false},
        {"passed", "text/html", "", false, false, true},
        {"passed", "text/html", "offensive", true, false, true},
        {"passed", "text/html; charset=utf-8", "", false, false, false},
        {"passed", "TEXT/HTML", "", false, false, false},
        {"Passed", "text/html", "", false, false, false},
        {"passed ", "text/html", "", false, false, false},
        {"", "", "", false, false, false},
    };
    // Built once and used for every record, so selects must not depend on the records seen before.
    const TableSelection violation(Table::violation), infection(Table::infection), access(Table::access);
    for (const SelectionCase &c : cases) {
        SCOPED_TRACE(std::string(c.status) + " / " + c.contenttype + " / " + c.categ);
        Record record = record_with(c.status, c.contenttype, c.categ);
        EXPECT_EQ(violation.selects(record), c.violation);
        EXPECT_EQ(infection.selects(record), c.infection);
        EXPECT_EQ(access.selects(record), c.access);
    }
}

struct EscapeCase {
    // std::string rather than const char *, because one case holds a NUL byte that would cut a C
    // string short.
    std::string value;
    std::string text;
    std::string attribute;
};

TEST(HtmlEscape, TextAndUnquotedAttribute)
{
    // Blanks end an unquoted value, so only the attribute form turns them into numeric references,
    // such as a tab into &#9;, along with = and the backtick. A ready-made "&amp;" is escaped
    // again so that it shows as typed. The s suffix keeps all four bytes of the NUL case, and the
    // byte 0xff passes through unchanged.
    const std::vector<EscapeCase> cases = {
        {"http://www.example.com/index.html", "http://www.example.com/index.html",
         "http://www.example.com/index.html"},
        {"<script>alert('x')</script>", "&lt;script&gt;alert(&#39;x&#39;)&lt;/script&gt;",
         "&lt;script&gt;alert(&#39;x&#39;)&lt;/script&gt;"},
        {"a=\"1\"&b", "a=&quot;1&quot;&amp;b", "a&#61;&quot;1&quot;&amp;b"},
        {"x y\tz\nw\fv\rq`", "x y\tz\nw\fv\rq`", "x&#32;y&#9;z&#10;w&#12;v&#13;q&#96;"},
        {"&amp;", "&amp;amp;", "&amp;amp;"},
        {"n\0\xff/"s, "n\0\xff/"s, "n\0\xff/"s},
        {"", "", ""},
    };
    for (const EscapeCase &c : cases) {
        // New buffers for each case, since pending() is compared with that case's output alone.
        OutputBuffer text, attribute;
        tablegen::append_html_text(text, c.value);
        tablegen::append_unquoted_attribute(attribute, c.value);
        EXPECT_EQ(text.pending(), c.text);
        EXPECT_EQ(attribute.pending(), c.attribute);
    }
}

} // namespace
