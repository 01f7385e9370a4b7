// Parsers of single configuration values: numbers, lists, IPv4 addresses and patterns, access
// rules and categories. Pure functions over text; each reports what is wrong in a short message
// that the configuration reader puts after the file, line and key.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vetrel/access_rules.h"

namespace vetreld {

std::string_view trim(std::string_view text);

// A whole decimal integer with an optional sign, nothing else.
std::optional<long long> parse_integer(std::string_view text);

// Items of a comma-separated list, each trimmed; an empty item is kept so that the caller can
// reject it.
std::vector<std::string_view> split_list(std::string_view text);

// Dotted-decimal IPv4 address (four numbers 0-255).
bool is_ipv4_address(std::string_view text);

// An address pattern of at most 15 characters made of digits and dots, where a '*' ends the part
// that is compared ("192.168.*"). Empty error when valid.
std::string check_ip_pattern(std::string_view text);

// "hh:mm" (00:00 to 23:59) as the minute of the day.
std::optional<int> parse_clock_time(std::string_view text);

// "address/mask start-end action": the mask as a prefix length (0-32) or dotted quad, the times
// as hh:mm (inclusive; a window across midnight needs two rules), the action -128 to 127. The
// address is stored masked, in host byte order, like the client address the daemon passes.
struct AccessRuleResult {
    AccessRule rule{};
    std::string error;   // empty when rule is valid
};
AccessRuleResult parse_access_rule(std::string_view text);

// "name display name": the base name of the category's list files (no '/', not "." or "..")
// and the name shown in reasons and logs (the base name when none is given).
struct CategoryResult {
    std::string file;
    std::string name;
    std::string error;
};
CategoryResult parse_category(std::string_view text);

}  // namespace vetreld
