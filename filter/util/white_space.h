// The POSIX-locale white space (blank, tab, line feed, vertical tab, form feed, carriage return),
// the same whatever locale the host process set.
#pragma once

namespace vetrel {

constexpr bool is_white_space(char c) noexcept
{
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

}  // namespace vetrel
