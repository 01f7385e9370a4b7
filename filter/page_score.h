// The phrase scoring of one page that arrives in pieces: the categories' weights add up over the
// whole page, the matcher's state carries over from one piece to the next (a phrase cut between
// two pieces is found), and the recorded phrases and the once-only rule cover the page, so that
// the page gets the verdict of isOffensiveContent over its whole text in a fresh scoring state.
#pragma once

#include <cstddef>
#include <memory>
#include <span>
#include <string_view>
#include <vector>

#include "phrase_automaton.h"
#include "phrase_matchers.h"

namespace vetrel {

// Touches none of the exported scoring state (foundsofar, numsofar, categweight, totalweight, the
// cursor pool): a page's records and weights are its own. It lives no longer than the lists it
// was made over (loaded before a connection process forks, so they never change under it); it
// shares their matchers' tables with isOffensiveContent, which may run between its pieces.
class PageScore {
public:
    // A fresh page over the loaded phrase lists, with allowedweight and uniqueoccur as they are
    // now. Throws std::bad_alloc.
    PageScore();
    // A fresh page over matchers, weights reaching threshold being offensive, a recorded phrase
    // earning nothing again when once_only. Throws std::bad_alloc.
    PageScore(PhraseMatchers matchers, int threshold, bool once_only);

    PageScore(const PageScore &) = delete;
    PageScore &operator=(const PageScore &) = delete;
    PageScore(PageScore &&) noexcept = default;
    PageScore &operator=(PageScore &&) noexcept = default;

    // The next piece of the page's text in the scoring form (lower case, single spaces), cut
    // anywhere. Nothing after finish().
    void feed(std::string_view text) noexcept;
    // The page ended: phrases that end with its last byte are credited.
    void finish() noexcept;

    // 1-based: the lowest category whose weight has reached the threshold, else 0. Before finish()
    // it is nonzero once the text so far makes the page offensive whatever follows (a phrase that
    // ends with the last byte fed counts already), and it can only fall as more text comes: a
    // lower category may still reach the threshold. After finish() it is isOffensiveContent's
    // answer for the whole text.
    int offensive_category() const noexcept;
    // Category (from 0): its weight so far. Exact for the categories up to the reported one;
    // later ones are no longer walked once a category has decided the page.
    int weight(int category) const noexcept;
    // Category (from 0): the phrases credited to it, in order (at most VETREL_FOUND_SLOTS).
    std::span<Phrase *const> recorded(int category) const noexcept;

private:
    std::size_t part_of(int category) const noexcept;
    bool choose_walked() noexcept;
    void walk(const unsigned char *text, std::size_t length) noexcept;
    bool decides(std::size_t part) const noexcept;
    void settle() noexcept;

    PhraseMatchers matchers_;
    int threshold_;
    std::vector<Phrase *> records_;           // VETREL_FOUND_SLOTS per part
    std::vector<unsigned char> counts_;
    std::vector<CreditLedger> ledgers_;       // per part, into records_ and counts_
    std::vector<CreditLedger *> walked_;      // the parts still credited (null: not)
    std::unique_ptr<bool[]> reached_;
    std::vector<bool> may_fall_;              // a part's list has a negative weight
    WalkPosition together_;                   // with matchers_.together
    std::vector<WalkPosition> alone_;         // without it: one per part
    std::size_t decided_;                     // the lowest part that makes the page offensive;
                                              // the number of parts while none does
    bool finished_ = false;
};

}  // namespace vetrel
