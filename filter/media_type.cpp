// Media types read as a browser reads them: the Content-Type fields as browsers extract a MIME
// type from them, what a browser does with each type, and the sniffing of unlabelled bodies.
#include "media_type.h"

#include <algorithm>
#include <array>
#include <iterator>
#include <vector>

#include "http_syntax.h"

namespace vetrel {

namespace {

using namespace std::string_view_literals;
using http::is_token;

bool is_http_whitespace(char c)
{
    return c == '\t' || c == '\n' || c == '\r' || c == ' ';
}

bool equal_ignoring_case(std::string_view a, std::string_view b)
{
    return a.size() == b.size() &&
           std::ranges::equal(a, b, {}, http::ascii_lower, http::ascii_lower);
}

template <typename Predicate>
std::string_view trim(std::string_view text, Predicate strip)
{
    while (!text.empty() && strip(text.front()))
        text.remove_prefix(1);
    while (!text.empty() && strip(text.back()))
        text.remove_suffix(1);
    return text;
}

template <typename Predicate>
std::string_view trim_end(std::string_view text, Predicate strip)
{
    while (!text.empty() && strip(text.back()))
        text.remove_suffix(1);
    return text;
}

// The essence of a MIME type value, or empty when the value names no type: it does not parse
// (type and subtype must be tokens around a '/'), or it is "*/*", which browsers skip. The
// parameters never make a value fail, so they are not read.
std::string essence_of(std::string_view value)
{
    value = trim(value, is_http_whitespace);
    std::size_t slash = value.find('/');
    if (slash == std::string_view::npos)
        return {};
    std::string_view type = value.substr(0, slash);
    std::string_view after_slash = value.substr(slash + 1);
    std::string_view subtype =
        trim_end(after_slash.substr(0, after_slash.find(';')), is_http_whitespace);
    if (!is_token(type) || !is_token(subtype) || (type == "*" && subtype == "*"))
        return {};
    std::string essence;
    essence.reserve(type.size() + 1 + subtype.size());
    std::ranges::transform(type, std::back_inserter(essence), http::ascii_lower);
    essence += '/';
    std::ranges::transform(subtype, std::back_inserter(essence), http::ascii_lower);
    return essence;
}

// Where the quoted string that opens at `open` ends (one past its closing quote), or the end of
// the text when it is never closed; a backslash takes the byte after it into the string.
std::size_t end_of_quoted_string(std::string_view text, std::size_t open)
{
    std::size_t at = open + 1;
    while (at < text.size()) {
        if (text[at] == '\\')
            at += 2;
        else if (text[at++] == '"')
            return at;
    }
    return text.size();
}

// Calls take(piece) for each piece of a field value split at the commas outside quoted strings,
// each without the tabs and spaces around it.
template <typename Take>
void for_each_comma_piece(std::string_view value, Take take)
{
    std::size_t start = 0;
    std::size_t at = 0;
    for (;;) {
        at = value.find_first_of("\","sv, at);
        if (at != std::string_view::npos && value[at] == '"') {
            at = end_of_quoted_string(value, at);
            continue;
        }
        std::size_t end = std::min(at, value.size());
        take(trim(value.substr(start, end - start), http::is_ows));
        if (at == std::string_view::npos || at >= value.size())
            return;
        start = ++at;
    }
}

// What the pieces read so far say together.
class TypeReading {
public:
    void add_value(std::string_view value)
    {
        for_each_comma_piece(value, [this](std::string_view piece) { add_piece(piece); });
    }

    ResponseMediaType result() const
    {
        if (differs_)
            return {ResponseMediaType::Kind::conflicting, {}};
        if (essence_.empty())
            return {ResponseMediaType::Kind::absent, {}};
        return {ResponseMediaType::Kind::known, essence_};
    }

private:
    void add_piece(std::string_view piece)
    {
        std::string essence = essence_of(piece);
        if (essence.empty())
            return;
        if (essence_.empty())
            essence_ = std::move(essence);
        else if (essence != essence_)
            differs_ = true;
    }

    std::string essence_;
    bool differs_ = false;
};

constexpr std::string_view content_type_name = "Content-Type";

struct ContentTypeFields {
    std::vector<std::string> values;
    bool malformed_name = false;  // "Content-Type" and white space before the colon
};

// Files one whole field (continuation lines already unfolded into it).
void file_field(std::string_view field, ContentTypeFields &fields)
{
    if (field.size() < content_type_name.size() ||
        !equal_ignoring_case(field.substr(0, content_type_name.size()), content_type_name))
        return;
    std::string_view rest = field.substr(content_type_name.size());
    std::size_t colon = rest.find_first_not_of(" \t");
    if (colon == std::string_view::npos || rest[colon] != ':')
        return;
    if (colon > 0)
        fields.malformed_name = true;
    else
        fields.values.emplace_back(rest.substr(1));
}

std::string_view without_line_end(std::string_view line)
{
    if (!line.empty() && line.back() == '\n')
        line.remove_suffix(1);
    if (!line.empty() && line.back() == '\r')
        line.remove_suffix(1);
    return line;
}

// The values of the Content-Type fields, in order. A header line longer than one node goes on in
// the next node (only its last node ends with LF); a line that begins with a tab or space
// continues the field before it, and its white space keeps the two parts apart.
ContentTypeFields content_type_fields(const HeaderLine *first)
{
    ContentTypeFields fields;
    std::string field;
    std::string line;
    // Files the line gathered so far; false when it is the empty line that ends the header.
    auto end_line = [&] {
        std::string_view text = without_line_end(line);
        bool header_goes_on = !text.empty();
        if (header_goes_on && http::is_ows(text.front()) && !field.empty()) {
            field += text;
        } else if (header_goes_on) {
            file_field(field, fields);
            field.assign(text);
        }
        line.clear();
        return header_goes_on;
    };
    for (const HeaderLine *node = first; node && node->text; node = node->next) {
        line += node->text;
        if (!line.empty() && line.back() == '\n' && !end_line())
            break;
    }
    if (!line.empty())
        end_line();
    file_field(field, fields);
    return fields;
}

}  // namespace

ResponseMediaType response_media_type(const HeaderLine *first)
{
    ContentTypeFields fields = content_type_fields(first);
    if (fields.malformed_name)
        return {ResponseMediaType::Kind::conflicting, {}};
    // Some browsers read each field alone, others join them with ", " first; they can disagree
    // only when a quote left open in one field runs on into the next.
    TypeReading each_alone;
    std::string joined;
    for (std::size_t i = 0; i < fields.values.size(); ++i) {
        each_alone.add_value(fields.values[i]);
        if (i > 0)
            joined += ", ";
        joined += fields.values[i];
    }
    TypeReading all_joined;
    all_joined.add_value(joined);
    ResponseMediaType type = each_alone.result();
    if (type != all_joined.result())
        return {ResponseMediaType::Kind::conflicting, {}};
    return type;
}

namespace {

constexpr std::array sniffed_essences{"unknown/unknown"sv, "application/unknown"sv, "*/*"sv};

constexpr std::array document_essences{
    "application/xml"sv,        "application/json"sv,     "application/javascript"sv,
    "application/ecmascript"sv, "application/x-javascript"sv, "application/x-ecmascript"sv,
};

bool is_document(std::string_view essence)
{
    std::size_t slash = essence.find('/');
    std::string_view type = essence.substr(0, slash);
    std::string_view subtype = essence.substr(slash + 1);
    return type == "text" || subtype.ends_with("+xml") || subtype.ends_with("+json") ||
           std::ranges::find(document_essences, essence) != document_essences.end();
}

}  // namespace

Rendering rendering_of(const ResponseMediaType &type)
{
    switch (type.kind) {
    case ResponseMediaType::Kind::absent:
        return Rendering::sniff;
    case ResponseMediaType::Kind::conflicting:
        return Rendering::document;
    case ResponseMediaType::Kind::known:
        break;
    }
    if (std::ranges::find(sniffed_essences, type.essence) != sniffed_essences.end())
        return Rendering::sniff;
    return is_document(type.essence) ? Rendering::document : Rendering::other;
}

namespace {

bool is_whitespace_byte(unsigned char b)
{
    return b == 0x09 || b == 0x0A || b == 0x0C || b == 0x0D || b == 0x20;
}

bool is_tag_terminating_byte(unsigned char b)
{
    return b == 0x20 || b == '>';
}

bool is_binary_data_byte(unsigned char b)
{
    return b <= 0x08 || b == 0x0B || (b >= 0x0E && b <= 0x1A) || (b >= 0x1C && b <= 0x1F);
}

std::string_view after_whitespace_bytes(std::string_view bytes)
{
    auto first = std::ranges::find_if_not(
        bytes, [](char c) { return is_whitespace_byte(static_cast<unsigned char>(c)); });
    return bytes.substr(static_cast<std::size_t>(first - bytes.begin()));
}

// The tags that make a body HTML when one opens it (after white space), in any case, followed
// by a space or '>'.
constexpr std::array html_openings{
    "<!DOCTYPE HTML"sv, "<HTML"sv, "<HEAD"sv, "<SCRIPT"sv, "<IFRAME"sv, "<H1"sv,
    "<DIV"sv,           "<FONT"sv, "<TABLE"sv, "<A"sv,     "<STYLE"sv,  "<TITLE"sv,
    "<B"sv,             "<BODY"sv, "<BR"sv,    "<P"sv,     "<!--"sv,
};

bool opens_as_html(std::string_view header)
{
    std::string_view start = after_whitespace_bytes(header);
    return std::ranges::any_of(html_openings, [start](std::string_view tag) {
        return start.size() > tag.size() && equal_ignoring_case(start.substr(0, tag.size()), tag) &&
               is_tag_terminating_byte(static_cast<unsigned char>(start[tag.size()]));
    });
}

struct Signature {
    std::string_view pattern;
    std::string_view mask;  // per byte of pattern: 0xFF must equal, 0x00 any byte; empty: all 0xFF
    bool after_whitespace;  // white space bytes before it are skipped
    bool text;
};

bool matches(std::string_view header, const Signature &signature)
{
    std::string_view start = signature.after_whitespace ? after_whitespace_bytes(header) : header;
    if (start.size() < signature.pattern.size())
        return false;
    for (std::size_t i = 0; i < signature.pattern.size(); ++i) {
        auto mask = static_cast<unsigned char>(signature.mask.empty() ? '\xFF' : signature.mask[i]);
        if ((static_cast<unsigned char>(start[i]) & mask) !=
            static_cast<unsigned char>(signature.pattern[i]))
            return false;
    }
    return true;
}

constexpr std::string_view riff_mask = "\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF"sv;

// In the order browsers try them, after the HTML openings. The signatures whose every match
// holds a binary data byte (icons, PNG, Ogg, MIDI, archives) change no answer but are kept, so
// that the table can be read against the browsers' one. MP4 and WebM need no entry: an MP4 box
// that fits the resource header starts with a zero byte and WebM with 0x1A, both binary data
// bytes; nor headerless MP3, which browsers do not take from an unlabelled navigation.
constexpr std::array signatures{
    Signature{"<?xml"sv, {}, true, true},
    Signature{"%PDF-"sv, {}, false, false},
    Signature{"%!PS-Adobe-"sv, {}, false, false},
    // Byte order marks; a fourth byte must follow, any byte.
    Signature{"\xFE\xFF\x00\x00"sv, "\xFF\xFF\x00\x00"sv, false, true},
    Signature{"\xFF\xFE\x00\x00"sv, "\xFF\xFF\x00\x00"sv, false, true},
    Signature{"\xEF\xBB\xBF\x00"sv, "\xFF\xFF\xFF\x00"sv, false, true},
    // Images.
    Signature{"\x00\x00\x01\x00"sv, {}, false, false},
    Signature{"\x00\x00\x02\x00"sv, {}, false, false},
    Signature{"BM"sv, {}, false, false},
    Signature{"GIF87a"sv, {}, false, false},
    Signature{"GIF89a"sv, {}, false, false},
    Signature{"RIFF\x00\x00\x00\x00WEBPVP"sv, "\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF\xFF\xFF"sv,
              false, false},
    Signature{"\x89PNG\x0D\x0A\x1A\x0A"sv, {}, false, false},
    Signature{"\xFF\xD8\xFF"sv, {}, false, false},
    // Audio and video.
    Signature{"FORM\x00\x00\x00\x00" "AIFF"sv, riff_mask, false, false},
    Signature{"ID3"sv, {}, false, false},
    Signature{"OggS\x00"sv, {}, false, false},
    Signature{"MThd\x00\x00\x00\x06"sv, {}, false, false},
    Signature{"RIFF\x00\x00\x00\x00" "AVI "sv, riff_mask, false, false},
    Signature{"RIFF\x00\x00\x00\x00WAVE"sv, riff_mask, false, false},
    // Archives.
    Signature{"\x1F\x8B\x08"sv, {}, false, false},
    Signature{"PK\x03\x04"sv, {}, false, false},
    Signature{"Rar!\x1A\x07\x00"sv, {}, false, false},
};

}  // namespace

bool sniffs_as_text(std::string_view first_bytes)
{
    std::string_view header = first_bytes.substr(0, std::min(first_bytes.size(), resource_header_size));
    if (opens_as_html(header))
        return true;
    for (const Signature &signature : signatures)
        if (matches(header, signature))
            return signature.text;
    return std::ranges::none_of(
        header, [](char c) { return is_binary_data_byte(static_cast<unsigned char>(c)); });
}

}  // namespace vetrel
