// The matcher behind phrase scoring: one category's phrase list turned into a tree of cursor
// states (a cursor's candidate range and depth become one node with direct transitions), a table
// over whole ordered sets of open cursors (filled at load, completed as texts need it), and one
// table over all categories' sets, so that a walk costs one lookup per text byte for every
// category while it crosses nothing that can be credited. A walk may also stop after one piece of
// a text and go on with the next, as if the text were whole.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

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

// Whether a phrase of the list has a negative weight, so that a category's weight can fall.
bool may_lower_weight(const PhraseAutomaton &automaton);

// Where the walk of one text that arrives in pieces stands between two of them: each part's open
// cursors as nodes of its tree (nodes outlive every emptying of a table) and, while the table it
// belongs to has not been emptied since, the walk's state itself. Only the walks write it; a new
// one stands at the start of a text.
struct WalkPosition {
    struct Cursors {
        std::uint8_t count = 0;
        std::int32_t node[VETREL_CURSOR_POOL] = {};
    };
    explicit WalkPosition(std::size_t parts = 1) : open(parts) {}
    std::vector<Cursors> open;    // per part, oldest first
    std::int32_t state = 0;
    std::uint64_t stamp = 0;      // the table's generation that state belongs to (0: none)
};

// The phrase that the position after the last one walked credits for a part, whatever byte comes
// there (also the text's terminating 0): that of its oldest open cursor on a complete phrase that
// may still earn, or null. open is the part's cursors as the last walk left them.
const Phrase *pending_credit(const PhraseAutomaton &automaton, const WalkPosition::Cursors &open,
                             const CreditLedger &ledger);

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

// walk_combined for a text that arrives in pieces: walks text[0..length) from position on, with no
// 0 byte after it, and leaves position after it. A phrase that ends with the piece's last byte is
// credited by the next piece's first byte; the text's end is a piece holding one 0 byte. Part k is
// credited into ledgers[k] while reached[k] is false (reached[k] is set, never cleared); a part
// walked without a ledger is left behind and must get none in a later piece, and so is every part
// once all parts with a ledger have reached. Over all pieces the credits are those of
// walk_combined over the whole text, however it was cut. A long piece is walked in segments too.
void continue_combined(CombinedWalk &walk, WalkPosition &position, CreditLedger *const *ledgers,
                       bool *reached, const unsigned char *text, std::size_t length);

// Walks text[0..length) followed by one 0 byte, crediting phrases into ledger: true when the
// total reached the threshold (the walk stops there).
bool walk_phrases(PhraseAutomaton &automaton, const unsigned char *text, std::size_t length,
                  CreditLedger &ledger);

// walk_phrases for a text that arrives in pieces, as continue_combined is for walk_combined (one
// part): true when the total reached the threshold (the walk stops there and leaves the position
// behind).
bool continue_phrases(PhraseAutomaton &automaton, WalkPosition &position, const unsigned char *text,
                      std::size_t length, CreditLedger &ledger);

}  // namespace vetrel
