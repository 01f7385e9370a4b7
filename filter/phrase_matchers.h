// The matchers that makePhraseLists built for the loaded phrase lists, as a walk over a page takes
// them: the categories that are scored, in category order, and the table that walks them together.
#pragma once

#include <vector>

namespace vetrel {

struct PhraseAutomaton;
struct CombinedWalk;

struct PhraseMatchers {
    std::vector<int> categories;              // from 0, ascending: each has a list, an index and a matcher
    std::vector<PhraseAutomaton *> matchers;  // of each category
    CombinedWalk *together = nullptr;         // over matchers in that order; null: memory ran out for it
};

// The loaded lists' matchers (none while no lists are loaded); they live until the lists are
// freed or loaded again. Throws std::bad_alloc.
PhraseMatchers loaded_phrase_matchers();

}  // namespace vetrel
