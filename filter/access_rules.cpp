// Client access rules by address and minute of the day, for the host daemon, and the banned
// content types that response routing asks about. Both read tables that the host daemon fills.
#include "vetrel/access_rules.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <span>
#include <string_view>

#include "vetrel/globals.h"
#include "request_outcome.h"

namespace {

constexpr int no_rule_decides = 2;

int local_minute_of_day()
{
    std::time_t now = std::time(nullptr);
    std::tm local{};
    if (!localtime_r(&now, &local))
        return -1;
    return local.tm_hour * 60 + local.tm_min;
}

bool rule_covers(const AccessRule &rule, std::uint32_t address, int minute)
{
    return (address & rule.mask) == rule.address && minute >= rule.start_minute &&
           minute <= rule.end_minute;
}

int highest_action(std::span<const AccessRule> rules, std::uint32_t address, int minute)
{
    int code = 0;
    for (const AccessRule &rule : rules)
        if (rule_covers(rule, address, minute))
            code = std::max(code, static_cast<int>(rule.action));
    return code == 0 ? no_rule_decides : code;
}

// An entry fills at most its 100 bytes; one without a NUL is taken whole.
std::string_view table_entry(const char (&entry)[VETREL_TABLE_ENTRY_SIZE])
{
    return {entry, strnlen(entry, sizeof entry)};
}

char lower_case(char c)
{
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

// Media types are case-insensitive, so "VIDEO/mp4" holds the entry "video/".
bool contains_ignoring_case(std::string_view text, std::string_view entry)
{
    auto same_letter = [](char a, char b) { return lower_case(a) == lower_case(b); };
    return std::search(text.begin(), text.end(), entry.begin(), entry.end(), same_letter) !=
           text.end();
}

}  // namespace

extern "C" {

int getAccessControl(uint32_t client_address) noexcept
{
    if (!acllist || numacllist <= 0)
        return no_rule_decides;
    return highest_action({acllist, static_cast<std::size_t>(numacllist)}, client_address,
                          local_minute_of_day());
}

int isBannedContentType(const char *content_type) noexcept
{
    if (!content_type)
        return 0;
    std::string_view text(content_type);
    for (const auto &slot : blockedcontent) {
        std::string_view entry = table_entry(slot);
        if (entry.empty())
            break;
        if (contains_ignoring_case(text, entry)) {
            vetrel::set_block_reason(vetrel::Refusal::content_type, entry,
                                     "access to content type %.*s blocked",
                                     static_cast<int>(entry.size()), entry.data());
            return 1;
        }
    }
    return 0;
}

}  // extern "C"
