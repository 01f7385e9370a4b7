// The visible-text converter on arbitrary bytes. The first three bytes choose two cut points, the
// markup (bit 0) and a piece size (the other bits); the rest is the page. The text must be the
// same fed whole, in three pieces at the cuts and in pieces of that size; it must be in the form
// the phrase scoring reads (one space at each end, no two spaces together, no other white space,
// no capital ASCII letter, no NUL); and it is never much longer than the page (the longest
// expansion is a named reference: "&nLt;" is six bytes of UTF-8).
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "visible_text.h"

namespace {

using vetrel::VisibleText;

std::string convert_in_pieces(std::string_view page, VisibleText::Markup markup,
                              std::size_t first_cut, std::size_t second_cut)
{
    VisibleText converter(markup);
    std::string text;
    converter.feed(page.substr(0, first_cut), text);
    converter.feed(page.substr(first_cut, second_cut - first_cut), text);
    converter.feed(page.substr(second_cut), text);
    converter.finish(text);
    return text;
}

std::string convert_by(std::string_view page, VisibleText::Markup markup, std::size_t piece)
{
    VisibleText converter(markup);
    std::string text;
    for (std::size_t at = 0; at < page.size(); at += piece)
        converter.feed(page.substr(at, piece), text);
    converter.finish(text);
    return text;
}

bool in_scoring_form(std::string_view text)
{
    if (text.size() < 1 || text.front() != ' ' || text.back() != ' ')
        return false;
    for (std::size_t k = 0; k < text.size(); ++k) {
        char c = text[k];
        if ((c >= 'A' && c <= 'Z') || c == '\0' || c == '\t' || c == '\n' || c == '\r' || c == '\f')
            return false;
        if (c == ' ' && k + 1 < text.size() && text[k + 1] == ' ')
            return false;
    }
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    if (size < 3 || size > 1 << 18)
        return 0;
    std::string_view page(reinterpret_cast<const char *>(data) + 3, size - 3);
    auto markup = data[2] & 1 ? VisibleText::Markup::plain : VisibleText::Markup::html;
    std::size_t piece = (data[2] >> 1) + 1u;
    std::size_t first_cut = page.size() * data[0] / 255;
    std::size_t second_cut = first_cut + (page.size() - first_cut) * data[1] / 255;

    std::string whole = convert_by(page, markup, page.size() + 1);
    if (whole.size() > page.size() + page.size() / 4 + 2 || !in_scoring_form(whole))
        std::abort();
    if (convert_in_pieces(page, markup, first_cut, second_cut) != whole)
        std::abort();
    if (convert_by(page, markup, piece) != whole)
        std::abort();
    return 0;
}
