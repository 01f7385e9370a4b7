// The response framing judge: every line must have the one shape that all HTTP/1.1 parsers read
// alike, then Content-Length and Transfer-Encoding decide the framing or the refusal. It uses no
// other module of the library, so that the tests can build it on its own.
#include "response_framing.h"

#include <algorithm>
#include <limits>
#include <string_view>

#include "http_syntax.h"

namespace vetrel {

namespace {

using std::string_view;
using http::equals_ci;
using http::is_digit;
using http::is_ows;
using http::is_token_char;
using http::trim_ows;

constexpr string_view line_end = "\r\n";
constexpr string_view content_length = "content-length";
constexpr string_view transfer_encoding = "transfer-encoding";

// What the framing fields said, gathered over all field lines.
struct FramingFields {
    int content_length_lines = 0;
    bool content_length_invalid = false;
    bool content_length_conflict = false;
    std::int64_t length = 0;
    int codings = 0;                // transfer codings named, over every line
    bool chunked_alone = false;     // the one coding named so far is chunked
    bool identity_only = true;      // every coding named is identity
    bool coding_invalid = false;    // an empty list member
};

ResponseFraming refused(const char *why) noexcept
{
    ResponseFraming verdict;
    verdict.refuse = true;
    verdict.why = why;
    return verdict;
}

// Calls each with every member of a comma-separated list, its blanks trimmed.
template <typename Each>
void for_each_member(string_view list, Each each) noexcept
{
    for (;;) {
        std::size_t comma = list.find(',');
        each(trim_ows(list.substr(0, comma)));
        if (comma == string_view::npos)
            return;
        list.remove_prefix(comma + 1);
    }
}

// Plain decimal digits, at least one, whose value fits the 64-bit length.
bool parse_length(string_view digits, std::int64_t &length) noexcept
{
    return http::parse_decimal(digits, std::numeric_limits<std::int64_t>::max(), length);
}

// "5" and "5, 5" and a second line of 5 are one length; "5, 7" or a second line of 7 is two.
void note_content_length(string_view value, FramingFields &fields) noexcept
{
    for_each_member(value, [&fields](string_view member) {
        std::int64_t length = 0;
        if (!parse_length(member, length)) {
            fields.content_length_invalid = true;
            return;
        }
        if (fields.content_length_lines > 0 && length != fields.length)
            fields.content_length_conflict = true;
        fields.length = length;
        fields.content_length_lines += 1;
    });
}

// Several Transfer-Encoding lines make one list of codings, applied in order.
void note_transfer_encoding(string_view value, FramingFields &fields) noexcept
{
    for_each_member(value, [&fields](string_view coding) {
        if (coding.empty())
            fields.coding_invalid = true;
        fields.codings += 1;
        fields.chunked_alone = fields.codings == 1 && equals_ci(coding, "chunked");
        fields.identity_only = fields.identity_only && equals_ci(coding, "identity");
    });
}

// A field line without its line end: NAME ":" VALUE, the name a token right up to the colon.
const char *parse_field_line(string_view line, FramingFields &fields) noexcept
{
    if (is_ows(line.front()))
        return "folded header line";
    std::size_t colon = line.find(':');
    if (colon == string_view::npos)
        return "header line without a colon";
    string_view name = line.substr(0, colon);
    if (name.empty())
        return "empty field name";
    if (!std::all_of(name.begin(), name.end(), is_token_char))
        return "white space or a separator in a field name";
    string_view value = line.substr(colon + 1);
    if (equals_ci(name, content_length))
        note_content_length(value, fields);
    else if (equals_ci(name, transfer_encoding))
        note_transfer_encoding(value, fields);
    return nullptr;
}

// The status code of a status line without its line end, or -1.
int parse_status_line(string_view line) noexcept
{
    constexpr string_view version = "HTTP/1.";
    if (line.size() < version.size() + 5 || !line.starts_with(version) ||
        !is_digit(line[version.size()]) || line[version.size() + 1] != ' ')
        return -1;
    string_view rest = line.substr(version.size() + 2);
    if (!std::all_of(rest.begin(), rest.begin() + 3, is_digit) || (rest.size() > 3 && rest[3] != ' '))
        return -1;
    int code = (rest[0] - '0') * 100 + (rest[1] - '0') * 10 + (rest[2] - '0');
    return code >= 100 && code <= 599 ? code : -1;
}

// Faults of one node as a whole line; none when it is a complete line ending in CR LF without a
// CR inside (the last node: exactly the empty line).
const char *line_fault(const HeaderLine *node, bool last) noexcept
{
    if (!node->text)
        return "header line without text";
    string_view text(node->text);
    // getHeader cuts a longer line into pieces; a shorter node without its LF held a NUL byte.
    if (!text.ends_with('\n'))
        return "header line cut by the reader or holding a NUL byte";
    if (last)
        return text == line_end ? nullptr : "header does not end with an empty line";
    // A client may end the header at a bare LF line, or a line at a bare CR, where the filter
    // read on: the bytes after it would be shown as a body that nothing examined.
    if (text == "\n" || text == line_end)
        return "empty line inside the header";
    if (!text.ends_with(line_end))
        return "header line ends with a bare LF";
    if (text.substr(0, text.size() - line_end.size()).find('\r') != string_view::npos)
        return "CR inside a header line";
    return nullptr;
}

ResponseFraming framing_from(const FramingFields &fields) noexcept
{
    ResponseFraming verdict;
    if (fields.codings > 0) {
        // Chunked frames the body whatever Content-Length says; the relay takes that field out.
        if (fields.coding_invalid)
            return refused("empty member in Transfer-Encoding");
        if (fields.chunked_alone) {
            verdict.body = ResponseBody::chunked;
            return verdict;
        }
        if (fields.identity_only)
            return verdict;
        return refused("transfer coding other than chunked alone");
    }
    if (fields.content_length_invalid)
        return refused("invalid Content-Length value");
    if (fields.content_length_conflict)
        return refused("conflicting Content-Length values");
    if (fields.content_length_lines > 0) {
        verdict.body = ResponseBody::sized;
        verdict.length = fields.length;
    }
    return verdict;
}

}  // namespace

int response_status(const HeaderLine *status_line) noexcept
{
    if (!status_line || !status_line->text)
        return -1;
    string_view text(status_line->text);
    if (!text.ends_with(line_end))
        return -1;
    return parse_status_line(text.substr(0, text.size() - line_end.size()));
}

ResponseFraming judge_response_framing(const HeaderLine *first) noexcept
{
    if (!first || !first->next)
        return refused("no status line");
    FramingFields fields;
    const HeaderLine *node = first;
    for (; node->next; node = node->next) {
        if (const char *fault = line_fault(node, false))
            return refused(fault);
        if (node == first) {
            if (response_status(node) < 0)
                return refused("malformed status line");
            continue;
        }
        string_view text(node->text);
        if (const char *fault = parse_field_line(text.substr(0, text.size() - line_end.size()), fields))
            return refused(fault);
    }
    if (const char *fault = line_fault(node, true))
        return refused(fault);
    return framing_from(fields);
}

}  // namespace vetrel
