// The element facts of the visible-text converter, one table sorted by name.
#include "html_elements.h"

#include <algorithm>
#include <array>
#include <cstddef>
#include <iterator>

namespace vetrel {

namespace {

using namespace closable;

enum Flag : std::uint8_t {
    block = 1,
    void_element = 2,
    foreign_root = 4,
    breaks_foreign = 8,
    unrendered = 16,
    apart = 32,
};

struct Entry {
    std::string_view name;
    std::uint8_t flags = 0;
    RawContent raw = RawContent::none;
    FontInheritance font = FontInheritance::inherits;
    std::uint16_t kind = 0;
    std::uint16_t closes = 0;
};

constexpr auto raw_none = RawContent::none;
constexpr auto inherits = FontInheritance::inherits;
constexpr auto scales = FontInheritance::scales;
constexpr auto resets = FontInheritance::resets;
constexpr std::uint8_t block_breaking = block | breaks_foreign;
constexpr std::uint16_t table_parts = row_group | row | cell;

// The elements a page's text depends on; the block ones are those that browsers' default style
// sheets lay out apart from the surrounding text (blocks, table parts, list items, form
// controls, replaced boxes). The closes column follows the start tags that HTML parsers let end
// an open element: every block that may not sit in a paragraph ends one.
constexpr Entry elements[] = {
    {"a", 0, raw_none, inherits, a, a},
    {"address", block, raw_none, inherits, 0, p},
    {"area", void_element},
    {"article", block, raw_none, inherits, 0, p},
    {"aside", block, raw_none, inherits, 0, p},
    {"audio", block},
    {"b", breaks_foreign},
    {"base", void_element},
    {"basefont", void_element},
    {"bgsound", void_element},
    {"big", breaks_foreign, raw_none, scales},
    {"blockquote", block_breaking, raw_none, inherits, 0, p},
    {"body", block_breaking},
    {"br", block_breaking | void_element},
    {"button", block, raw_none, resets, button, button},
    {"canvas", block},
    {"caption", block},
    {"center", block_breaking, raw_none, inherits, 0, p},
    {"code", breaks_foreign, raw_none, scales},
    {"col", void_element},
    {"dd", block_breaking, raw_none, inherits, dd_dt, dd_dt | p},
    {"details", block, raw_none, inherits, 0, p},
    {"dialog", block, raw_none, inherits, 0, p},
    {"dir", block, raw_none, inherits, 0, p},
    {"div", block_breaking, raw_none, inherits, 0, p},
    {"dl", block_breaking, raw_none, inherits, 0, p},
    {"dt", block_breaking, raw_none, inherits, dd_dt, dd_dt | p},
    {"em", breaks_foreign},
    {"embed", block_breaking | void_element},
    {"fieldset", block, raw_none, inherits, 0, p},
    {"figcaption", block, raw_none, inherits, 0, p},
    {"figure", block, raw_none, inherits, 0, p},
    {"footer", block, raw_none, inherits, 0, p},
    {"form", block, raw_none, inherits, 0, p},
    {"frame", block | void_element},
    {"frameset", block},
    {"h1", block_breaking, raw_none, scales, heading, heading | p},
    {"h2", block_breaking, raw_none, scales, heading, heading | p},
    {"h3", block_breaking, raw_none, scales, heading, heading | p},
    {"h4", block_breaking, raw_none, scales, heading, heading | p},
    {"h5", block_breaking, raw_none, scales, heading, heading | p},
    {"h6", block_breaking, raw_none, scales, heading, heading | p},
    {"head", block_breaking},
    {"header", block, raw_none, inherits, 0, p},
    {"hgroup", block, raw_none, inherits, 0, p},
    {"hr", block_breaking | void_element, raw_none, inherits, 0, p},
    {"html", block},
    {"i", breaks_foreign},
    {"iframe", block | apart, RawContent::rawtext},
    {"image", void_element},
    {"img", breaks_foreign | void_element},
    {"input", block | void_element, raw_none, resets},
    {"kbd", 0, raw_none, scales},
    {"keygen", void_element, raw_none, resets},
    {"legend", block},
    {"li", block_breaking, raw_none, inherits, li, li | p},
    {"link", void_element},
    {"listing", block_breaking, raw_none, scales, 0, p},
    {"main", block, raw_none, inherits, 0, p},
    {"math", foreign_root},
    {"menu", block_breaking, raw_none, inherits, 0, p},
    {"meta", breaks_foreign | void_element},
    {"nav", block, raw_none, inherits, 0, p},
    {"nobr", breaks_foreign, raw_none, inherits, nobr, nobr},
    {"noembed", block | apart, RawContent::rawtext},
    {"noframes", block | unrendered, RawContent::rawtext},
    {"ol", block_breaking, raw_none, inherits, 0, p},
    {"optgroup", block, raw_none, inherits, optgroup, option | optgroup},
    {"option", block, raw_none, inherits, option, option},
    {"p", block_breaking, raw_none, inherits, p, p},
    {"param", void_element},
    {"plaintext", block, RawContent::plaintext, scales, 0, p},
    {"pre", block_breaking, raw_none, scales, 0, p},
    {"rt", block},
    {"ruby", breaks_foreign},
    {"s", breaks_foreign},
    {"samp", 0, raw_none, scales},
    {"script", apart, RawContent::script},
    {"search", block, raw_none, inherits, 0, p},
    {"section", block, raw_none, inherits, 0, p},
    {"select", block, raw_none, resets},
    {"small", breaks_foreign, raw_none, scales},
    {"source", void_element},
    {"span", breaks_foreign},
    {"strike", breaks_foreign},
    {"strong", breaks_foreign},
    {"style", apart, RawContent::rawtext},
    {"sub", breaks_foreign, raw_none, scales},
    {"summary", block, raw_none, inherits, 0, p},
    {"sup", breaks_foreign, raw_none, scales},
    {"svg", block | foreign_root},
    {"table", block_breaking, raw_none, resets, 0, p},
    {"tbody", block, raw_none, inherits, row_group, table_parts},
    {"td", block, raw_none, inherits, cell, cell},
    {"textarea", block, RawContent::rcdata, resets},
    {"tfoot", block, raw_none, inherits, row_group, table_parts},
    {"th", block, raw_none, inherits, cell, cell},
    {"thead", block, raw_none, inherits, row_group, table_parts},
    {"title", block, RawContent::rcdata, resets},
    {"tr", block, raw_none, inherits, row, row | cell},
    {"track", void_element},
    {"tt", breaks_foreign, raw_none, scales},
    {"u", breaks_foreign},
    {"ul", block_breaking, raw_none, inherits, 0, p},
    {"var", breaks_foreign},
    {"video", block},
    {"wbr", void_element},
    {"xmp", block, RawContent::rawtext, scales, 0, p},
};

static_assert(std::is_sorted(std::begin(elements), std::end(elements),
                             [](const Entry &x, const Entry &y) { return x.name < y.name; }));

// Every tag of a page is looked up: an open-addressed hash table of the names finds one with a
// single comparison of names in the common case.
constexpr std::uint32_t name_hash(std::string_view name)
{
    std::uint32_t hash = element_name_hash_start;
    for (char c : name)
        hash = element_name_hash_step(hash, static_cast<unsigned char>(c));
    return hash;
}

constexpr std::size_t slot_count = 512;
static_assert(std::size(elements) < slot_count / 2);

constexpr std::array<std::int16_t, slot_count> make_slots()
{
    std::array<std::int16_t, slot_count> slots{};
    slots.fill(-1);
    for (std::size_t k = 0; k < std::size(elements); ++k) {
        std::size_t at = name_hash(elements[k].name) % slot_count;
        while (slots[at] >= 0)
            at = (at + 1) % slot_count;
        slots[at] = static_cast<std::int16_t>(k);
    }
    return slots;
}

constexpr std::array<std::int16_t, slot_count> slots = make_slots();

// Names are a few bytes long: compared in line rather than through a call to memcmp.
bool same_name(std::string_view x, std::string_view y)
{
    if (x.size() != y.size())
        return false;
    for (std::size_t k = 0; k < x.size(); ++k)
        if (x[k] != y[k])
            return false;
    return true;
}

const Entry *find(std::string_view name, std::uint32_t hash)
{
    for (std::size_t at = hash % slot_count; slots[at] >= 0; at = (at + 1) % slot_count)
        if (same_name(elements[slots[at]].name, name))
            return &elements[slots[at]];
    return nullptr;
}

}  // namespace

ElementInfo element_info(std::string_view lower_case_name) noexcept
{
    return element_info(lower_case_name, name_hash(lower_case_name));
}

ElementInfo element_info(std::string_view lower_case_name, std::uint32_t hash) noexcept
{
    const Entry *at = find(lower_case_name, hash);
    if (!at)
        return {};
    ElementInfo info;
    info.block = at->flags & block;
    info.void_element = at->flags & void_element;
    info.foreign_root = at->flags & foreign_root;
    info.breaks_foreign = at->flags & breaks_foreign;
    info.unrendered = at->flags & unrendered;
    info.text_apart = at->flags & apart;
    info.raw = at->raw;
    info.font = at->font;
    info.kind = at->kind;
    info.closes = at->closes;
    return info;
}

}  // namespace vetrel
