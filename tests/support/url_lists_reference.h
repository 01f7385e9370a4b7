// The documented list matching written plainly with std::string searches: the reference that the
// differential test and the fuzzers hold the indexed lookups to. Test code only.
#pragma once

#include <algorithm>
#include <string>
#include <vector>

namespace vetrel::reference {

// The wildcard rule: '*' stands for any run of bytes; the literal before the first '*' must start
// the text; each later literal is found at its first occurrence after the previous one (so a
// pattern may fail where a backtracking matcher would succeed); text left over is allowed only
// after a trailing '*'.
inline bool matches(const std::string &text, const std::string &pattern)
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

// The lines of a list file: split at every CR and every LF (so CR LF gives an empty line too);
// no lines in an empty file.
inline std::vector<std::string> split_lines(const std::string &bytes)
{
    std::vector<std::string> lines;
    if (bytes.empty())
        return lines;
    std::string line;
    for (char c : bytes) {
        if (c == '\n' || c == '\r') {
            lines.push_back(line);
            line.clear();
        } else {
            line += c;
        }
    }
    lines.push_back(line);
    return lines;
}

// A list entry as the loader holds it: the host part (up to the first '/' or '?') in lower case,
// as canonical URLs have it; the rest as written.
inline std::string as_held(std::string entry)
{
    std::size_t host_end = std::min(entry.find_first_of("/?"), entry.size());
    for (std::size_t i = 0; i < host_end; ++i)
        if (entry[i] >= 'A' && entry[i] <= 'Z')
            entry[i] = static_cast<char>(entry[i] - 'A' + 'a');
    return entry;
}

// text without leading and trailing white space.
inline std::string trimmed(const std::string &text)
{
    const char *space = " \t\n\v\f\r";
    std::size_t first = text.find_first_not_of(space);
    if (first == std::string::npos)
        return "";
    return text.substr(first, text.find_last_not_of(space) - first + 1);
}

// The domain rule for an already trimmed host and entry: the host is the entry, or lies below it
// ("*." + entry), or for a numeric entry starts with it (entry + ".*"); the pattern is cut at
// 1023 characters.
inline bool covers(const std::string &host, const std::string &entry, bool numeric)
{
    if (host == entry)
        return true;
    std::string pattern = numeric ? entry + ".*" : "*." + entry;
    if (pattern.size() > 1023)
        pattern.resize(1023);
    return matches(host, pattern);
}

}  // namespace vetrel::reference
