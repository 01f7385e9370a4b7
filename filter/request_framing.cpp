// The request framing judge: every line must have the one shape that all HTTP/1.1 parsers read
// alike, then Content-Length, Transfer-Encoding and Host decide the body or the refusal. It uses
// no other module of the library, so that the tests and the fuzzer can build it on its own.
#include "request_framing.h"

#include <algorithm>
#include <cstdint>
#include <limits>
#include <string_view>

#include "http_syntax.h"

namespace vetrel {

namespace {

using std::string_view;
using http::equals_ci;
using http::is_ows;
using http::is_token;
using http::is_token_char;
using http::trim_ows;

constexpr string_view line_end = "\r\n";
constexpr string_view content_length = "content-length";
constexpr string_view transfer_encoding = "transfer-encoding";

struct RequestLine {
    string_view method;
    string_view target;
    bool http11 = false;
};

// What the framing fields said, gathered over all field lines.
struct FramingFields {
    int content_length_lines = 0;
    long content_length = 0;
    int transfer_encoding_lines = 0;
    bool transfer_encoding_chunked = false;
    int host_lines = 0;
    bool host_empty = false;
};

RequestFraming refused(int status, const char *why) noexcept
{
    RequestFraming verdict;
    verdict.refusal = status;
    verdict.why = why;
    return verdict;
}

bool is_visible_ascii(char c) noexcept
{
    auto byte = static_cast<unsigned char>(c);
    return byte > 0x20 && byte < 0x7f;
}

// Bytes from 0x80 on (obs-text) are left to the field's own reader; only controls are refused.
bool is_field_control(char c) noexcept
{
    auto byte = static_cast<unsigned char>(c);
    return (byte < 0x20 && c != '\t') || byte == 0x7f;
}

bool contains_ows(string_view text) noexcept
{
    return std::any_of(text.begin(), text.end(), is_ows);
}

// A longer name that begins with lower, compared case-insensitively.
bool extends_name(string_view name, string_view lower) noexcept
{
    return name.size() > lower.size() && equals_ci(name.substr(0, lower.size()), lower);
}

// Plain decimal digits that fit in a long: no sign, no list, no spaces inside.
bool parse_length(string_view value, long &length) noexcept
{
    std::int64_t parsed = 0;
    if (!http::parse_decimal(value, std::numeric_limits<long>::max(), parsed))
        return false;
    length = static_cast<long>(parsed);
    return true;
}

// The request line without its CR LF must be exactly METHOD SP TARGET SP HTTP/1.0 or HTTP/1.1.
const char *parse_request_line(string_view line, RequestLine &request) noexcept
{
    std::size_t method_end = line.find(' ');
    if (method_end == string_view::npos)
        return "request line without a target";
    request.method = line.substr(0, method_end);
    if (!is_token(request.method))
        return "invalid method in the request line";
    string_view rest = line.substr(method_end + 1);
    std::size_t target_end = rest.find(' ');
    if (target_end == string_view::npos)
        return "request line without an HTTP version";
    request.target = rest.substr(0, target_end);
    if (request.target.empty() ||
        !std::all_of(request.target.begin(), request.target.end(), is_visible_ascii))
        return "invalid request target";
    string_view version = rest.substr(target_end + 1);
    if (version != "HTTP/1.1" && version != "HTTP/1.0")
        return "unsupported HTTP version in the request line";
    request.http11 = version == "HTTP/1.1";
    return nullptr;
}

const char *note_content_length(string_view value, FramingFields &fields) noexcept
{
    // Some parsers allow only spaces after the digits and refuse the length, or ignore it.
    if (value.find('\t') != string_view::npos)
        return "tab in the Content-Length value";
    long length = 0;
    if (!parse_length(trim_ows(value), length))
        return "invalid Content-Length value";
    if (fields.content_length_lines > 0 && length != fields.content_length)
        return "conflicting Content-Length values";
    fields.content_length = length;
    fields.content_length_lines += 1;
    return nullptr;
}

const char *note_host(string_view value, FramingFields &fields) noexcept
{
    if (++fields.host_lines > 1)
        return "more than one Host field";
    if (contains_ows(value))
        return "white space inside the Host value";
    if (value.find('@') != string_view::npos)
        return "user info in the Host value";
    fields.host_empty = value.empty();
    return nullptr;
}

// value as it follows the colon, before its white space is trimmed.
const char *note_field(string_view name, string_view value, FramingFields &fields) noexcept
{
    // A parser that matches field names by prefix takes these for the framing fields themselves.
    if (extends_name(name, content_length))
        return "field name that extends Content-Length";
    if (extends_name(name, transfer_encoding))
        return "field name that extends Transfer-Encoding";
    if (equals_ci(name, content_length))
        return note_content_length(value, fields);
    if (equals_ci(name, transfer_encoding)) {
        // Several lines make one list, so only a single line can be exactly "chunked".
        fields.transfer_encoding_lines += 1;
        fields.transfer_encoding_chunked =
            fields.transfer_encoding_lines == 1 && equals_ci(trim_ows(value), "chunked");
        return nullptr;
    }
    if (equals_ci(name, "host"))
        return note_host(trim_ows(value), fields);
    return nullptr;
}

// A field line without its CR LF: NAME ":" VALUE, the name a token right up to the colon.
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
    if (contains_ows(name))
        return "white space in a field name";
    if (!is_token(name))
        return "invalid byte in a field name";
    string_view value = line.substr(colon + 1);
    if (std::any_of(value.begin(), value.end(), is_field_control))
        return "control byte in a field value";
    return note_field(name, value, fields);
}

RequestFraming framing_from(const FramingFields &fields, const RequestLine &request) noexcept
{
    if (fields.host_empty && request.http11)
        return refused(400, "empty Host value");
    if (fields.transfer_encoding_lines > 0 && fields.content_length_lines > 0)
        return refused(400, "both Transfer-Encoding and Content-Length");
    if (fields.transfer_encoding_lines > 0)
        return fields.transfer_encoding_chunked ? refused(411, "chunked request body")
                                                : refused(400, "unsupported Transfer-Encoding");
    // A CONNECT request has no content: what follows its header belongs to the tunnel, and a
    // peer ends the request there whatever its Content-Length says.
    if (fields.content_length > 0 && equals_ci(request.method, "connect"))
        return refused(400, "CONNECT request with a body");
    RequestFraming verdict;
    if (fields.content_length > 0) {
        verdict.body = RequestBody::sized;
        verdict.length = fields.content_length;
    }
    return verdict;
}

// Faults of one node as a whole line; no refusal when it is a complete line ending in CR LF (the
// last node: exactly the empty line).
RequestFraming line_fault(const HeaderLine *node, bool last) noexcept
{
    if (!node->text)
        return refused(400, "header line without text");
    string_view text(node->text);
    if (!text.ends_with('\n')) {
        // getHeader cuts a longer line into pieces of exactly this size; a shorter node without
        // its LF held a NUL byte, where the text stops.
        return text.size() >= VETREL_MAX_HEADER_LINE ? refused(431, "header line too long")
                                                      : refused(400, "NUL byte in a header line");
    }
    if (last)
        return text == line_end ? RequestFraming() : refused(400, "header does not end with an empty line");
    if (text == "\n" || text == line_end)
        return refused(400, "empty line inside the header");
    if (!text.ends_with(line_end))
        return refused(400, "header line ends with a bare LF");
    return RequestFraming();
}

}  // namespace

RequestFraming judge_request_framing(const HeaderLine *first) noexcept
{
    if (!first || !first->next)
        return refused(400, "no request line");
    RequestLine request;
    FramingFields fields;
    const HeaderLine *node = first;
    for (; node->next; node = node->next) {
        RequestFraming shape = line_fault(node, false);
        if (shape.refusal)
            return shape;
        string_view text(node->text);
        string_view line = text.substr(0, text.size() - line_end.size());
        const char *fault =
            node == first ? parse_request_line(line, request) : parse_field_line(line, fields);
        if (fault)
            return refused(400, fault);
    }
    RequestFraming end = line_fault(node, true);
    return end.refusal ? end : framing_from(fields, request);
}

}  // namespace vetrel
