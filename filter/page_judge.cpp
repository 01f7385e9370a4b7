#include "page_judge.h"

#include <algorithm>

#include "vetrel/debug_log.h"
#include "vetrel/ratings.h"

namespace vetrel {

namespace {

// The labels stand in the page's head: the first 64 KiB of its text are searched, as the first
// piece of a body always was.
constexpr std::size_t rated_start = 65536;

}  // namespace

PageJudge::PageJudge(VisibleText::Markup markup, bool rate, bool score)
    : rate_(rate), score_(score), visible_(markup)
{
}

// The labels are read from the page's bytes in the scoring's form (letters lowered, white space
// folded), markup and all: they stand in a meta element's attribute.
void PageJudge::check_ratings(std::string_view start)
{
    rated_ = true;
    std::string prepared;
    VisibleText normalised(VisibleText::Markup::plain);
    normalised.feed(start, prepared);
    dprintf(4, "checking for rating...\n");
    int answer = checkPICSRating(prepared.data());
    dprintf(4, "rating retval = %d\n", answer);
    if (answer != 0)
        verdict_ = {PageVerdict::Kind::rating, answer};
}

void PageJudge::take_score()
{
    if (int category = phrases_.offensive_category()) {
        verdict_ = {PageVerdict::Kind::offensive, category};
        dprintf(7, "isoffensive = %d\n", category);
    }
}

PageVerdict PageJudge::feed(std::string_view text)
{
    if (verdict_.refused() || text.empty())
        return verdict_;
    if (rate_ && !rated_) {
        check_ratings(text.substr(0, std::min(text.size(), rated_start)));
        if (verdict_.refused())
            return verdict_;
    }
    if (!score_)
        return verdict_;
    if (!scored_) {
        scored_ = true;
        dprintf(1, "checking for content\n");
    }
    text_.clear();
    visible_.feed(text, text_);
    phrases_.feed(text_);
    take_score();
    return verdict_;
}

PageVerdict PageJudge::finish()
{
    if (verdict_.refused() || !score_)
        return verdict_;
    text_.clear();
    visible_.finish(text_);
    phrases_.feed(text_);
    phrases_.finish();
    take_score();
    if (!verdict_.refused())
        dprintf(7, "isoffensive = %d\n", 0);
    return verdict_;
}

}  // namespace vetrel
