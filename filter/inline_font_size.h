// The font size that an element's own style attribute gives it, read only as far as telling text
// too small to see from text a reader can see. Anything this reading does not understand counts
// as readable, so that doubt never hides text from the phrase scoring.
#pragma once

#include <cstdint>
#include <string_view>

namespace vetrel {

enum class DeclaredFontSize : std::uint8_t {
    none,      // no font size set, or inherit / unset: the parent's size
    zero,      // 0 in any unit
    tiny,      // above 0 and under 3px or 3pt
    readable,  // any other absolute size, or a value this reading does not understand
    relative,  // a multiple of the parent's size (em, ex, ch, %, larger, smaller)
};

// The font size that a style attribute's declarations set (font-size, or the font shorthand;
// the last one wins, an !important one over those without), comments read as white space.
DeclaredFontSize declared_font_size(std::string_view style) noexcept;

// Whether the value of <font size=...> is one browsers take: then the element has a size of its
// own, and never a tiny one.
bool is_legacy_font_size(std::string_view value) noexcept;

}  // namespace vetrel
