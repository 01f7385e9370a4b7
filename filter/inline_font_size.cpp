// The font size of a style attribute, read only as far as telling tiny text from readable text.
#include "inline_font_size.h"

#include <array>
#include <charconv>
#include <optional>
#include <string>
#include <system_error>

namespace vetrel {

namespace {

bool is_css_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f'; }

char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + ('a' - 'A')) : c; }

std::string_view trim(std::string_view text)
{
    while (!text.empty() && is_css_space(text.front()))
        text.remove_prefix(1);
    while (!text.empty() && is_css_space(text.back()))
        text.remove_suffix(1);
    return text;
}

// The style in lower case with every comment turned into one space (a comment separates tokens;
// removing it would join "0/**/px" into a size that browsers never read).
std::string without_comments(std::string_view style)
{
    std::string text;
    text.reserve(style.size());
    for (std::size_t at = 0; at < style.size(); ++at) {
        if (style[at] == '/' && at + 1 < style.size() && style[at + 1] == '*') {
            std::size_t close = style.find("*/", at + 2);
            text += ' ';
            if (close == std::string_view::npos)
                break;
            at = close + 1;
            continue;
        }
        text += lower(style[at]);
    }
    return text;
}

// A value's "!important" suffix, removed; true when there was one.
bool strip_important(std::string_view &value)
{
    constexpr std::string_view word = "important";
    if (value.size() < word.size() || value.substr(value.size() - word.size()) != word)
        return false;
    std::string_view rest = trim(value.substr(0, value.size() - word.size()));
    if (rest.empty() || rest.back() != '!')
        return false;
    value = trim(rest.substr(0, rest.size() - 1));
    return true;
}

struct Unit {
    std::string_view name;
    double px;  // CSS pixels per unit; 0 for units relative to the parent's font
};

constexpr std::array<Unit, 9> known_units = {{
    {"px", 1.0},
    {"pt", 96.0 / 72.0},
    {"pc", 16.0},
    {"in", 96.0},
    {"cm", 96.0 / 2.54},
    {"mm", 96.0 / 25.4},
    {"q", 96.0 / 101.6},
    {"em", 0.0},
    {"ex", 0.0},
}};

constexpr std::array<std::string_view, 3> relative_units = {"ch", "%", "lh"};
constexpr std::array<std::string_view, 8> absolute_keywords = {
    "xx-small", "x-small", "small", "medium", "large", "x-large", "xx-large", "xxx-large"};

bool is_number_start(char c) { return (c >= '0' && c <= '9') || c == '.' || c == '+' || c == '-'; }

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Whether the value begins with a number as CSS writes one: digits, or digits around a '.' with
// at least one after it ("5." and "." are no numbers).
bool begins_with_css_number(std::string_view value)
{
    std::size_t at = 0;
    if (at < value.size() && (value[at] == '+' || value[at] == '-'))
        ++at;
    std::size_t digits = at;
    while (at < value.size() && is_digit(value[at]))
        ++at;
    if (at < value.size() && value[at] == '.')
        return at + 1 < value.size() && is_digit(value[at + 1]);
    return at > digits;
}

// A length as font-size takes it: a number and a unit, or a bare 0.
std::optional<DeclaredFontSize> length_size(std::string_view value)
{
    if (!begins_with_css_number(value))
        return std::nullopt;
    std::size_t at = 0;
    if (value[at] == '+')
        ++at;
    double number = 0;
    auto [end, error] = std::from_chars(value.data() + at, value.data() + value.size(), number,
                                        std::chars_format::general);
    if (error != std::errc{})
        return std::nullopt;
    std::string_view unit(end, static_cast<std::size_t>(value.data() + value.size() - end));
    for (char c : unit)
        if (!((c >= 'a' && c <= 'z') || c == '%'))
            return std::nullopt;
    // A negative size is invalid; the reading that hides nothing is the safe one.
    if (number < 0)
        return DeclaredFontSize::readable;
    if (number == 0)
        return DeclaredFontSize::zero;
    if (unit.empty())
        return DeclaredFontSize::readable;
    if (unit == "pt")
        return number < 3 ? DeclaredFontSize::tiny : DeclaredFontSize::readable;
    for (const Unit &known : known_units) {
        if (unit != known.name)
            continue;
        if (known.px == 0)
            return DeclaredFontSize::relative;
        return number * known.px < 3 ? DeclaredFontSize::tiny : DeclaredFontSize::readable;
    }
    for (std::string_view relative : relative_units)
        if (unit == relative)
            return DeclaredFontSize::relative;
    return DeclaredFontSize::readable;
}

// The value of font-size, or the size token of the font shorthand; nullopt when the token is no
// size at all (a style or weight word of the shorthand).
std::optional<DeclaredFontSize> size_token(std::string_view token)
{
    if (token == "inherit" || token == "unset")
        return DeclaredFontSize::none;
    if (token == "larger" || token == "smaller")
        return DeclaredFontSize::relative;
    for (std::string_view keyword : absolute_keywords)
        if (token == keyword)
            return DeclaredFontSize::readable;
    if (!token.empty() && is_number_start(token.front()))
        return length_size(token);
    return std::nullopt;
}

DeclaredFontSize font_size_value(std::string_view value)
{
    return size_token(value).value_or(DeclaredFontSize::readable);
}

// The font shorthand: optional style, variant, weight and stretch words (a weight may be a bare
// number), then the size, then "/line-height" and the family.
DeclaredFontSize font_shorthand_value(std::string_view value)
{
    while (!value.empty()) {
        std::size_t end = 0;
        while (end < value.size() && !is_css_space(value[end]) && value[end] != '/')
            ++end;
        std::string_view token = value.substr(0, end);
        value = trim(value.substr(end));
        if (token.empty())
            break;
        std::optional<DeclaredFontSize> size = size_token(token);
        bool bare_number = token.find_first_not_of("0123456789.") == std::string_view::npos;
        bool bare_weight = size && bare_number && *size != DeclaredFontSize::zero;
        if (size && !bare_weight)
            return *size;
    }
    return DeclaredFontSize::readable;
}

}  // namespace

DeclaredFontSize declared_font_size(std::string_view style) noexcept
{
    std::string text;
    try {
        text = without_comments(style);
    } catch (...) {
        return DeclaredFontSize::readable;
    }
    std::optional<DeclaredFontSize> normal;
    std::optional<DeclaredFontSize> important;
    std::string_view rest = text;
    while (!rest.empty()) {
        std::size_t end = rest.find(';');
        std::string_view declaration = rest.substr(0, end);
        rest = end == std::string_view::npos ? std::string_view{} : rest.substr(end + 1);
        std::size_t colon = declaration.find(':');
        if (colon == std::string_view::npos)
            continue;
        std::string_view name = trim(declaration.substr(0, colon));
        std::string_view value = trim(declaration.substr(colon + 1));
        bool is_important = strip_important(value);
        std::optional<DeclaredFontSize> size;
        if (name == "font-size")
            size = font_size_value(value);
        else if (name == "font")
            size = font_shorthand_value(value);
        if (!size)
            continue;
        (is_important ? important : normal) = size;
    }
    return important.value_or(normal.value_or(DeclaredFontSize::none));
}

bool is_legacy_font_size(std::string_view value) noexcept
{
    while (!value.empty() && is_css_space(value.front()))
        value.remove_prefix(1);
    if (!value.empty() && (value.front() == '+' || value.front() == '-'))
        value.remove_prefix(1);
    return !value.empty() && value.front() >= '0' && value.front() <= '9';
}

}  // namespace vetrel
