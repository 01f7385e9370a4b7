// Character references in HTML text as browsers decode them: the named references of HTML (with
// the rule for the old names that work without their ';') and the numeric ones, decimal and
// hexadecimal, with the code points that parsers replace.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace vetrel {

struct NamedReference {
    std::string_view name;  // without the '&'; with its ';' unless it is a name parsers accept bare
    std::string_view text;  // UTF-8
};

inline constexpr std::size_t named_reference_count = 2231;
// Sorted by name, bytes compared (html_reference_table.cpp, generated).
extern const NamedReference named_references[named_reference_count];

// The longest name, ';' included, that a parser reads after an '&': longer input can never match.
inline constexpr std::size_t longest_reference_name = 32;

struct ReferenceMatch {
    std::size_t length = 0;  // characters of the input that the reference takes; 0: no reference
    std::string_view text;
};

// The longest name of the table that the characters after an '&' begin with, as a parser takes
// it from text: "notit;" gives "not" (a name that works without ';'), "notin;" gives "notin;".
ReferenceMatch match_named_reference(std::string_view after_ampersand) noexcept;

// The code point that the numeric reference of this value stands for in text: U+FFFD for zero, a
// surrogate or a value beyond U+10FFFF (pass larger values as 0x110000), the windows-1252
// characters for 0x80-0x9F where that code page has one, the value itself otherwise.
char32_t numeric_reference_code_point(std::uint32_t value) noexcept;

inline constexpr std::size_t max_utf8_length = 4;

// Writes the code point in UTF-8 to out (room for max_utf8_length bytes); returns the length.
std::size_t encode_utf8(char32_t code_point, char *out) noexcept;

}  // namespace vetrel
