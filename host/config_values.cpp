/*
 * Turns configuration text into checked values without touching any global state. Small lexical
 * helpers trim blanks, cut off the first word, split at commas and read numbers, and the rule and
 * category parsers are built from them. A parser reports failure through an empty optional, a
 * false result or an error text, and nothing here throws on bad input by design. Functions that
 * return string views point into the caller's text, so that text must outlive them.
 */
#include "config_values.h"

#include <arpa/inet.h>

#include <charconv>

namespace vetreld {

namespace {

constexpr std::string_view blanks = " \t\r\n";

// Plain range test, so the result doesn't depend on the locale and a negative char is simply no
// digit.
bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Text after the first blank run, and the word before it.
std::pair<std::string_view, std::string_view> first_word(std::string_view text)
{
    text = trim(text);
    std::size_t end = text.find_first_of(blanks);
    // A single word leaves the second view empty, which callers use to detect a missing field.
    if (end == std::string_view::npos)
        return {text, {}};
    return {text.substr(0, end), trim(text.substr(end))};
}

// Accepts a dotted mask or a prefix length and returns the mask in host byte order; the presence
// of a dot decides which form is read.
std::optional<uint32_t> parse_mask(std::string_view text)
{
    if (text.find('.') != std::string_view::npos) {
        if (!is_ipv4_address(text))
            return std::nullopt;
        in_addr mask{};
        inet_pton(AF_INET, std::string(text).c_str(), &mask);
        uint32_t bits = ntohl(mask.s_addr);
        // Only contiguous masks make sense for "address/mask" rules.
        if ((~bits & (~bits + 1)) != 0)
            return std::nullopt;
        return bits;
    }
    std::optional<long long> length = parse_integer(text);
    if (!length || *length < 0 || *length > 32 || text[0] == '-' || text[0] == '+')
        return std::nullopt;
    // Length 0 is handled apart because shifting a 32-bit value by 32 is undefined. Length 24
    // shifts by 8 and gives 0xFFFFFF00.
    return *length == 0 ? 0u : ~uint32_t{0} << (32 - *length);
}

}  // namespace

std::string_view trim(std::string_view text)
{
    std::size_t start = text.find_first_not_of(blanks);
    if (start == std::string_view::npos)
        return {};
    std::size_t end = text.find_last_not_of(blanks);
    return text.substr(start, end - start + 1);
}

std::optional<long long> parse_integer(std::string_view text)
{
    std::string_view digits = text;
    // std::from_chars takes a minus but no plus, so the plus is removed here; the second test
    // keeps "+-5" from being read as -5.
    if (!digits.empty() && digits[0] == '+') {
        digits.remove_prefix(1);
        if (!digits.empty() && digits[0] == '-')
            return std::nullopt;
    }
    long long value = 0;
    auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
    // Empty text, trailing characters and values outside long long all end here.
    if (error != std::errc() || end != digits.data() + digits.size())
        return std::nullopt;
    return value;
}

std::vector<std::string_view> split_list(std::string_view text)
{
    std::vector<std::string_view> items;
    while (true) {
        std::size_t comma = text.find(',');
        // Without a comma the count is npos and the rest becomes the last item. Empty text
        // therefore yields one empty item, and "80,,443" yields three.
        items.push_back(trim(text.substr(0, comma)));
        if (comma == std::string_view::npos)
            return items;
        text.remove_prefix(comma + 1);
    }
}

bool is_ipv4_address(std::string_view text)
{
    int parts = 0;
    while (true) {
        std::size_t digits = 0;
        int value = 0;
        while (digits < text.size() && is_digit(text[digits])) {
            value = value * 10 + (text[digits] - '0');
            // The three-digit limit also keeps value at 999 or less, so it can't overflow.
            if (++digits > 3)
                return false;
        }
        if (digits == 0 || value > 255)
            return false;
        ++parts;
        text.remove_prefix(digits);
        if (text.empty())
            return parts == 4;
        // A dot after the fourth number is refused here, and one with no number after it fails the
        // digit test on the next round.
        if (text[0] != '.' || parts == 4)
            return false;
        text.remove_prefix(1);
    }
}

std::string check_ip_pattern(std::string_view text)
{
    if (text.empty())
        return "empty address pattern";
    if (text.size() > 15)
        return "address pattern \"" + std::string(text) + "\" is longer than 15 characters";
    // Only the part before the first '*' is checked; a lone "*" leaves nothing to check and
    // passes.
    std::string_view compared = text.substr(0, text.find('*'));
    for (char c : compared)
        if (!is_digit(c) && c != '.')
            return "address pattern \"" + std::string(text) +
                   "\" may hold only digits and dots before its '*'";
    return {};
}

std::optional<int> parse_clock_time(std::string_view text)
{
    if (text.size() != 5 || text[2] != ':' || !is_digit(text[0]) || !is_digit(text[1]) ||
        !is_digit(text[3]) || !is_digit(text[4]))
        return std::nullopt;
    int hours = (text[0] - '0') * 10 + (text[1] - '0');
    int minutes = (text[3] - '0') * 10 + (text[4] - '0');
    if (hours > 23 || minutes > 59)
        return std::nullopt;
    // For example, 22:30 becomes 22 * 60 + 30 = 1350.
    return hours * 60 + minutes;
}

// The checks run from left to right and the first failure returns; the rule is filled only after
// the last one, so a failed result keeps its zeroed rule.
AccessRuleResult parse_access_rule(std::string_view text)
{
    AccessRuleResult result;
    const std::string quoted = "\"" + std::string(trim(text)) + "\"";
    auto [network, rest] = first_word(text);
    auto [window, action_text] = first_word(rest);
    // The third part holds all remaining text, so a blank inside it means a fourth word.
    if (network.empty() || window.empty() || action_text.empty() ||
        action_text.find_first_of(blanks) != std::string_view::npos) {
        result.error = "rule " + quoted + " is not \"address/mask hh:mm-hh:mm action\"";
        return result;
    }

    std::size_t slash = network.find('/');
    std::string_view address_text = network.substr(0, slash);
    // An address without a slash gets a mask of all ones and matches that single host.
    std::optional<uint32_t> mask =
        slash == std::string_view::npos ? std::optional<uint32_t>(~uint32_t{0})
                                        : parse_mask(network.substr(slash + 1));
    if (!is_ipv4_address(address_text) || !mask) {
        result.error = "rule " + quoted + ": \"" + std::string(network) +
                       "\" is not an IPv4 address with a prefix length or dotted mask";
        return result;
    }
    in_addr address{};
    inet_pton(AF_INET, std::string(address_text).c_str(), &address);

    std::size_t dash = window.find('-');
    std::optional<int> start = parse_clock_time(window.substr(0, dash));
    // The dash test must come first: npos + 1 wraps to 0 and would parse the window from its
    // start.
    std::optional<int> end =
        dash == std::string_view::npos ? std::nullopt : parse_clock_time(window.substr(dash + 1));
    if (!start || !end) {
        result.error = "rule " + quoted + ": \"" + std::string(window) +
                       "\" is not a time window hh:mm-hh:mm";
        return result;
    }
    // Equal times pass, while 22:00-06:00 gives 1320 against 360 and is refused.
    if (*start > *end) {
        result.error = "rule " + quoted + ": the window runs across midnight; write two rules";
        return result;
    }

    std::optional<long long> action = parse_integer(action_text);
    if (!action || *action < -128 || *action > 127) {
        result.error = "rule " + quoted + ": action \"" + std::string(action_text) +
                       "\" is not a number from -128 to 127";
        return result;
    }

    result.rule.mask = *mask;
    result.rule.address = ntohl(address.s_addr) & *mask;
    result.rule.start_minute = *start;
    result.rule.end_minute = *end;
    // The range check above guarantees that this cast keeps the value.
    result.rule.action = static_cast<signed char>(*action);
    return result;
}

CategoryResult parse_category(std::string_view text)
{
    CategoryResult result;
    auto [file, name] = first_word(text);
    if (file.empty()) {
        result.error = "a category needs the base name of its files, then its display name";
        return result;
    }
    if (file.find('/') != std::string_view::npos || file == "." || file == "..") {
        result.error = "\"" + std::string(file) + "\" is not a file base name";
        return result;
    }
    result.file = file;
    // The display name is everything after the first word, so it may contain blanks.
    result.name = name.empty() ? file : name;
    return result;
}

}  // namespace vetreld
