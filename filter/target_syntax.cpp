// The request target forms that the proxy reads as its peers do.
#include "target_syntax.h"

#include <cstddef>

namespace {

using std::string_view;

constexpr string_view scheme_separator = "://";

bool is_letter_or_digit(char c)
{
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

bool is_digit(char c)
{
    return c >= '0' && c <= '9';
}

// Returns -1 for any byte that is not a hexadecimal digit, which makes is_readable_path keep the
// '%' as an ordinary character.
int hex_value(char c)
{
    if (is_digit(c))
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

char lower_case(char c)
{
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

// Only text is folded, so word must already be in lower case; the folding covers ASCII letters
// alone and does not depend on the locale.
bool equals_ci(string_view text, string_view word)
{
    if (text.size() != word.size())
        return false;
    for (std::size_t i = 0; i < text.size(); ++i)
        if (lower_case(text[i]) != word[i])
            return false;
    return true;
}

// Bytes that every resolver and every proxy reads as a name: no escape, no address literal.
bool is_host_name(string_view host)
{
    if (host.empty())
        return false;
    for (char c : host)
        if (!is_letter_or_digit(c) && c != '.' && c != '-' && c != '_')
            return false;
    return true;
}

// No ':' (the proxy's reader ends the host at the first one) and no '@' (the host follows the
// only one).
bool is_user_info(string_view text)
{
    constexpr string_view allowed = "-._~!$&'()*+,;=%";
    for (char c : text)
        if (!is_letter_or_digit(c) && allowed.find(c) == string_view::npos)
            return false;
    return true;
}

bool is_port(string_view digits)
{
    // The length limit keeps value at 99999 or less before the range check. Leading zeros count
    // towards it: "00080" is port 80, "000080" is refused.
    if (digits.empty() || digits.size() > 5)
        return false;
    long value = 0;
    for (char c : digits) {
        if (!is_digit(c))
            return false;
        value = value * 10 + (c - '0');
    }
    return value >= 1 && value <= 65535;
}

bool is_host_and_port(string_view text)
{
    // Splits at the first ':', so a second one lands in the port text and fails as a non-digit;
    // "host:" fails on its empty port.
    std::size_t colon = text.find(':');
    return is_host_name(text.substr(0, colon)) &&
           (colon == string_view::npos || is_port(text.substr(colon + 1)));
}

bool is_authority(string_view authority)
{
    // A second '@' stays in the host part, where is_host_name refuses it.
    std::size_t at = authority.find('@');
    if (at != string_view::npos) {
        if (!is_user_info(authority.substr(0, at)))
            return false;
        authority.remove_prefix(at + 1);
    }
    return is_host_and_port(authority);
}

// The path up to the query, read as the filter reads it (escapes decoded first): see
// is_readable_target.
bool is_readable_path(string_view path)
{
    // The cut is made at a literal '?' before any decoding, so an encoded one ("%3F") stays in the
    // path and is seen by the loop.
    path = path.substr(0, path.find('?'));
    // Never reset once set: it applies to the segment holding the delimiter and to all later ones.
    bool after_encoded_delimiter = false;
    std::size_t segment_length = 0;
    bool segment_is_dots = true;  // the segment so far holds only '.'
    // Judges the segment just ended and resets the state for the next. "/a%3F/../b" is refused at
    // the '/' after "..", while "/a/../b%3F" passes because its ".." ends before the flag is set.
    auto segment_ends = [&] {
        bool climbs = segment_length == 2 && segment_is_dots;
        segment_length = 0;
        segment_is_dots = true;
        return !(after_encoded_delimiter && climbs);
    };
    for (std::size_t at = 0; at < path.size(); ++at) {
        char byte = path[at];
        bool escaped = false;
        // Decodes one level only: "%252e" gives the characters "%2e", not a dot. A '%' without two
        // hexadecimal digits after it stands for itself.
        if (byte == '%' && at + 2 < path.size()) {
            int high = hex_value(path[at + 1]);
            int low = hex_value(path[at + 2]);
            if (high >= 0 && low >= 0) {
                byte = static_cast<char>(high * 16 + low);
                escaped = true;
                at += 2;
            }
        }
        if (byte == '\\' || byte == '\0')
            return false;
        // An encoded slash ("%2F") has been decoded by now and ends a segment just as a literal
        // one does.
        if (byte == '/') {
            if (!segment_ends())
                return false;
            continue;
        }
        if (escaped && (byte == '?' || byte == '#'))
            after_encoded_delimiter = true;
        ++segment_length;
        segment_is_dots = segment_is_dots && byte == '.';
    }
    return segment_ends();
}

// The authority and what follows it (from its '/'), for an absolute target; false when the target
// has no scheme that the proxy serves.
bool split_absolute(string_view target, string_view &authority, string_view &path)
{
    std::size_t separator = target.find(scheme_separator);
    if (separator == string_view::npos)
        return false;
    string_view scheme = target.substr(0, separator);
    if (!equals_ci(scheme, "http") && !equals_ci(scheme, "https"))
        return false;
    string_view rest = target.substr(separator + scheme_separator.size());
    std::size_t slash = rest.find('/');
    authority = rest.substr(0, slash);
    path = slash == string_view::npos ? string_view() : rest.substr(slash);
    return true;
}

}  // namespace

namespace vetrel {

string_view without_fragment(string_view target) noexcept
{
    return target.substr(0, target.find('#'));
}

bool is_readable_target(string_view target, bool connect) noexcept
{
    if (connect)
        return is_host_and_port(target);
    if (target.starts_with('/'))
        return is_readable_path(target);
    string_view authority, path;
    return split_absolute(target, authority, path) && is_authority(authority) &&
           is_readable_path(path);
}

bool is_readable_host_field(string_view value) noexcept
{
    return is_host_and_port(value);
}

bool has_encoded_query_mark_in_path(string_view target) noexcept
{
    string_view authority, path = target;
    // A CONNECT target such as "host:443" has no scheme separator and so gives false here.
    if (!target.starts_with('/') && !split_absolute(target, authority, path))
        return false;
    path = path.substr(0, path.find('?'));
    for (std::size_t at = path.find('%'); at != string_view::npos; at = path.find('%', at + 1))
        if (at + 2 < path.size() && path[at + 1] == '3' && lower_case(path[at + 2]) == 'f')
            return true;
    return false;
}

}  // namespace vetrel
