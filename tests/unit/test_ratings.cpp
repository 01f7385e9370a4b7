// PICS ratings: where the label is looked for (the head's meta tags only), how a vocabulary's
// values are read and compared with their limits, which vocabulary decides, the log lines, and
// hostile labels.
#include <cstring>
#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "globals_snapshot.h"
#include "test_support.h"
#include "vetrel/globals.h"
#include "vetrel/ratings.h"

namespace {

using vetrel::test::LogCapture;

// Limits of 0 everywhere, the three vocabularies switched on; the globals are put back after.
class Ratings : public testing::Test {
protected:
    // With a limit of 0 any value from 1 to 10 is too high, so a test raises just the limits it is
    // about.
    void SetUp() override
    {
        icraenable = rsacenable = safesurfenable = 1;
        std::fill(std::begin(icra), std::end(icra), 0);
        std::fill(std::begin(rsac), std::end(rsac), 0);
        std::fill(std::begin(safesurf), std::end(safesurf), 0);
    }

    // Checks a page and that it is left as it was.
    static int check(const std::string &page)
    {
        // A writable copy of exactly the page and its closing 0, so that a memory checker can
        // notice a read past the end.
        std::vector<char> text(page.begin(), page.end());
        text.push_back('\0');
        int result = checkPICSRating(text.data());
        EXPECT_EQ(std::string(text.data(), page.size()), page);
        return result;
    }

    // As a member it is constructed before SetUp changes the globals and destroyed after the test
    // body has run.
    vetrel::test::GlobalsSnapshot globals_;
};

// The label sits in single quotes because its service names are in double quotes. The quotes
// around pics-label matter: without them the label is not found.
std::string meta(const std::string &label)
{
    return "<meta http-equiv=\"pics-label\" content='(pics-1.1 " + label + ")'>";
}

// Each of the three labels has a value above 0, so its vocabulary is exceeded under the fixture's
// limits; here na is 1.
const std::string icra_label = "\"http://www.icra.org/ratingsv02.html\" l r (na 1 nb 0)";
const std::string rsac_label = "\"http://www.rsac.org/ratingsv01.html\" l r (v 2 s 0 n 0 l 0)";
const std::string safesurf_label = "\"http://www.classify.org/safesurf/\" l r (000 1 002 3)";

// The name becomes part of the test's name, so it must be unique and made of letters, digits and
// underscores. The result is 0 for an allowed page, 1 for ICRA, 2 for RSAC and 4 for SafeSurf.
struct PageCase {
    const char *name;
    std::string page;
    int result;
};

void PrintTo(const PageCase &c, std::ostream *out) { *out << c.page; }

// Joins the fixture's globals and check() with a parameter, which TEST_P needs.
class PageCases : public Ratings, public testing::WithParamInterface<PageCase> {};

TEST_P(PageCases, Result) { EXPECT_EQ(check(GetParam().page), GetParam().result); }

// When two vocabularies are exceeded, the fixed order ICRA, RSAC, SafeSurf decides, not the order
// in the label. A value that cannot be read or is above ten counts as 0 and so passes: "na 11"
// gives 0. In "(na )9" the bracket closes the list before the 9, which is therefore not read.
const PageCase page_cases[] = {
    {"icra_value_over_limit", "<html><head>" + meta(icra_label) + "</head>", 1},
    {"rsac_value_over_limit", "<head>" + meta(rsac_label), 2},
    {"safesurf_value_over_limit", "<head>" + meta(safesurf_label), 4},
    {"icra_before_rsac", "<head>" + meta(rsac_label + " " + icra_label), 1},
    {"rsac_before_safesurf", "<head>" + meta(safesurf_label + " " + rsac_label), 2},
    {"label_after_head_not_found", "<head></head><body>" + meta(icra_label), 0},
    {"head_end_with_space_stops", "<head>< /head>" + meta(icra_label), 0},
    {"one_space_before_meta", "< meta \"pics-label\" icra r (na 1)>", 1},
    {"two_spaces_before_meta", "<  meta \"pics-label\" icra r (na 1)>", 0},
    {"unquoted_pics_label", "<meta name=pics-label icra r (na 1)>", 0},
    {"upper_case_meta", "<META \"pics-label\" icra r (na 1)>", 0},
    {"pics_label_after_tag_end", "<meta name=x>\"pics-label\" icra r (na 1)", 0},
    {"later_meta_examined",
     "<head>" + meta("icra r (na 0)") + "<meta \"pics-label\" icra r (nb 3)>", 1},
    {"value_above_ten_counts_zero", "<meta \"pics-label\" icra r (na 11)>", 0},
    {"code_not_in_table", "<meta \"pics-label\" icra r (nz 5)>", 0},
    {"code_without_value", "<meta \"pics-label\" icra r (na x)>", 0},
    {"code_at_label_end", "<meta \"pics-label\" icra r (na )9>", 0},
    {"label_without_close_read_to_tag_end", "<meta \"pics-label\" icra r (la 0 na 4>", 1},
    {"value_read_across_white_space", "<meta \"pics-label\" icra r (na \t 3)>", 1},
    {"negative_value_allowed", "<meta \"pics-label\" icra r (na -4)>", 0},
    {"overflowing_value_counts_zero", "<meta \"pics-label\" icra r (na 99999999999999999999)>", 0},
    {"ratings_keyword", "<meta \"pics-label\" icra ratings (na 2)>", 1},
    {"r_preferred_to_ratings", "<meta \"pics-label\" icra ratings (na 0) r (na 2)>", 1},
    {"no_rating_list", "<meta \"pics-label\" icra (na 2)>", 0},
    {"lower_cased_00a_never_found", "<meta \"pics-label\" safesurf r (00a 5)>", 0},
    {"upper_case_00A_found", "<meta \"pics-label\" safesurf r (00A 5)>", 4},
    {"vocabulary_name_before_label_ignored", "<meta icra \"pics-label\" r (na 5)>", 0},
    {"no_tag_end", "<head><meta \"pics-label\" icra r (na 1)", 0},
    {"no_tag", "icra r (na 1)", 0},
    {"empty", "", 0},
};

INSTANTIATE_TEST_SUITE_P(Ratings, PageCases, testing::ValuesIn(page_cases),
                         [](const testing::TestParamInfo<PageCase> &param) {
                             return param.param.name;
                         });

TEST_F(Ratings, LimitsAreReadByCodePosition)
{
    // "vk " is the last ICRA code, "l " the last RSAC one, "00A " the last SafeSurf one.
    const std::string page = "<meta \"pics-label\" icra r (vk 5) rsac r (l 5) safesurf r (00A 5)>";
    // Value 5 against limit 5 passes for ICRA and RSAC, leaving SafeSurf, with 5 against 4, to
    // decide.
    icra[39] = 5;
    rsac[3] = 5;
    safesurf[10] = 4;
    EXPECT_EQ(check(page), 4);
    safesurf[10] = 5;
    EXPECT_EQ(check(page), 0);
    // Lowering one limit by one is enough to change the result from 0 to 1, which ties this
    // position to the code vk.
    icra[39] = 4;
    EXPECT_EQ(check(page), 1);
}

TEST_F(Ratings, OnlyASwitchOfOneExaminesItsVocabulary)
{
    const std::string page = "<head>" + meta(icra_label + " " + rsac_label);
    // Any value but 1 leaves the vocabulary out, even a nonzero one, so the RSAC label decides
    // next. SafeSurf stays switched on but has no label on this page.
    icraenable = 2;
    EXPECT_EQ(check(page), 2);
    rsacenable = 0;
    EXPECT_EQ(check(page), 0);
}

TEST_F(Ratings, LogLines)
{
    LogCapture log(7);
    EXPECT_EQ(check("<head>" + meta(icra_label)), 1);
    for (const char *line :
         {"inside checkPICSRating\n", "pics rating found\n",
          "rating exceeded name na  value 1 allowed 0\n", "ICRA rating exceeded\n",
          "exiting checkPICSRating\n"})
        EXPECT_TRUE(log.contains(line)) << line << "\n" << log.text();

    // A capture of its own, so the ICRA lines above cannot satisfy the RSAC checks.
    LogCapture rsac_log(7);
    EXPECT_EQ(check("<head>" + meta(rsac_label)), 2);
    EXPECT_TRUE(rsac_log.contains("rating exceeded name v  value 2 allowed 0\n"));
    EXPECT_TRUE(rsac_log.contains("RSAC rating exceed\n"));
    // Together with the next check this fixes that the closing message has no line end on the RSAC
    // path, unlike on the ICRA path.
    EXPECT_TRUE(rsac_log.contains("exiting checkPICSRating"));
    EXPECT_FALSE(rsac_log.contains("exiting checkPICSRating\n"));

    LogCapture quiet(7);
    EXPECT_EQ(check("<head><title>x</title></head>"), 0);
    EXPECT_TRUE(quiet.contains("inside checkPICSRating\n"));
    EXPECT_FALSE(quiet.contains("pics rating found"));
    // A page without a label leaves without any closing message.
    EXPECT_FALSE(quiet.contains("exiting"));
}

TEST_F(Ratings, VocabularyChecksOnTheirOwn)
{
    // Position 5 holds the limit for na. "na 2" alone therefore passes, and in the first case it
    // is nb, 1 against 0, that exceeds.
    icra[5] = 2;
    // Called directly, each check answers 1 when exceeded; the 2 and 4 come from checkPICSRating.
    // Text with no rating list, or with an unknown code, gives 0.
    struct {
        int (*check)(const char *);
        const char *text;
        int result;
    } cases[] = {
        {checkICRARating, "icra r (na 2 nb 1)", 1},
        {checkICRARating, "icra r (na 2)", 0},
        {checkICRARating, "icra (na 9)", 0},
        {checkRSACRating, "rsac r (s 1)", 1},
        {checkRSACRating, "rsac r (x 1)", 0},
        {checkSafeSurfRating, "safesurf ratings (009 1)", 1},
        {checkSafeSurfRating, "safesurf ratings (009 0)", 0},
    };
    for (const auto &c : cases)
        EXPECT_EQ(c.check(c.text), c.result) << c.text;
}

TEST(RatingHelpers, FindRating)
{
    // The position is that of the first character after the keyword and its space: in "icra r (na
    // 1)" the bracket is at 7. "r " wins over an earlier "ratings ", giving 22 and not 13, and
    // "r(" without the space is no match.
    struct {
        const char *text;
        int position;  // -1: none
    } cases[] = {
        {"icra r (na 1)", 7},
        {"icra ratings (na 1)", 13},
        {"icra ratings (na 1) r (x)", 22},
        {"icra r(na 1)", -1},
        {"", -1},
    };
    for (const auto &c : cases) {
        const char *found = findRating(c.text);
        EXPECT_EQ(found ? static_cast<int>(found - c.text) : -1, c.position) << c.text;
    }
}

TEST(RatingHelpers, IsRatingAllowed)
{
    // The code includes its trailing space, so "(na" at the end of the text does not match and is
    // allowed. A value passes when it is at most the limit: 3 against 3 passes, 3 against 2 does
    // not. A limit may be negative.
    struct {
        const char *label, *code;
        int limit;
        int allowed;
    } cases[] = {
        {"(na 3", "na ", 2, 0}, {"(na 3", "na ", 3, 1},  {"(na 3", "nb ", 0, 1},
        {"(na +4", "na ", 3, 0}, {"(na 12", "na ", 0, 1}, {"(na", "na ", 0, 1},
        {"(na 1 na 9", "na ", 0, 0}, {"(na 0 na 9", "na ", 0, 1},  // the first occurrence counts
        {"(na 5", "na ", -10, 0},
    };
    for (const auto &c : cases)
        EXPECT_EQ(isRatingAllowed(c.label, c.code, c.limit), c.allowed)
            << c.label << " / " << c.code << " / " << c.limit;
}

// Hostile labels: very long tags and labels finish at once and stay inside the text.
TEST_F(Ratings, LongHostileLabels)
{
    // Sizes of about a million bytes make a scan that starts over at each tag or code show up as a
    // very slow test.
    const std::size_t mib = 1 << 20;
    std::string values;
    while (values.size() < mib)
        values += "la 0 ca 0 ";
    // No value exceeds its limit, so all three vocabularies have to search the whole label.
    EXPECT_EQ(check("<meta \"pics-label\" icra rsac safesurf r (" + values + ">"), 0);
    // The one value over its limit comes at the very end, so the search must not give up on a long
    // label.
    EXPECT_EQ(check("<meta \"pics-label\" icra r (" + values + "vk 9)>"), 1);
    // Without '>' the tag is not complete, and its label is not examined.
    EXPECT_EQ(check("<meta \"pics-label\" icra r (" + values), 0);
    // Every byte could open a tag and none is ever closed.
    EXPECT_EQ(check(std::string(mib, '<')), 0);
    std::string metas;
    while (metas.size() < mib)
        metas += "<meta \"pics-label\" icra r (na 0)>";
    // More than thirty thousand complete tags, each with an allowed label, so the search has to go
    // on to the last one.
    EXPECT_EQ(check(metas), 0);
}

}  // namespace
