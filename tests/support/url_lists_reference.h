// The documented list matching written apart from the library's code: the wildcard rule through
// shortest glob matches, the rest with plain std::string searches. The differential test and the
// fuzzers hold the library's matcher and indexed lookups to it. Test code only.
#pragma once

#include <algorithm>
#include <bit>
#include <cstdint>
#include <string>
#include <vector>

namespace vetrel::reference {

// The set of text prefixes that the pattern fed so far matches, one bit per prefix length (bit e:
// text[0, e) matches), advanced one pattern byte at a time.
class ShortestPrefixes {
public:
    explicit ShortestPrefixes(const std::string &text)
        : text_(text), words_(text.size() / 64 + 1), reachable_(words_, 0)
    {
        reachable_[0] = 1;  // the empty pattern matches the empty prefix
    }

    // Extends the pattern by one byte: '*' lets every longer prefix follow a matched one; any
    // other byte moves each matched prefix on by one where the text has that byte. False when
    // no prefix is matched any more.
    bool extend(char pattern_byte)
    {
        if (pattern_byte == '*') {
            std::size_t first = shortest();
            if (first == std::string::npos)
                return false;
            fill_from(first);
            return true;
        }
        const std::uint64_t *ends = prefixes_ending_in(pattern_byte);
        std::uint64_t carry = 0;
        std::uint64_t any = 0;
        for (std::size_t w = 0; w < words_; ++w) {
            std::uint64_t next_carry = reachable_[w] >> 63;
            reachable_[w] = ((reachable_[w] << 1) | carry) & ends[w];
            carry = next_carry;
            any |= reachable_[w];
        }
        return any != 0;
    }

    // The length of the shortest text prefix that the pattern so far matches; none: npos.
    std::size_t shortest() const
    {
        for (std::size_t w = 0; w < words_; ++w)
            if (reachable_[w])
                return w * 64 + static_cast<std::size_t>(std::countr_zero(reachable_[w]));
        return std::string::npos;
    }

private:
    void fill_from(std::size_t first)
    {
        for (std::size_t end = first; end <= text_.size(); ++end)
            reachable_[end / 64] |= std::uint64_t{1} << (end % 64);
    }

    // Bit e set when text[e - 1] is byte; worked out once per byte of the pattern.
    const std::uint64_t *prefixes_ending_in(char byte)
    {
        std::size_t slot = bytes_worked_out_.find(byte);
        if (slot == std::string::npos) {
            slot = bytes_worked_out_.size();
            bytes_worked_out_ += byte;
            ends_in_.resize(ends_in_.size() + words_, 0);
            std::uint64_t *ends = &ends_in_[slot * words_];
            for (std::size_t end = 1; end <= text_.size(); ++end)
                if (text_[end - 1] == byte)
                    ends[end / 64] |= std::uint64_t{1} << (end % 64);
        }
        return &ends_in_[slot * words_];
    }

    const std::string &text_;
    const std::size_t words_;
    std::vector<std::uint64_t> reachable_;
    std::string bytes_worked_out_;       // the bytes whose sets ends_in_ holds, in its order
    std::vector<std::uint64_t> ends_in_;  // words_ words per byte
};

// The wildcard rule, stated through shortest matches rather than as a scan. Cut the pattern at
// its '*'s into literals L0 * L1 * ... * Lk. Without a '*' the pattern matches only the same text.
// Otherwise let e(i) be the length of the shortest prefix of the text that "L0*L1*...*Li" matches
// in the plain glob sense ('*' any run of bytes, everything else itself, case and all). The matcher
// commits to these shortest prefixes: each literal is taken at its first occurrence and never
// tried further on, so:
//  - when some e(i) does not exist, nothing matches;
//  - the text must not run out before the pattern does: when e(i) is the whole text for an
//    i < k, the pattern matches only if what is left of it is one '*' (i == k - 1, Lk empty), so
//    "**" does not match the empty text and "a**" does not match "a";
//  - otherwise a pattern that ends in '*' matches, and one that ends in a literal matches when
//    e(k) is the whole text (so "*a" does not match "aa": its "a" is found first at 0).
inline bool matches(const std::string &text, const std::string &pattern)
{
    const auto stars = static_cast<std::size_t>(std::count(pattern.begin(), pattern.end(), '*'));
    if (stars == 0)
        return text == pattern;
    ShortestPrefixes prefixes(text);
    std::size_t literal = 0;  // i while "L0*...*Li" is being fed
    for (std::size_t at = 0; at <= pattern.size(); ++at) {
        if (at < pattern.size() && pattern[at] != '*') {
            if (!prefixes.extend(pattern[at]))
                return false;
            continue;
        }
        const std::size_t end = prefixes.shortest();
        if (end == std::string::npos)
            return false;
        if (literal == stars)
            return pattern.back() == '*' || end == text.size();
        if (end == text.size())
            return at + 1 == pattern.size();  // only this '*' is left of the pattern
        ++literal;
        prefixes.extend('*');
    }
    return false;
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
