// Wildcard matching of the URL lists and the small string tests around it. '*' stands for any run
// of characters; every literal segment binds to the first occurrence of it in the rest of the text
// and is never tried further on, so "*.example.com" does not match "a.example.com.example.com".
// Segments are searched with memmem (linear time) rather than byte by byte; the first occurrence
// found is the same.
#include "wildcard.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "vetrel/url_lists.h"
#include "vetrel/util.h"

namespace {

constexpr std::size_t not_found = std::string_view::npos;

std::size_t first_occurrence(std::string_view text, std::string_view needle)
{
    if (needle.empty())
        return 0;
    if (needle.size() > text.size())
        return not_found;
    const void *hit = memmem(text.data(), text.size(), needle.data(), needle.size());
    return hit ? static_cast<std::size_t>(static_cast<const char *>(hit) - text.data()) : not_found;
}

bool matches(std::string_view text, std::string_view pattern)
{
    std::size_t t = 0;
    std::size_t p = 0;
    // A pattern that does not begin with '*' must begin the text with its leading literal.
    if (pattern.empty() || pattern.front() != '*') {
        std::size_t literal = pattern.find('*');
        if (literal == not_found)
            literal = pattern.size();
        if (text.substr(0, literal) != pattern.substr(0, literal))
            return false;
        t = p = literal;
    }
    if (p < pattern.size() && pattern[p] == '*')
        ++p;
    while (p < pattern.size() && t < text.size()) {
        std::size_t end = pattern.find('*', p);
        if (end == not_found)
            end = pattern.size();
        std::string_view segment = pattern.substr(p, end - p);
        p = end;
        std::size_t at = first_occurrence(text.substr(t), segment);
        if (at == not_found)
            return false;
        t += at + segment.size();
        if (p == pattern.size())
            break;
        ++p;
    }
    if (t == text.size())
        return p == pattern.size();
    return !pattern.empty() && pattern.back() == '*';
}

}  // namespace

namespace vetrel {

bool wildcard_matches(const char *text, const char *pattern)
{
    return matches(text, pattern);
}

bool entry_covers_host(const char *host, const char *entry, bool numeric_host)
{
    if (std::strcmp(host, entry) == 0)
        return true;
    char pattern[max_domain_pattern + 1];
    std::snprintf(pattern, sizeof pattern, numeric_host ? "%s.*" : "*.%s", entry);
    return matches(host, pattern);
}

bool trim_and_cover(char *host, char *entry, bool numeric_host)
{
    trim(host);
    trim(entry);
    return entry_covers_host(host, entry, numeric_host);
}

}  // namespace vetrel

extern "C" {

int isMatching(const char *text, const char *pattern) noexcept
{
    if (!text || !pattern)
        return 0;
    return matches(text, pattern) ? 1 : 0;
}

int beginsWith(const char *text, const char *prefix) noexcept
{
    if (!text || !prefix)
        return 0;
    return std::strncmp(text, prefix, std::strlen(prefix)) == 0 ? 1 : 0;
}

int strsearch(const char *text, const char *needle) noexcept
{
    if (!text || !needle)
        return -1;
    std::size_t at = first_occurrence(text, needle);
    return at == not_found ? -1 : static_cast<int>(at);
}

int contains(const char *text, const char *pattern) noexcept
{
    if (!text || !pattern)
        return 0;
    std::size_t length = std::strlen(pattern);
    bool star_before = length == 0 || pattern[0] != '*';
    bool star_after = length == 0 || pattern[length - 1] != '*';
    auto *wrapped = static_cast<char *>(std::malloc(length + 3));
    if (!wrapped)
        return 0;
    std::size_t used = 0;
    if (star_before)
        wrapped[used++] = '*';
    std::memcpy(wrapped + used, pattern, length);
    used += length;
    if (star_after)
        wrapped[used++] = '*';
    wrapped[used] = '\0';
    int result = matches(text, std::string_view(wrapped, used)) ? 1 : 0;
    std::free(wrapped);
    return result;
}

int containsBeforeDelim(const char *text, const char *needle, char delimiter) noexcept
{
    if (!text || !needle)
        return -1;
    std::string_view before(text);
    if (const char *end = std::strchr(text, delimiter))
        before = before.substr(0, static_cast<std::size_t>(end - text));
    std::size_t at = first_occurrence(before, needle);
    return at == not_found ? -1 : static_cast<int>(at);
}

}  // extern "C"
