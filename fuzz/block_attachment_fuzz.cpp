// blockAttachment on arbitrary bytes in a buffer of exactly their size: it stays inside the
// buffer, removes no more than it was given, leaves everything before the first form part alone
// and the removed tail zeroed, changes nothing when it reports 0, and reports a removal whenever
// a form part names a file (a filename= not followed by "" with a name byte inside the piece).
// Its markers match in any letter case.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string_view>
#include <vector>

#include "vetrel/access_rules.h"

namespace {

constexpr std::string_view form_part = "Content-Disposition: form-data;";
constexpr std::string_view filename = "filename=";

bool same_ignoring_case(char a, char b)
{
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; };
    return lower(a) == lower(b);
}

std::size_t find_ignoring_case(std::string_view text, std::string_view marker, std::size_t from = 0)
{
    auto found = std::search(text.begin() + static_cast<std::ptrdiff_t>(from), text.end(),
                             marker.begin(), marker.end(), same_ignoring_case);
    return found == text.end() ? std::string_view::npos
                               : static_cast<std::size_t>(found - text.begin());
}

bool names_a_file(std::string_view body)
{
    std::size_t form = find_ignoring_case(body, form_part);
    if (form == std::string_view::npos)
        return false;
    for (std::size_t at = find_ignoring_case(body, filename, form); at != std::string_view::npos;
         at = find_ignoring_case(body, filename, at + 1)) {
        if (at + filename.size() + 1 < body.size() &&
            !body.substr(at + filename.size()).starts_with("\"\""))
            return true;
    }
    return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    if (size > 1 << 20)
        return 0;
    std::string_view original(reinterpret_cast<const char *>(data), size);
    std::vector<char> piece(original.begin(), original.end());
    int removed = blockAttachment(static_cast<int>(size), piece.data());
    if (removed < 0 || static_cast<std::size_t>(removed) > size)
        std::abort();
    if (removed == 0) {
        if (std::string_view(piece.data(), size) != original || names_a_file(original))
            std::abort();
        return 0;
    }
    std::size_t form = find_ignoring_case(original, form_part);
    if (form == std::string_view::npos || std::memcmp(piece.data(), data, form) != 0)
        std::abort();
    for (std::size_t i = size - static_cast<std::size_t>(removed); i < size; ++i) {
        if (piece[i] != '\0')
            std::abort();
    }
    return 0;
}
