// Which stretch of a page a tiny font hides: from the start tag of an element whose own style
// makes its font too small to see, to the end of that element, with the elements opened inside
// it followed so that the right end tag closes it. An element inside with a readable size of its
// own shows again. Where the markup is unclear (an end tag of nothing open here, nesting too deep
// to follow) the hidden stretch ends: doubt never hides text from the phrase scoring.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

#include "html_elements.h"
#include "inline_font_size.h"

namespace vetrel {

class HiddenTextScope {
public:
    bool hiding() const noexcept { return depth_ > 0 && open_[depth_ - 1].size != Size::readable; }

    // A start tag: name is the hash of its lower-case name; opens is false for a tag that opens no
    // element (a void element, a self-closing tag in SVG or MathML).
    void start_tag(std::uint32_t name, const ElementInfo &info, DeclaredFontSize declared,
                   bool opens) noexcept;
    void end_tag(std::uint32_t name, const ElementInfo &info) noexcept;

    static constexpr std::size_t max_depth = 256;

private:
    enum class Size : std::uint8_t { readable, tiny, zero };
    struct Open {
        std::uint32_t name;
        std::uint16_t kind;
        Size size;
    };

    static Size own_size(DeclaredFontSize declared, Size parent, FontInheritance font) noexcept;
    void close_implied(std::uint16_t closes) noexcept;

    std::array<Open, max_depth> open_{};
    std::size_t depth_ = 0;
};

}  // namespace vetrel
