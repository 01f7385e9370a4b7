// Character references in HTML text as browsers decode them.
#include "html_references.h"

#include <algorithm>
#include <array>
#include <iterator>

namespace vetrel {

namespace {

bool find_exact(std::string_view name, std::string_view &text)
{
    const NamedReference *end = std::end(named_references);
    const NamedReference *at = std::lower_bound(
        std::begin(named_references), end, name,
        [](const NamedReference &entry, std::string_view key) { return entry.name < key; });
    if (at == end || at->name != name)
        return false;
    text = at->text;
    return true;
}

// What 0x80-0x9F mean in windows-1252, which is how browsers read those references; 0 where the
// code page leaves the byte undefined (the value then stands for itself).
constexpr std::array<char16_t, 32> windows_1252_high = {
    0x20AC, 0,      0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021,
    0x02C6, 0x2030, 0x0160, 0x2039, 0x0152, 0,      0x017D, 0,
    0,      0x2018, 0x2019, 0x201C, 0x201D, 0x2022, 0x2013, 0x2014,
    0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0,      0x017E, 0x0178};

}  // namespace

ReferenceMatch match_named_reference(std::string_view after_ampersand) noexcept
{
    std::size_t longest = std::min(after_ampersand.size(), longest_reference_name);
    for (std::size_t length = longest; length > 0; --length) {
        std::string_view text;
        if (find_exact(after_ampersand.substr(0, length), text))
            return {length, text};
    }
    return {};
}

char32_t numeric_reference_code_point(std::uint32_t value) noexcept
{
    constexpr char32_t replacement = 0xFFFD;
    if (value == 0 || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF))
        return replacement;
    if (value >= 0x80 && value <= 0x9F && windows_1252_high[value - 0x80] != 0)
        return windows_1252_high[value - 0x80];
    return value;
}

std::size_t encode_utf8(char32_t code_point, char *out) noexcept
{
    auto byte = [](char32_t bits) { return static_cast<char>(static_cast<unsigned char>(bits)); };
    if (code_point < 0x80) {
        out[0] = byte(code_point);
        return 1;
    }
    if (code_point < 0x800) {
        out[0] = byte(0xC0 | (code_point >> 6));
        out[1] = byte(0x80 | (code_point & 0x3F));
        return 2;
    }
    if (code_point < 0x10000) {
        out[0] = byte(0xE0 | (code_point >> 12));
        out[1] = byte(0x80 | ((code_point >> 6) & 0x3F));
        out[2] = byte(0x80 | (code_point & 0x3F));
        return 3;
    }
    out[0] = byte(0xF0 | (code_point >> 18));
    out[1] = byte(0x80 | ((code_point >> 12) & 0x3F));
    out[2] = byte(0x80 | ((code_point >> 6) & 0x3F));
    out[3] = byte(0x80 | (code_point & 0x3F));
    return 4;
}

}  // namespace vetrel
