// The matcher behind phrase scoring: one category's phrase list turned into a tree of cursor
// states (a cursor's candidate range and depth become one node with direct transitions), and a
// lazily built table over whole ordered sets of open cursors, so that a walk costs one lookup per
// text byte while it crosses nothing that can be credited.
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

// One category's walk among several run side by side.
struct WalkLane {
    PhraseAutomaton *automaton;
    CreditLedger *ledger;
    bool reached;             // set when its total reached the threshold (its walk stopped there)
};
constexpr int max_walk_lanes = 16;

// Walks up to max_walk_lanes categories over the same text at once, each exactly as
// walk_phrases would.
void walk_lanes(WalkLane *lanes, int count, const unsigned char *text, std::size_t length);

// Walks text[0..length) followed by one 0 byte, crediting phrases into ledger: true when the
// total reached the threshold (the walk stops there).
bool walk_phrases(PhraseAutomaton &automaton, const unsigned char *text, std::size_t length,
                  CreditLedger &ledger);

}  // namespace vetrel
