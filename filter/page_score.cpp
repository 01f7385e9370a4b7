#include "page_score.h"

#include <algorithm>
#include <climits>
#include <utility>

#include "vetrel/globals.h"

// A page's verdict is settled by a category whose walk reached the threshold (it stops there, so
// its weight never falls again), by one whose pending credit (the phrase the next position credits
// whatever byte comes, the text's end included) will reach it, and, with a threshold of 0 or below,
// by one whose weight is at the threshold and whose list cannot lower it. Only the categories up
// to the lowest settled one can still change the answer or the weights it reports, so only they
// are walked on.

namespace vetrel {

namespace {

// Pieces longer than this are walked in parts, so that a walk's positions fit 32 bits.
constexpr std::size_t longest_walk = std::size_t{1} << 30;

int saturating_sum(int total, int weight)
{
    long long sum = static_cast<long long>(total) + weight;
    return static_cast<int>(std::clamp<long long>(sum, INT_MIN, INT_MAX));
}

}  // namespace

PageScore::PageScore() : PageScore(loaded_phrase_matchers(), allowedweight, uniqueoccur != 0)
{
}

PageScore::PageScore(PhraseMatchers matchers, int threshold, bool once_only)
    : matchers_(std::move(matchers)), threshold_(threshold)
{
    std::size_t parts = matchers_.matchers.size();
    records_.assign(parts * VETREL_FOUND_SLOTS, nullptr);
    counts_.assign(parts, 0);
    ledgers_.resize(parts);
    for (std::size_t k = 0; k < parts; ++k)
        ledgers_[k] = CreditLedger{records_.data() + k * VETREL_FOUND_SLOTS, &counts_[k], once_only, threshold, 0};
    walked_.assign(parts, nullptr);
    reached_ = std::make_unique<bool[]>(parts);
    for (PhraseAutomaton *matcher : matchers_.matchers)
        may_fall_.push_back(may_lower_weight(*matcher));
    if (matchers_.together)
        together_ = WalkPosition(parts);
    else
        alone_.assign(parts, WalkPosition(1));
    decided_ = parts;
    settle();
}

void PageScore::feed(std::string_view text) noexcept
{
    const auto *bytes = reinterpret_cast<const unsigned char *>(text.data());
    for (std::size_t at = 0; at < text.size() && !finished_ && choose_walked(); at += longest_walk) {
        walk(bytes + at, std::min(longest_walk, text.size() - at));
        settle();
    }
}

void PageScore::finish() noexcept
{
    if (finished_)
        return;
    static constexpr unsigned char end_of_text = 0;
    if (choose_walked())
        walk(&end_of_text, 1);
    finished_ = true;
    // A category that no credit brought to the threshold reaches it with the weight it ends with
    // (with a threshold of 0 or below, a page without phrases is offensive).
    for (std::size_t k = 0; k < decided_; ++k)
        if (ledgers_[k].total >= threshold_) {
            decided_ = k;
            break;
        }
}

int PageScore::offensive_category() const noexcept
{
    return decided_ < matchers_.categories.size() ? matchers_.categories[decided_] + 1 : 0;
}

int PageScore::weight(int category) const noexcept
{
    std::size_t k = part_of(category);
    return k < ledgers_.size() ? ledgers_[k].total : 0;
}

std::span<Phrase *const> PageScore::recorded(int category) const noexcept
{
    std::size_t k = part_of(category);
    if (k >= ledgers_.size())
        return {};
    return {records_.data() + k * VETREL_FOUND_SLOTS, counts_[k]};
}

std::size_t PageScore::part_of(int category) const noexcept
{
    const std::vector<int> &categories = matchers_.categories;
    auto found = std::lower_bound(categories.begin(), categories.end(), category);
    if (found == categories.end() || *found != category)
        return categories.size();
    return static_cast<std::size_t>(found - categories.begin());
}

// The ledgers of the parts that can still change the answer: false when there are none.
bool PageScore::choose_walked() noexcept
{
    bool any = false;
    for (std::size_t k = 0; k < walked_.size(); ++k) {
        bool walked = k <= decided_ && !reached_[k];
        walked_[k] = walked ? &ledgers_[k] : nullptr;
        any = any || walked;
    }
    return any;
}

void PageScore::walk(const unsigned char *text, std::size_t length) noexcept
{
    if (matchers_.together) {
        continue_combined(*matchers_.together, together_, walked_.data(), reached_.get(), text, length);
        return;
    }
    for (std::size_t k = 0; k < walked_.size(); ++k)
        if (walked_[k])
            reached_[k] = continue_phrases(*matchers_.matchers[k], alone_[k], text, length, *walked_[k]);
}

bool PageScore::decides(std::size_t k) const noexcept
{
    if (reached_[k])
        return true;
    const CreditLedger &ledger = ledgers_[k];
    if (ledger.total >= threshold_ && !may_fall_[k])
        return true;
    if (!walked_[k])
        return false;
    const WalkPosition::Cursors &open = matchers_.together ? together_.open[k] : alone_[k].open.front();
    const Phrase *next = pending_credit(*matchers_.matchers[k], open, ledger);
    return next && saturating_sum(ledger.total, next->weight) >= threshold_;
}

void PageScore::settle() noexcept
{
    for (std::size_t k = 0; k < decided_; ++k)
        if (decides(k)) {
            decided_ = k;
            return;
        }
}

}  // namespace vetrel
