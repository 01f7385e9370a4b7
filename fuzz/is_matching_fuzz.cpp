// The wildcard matcher, the string tests and the domain rule against plain reference versions
// (std::string searches, the documented steps written out). Input: text, NUL, pattern, NUL, and
// one byte whose value is the delimiter of containsBeforeDelim.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "vetrel/url_lists.h"

namespace {

bool ref_matches(const std::string &text, const std::string &pattern)
{
    std::size_t t = 0, p = 0;
    if (pattern.empty() || pattern[0] != '*') {
        std::size_t lit = std::min(pattern.find('*'), pattern.size());
        if (text.compare(0, lit, pattern, 0, lit) != 0)
            return false;
        t = p = lit;
    }
    if (p < pattern.size() && pattern[p] == '*')
        ++p;
    while (p < pattern.size() && t < text.size()) {
        std::size_t end = std::min(pattern.find('*', p), pattern.size());
        std::string segment = pattern.substr(p, end - p);
        p = end;
        std::size_t at = text.find(segment, t);
        if (at == std::string::npos)
            return false;
        t = at + segment.size();
        if (p == pattern.size())
            break;
        ++p;
    }
    if (t == text.size())
        return p == pattern.size();
    return !pattern.empty() && pattern.back() == '*';
}

std::string ref_trimmed(const std::string &text)
{
    const char *space = " \t\n\v\f\r";
    std::size_t first = text.find_first_not_of(space);
    if (first == std::string::npos)
        return "";
    return text.substr(first, text.find_last_not_of(space) - first + 1);
}

bool ref_covers(const std::string &host, const std::string &entry, bool numeric)
{
    if (host == entry)
        return true;
    std::string pattern = numeric ? entry + ".*" : "*." + entry;
    if (pattern.size() > 1023)
        pattern.resize(1023);
    return ref_matches(host, pattern);
}

void check(bool condition)
{
    if (!condition)
        std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    std::string input(reinterpret_cast<const char *>(data), size);
    std::size_t split = input.find('\0');
    std::string text = input.substr(0, split);
    std::string rest = split == std::string::npos ? "" : input.substr(split + 1);
    std::size_t second = rest.find('\0');
    std::string pattern = rest.substr(0, second);
    char delimiter = second == std::string::npos || second + 1 >= rest.size() ? '/' : rest[second + 1];

    check(isMatching(text.c_str(), pattern.c_str()) == (ref_matches(text, pattern) ? 1 : 0));
    check(beginsWith(text.c_str(), pattern.c_str()) == (text.compare(0, pattern.size(), pattern) == 0 ? 1 : 0));
    std::size_t found = text.find(pattern);
    check(strsearch(text.c_str(), pattern.c_str()) == (found == std::string::npos ? -1 : static_cast<int>(found)));

    std::string wrapped = pattern;
    if (pattern.empty() || pattern.front() != '*')
        wrapped = "*" + wrapped;
    if (pattern.empty() || pattern.back() != '*')
        wrapped += "*";
    check(contains(text.c_str(), pattern.c_str()) == (ref_matches(text, wrapped) ? 1 : 0));

    std::string before = text.substr(0, text.find(delimiter));
    std::size_t in_before = before.find(pattern);
    check(containsBeforeDelim(text.c_str(), pattern.c_str(), delimiter) ==
          (in_before == std::string::npos ? -1 : static_cast<int>(in_before)));

    for (int numeric = 0; numeric < 2; ++numeric) {
        std::string host = text, entry = pattern;
        bool expected = ref_covers(ref_trimmed(host), ref_trimmed(entry), numeric != 0);
        check(isDomainMatching(host.data(), entry.data(), numeric) == (expected ? 1 : 0));
        check(host.c_str() == ref_trimmed(text) && entry.c_str() == ref_trimmed(pattern));
    }
    return 0;
}
