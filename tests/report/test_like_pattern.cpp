// Whole-value matching with % and _: the selections' cases, and every short pattern against every
// short value compared with a plain recursive matcher.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "like_pattern.h"

namespace {

using tablegen::LikePattern;

struct MatchCase {
    const char *pattern;
    const char *value;
    bool matches;
};

TEST(LikePattern, Cases)
{
    // Matching is case-sensitive and runs to the end of the value, so "passed" turns down both
    // "Passed" and "passed ". "a%a" needs two characters, as one cannot stand for both letters. In
    // "%a_a%" on "xxbaba" the first % has to take "xxb" before "aba" fits.
    const std::vector<MatchCase> cases = {
        {"passed", "passed", true},
        {"passed", "Passed", false},
        {"passed", "passed ", false},
        {"passed", "", false},
        {"text/html", "text/html; charset=utf-8", false},
        {"offensive%", "offensive", true},
        {"offensive%", "offensive content", true},
        {"offensive%", "Offensive Content", false},
        {"offensive%", "an offensive page", false},
        {"Black%", "BlackListed", true},
        {"black%", "BlackListed", false},
        {"%block%", "block", true},
        {"%block%", "URL blocked by rule", true},
        {"%block%", "unblock", true},
        {"%block%", "Block", false},
        {"%block%", "blok", false},
        {"infected%", "infected and blocked", true},
        {"_", "a", true},
        {"_", "", false},
        {"_", "ab", false},
        {"a_c", "abc", true},
        {"a_c", "ac", false},
        {"%", "", true},
        {"", "", true},
        {"", "a", false},
        {"a%a", "a", false},
        {"a%a", "aa", true},
        {"%ab%abc", "ababc", true},
        {"%a_a%", "xxbaba", true},
    };
    for (const MatchCase &c : cases)
        EXPECT_EQ(LikePattern(c.pattern).matches(c.value), c.matches) << c.pattern << " / " << c.value;
}

// Each call drops a character from the pattern or the value, so the recursion ends. Its cost can
// grow steeply with length, which the short strings here keep small.
bool reference_match(std::string_view pattern, std::string_view value)
{
    if (pattern.empty())
        return value.empty();
    // % either stands for nothing, or takes one character and stays in the pattern for more. It
    // comes before the test for an empty value, since "%" matches "" too.
    if (pattern[0] == '%')
        return reference_match(pattern.substr(1), value) ||
               (!value.empty() && reference_match(pattern, value.substr(1)));
    if (value.empty() || (pattern[0] != '_' && pattern[0] != value[0]))
        return false;
    return reference_match(pattern.substr(1), value.substr(1));
}

std::vector<std::string> all_strings(const std::string &alphabet, std::size_t max_length)
{
    std::vector<std::string> strings = {""};
    // The list grows while it is read, so the loop uses an index; an iterator would not survive
    // reallocation. For "ab" and length 2 it yields "", a, b, aa, ab, ba, bb.
    for (std::size_t at = 0; at < strings.size(); ++at)
        if (strings[at].size() < max_length)
            for (char c : alphabet)
                strings.push_back(strings[at] + c);
    return strings;
}

TEST(LikePattern, AgreesWithRecursiveMatcherOnAllShortStrings)
{
    // 127 values (lengths 0 to 6 over two letters) meet 1365 patterns, 173355 comparisons in all.
    const auto values = all_strings("ab", 6);
    for (const std::string &pattern : all_strings("ab%_", 5)) {
        const LikePattern compiled(pattern);
        for (const std::string &value : values)
            ASSERT_EQ(compiled.matches(value), reference_match(pattern, value)) << pattern << " / " << value;
    }
}

} // namespace
