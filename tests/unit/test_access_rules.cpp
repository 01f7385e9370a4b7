// Client access rules by address and minute of the day, and the banned content types.
#include <cstdint>
#include <cstring>
#include <ctime>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "globals_snapshot.h"
#include "vetrel/access_rules.h"
#include "vetrel/globals.h"

namespace {

// Exercises getAccessControl and isBannedContentType through the globals they read, comparing each
// answer with a table of named cases. For access rules, decide builds a rule list around the
// current local minute, points acllist and numacllist at it and asks for one client address. For
// content types, fill writes the blockedcontent table, and the tests check both the returned flag
// and the text left in reason. Because all input passes through globals, a case has to set its
// state before the call.
constexpr std::uint32_t address(unsigned a, unsigned b, unsigned c, unsigned d)
{
    return a << 24 | b << 16 | c << 8 | d;
}

const std::uint32_t client = address(10, 1, 2, 3);
const std::uint32_t net_10_1 = address(10, 1, 0, 0);
const std::uint32_t mask_16 = address(255, 255, 0, 0);
const std::uint32_t mask_32 = 0xFFFFFFFFu;

int local_minute()
{
    std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    // Ranges from 0 to 1439: 13:05 gives 785 and 23:59 gives 1439, hence 0 to 1439 as the all-day
    // window.
    return local.tm_hour * 60 + local.tm_min;
}

AccessRule rule(std::uint32_t net, std::uint32_t mask, int start, int end, int action)
{
    // The cast narrows the action to a signed byte, so 0x80 is stored as -128 and 127 is the
    // largest positive action.
    return {net, mask, start, end, static_cast<signed char>(action)};
}

class AccessControl : public ::testing::Test {
protected:
    // Builds the rules around the present minute and asks; asks again should the minute turn
    // over meanwhile, so the windows always mean what the case says.
    int decide(const std::function<std::vector<AccessRule>(int)> &make_rules, std::uint32_t who)
    {
        for (;;) {
            int minute = local_minute();
            std::vector<AccessRule> rules = make_rules(minute);
            // The global borrows the vector's storage, which lives only for this pass of the loop.
            acllist = rules.empty() ? nullptr : rules.data();
            numacllist = static_cast<int>(rules.size());
            int code = getAccessControl(who);
            // Cleared before rules is destroyed, whether by the return or by another pass. The
            // count stays behind, and the next pass sets both again.
            acllist = nullptr;
            if (local_minute() == minute)
                return code;
        }
    }

    vetrel::test::GlobalsSnapshot globals_;
};

struct AccessCase {
    const char *name;
    // A function rather than a list, so that decide can rebuild the windows when it has to retry
    // with a new minute.
    std::function<std::vector<AccessRule>(int)> rules;
    std::uint32_t client;
    int expected;
};

TEST_F(AccessControl, HighestMatchingActionWins)
{
    const AccessCase cases[] = {
        {"no rules", [](int) { return std::vector<AccessRule>{}; }, client, 2},
        {"one rule all day", [](int) { return std::vector{rule(net_10_1, mask_16, 0, 1439, 1)}; },
         client, 1},
        {"actions 1 and 3",
         [](int m) { return std::vector{rule(net_10_1, mask_16, m, m, 1), rule(0, 0, 0, 1439, 3)}; },
         client, 3},
        {"actions 3 and 1",
         [](int m) { return std::vector{rule(0, 0, 0, 1439, 3), rule(net_10_1, mask_16, m, m, 1)}; },
         client, 3},
        {"action 0 never decides", [](int) { return std::vector{rule(0, 0, 0, 1439, 0)}; }, client, 2},
        {"a negative action never decides",
         [](int) { return std::vector{rule(0, 0, 0, 1439, -1)}; }, client, 2},
        {"negative and positive",
         [](int) { return std::vector{rule(0, 0, 0, 1439, 4), rule(0, 0, 0, 1439, -1)}; }, client,
         4},
        {"the action is signed: 0x80 is below 1",
         [](int) { return std::vector{rule(0, 0, 0, 1439, 0x80), rule(0, 0, 0, 1439, 1)}; },
         client, 1},
        {"largest action", [](int) { return std::vector{rule(0, 0, 0, 1439, 127)}; }, client, 127},
        {"another network",
         [](int) { return std::vector{rule(address(10, 2, 0, 0), mask_16, 0, 1439, 5)}; }, client,
         2},
        {"exact host",
         [](int) { return std::vector{rule(client, mask_32, 0, 1439, 5)}; }, client, 5},
        {"a rule address with host bits never matches",
         [](int) { return std::vector{rule(address(10, 1, 2, 0), mask_16, 0, 1439, 5)}; }, client,
         2},
        {"window of the present minute alone",
         [](int m) { return std::vector{rule(net_10_1, mask_16, m, m, 6)}; }, client, 6},
        {"window starting a minute later",
         [](int m) { return std::vector{rule(net_10_1, mask_16, m + 1, m + 60, 6)}; }, client, 2},
        {"window ended a minute ago",
         [](int m) { return std::vector{rule(net_10_1, mask_16, m - 60, m - 1, 6)}; }, client, 2},
        {"a window across midnight is no window",
         [](int m) { return std::vector{rule(net_10_1, mask_16, m + 1, m - 1, 6)}; }, client, 2},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(decide(c.rules, c.client), c.expected);
    }
}

TEST_F(AccessControl, OnlyTheCountedRulesAreRead)
{
    // The second rule has the higher action, so reading past a count of 1 would return 9.
    std::vector<AccessRule> rules{rule(0, 0, 0, 1439, 1), rule(0, 0, 0, 1439, 9)};
    acllist = rules.data();
    numacllist = 1;
    EXPECT_EQ(getAccessControl(client), 1);
    // A negative count acts as an empty list even though the pointer is still set.
    numacllist = -1;
    EXPECT_EQ(getAccessControl(client), 2);
    // A null list must give the default whatever the count says.
    acllist = nullptr;
    numacllist = 2;
    EXPECT_EQ(getAccessControl(client), 2);
}

class BannedContentType : public ::testing::Test {
protected:
    // A marker text: finding it unchanged afterwards shows that a call left reason alone.
    void SetUp() override { std::strcpy(reason, "earlier reason"); }

    static void fill(const std::vector<std::string> &entries)
    {
        // Clearing the whole table removes the previous case's entries, and the zeros also
        // terminate shorter entries and mark the table's end, since the copy below adds no NUL.
        // Callers must keep the entries within the table's rows and row length.
        std::memset(blockedcontent, 0, sizeof blockedcontent);
        for (std::size_t i = 0; i < entries.size(); ++i)
            std::memcpy(blockedcontent[i], entries[i].data(), entries[i].size());
    }

    // As a member it is constructed before SetUp and destroyed after the test body, so the writes
    // to the globals fall within its lifetime.
    vetrel::test::GlobalsSnapshot globals_;
};

struct BannedCase {
    const char *name;
    std::vector<std::string> entries;
    const char *content_type;
    int banned;
    // The complete expected text; "earlier reason" means the call must not write.
    const char *reason;
};

TEST_F(BannedContentType, EntriesAreSubstringsOfTheMediaType)
{
    const BannedCase cases[] = {
        {"prefix entry", {"image/"}, "image/gif", 1, "access to content type image/ blocked"},
        {"prefix entry, other subtype", {"image/"}, "image/png", 1,
         "access to content type image/ blocked"},
        {"anywhere in the text", {"video"}, "text/html; charset=video", 1,
         "access to content type video blocked"},
        {"not contained", {"image/", "video/"}, "text/html", 0, "earlier reason"},
        {"the first contained entry is named", {"text/html", "text/"}, "text/html", 1,
         "access to content type text/html blocked"},
        {"in table order", {"text/", "text/html"}, "text/html", 1,
         "access to content type text/ blocked"},
        {"empty table", {}, "image/gif", 0, "earlier reason"},
        {"the table ends at its first empty entry", {"text/", "", "image/"}, "image/gif", 0,
         "earlier reason"},
        {"null text", {"image/"}, nullptr, 0, "earlier reason"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // Reset for each case, because a banned type overwrites the text.
        std::strcpy(reason, "earlier reason");
        fill(c.entries);
        EXPECT_EQ(isBannedContentType(c.content_type), c.banned);
        EXPECT_STREQ(reason, c.reason);
    }
}

// Media types are case-insensitive: an entry in any case blocks the type in any case, and the
// reason names the entry as the table writes it. Only letters fold.
TEST_F(BannedContentType, LetterCaseDoesNotCount)
{
    // '[' (0x5B) and '{' (0x7B) differ only by 0x20, just as 'A' and 'a' do, as do 0xC9 and 0xE9.
    // Folding by that bit without checking for an ASCII letter would wrongly match both pairs.
    const BannedCase cases[] = {
        {"type in capitals", {"video/"}, "VIDEO/mp4", 1, "access to content type video/ blocked"},
        {"entry in capitals", {"Image/"}, "image/png", 1, "access to content type Image/ blocked"},
        {"mixed case on both sides", {"Text/HTML"}, "tEXT/html", 1,
         "access to content type Text/HTML blocked"},
        {"a later entry in another case", {"audio/", "VIDEO/"}, "video/webm", 1,
         "access to content type VIDEO/ blocked"},
        {"bytes a case bit apart that are no letters", {"a[b"}, "a{b", 0, "earlier reason"},
        {"letters beyond ASCII", {"\xC9"}, "\xE9", 0, "earlier reason"},
        {"still a substring test", {"video/"}, "VIDEO", 0, "earlier reason"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        std::strcpy(reason, "earlier reason");
        fill(c.entries);
        EXPECT_EQ(isBannedContentType(c.content_type), c.banned);
        EXPECT_STREQ(reason, c.reason);
    }
}

TEST_F(BannedContentType, AllHundredEntriesAreUsed)
{
    std::vector<std::string> entries;
    // Fills rows 0 to 98. No other entry is contained in "type98/x", so that match proves row 98
    // is read.
    for (int i = 0; i < 99; ++i)
        entries.push_back("type" + std::to_string(i) + "/x");
    entries.push_back("application/" + std::string(88, 'q'));  // 100 bytes: no NUL of its own
    fill(entries);
    EXPECT_EQ(isBannedContentType("type98/x"), 1);
    std::string last = entries.back();
    EXPECT_EQ(isBannedContentType(last.c_str()), 1);
    // The entry must be copied by length: 23 + 100 + 8 gives 131 characters, and running past the
    // row would show here.
    EXPECT_EQ(reason, "access to content type " + last + " blocked");
    // One byte short of the last entry, so nothing matches. With no empty entry left to end the
    // table, the search has to stop at its last row.
    EXPECT_EQ(isBannedContentType(last.substr(0, 99).c_str()), 0);
}

}  // namespace
