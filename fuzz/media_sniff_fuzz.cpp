// The sniffing decision and the Content-Type reading on arbitrary bytes. The sniffing looks at
// the first resource_header_size bytes only. The input split at its line feeds is also a header:
// a known or absent type has a well-formed essence (empty unless known), and agrees with a
// browser that joins the Content-Type fields with ", " and takes the last piece that parses.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "media_type.h"

namespace {

using vetrel::ResponseMediaType;

void check(bool condition)
{
    if (!condition)
        std::abort();
}

bool is_token_char(char c)
{
    return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
           std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

bool well_formed(const ResponseMediaType &type)
{
    if (type.kind != ResponseMediaType::Kind::known)
        return type.essence.empty();
    std::size_t slash = type.essence.find('/');
    if (slash == 0 || slash == std::string::npos || slash + 1 == type.essence.size())
        return false;
    for (std::size_t i = 0; i < type.essence.size(); ++i)
        if (i != slash && !is_token_char(type.essence[i]))
            return false;
    return true;
}

// The browser's reading, written step by step from the text of the algorithm rather than from
// the module: join, split outside quotes, parse each piece, keep the last type that is not */*.
struct Reference {
    static bool ws(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }
    static bool tab_or_space(char c) { return c == ' ' || c == '\t'; }

    static std::string lower(std::string text)
    {
        for (char &c : text)
            if (c >= 'A' && c <= 'Z')
                c = static_cast<char>(c + 32);
        return text;
    }

    static bool token(const std::string &text)
    {
        if (text.empty())
            return false;
        for (char c : text) {
            char l = (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c;
            if (!is_token_char(l))
                return false;
        }
        return true;
    }

    // The essence, or "" on failure.
    static std::string parse(std::string input)
    {
        while (!input.empty() && ws(input.back()))
            input.pop_back();
        std::size_t lead = 0;
        while (lead < input.size() && ws(input[lead]))
            ++lead;
        input.erase(0, lead);
        std::size_t position = 0;
        std::string type;
        while (position < input.size() && input[position] != '/')
            type += input[position++];
        if (!token(type) || position >= input.size())
            return "";
        ++position;
        std::string subtype;
        while (position < input.size() && input[position] != ';')
            subtype += input[position++];
        while (!subtype.empty() && ws(subtype.back()))
            subtype.pop_back();
        if (!token(subtype))
            return "";
        return lower(type) + "/" + lower(subtype);
    }

    static std::vector<std::string> split(const std::string &input)
    {
        std::vector<std::string> values;
        std::size_t position = 0;
        std::string value;
        for (;;) {
            while (position < input.size() && input[position] != '"' && input[position] != ',')
                value += input[position++];
            if (position < input.size() && input[position] == '"') {
                value += input[position++];
                for (;;) {
                    while (position < input.size() && input[position] != '"' && input[position] != '\\')
                        value += input[position++];
                    if (position >= input.size())
                        break;
                    char quote_or_backslash = input[position++];
                    value += quote_or_backslash;
                    if (quote_or_backslash == '\\') {
                        if (position >= input.size())
                            break;
                        value += input[position++];
                    } else {
                        break;
                    }
                }
                if (position < input.size())
                    continue;
            }
            std::size_t begin = 0;
            while (begin < value.size() && tab_or_space(value[begin]))
                ++begin;
            std::size_t end = value.size();
            while (end > begin && tab_or_space(value[end - 1]))
                --end;
            values.push_back(value.substr(begin, end - begin));
            value.clear();
            if (position >= input.size())
                return values;
            ++position;
        }
    }

    // The last essence, or "" when none.
    static std::string extract(const std::vector<std::string> &lines)
    {
        std::vector<std::string> fields;
        for (const std::string &line : lines) {
            std::string text = line;
            while (!text.empty() && (text.back() == '\n' || text.back() == '\r'))
                text.pop_back();
            if (!text.empty() && tab_or_space(text[0]) && !fields.empty())
                fields.back() += text;
            else
                fields.push_back(text);
        }
        std::string joined;
        bool any = false;
        for (const std::string &field : fields) {
            if (field.size() < 13 || lower(field.substr(0, 13)) != "content-type:")
                continue;
            if (any)
                joined += ", ";
            joined += field.substr(13);
            any = true;
        }
        std::string essence;
        if (!any)
            return essence;
        for (const std::string &value : split(joined)) {
            std::string parsed = parse(value);
            if (!parsed.empty() && parsed != "*/*")
                essence = parsed;
        }
        return essence;
    }
};

// Lines as the header reader leaves them: each up to and with its line feed, none empty, and
// none holding a NUL (a line's text is a C string); no empty line, so every line is read.
std::vector<std::string> header_lines(std::string_view input)
{
    std::vector<std::string> lines;
    while (!input.empty()) {
        std::size_t end = input.find('\n');
        end = end == std::string_view::npos ? input.size() : end + 1;
        std::string line(input.substr(0, end));
        input.remove_prefix(end);
        line = line.substr(0, line.find('\0'));
        if (line.empty() || line == "\n" || line == "\r\n" || line.back() != '\n')
            continue;
        lines.push_back(line);
    }
    return lines;
}

void check_header(std::string_view input)
{
    std::vector<std::string> lines = header_lines(input);
    std::vector<HeaderLine> nodes(lines.size());
    for (std::size_t i = 0; i < lines.size(); ++i)
        nodes[i] = {lines[i].data(), i + 1 < lines.size() ? &nodes[i + 1] : nullptr};
    ResponseMediaType type = vetrel::response_media_type(nodes.empty() ? nullptr : nodes.data());
    check(well_formed(type));
    vetrel::rendering_of(type);
    if (type.kind != ResponseMediaType::Kind::conflicting)
        check(Reference::extract(lines) == type.essence);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    std::string_view input(reinterpret_cast<const char *>(data), size);
    bool text = vetrel::sniffs_as_text(input);
    check(text == vetrel::sniffs_as_text(input.substr(0, std::min(size, vetrel::resource_header_size))));
    std::string longer(input.substr(0, std::min(size, vetrel::resource_header_size)));
    longer.append(64, '\x01');
    if (size >= vetrel::resource_header_size)
        check(vetrel::sniffs_as_text(longer) == text);
    check_header(input);
    return 0;
}
