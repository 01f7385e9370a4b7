// The matcher behind phrase scoring: one category's phrase list turned into a tree of cursor
// states (a cursor's candidate range and depth become one node with direct transitions), a table
// over whole ordered sets of open cursors (filled at load, completed as texts need it), and one
// table over all categories' sets, so that a walk costs one lookup per text byte for every
// category while it crosses nothing that can be credited.
#pragma once

#include <cstddef>

#include "vetrel/phrase_filter.h"

namespace vetrel {

struct PhraseAutomaton;

// What a walk credits into: the category's recorded phrases and the threshold.
struct CreditLedger {
    Phrase **recorded;        // VETREL_FOUND_SLOTS slots, or null when there is no scoring state
    unsigned char *count;     // phrases recorded so far
    bool once_only;           // a recorded phrase earns nothing again
    int threshold;
    int total;                // running weight, saturating at the int range
};

// Builds the matcher of list with its first-character index; null when memory runs out. The
// state table is allocated here, once, so that walks never allocate.
PhraseAutomaton *build_phrase_automaton(const Phrase *list, const PhraseRun *index);
void free_phrase_automaton(PhraseAutomaton *automaton);

// Several categories' matchers behind one table: a state is the tuple of the categories' own
// states, so that one lookup per byte moves them all while no category has a phrase to credit.
struct CombinedWalk;

// Over parts[0..count) (each outlives the walk); null when memory runs out. Filled at once.
CombinedWalk *build_combined_walk(PhraseAutomaton *const *parts, int count);
void free_combined_walk(CombinedWalk *walk);

// Walks every part over text[0..length) and one 0 byte; part k credits into ledgers[k] (null:
// nothing is credited for it) and stops when reached[k] becomes true; each part's credits are
// exactly those of walk_phrases on its own, in the same order. A long text is walked in segments
// at once (the scratch for it is made with the walk).
void walk_combined(CombinedWalk &walk, CreditLedger *const *ledgers, bool *reached,
                   const unsigned char *text, std::size_t length);

// Walks text[0..length) followed by one 0 byte, crediting phrases into ledger: true when the
// total reached the threshold (the walk stops there).
bool walk_phrases(PhraseAutomaton &automaton, const unsigned char *text, std::size_t length,
                  CreditLedger &ledger);

}  // namespace vetrel
