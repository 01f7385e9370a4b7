// PICS rating labels. The checks work on byte ranges of the page, so that a tag ends at its '>'
// and a label at its ')' without writing terminators into the caller's text.
#include "vetrel/ratings.h"

#include <climits>
#include <cstring>
#include <span>
#include <string_view>

#include "vetrel/debug_log.h"
#include "vetrel/globals.h"

namespace {

// Position k pairs with icra[k], so codes and limits must keep the same order. The trailing space
// is part of the search text and marks the end of the code.
constexpr std::string_view icra_codes[] = {
    "la ", "ca ", "cb ", "lb ", "lc ", "na ", "nb ", "nc ", "nd ", "ne ", "nf ", "ng ", "nh ",
    "ni ", "nr ", "ns ", "nt ", "oa ", "ob ", "oc ", "od ", "oe ", "of ", "og ", "oh ", "va ",
    "vb ", "vc ", "vd ", "ve ", "vf ", "vg ", "vh ", "vi ", "vj ", "vr ", "vs ", "vt ", "vu ",
    "vk "};
constexpr std::string_view rsac_codes[] = {"v ", "s ", "n ", "l "};
constexpr std::string_view safesurf_codes[] = {"000 ", "001 ", "002 ", "003 ", "004 ", "005 ",
                                               "006 ", "007 ", "008 ", "009 ", "00A "};
// check_vocabulary indexes the limits by code position, so a code without a limit would read past
// the array. The asserts compare the counts only; two codes in swapped order would still compile.
static_assert(std::size(icra_codes) == sizeof icra / sizeof icra[0]);
static_assert(std::size(rsac_codes) == sizeof rsac / sizeof rsac[0]);
static_assert(std::size(safesurf_codes) == sizeof safesurf / sizeof safesurf[0]);

constexpr std::size_t npos = std::string_view::npos;

bool is_scan_space(char c)
{
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// A signed decimal number at the start of text, white space skipped first, as "%d" reads it; a
// value beyond the int range is held at the nearest end of the range. False when no digit follows.
bool read_number(std::string_view text, int &value)
{
    std::size_t k = 0;
    while (k < text.size() && is_scan_space(text[k]))
        ++k;
    bool negative = false;
    if (k < text.size() && (text[k] == '+' || text[k] == '-'))
        negative = text[k++] == '-';
    if (k >= text.size() || text[k] < '0' || text[k] > '9')
        return false;
    long long magnitude = 0;
    // Growth stops once the value is past INT_MAX, while the remaining digits are still passed
    // over. 99999999999 stops at 9999999999, which fits a long long and is then held at INT_MAX.
    for (; k < text.size() && text[k] >= '0' && text[k] <= '9'; ++k)
        if (magnitude <= INT_MAX)
            magnitude = magnitude * 10 + (text[k] - '0');
    long long signed_value = negative ? -magnitude : magnitude;
    value = signed_value > INT_MAX ? INT_MAX
            : signed_value < INT_MIN ? INT_MIN
                                     : static_cast<int>(signed_value);
    return true;
}

// Compares the number after the code's first occurrence with the limit. In a label reading (v 3 s
// 0, the code v with limit 2 gives 3 and is refused. A code that is absent, or has no number
// behind it, is allowed.
bool rating_allowed(std::string_view label, std::string_view code, int limit)
{
    std::size_t at = label.find(code);
    if (at == npos)
        return true;
    int value = 0;
    if (!read_number(label.substr(at + code.size()), value))
        return true;
    // A value above 10 counts as 0, so 11 passes a limit of 0 while 10 does not.
    if (value > 10)
        value = 0;
    if (value > limit) {
        dprintf(2, "rating exceeded name %.*s value %d allowed %d\n", static_cast<int>(code.size()),
                code.data(), value, limit);
        return false;
    }
    return true;
}

// Returns the position of the opening bracket, hence the 3 and 9 added to the match. The short
// form is tried over the whole text first, so it wins even when the long form stands earlier.
std::size_t find_rating(std::string_view text)
{
    std::size_t at = text.find(" r (");
    if (at != npos)
        return at + 3;
    at = text.find(" ratings (");
    return at == npos ? npos : at + 9;
}

// text runs from the vocabulary's name to the end of the tag.
int check_vocabulary(std::string_view text, std::span<const std::string_view> codes,
                     const int *limits)
{
    std::size_t open = find_rating(text);
    if (open == npos)
        return 0;
    std::string_view label = text.substr(open);
    // Codes behind the closing bracket belong to something else and must not be judged. Without a
    // bracket, find gives npos and the label runs to the end of the text.
    label = label.substr(0, label.find(')'));
    for (std::size_t k = 0; k < codes.size(); ++k)
        if (!rating_allowed(label, codes[k], limits[k]))
            return 1;
    return 0;
}

// One row per vocabulary: its switch, the name sought in the label, codes with their limits, the
// result reported when a limit is exceeded, and its trace lines. The switch is a reference and the
// limits a pointer, so the current settings are read.
struct Vocabulary {
    const char &enabled;
    std::string_view name;
    std::span<const std::string_view> codes;
    const int *limits;
    int result;
    const char *exceeded_line;
    const char *exit_line;
};

// The label of one meta tag, from "\"pics-label\"" to the tag's end: the first vocabulary that
// exceeds a limit, or 0.
int check_label(std::string_view label)
{
    // The order decides the result when several limits are exceeded: icra is reported before rsac,
    // and rsac before safesurf.
    const Vocabulary vocabularies[] = {
        {icraenable, "icra", icra_codes, icra, 1, "ICRA rating exceeded\n",
         "exiting checkPICSRating\n"},
        {rsacenable, "rsac", rsac_codes, rsac, 2, "RSAC rating exceed\n",
         "exiting checkPICSRating"},
        {safesurfenable, "safesurf", safesurf_codes, safesurf, 4, "SafeSurf rating exceeded\n",
         "exiting checkPICSRating\n"},
    };
    for (const Vocabulary &vocabulary : vocabularies) {
        if (vocabulary.enabled != 1)
            continue;
        // The search for a rating begins at the vocabulary's name, so one standing before the name
        // is not taken for it.
        std::size_t at = label.find(vocabulary.name);
        if (at == npos || !check_vocabulary(label.substr(at), vocabulary.codes, vocabulary.limits))
            continue;
        dprintf(2, "%s", vocabulary.exceeded_line);
        dprintf(6, "%s", vocabulary.exit_line);
        return vocabulary.result;
    }
    return 0;
}

// Goes from tag to tag until a label exceeds a limit, and gives 0 at the closing head tag, at a
// tag without an end, or when no tag is left. Only meta tags before that point are judged.
int check_page(std::string_view page)
{
    std::size_t from = 0;
    while (true) {
        std::size_t open = page.find('<', from);
        if (open == npos)
            return 0;
        std::size_t start = open + 1;
        std::size_t close = page.find('>', start);
        if (close == npos)
            return 0;
        // One space after the bracket is tolerated. The end was found first, so this character
        // exists and start cannot move past close.
        if (page[start] == ' ')
            ++start;
        std::string_view tag = page.substr(start, close - start);
        if (tag.starts_with("/head"))
            return 0;
        if (tag.starts_with("meta")) {
            std::size_t label = tag.find("\"pics-label\"");
            if (label != npos) {
                dprintf(4, "pics rating found\n");
                if (int result = check_label(tag.substr(label)))
                    return result;
            }
        }
        from = close;
    }
}

}  // namespace

extern "C" int checkPICSRating(char *text) noexcept
{
    dprintf(6, "inside checkPICSRating\n");
    return text ? check_page(text) : 0;
}

// Judges a bare label text, without looking for a meta tag or at the icraenable switch: 1 when a
// limit is exceeded, else 0, also for null.
extern "C" int checkICRARating(const char *text) noexcept
{
    return text ? check_vocabulary(text, icra_codes, icra) : 0;
}

extern "C" int checkRSACRating(const char *text) noexcept
{
    return text ? check_vocabulary(text, rsac_codes, rsac) : 0;
}

extern "C" int checkSafeSurfRating(const char *text) noexcept
{
    return text ? check_vocabulary(text, safesurf_codes, safesurf) : 0;
}

// The result points into the caller's text, at the opening bracket, and is valid only as long as
// that text.
extern "C" char *findRating(const char *text) noexcept
{
    if (!text)
        return nullptr;
    std::size_t at = find_rating(text);
    return at == npos ? nullptr : const_cast<char *>(text + at);
}

// 1 means allowed, also for a null label or code, the opposite sense of the check functions above.
extern "C" int isRatingAllowed(const char *label, const char *code, int limit) noexcept
{
    if (!label || !code)
        return 1;
    return rating_allowed(label, code, limit) ? 1 : 0;
}
