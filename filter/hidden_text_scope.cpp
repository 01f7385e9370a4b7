// The stretch of a page that a tiny font hides.
#include "hidden_text_scope.h"

namespace vetrel {

HiddenTextScope::Size HiddenTextScope::own_size(DeclaredFontSize declared, Size parent,
                                                FontInheritance font) noexcept
{
    switch (declared) {
    case DeclaredFontSize::zero:
        return Size::zero;
    case DeclaredFontSize::tiny:
        return Size::tiny;
    case DeclaredFontSize::readable:
        return Size::readable;
    case DeclaredFontSize::relative:
        // A multiple of nothing stays nothing; a multiple of a tiny size may well be readable.
        return parent == Size::zero ? Size::zero : Size::readable;
    case DeclaredFontSize::none:
        break;
    }
    if (font == FontInheritance::resets)
        return Size::readable;
    if (font == FontInheritance::scales)
        return parent == Size::zero ? Size::zero : Size::readable;
    return parent;
}

void HiddenTextScope::start_tag(std::uint32_t name, const ElementInfo &info,
                                DeclaredFontSize declared, bool opens) noexcept
{
    if (depth_ > 0)
        close_implied(info.closes);
    if (!opens)
        return;
    if (depth_ == max_depth) {
        depth_ = 0;
        return;
    }
    Size parent = depth_ > 0 ? open_[depth_ - 1].size : Size::readable;
    Size size = own_size(declared, parent, info.font);
    if (depth_ == 0 && size == Size::readable)
        return;
    open_[depth_++] = {name, info.kind, size};
}

void HiddenTextScope::end_tag(std::uint32_t name, const ElementInfo &info) noexcept
{
    if (depth_ == 0 || info.void_element)
        return;
    for (std::size_t at = depth_; at > 0; --at) {
        if (open_[at - 1].name == name) {
            depth_ = at - 1;
            return;
        }
    }
    depth_ = 0;
}

// A start tag that ends an open element of its kind (a <p> an open p, a <td> an open cell) ends
// everything opened inside that element too.
void HiddenTextScope::close_implied(std::uint16_t closes) noexcept
{
    if (closes == 0)
        return;
    for (std::size_t at = depth_; at > 0; --at) {
        if (open_[at - 1].kind & closes) {
            depth_ = at - 1;
            return;
        }
    }
}

}  // namespace vetrel
