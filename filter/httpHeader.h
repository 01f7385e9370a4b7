// Byte-level helpers of the header model that the URL extraction shares: the case-insensitive
// name match, the line lookup, plain decimal numbers and malloc'ed copies.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "vetrel/httpHeader.h"

namespace vetrel {

// The line's text, or an empty view for a node left without text by a failed read.
inline std::string_view line_text(const HeaderLine *line) noexcept
{
    return line && line->text ? std::string_view(line->text) : std::string_view();
}

// True when text begins with prefix, ASCII letters compared case-insensitively over the
// prefix's whole length (what strncasecmp does in the C locale).
bool begins_with_ci(std::string_view text, std::string_view prefix) noexcept;

// The first line, from first on, whose text begins with name; null when there is none.
HeaderLine *find_field_line(HeaderLine *first, std::string_view name) noexcept;

// digits read as a decimal number when they are only digits, at least one, and the value is at
// most limit; -1 otherwise (signs, spaces, letters, empty, too large).
long parse_plain_decimal(std::string_view digits, long limit) noexcept;

// The texts of the header's lines as they came, one after another: every line, or (name given)
// those of that field, its name matched without regard to case.
std::string header_text(const HeaderLine *first, std::string_view name = {});

// The content codings that the header's Content-Encoding lines name, in the order they were
// applied, "identity" left out and joined by ", " (every line counts: a receiver undoes them
// all), at most 80 characters of the list; empty when the body is plain.
std::string content_coding(HeaderLine *first);

// A malloc'ed NUL-terminated copy of bytes, or null when memory runs out.
char *malloc_copy(std::string_view bytes) noexcept;

}  // namespace vetrel
