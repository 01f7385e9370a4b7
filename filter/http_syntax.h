// The small pieces of HTTP's grammar that every reader of header lines needs (tokens, optional
// white space, names compared without regard to ASCII case), in one place so that the request's
// framing, the response's framing and the media type are read by the same rules.
#pragma once

#include <algorithm>
#include <cstdint>
#include <string_view>

namespace vetrel::http {

constexpr bool is_digit(char c) noexcept { return c >= '0' && c <= '9'; }

// A tchar: ALPHA, DIGIT or one of !#$%&'*+-.^_`|~.
constexpr bool is_token_char(char c) noexcept
{
    if (is_digit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'))
        return true;
    return c != '\0' && std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

constexpr bool is_token(std::string_view text) noexcept
{
    return !text.empty() && std::all_of(text.begin(), text.end(), is_token_char);
}

// Optional white space: a blank or a tab.
constexpr bool is_ows(char c) noexcept { return c == ' ' || c == '\t'; }

constexpr std::string_view trim_ows(std::string_view text) noexcept
{
    while (!text.empty() && is_ows(text.front()))
        text.remove_prefix(1);
    while (!text.empty() && is_ows(text.back()))
        text.remove_suffix(1);
    return text;
}

constexpr char ascii_lower(char c) noexcept
{
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

// text equals lower (written in lower case) but for the case of ASCII letters.
constexpr bool equals_ci(std::string_view text, std::string_view lower) noexcept
{
    return std::equal(text.begin(), text.end(), lower.begin(), lower.end(),
                      [](char a, char b) { return ascii_lower(a) == b; });
}

// A plain decimal number (digits only, at least one, no sign or blank) of at most limit.
constexpr bool parse_decimal(std::string_view digits, std::int64_t limit, std::int64_t &value) noexcept
{
    if (digits.empty())
        return false;
    std::int64_t total = 0;
    for (char c : digits) {
        if (!is_digit(c))
            return false;
        int digit = c - '0';
        if (total > (limit - digit) / 10)
            return false;
        total = total * 10 + digit;
    }
    value = total;
    return true;
}

}  // namespace vetrel::http
