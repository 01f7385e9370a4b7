// The wildcard matcher, the string tests and the domain rule against reference versions written
// apart from the library: the wildcard rule through shortest glob matches (no scan for
// occurrences), the string tests through std::string searches. Every result must agree. Input:
// text, NUL, pattern, NUL, and one byte whose value is the delimiter of containsBeforeDelim.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "url_lists_reference.h"
#include "vetrel/url_lists.h"

namespace {

using vetrel::reference::covers;
using vetrel::reference::matches;
using vetrel::reference::trimmed;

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

    check(isMatching(text.c_str(), pattern.c_str()) == (matches(text, pattern) ? 1 : 0));
    check(beginsWith(text.c_str(), pattern.c_str()) == (text.compare(0, pattern.size(), pattern) == 0 ? 1 : 0));
    std::size_t found = text.find(pattern);
    check(strsearch(text.c_str(), pattern.c_str()) == (found == std::string::npos ? -1 : static_cast<int>(found)));

    std::string wrapped = pattern;
    if (pattern.empty() || pattern.front() != '*')
        wrapped = "*" + wrapped;
    if (pattern.empty() || pattern.back() != '*')
        wrapped += "*";
    check(contains(text.c_str(), pattern.c_str()) == (matches(text, wrapped) ? 1 : 0));

    std::string before = text.substr(0, text.find(delimiter));
    std::size_t in_before = before.find(pattern);
    check(containsBeforeDelim(text.c_str(), pattern.c_str(), delimiter) ==
          (in_before == std::string::npos ? -1 : static_cast<int>(in_before)));

    for (int numeric = 0; numeric < 2; ++numeric) {
        std::string host = text, entry = pattern;
        bool expected = covers(trimmed(host), trimmed(entry), numeric != 0);
        check(isDomainMatching(host.data(), entry.data(), numeric) == (expected ? 1 : 0));
        check(host.c_str() == trimmed(text) && entry.c_str() == trimmed(pattern));
    }
    return 0;
}
