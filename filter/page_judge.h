// The verdict on a text response's body, reached over the whole page as it arrives: the rating
// labels at its start, then the phrase weights of the text a browser shows, accumulated from the
// first byte to the last. It decides only; the relay acts on what it decided.
#pragma once

#include <string>
#include <string_view>

#include "page_score.h"
#include "visible_text.h"

namespace vetrel {

struct PageVerdict {
    enum class Kind { clean, rating, offensive };
    Kind kind = Kind::clean;
    int answer = 0;  // rating: checkPICSRating's answer; offensive: the 1-based phrase category

    bool refused() const { return kind != Kind::clean; }
};

class PageJudge {
public:
    // rate: the rating labels are checked at the start of the page; score: its phrases are.
    PageJudge(VisibleText::Markup markup, bool rate, bool score);

    // The next bytes of the page's text (decoded from any content coding). The verdict as far as
    // the page so far decides it: once refused, it stays refused.
    PageVerdict feed(std::string_view text);

    // The page ended.
    PageVerdict finish();

    PageVerdict verdict() const { return verdict_; }

private:
    void check_ratings(std::string_view start);
    void take_score();

    bool rate_;
    bool score_;
    bool rated_ = false;   // the labels were looked for (they stand in the page's head)
    bool scored_ = false;  // the phrase scoring has begun
    VisibleText visible_;
    PageScore phrases_;
    std::string text_;     // the scoring form of the latest piece, reused
    PageVerdict verdict_;
};

}  // namespace vetrel
