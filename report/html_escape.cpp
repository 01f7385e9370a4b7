/*
 * Escapes a value by looking up each byte in a table: a null entry lets the byte through, any
 * other is the text written in its place. Both public functions share one copying loop and differ
 * only in the table, which is built at compile time.
 */
#include "html_escape.h"

#include <array>

namespace tablegen {
namespace {

using ReferenceTable = std::array<const char *, 256>;

constexpr ReferenceTable make_text_references()
{
    ReferenceTable table{};
    table['&'] = "&amp;";
    table['<'] = "&lt;";
    table['>'] = "&gt;";
    table['"'] = "&quot;";
    table['\''] = "&#39;";
    return table;
}

constexpr ReferenceTable make_attribute_references()
{
    // Starts from the text table, so a byte added there is escaped in attributes too.
    ReferenceTable table = make_text_references();
    table[' '] = "&#32;";
    table['\t'] = "&#9;";
    table['\n'] = "&#10;";
    table['\f'] = "&#12;";
    table['\r'] = "&#13;";
    table['='] = "&#61;";
    table['`'] = "&#96;";
    return table;
}

constexpr ReferenceTable text_references = make_text_references();
constexpr ReferenceTable attribute_references = make_attribute_references();

// Copies runs of plain bytes in one piece; the common value has no special byte at all.
void append_escaped(OutputBuffer &out, std::string_view value, const ReferenceTable &references)
{
    std::size_t run = 0;
    for (std::size_t k = 0; k < value.size(); ++k) {
        // Without the cast, bytes from 0x80 up would become negative indexes where char is signed.
        const char *reference = references[static_cast<unsigned char>(value[k])];
        if (reference == nullptr)
            continue;
        // For x&y, x goes out here, then the reference, and the run restarts at y.
        out.append(value.substr(run, k - run));
        out.append(std::string_view(reference));
        run = k + 1;
    }
    out.append(value.substr(run));
}

} // namespace

void append_html_text(OutputBuffer &out, std::string_view value)
{
    append_escaped(out, value, text_references);
}

void append_unquoted_attribute(OutputBuffer &out, std::string_view value)
{
    append_escaped(out, value, attribute_references);
}

} // namespace tablegen
