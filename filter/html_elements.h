// What the visible-text converter needs to know of an HTML element from its name: whether a
// browser lays it out as a block (a word boundary), how its content is tokenised, which open
// elements its start tag closes, and how it takes its font size from its parent.
#pragma once

#include <cstdint>
#include <string_view>

namespace vetrel {

// How the tokeniser reads an element's content after its start tag.
enum class RawContent : std::uint8_t {
    none,       // markup, as everywhere
    script,     // script data: text up to the matching end tag, with the script escapes
    rawtext,    // text up to the matching end tag, references not decoded
    rcdata,     // text up to the matching end tag, references decoded
    plaintext,  // text up to the end of the page
};

// The elements whose start tags implicitly end an open element of one of these kinds (a <p>
// ends an open p, a <td> an open cell); one bit each.
namespace closable {
inline constexpr std::uint16_t p = 1 << 0;
inline constexpr std::uint16_t li = 1 << 1;
inline constexpr std::uint16_t dd_dt = 1 << 2;
inline constexpr std::uint16_t heading = 1 << 3;
inline constexpr std::uint16_t button = 1 << 4;
inline constexpr std::uint16_t a = 1 << 5;
inline constexpr std::uint16_t nobr = 1 << 6;
inline constexpr std::uint16_t option = 1 << 7;
inline constexpr std::uint16_t optgroup = 1 << 8;
inline constexpr std::uint16_t cell = 1 << 9;
inline constexpr std::uint16_t row = 1 << 10;
inline constexpr std::uint16_t row_group = 1 << 11;
}  // namespace closable

// How an element's font size relates to its parent's when its own style does not set one.
enum class FontInheritance : std::uint8_t {
    inherits,  // the parent's size
    scales,    // a multiple of the parent's size (headings, small, big, sub, sup, monospace)
    resets,    // a size of its own (form controls; tables in quirks mode; the title)
};

struct ElementInfo {
    bool block = false;          // laid out apart from the text around it: a word boundary
    bool void_element = false;   // has no content and no end tag
    bool foreign_root = false;   // svg or math: foreign content begins
    bool breaks_foreign = false; // an HTML element that ends foreign content
    bool unrendered = false;     // its content is never shown (noframes, in a browser with frames)
    bool text_apart = false;     // its text is no part of the page's flow (script, style sheet)
    RawContent raw = RawContent::none;
    FontInheritance font = FontInheritance::inherits;
    std::uint16_t kind = 0;    // its closable bit, if any
    std::uint16_t closes = 0;  // the closable kinds its start tag ends
};

// The hash that element names are looked up by (32-bit FNV-1a of the lower-case name), for a
// reader that computes it as the name comes in: element_name_hash_start, then one step a byte.
inline constexpr std::uint32_t element_name_hash_start = 2166136261u;
constexpr std::uint32_t element_name_hash_step(std::uint32_t hash, unsigned char c) noexcept
{
    return (hash ^ c) * 16777619u;
}

// The facts of a lower-case element name; an unknown name (a custom element) is an inline
// element that inherits its font.
ElementInfo element_info(std::string_view lower_case_name) noexcept;
// The same, given the name's hash.
ElementInfo element_info(std::string_view lower_case_name, std::uint32_t hash) noexcept;

}  // namespace vetrel
