#include "phrase_automaton.h"

#include <algorithm>
#include <climits>
#include <cstdint>
#include <cstring>
#include <memory>
#include <new>
#include <unordered_map>
#include <vector>

#include <sys/mman.h>

// A walk keeps, per category, the ordered list of open cursors, each a (first phrase, end,
// depth) over the list in file order. Such a cursor depends only on the bytes it has matched, so
// it becomes a node of a tree built once per list, with its transition for every byte worked out
// by the same scan the cursor would run: the first phrase whose byte at the depth equals the text
// byte, passing only phrases whose byte is not greater (signed), and the range ending at the
// first phrase after it whose byte differs. That holds for any file order, sorted or not.
//
// The whole list of open cursors (oldest first, at most the pool's 30) is then a state of a
// table filled in lazily: while no cursor stands on a complete phrase, the next state depends on
// the text byte alone and is looked up. A state with a complete phrase is stepped one cursor at
// a time, as the cursors would be, so that crediting (one phrase per position, the oldest cursor
// first, the once-only rule, the stop at the threshold) is exactly that of a cursor walk. The
// categories' states are tupled once more into one table, so that a page is walked once for all
// of them; each category keeps its own ledger, as if it had been walked alone.
//
// Which cursor is credited changes the next state only for a byte above 0x7F after several
// complete phrases (the credited one may not be the oldest under once-only scoring). So a long
// text is first walked without crediting, as four segments at once whose table lookups overlap,
// and then credited position by position in text order; a position where crediting would change
// the next state is walked from there on with the ledgers, one cursor at a time.
//
// A text may also arrive in pieces. A walk then stops after a piece's last byte without the 0
// byte of the text's end, and the position it leaves keeps the open cursors as tree nodes, which
// stay valid when a table is emptied (by the walk of another text in between, say), so that the
// next piece starts from the same cursors; its first byte credits what the last one completed.
//
// Bounded where a plain cursor walk would not be: a 0 byte in the text ends every open match
// (no phrase holds one, and matching the end of a phrase would walk past it); a range byte past
// the end of a shorter (empty) phrase reads as 0; when all 30 cursors are open no new match
// starts at that position.

namespace vetrel {

namespace {

// A transition table: mapped on its own, in huge pages where the system grants them on request,
// because a walk's lookups land all over it and would otherwise miss the TLB at every step.
// Pages are only backed once written.
template <typename Entry>
class TransitionTable {
public:
    TransitionTable() = default;
    TransitionTable(const TransitionTable &) = delete;
    TransitionTable &operator=(const TransitionTable &) = delete;
    ~TransitionTable() { release(); }

    void allocate(std::size_t entries)
    {
        release();
        constexpr std::size_t huge_page = std::size_t{2} << 20;
        std::size_t bytes = entries * sizeof(Entry);
        std::size_t mapped = bytes + huge_page;
        void *area = mmap(nullptr, mapped, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (area == MAP_FAILED)
            throw std::bad_alloc();
        auto address = reinterpret_cast<std::uintptr_t>(area);
        auto aligned = (address + huge_page - 1) & ~(huge_page - 1);
#ifdef MADV_HUGEPAGE
        madvise(reinterpret_cast<void *>(aligned), bytes & ~(huge_page - 1), MADV_HUGEPAGE);
#endif
        area_ = area;
        mapped_ = mapped;
        entries_ = reinterpret_cast<Entry *>(aligned);
    }
    Entry *get() const { return entries_; }
    Entry &operator[](std::size_t index) const { return entries_[index]; }

private:
    void release()
    {
        if (area_)
            munmap(area_, mapped_);
        area_ = nullptr;
        entries_ = nullptr;
    }
    void *area_ = nullptr;
    std::size_t mapped_ = 0;
    Entry *entries_ = nullptr;
};

constexpr int32_t no_node = -1;
constexpr uint16_t unknown = UINT16_MAX;
constexpr int max_cursors = VETREL_CURSOR_POOL;
constexpr int table_budget = 1 << 21;   // transition entries per category
constexpr int most_states = (UINT16_MAX - 1) / 2;   // a state value fits 16 bits

struct CursorNode {
    int32_t phrase;        // the range's first phrase (the cursor's current)
    int32_t end;           // exclusive
    uint32_t child_begin;
    uint16_t child_count;
    uint8_t depth;
    bool complete;         // the first phrase ends at depth
};

}  // namespace

struct PhraseAutomaton {
    std::vector<Phrase *> phrases;
    std::vector<CursorNode> nodes;
    std::vector<uint8_t> child_byte;
    std::vector<int32_t> child_node;
    int32_t start[256];
    uint8_t byte_class[256];
    int classes = 1;
    bool lowers = false;     // a phrase has a negative weight

    // The lazily filled table; a state value is its id times two plus 1 when a cursor of it
    // stands on a complete phrase.
    int max_states = 0;
    int state_count = 0;
    // Rows are written when their state is made; the rest is never touched, so it costs address
    // space only.
    TransitionTable<uint16_t> transitions;
    std::vector<uint32_t> tuple_begin;
    std::vector<uint8_t> tuple_size;
    std::vector<int8_t> oldest_complete;   // per state, its oldest cursor on a complete phrase
                                           // (-1: none)
    std::vector<Phrase *> oldest_phrase;   // per state, that cursor's phrase (null: none), so
                                           // that crediting it follows no chain of cursor,
                                           // node and list
    std::vector<int32_t> tuple_pool;
    std::size_t pool_used = 0;
    std::vector<int32_t> slots;
    uint64_t epoch = 0;       // counts the table's resets: older state values are void
};

struct CombinedWalk {
    std::vector<PhraseAutomaton *> parts;
    uint8_t byte_class[256];
    uint8_t representative[256];
    int classes = 1;
    uint64_t row_inverse = 0;             // 2^32 / classes, rounded up: a row's offset times it,
                                          // shifted down 32 bits, is the state's number
    std::vector<uint8_t> part_class;      // classes x parts
    int max_states = 0;
    int state_count = 0;
    TransitionTable<uint32_t> transitions;   // classes per state, rows written when made;
                                               // value = where the state's row begins, times
                                               // two, plus 1 when any part holds a complete
                                               // phrase: a walk's next lookup is one addition
                                               // away from the value, with no multiplication
    std::vector<uint16_t> tuples;         // parts per state
    std::vector<uint8_t> state_complete;
    std::vector<int32_t> slots;
    std::vector<uint64_t> epochs;         // each part's epoch when the table was last emptied
    std::vector<uint16_t> scratch;        // the tuple being stepped
    std::vector<uint16_t> empty;          // every part without an open cursor
    uint64_t generation = 0;              // counts the table's resets: older values are void

    // Scratch of the split walk, made with the walk so that walks never allocate.
    std::vector<int32_t> lead_values;                  // per stream, its first states
    std::vector<std::pair<uint32_t, int32_t>> completes;   // per stream, (position, state) where a
                                                           // phrase is complete
};

namespace {

class ListView {
public:
    ListView(const std::vector<Phrase *> &phrases, const std::vector<std::size_t> &lengths)
        : phrases_(phrases), lengths_(lengths)
    {
    }
    int byte_at(int32_t phrase, int depth) const
    {
        std::size_t position = static_cast<std::size_t>(phrase);
        if (static_cast<std::size_t>(depth) >= lengths_[position])
            return 0;
        return static_cast<signed char>(phrases_[position]->text[depth]);
    }

private:
    const std::vector<Phrase *> &phrases_;
    const std::vector<std::size_t> &lengths_;
};

int32_t add_node(PhraseAutomaton &a, const ListView &view, int32_t phrase, int32_t end, int depth)
{
    CursorNode node{};
    node.phrase = phrase;
    node.end = end;
    node.depth = static_cast<uint8_t>(depth);
    node.complete = view.byte_at(phrase, depth) == 0;
    a.nodes.push_back(node);
    return static_cast<int32_t>(a.nodes.size() - 1);
}

// The children of one node: for each byte, where its cursor's scan lands. A complete node's
// scan starts after its phrase (the phrase has just been credited or passed over).
void expand(PhraseAutomaton &a, const ListView &view, int32_t id)
{
    CursorNode node = a.nodes[static_cast<std::size_t>(id)];
    int depth = node.depth;
    uint32_t begin = static_cast<uint32_t>(a.child_byte.size());
    uint16_t count = 0;
    if (depth < UINT8_MAX - 1) {
        int highest = INT_MIN;
        int32_t i = node.complete ? node.phrase + 1 : node.phrase;
        while (i < node.end) {
            int byte = view.byte_at(i, depth);
            int32_t j = i + 1;
            while (j < node.end && view.byte_at(j, depth) == byte)
                ++j;
            if (byte > highest) {
                if (byte != 0) {
                    int32_t child = add_node(a, view, i, j, depth + 1);
                    a.child_byte.push_back(static_cast<uint8_t>(byte));
                    a.child_node.push_back(child);
                    ++count;
                }
                highest = byte;
            }
            i = j;
        }
    }
    a.nodes[static_cast<std::size_t>(id)].child_begin = begin;
    a.nodes[static_cast<std::size_t>(id)].child_count = count;
}

int32_t child_of(const PhraseAutomaton &a, int32_t id, uint8_t byte)
{
    const CursorNode &node = a.nodes[static_cast<std::size_t>(id)];
    for (uint32_t k = node.child_begin; k < node.child_begin + node.child_count; ++k)
        if (a.child_byte[k] == byte)
            return a.child_node[k];
    return no_node;
}

uint32_t hash_of(const int32_t *tuple, int size)
{
    uint32_t hash = 2166136261u ^ static_cast<uint32_t>(size);
    for (int k = 0; k < size; ++k)
        hash = (hash ^ static_cast<uint32_t>(tuple[k])) * 16777619u;
    return hash;
}

constexpr int32_t table_full = -2;

int32_t intern(PhraseAutomaton &a, const int32_t *tuple, int size)
{
    std::size_t mask = a.slots.size() - 1;
    std::size_t slot = hash_of(tuple, size) & mask;
    for (;; slot = (slot + 1) & mask) {
        int32_t id = a.slots[slot];
        if (id < 0)
            break;
        std::size_t index = static_cast<std::size_t>(id);
        if (a.tuple_size[index] == size &&
            std::equal(tuple, tuple + size, a.tuple_pool.begin() + a.tuple_begin[index]))
            return id * 2 + (a.oldest_complete[index] >= 0 ? 1 : 0);
    }
    if (a.state_count == a.max_states || a.pool_used + static_cast<std::size_t>(size) > a.tuple_pool.size())
        return table_full;
    int32_t id = a.state_count++;
    std::size_t index = static_cast<std::size_t>(id);
    a.tuple_begin[index] = static_cast<uint32_t>(a.pool_used);
    a.tuple_size[index] = static_cast<uint8_t>(size);
    std::copy(tuple, tuple + size, a.tuple_pool.begin() + static_cast<std::ptrdiff_t>(a.pool_used));
    a.pool_used += static_cast<std::size_t>(size);
    std::fill_n(a.transitions.get() + index * static_cast<std::size_t>(a.classes),
                a.classes, unknown);
    a.slots[slot] = id;
    const int32_t *oldest = std::find_if(tuple, tuple + size,
                                         [&](int32_t n) { return a.nodes[static_cast<std::size_t>(n)].complete; });
    a.oldest_complete[index] = static_cast<int8_t>(oldest == tuple + size ? -1 : oldest - tuple);
    a.oldest_phrase[index] =
        oldest == tuple + size ? nullptr : a.phrases[static_cast<std::size_t>(a.nodes[static_cast<std::size_t>(*oldest)].phrase)];
    return id * 2 + (a.oldest_complete[index] >= 0 ? 1 : 0);
}

void reset_table(PhraseAutomaton &a)
{
    ++a.epoch;
    std::fill(a.slots.begin(), a.slots.end(), -1);
    a.state_count = 0;
    a.pool_used = 0;
    intern(a, nullptr, 0);
}

int saturating_add(int total, int weight)
{
    long long sum = static_cast<long long>(total) + weight;
    return static_cast<int>(std::clamp<long long>(sum, INT_MIN, INT_MAX));
}

bool is_recorded(const CreditLedger &ledger, const Phrase *phrase)
{
    for (int k = 0; k < *ledger.count; ++k)
        if (ledger.recorded[k] == phrase)
            return true;
    return false;
}

constexpr int none_credited = -1;

const int32_t *cursors_of(const PhraseAutomaton &a, std::size_t id)
{
    return a.tuple_pool.data() + a.tuple_begin[id];
}

bool is_complete(const PhraseAutomaton &a, int32_t node)
{
    return a.nodes[static_cast<std::size_t>(node)].complete;
}

// The cursor of state id that is credited at this position: the oldest one standing on a
// complete phrase that may still earn (with once-only scoring, one not recorded yet).
int creditable_cursor(const PhraseAutomaton &a, std::size_t id, const CreditLedger &ledger)
{
    int oldest = a.oldest_complete[id];
    if (oldest < 0 || !ledger.once_only)
        return oldest;
    const int32_t *open = cursors_of(a, id);
    for (int k = oldest; k < a.tuple_size[id]; ++k) {
        if (!is_complete(a, open[k]))
            continue;
        const Phrase *phrase = a.phrases[static_cast<std::size_t>(a.nodes[static_cast<std::size_t>(open[k])].phrase)];
        if (!is_recorded(ledger, phrase))
            return k;
    }
    return none_credited;
}

// The oldest cursor of state id standing on a complete phrase: the one a walk that credits
// nothing passes as if credited.
int oldest_complete_cursor(const PhraseAutomaton &a, std::size_t id)
{
    return a.oldest_complete[id];
}

// Credits the phrase of cursor k of state id: true when the total reaches the threshold.
bool credit(const PhraseAutomaton &a, std::size_t id, int k, CreditLedger &ledger)
{
    Phrase *phrase = k == a.oldest_complete[id]
                         ? a.oldest_phrase[id]
                         : a.phrases[static_cast<std::size_t>(a.nodes[static_cast<std::size_t>(cursors_of(a, id)[k])].phrase)];
    if (*ledger.count < VETREL_FOUND_SLOTS)
        ledger.recorded[(*ledger.count)++] = phrase;
    ledger.total = saturating_add(ledger.total, phrase->weight);
    return ledger.total >= ledger.threshold;
}

// Where cursor k of state id goes on byte when cursor `credited` was credited at this position
// (none_credited: no phrase earned here). A complete phrase after the credited one stays put,
// and so stops the scan of a byte below its terminating 0.
int32_t successor(const PhraseAutomaton &a, std::size_t id, int k, int credited, uint8_t byte)
{
    int32_t node = cursors_of(a, id)[k];
    if (credited != none_credited && k > credited && is_complete(a, node) &&
        static_cast<signed char>(byte) < 0)
        return no_node;
    return child_of(a, node, byte);
}

// Whether the open cursors after byte are the same whether `credited` or `assumed` was the
// credited cursor at this position.
bool same_successors(const PhraseAutomaton &a, std::size_t id, int credited, int assumed, uint8_t byte)
{
    if (credited == assumed || static_cast<signed char>(byte) >= 0)
        return true;
    for (int k = 0; k < a.tuple_size[id]; ++k)
        if ((successor(a, id, k, credited, byte) == no_node) != (successor(a, id, k, assumed, byte) == no_node))
            return false;
    return true;
}

// The state after byte, cursor `credited` having been credited at this position. Only a state
// where nothing was credited is kept in the table.
int32_t step_state(PhraseAutomaton &a, int32_t value, uint8_t byte, int credited, bool may_reset)
{
    std::size_t id = static_cast<std::size_t>(value >> 1);
    int size = a.tuple_size[id];
    int32_t next[max_cursors];
    int kept = 0;
    for (int k = 0; k < size; ++k) {
        int32_t child = successor(a, id, k, credited, byte);
        if (child != no_node)
            next[kept++] = child;
    }
    if (kept < max_cursors && a.start[byte] != no_node)
        next[kept++] = a.start[byte];

    int32_t result = intern(a, next, kept);
    if (result == table_full) {
        if (!may_reset)
            return table_full;
        reset_table(a);
        return intern(a, next, kept);
    }
    if (!(value & 1))
        a.transitions[id * static_cast<std::size_t>(a.classes) + a.byte_class[byte]] = static_cast<uint16_t>(result);
    return result;
}

// One text position for every open cursor, crediting into ledger.
int32_t advance(PhraseAutomaton &a, int32_t value, uint8_t byte, CreditLedger &ledger, bool &reached)
{
    std::size_t id = static_cast<std::size_t>(value >> 1);
    int credited = (value & 1) ? creditable_cursor(a, id, ledger) : none_credited;
    if (credited != none_credited && credit(a, id, credited, ledger)) {
        reached = true;
        return 0;
    }
    return step_state(a, value, byte, credited, true);
}

// One text position as a walk that credits nothing sees it: the oldest complete phrase is passed
// as if it had been credited.
int32_t pass(PhraseAutomaton &a, int32_t value, uint8_t byte, bool may_reset = true)
{
    std::size_t id = static_cast<std::size_t>(value >> 1);
    int passed = (value & 1) ? oldest_complete_cursor(a, id) : none_credited;
    return step_state(a, value, byte, passed, may_reset);
}

void size_table(PhraseAutomaton &a)
{
    int by_budget = std::max(64, table_budget / a.classes);
    long long by_nodes = 2LL * static_cast<long long>(a.nodes.size()) + 64;
    a.max_states = static_cast<int>(std::min<long long>({most_states, by_budget, by_nodes}));
    std::size_t states = static_cast<std::size_t>(a.max_states);
    a.transitions.allocate(states * static_cast<std::size_t>(a.classes));
    a.tuple_begin.assign(states, 0);
    a.tuple_size.assign(states, 0);
    a.oldest_complete.assign(states, -1);
    a.oldest_phrase.assign(states, nullptr);
    a.tuple_pool.assign(states * 8 + max_cursors, 0);
    std::size_t slots = 1;
    while (slots < states * 2)
        slots <<= 1;
    a.slots.assign(slots, -1);
    reset_table(a);
}

// Fills the table from the empty state outwards until every state reached is complete or the
// table is full, so that a process forked after loading starts with it (a state holding a
// complete phrase is passed as if its oldest such phrase were credited).
void fill_table(PhraseAutomaton &a)
{
    uint8_t representative[256] = {};
    for (int b = 255; b > 0; --b)
        representative[a.byte_class[b]] = static_cast<uint8_t>(b);
    std::vector<int32_t> queue{0};
    int known = a.state_count;
    for (std::size_t next = 0; next < queue.size(); ++next) {
        int32_t value = queue[next];
        for (int c = 0; c < a.classes; ++c) {
            int32_t result = pass(a, value, representative[c], false);
            if (result == table_full)
                return;
            if ((result >> 1) >= known) {
                queue.push_back(result);
                known = (result >> 1) + 1;
            }
        }
    }
}

}  // namespace

PhraseAutomaton *build_phrase_automaton(const Phrase *list, const PhraseRun *index)
{
    try {
        auto a = std::make_unique<PhraseAutomaton>();
        std::vector<std::size_t> lengths;
        std::unordered_map<const Phrase *, int32_t> position;
        bool used[256] = {};
        for (const Phrase *p = list; p; p = p->next) {
            position.emplace(p, static_cast<int32_t>(a->phrases.size()));
            a->phrases.push_back(const_cast<Phrase *>(p));
            lengths.push_back(std::strlen(p->text));
            a->lowers = a->lowers || p->weight < 0;
            for (const char *c = p->text; *c; ++c)
                used[static_cast<unsigned char>(*c)] = true;
        }
        for (int b = 0; b < 256; ++b)
            a->byte_class[b] = used[b] ? static_cast<uint8_t>(a->classes++) : 0;

        ListView view(a->phrases, lengths);
        int32_t count = static_cast<int32_t>(a->phrases.size());
        std::fill(std::begin(a->start), std::end(a->start), no_node);
        for (const PhraseRun *run = index; run && run->first_char != 0; ++run) {
            unsigned char first = static_cast<unsigned char>(run->first_char);
            auto found = position.find(run->first);
            if (a->start[first] != no_node || found == position.end())
                continue;
            auto after = run->end ? position.find(run->end) : position.end();
            int32_t end = run->end && after != position.end() ? after->second : count;
            a->start[first] = add_node(*a, view, found->second, end, 1);
        }
        for (std::size_t id = 0; id < a->nodes.size(); ++id)
            expand(*a, view, static_cast<int32_t>(id));
        size_table(*a);
        fill_table(*a);
        return a.release();
    } catch (const std::bad_alloc &) {
        return nullptr;
    }
}

void free_phrase_automaton(PhraseAutomaton *automaton)
{
    delete automaton;
}

bool may_lower_weight(const PhraseAutomaton &a)
{
    return a.lowers;
}

namespace {

// Walks text[0..length) from state value, and the text's terminating 0 byte when it ends the
// text: the state after it, or with reached set, 0 where the threshold was reached.
int32_t walk_matcher(PhraseAutomaton &a, int32_t value, const unsigned char *text, std::size_t length,
                     bool ends_text, CreditLedger &ledger, bool &reached)
{
    const uint16_t *transitions = a.transitions.get();
    std::size_t classes = static_cast<std::size_t>(a.classes);
    const std::size_t last = length + (ends_text ? 1 : 0);
    for (std::size_t p = 0; p < last; ++p) {
        uint8_t byte = p < length ? text[p] : 0;
        if (!(value & 1)) {
            uint16_t known = transitions[static_cast<std::size_t>(value >> 1) * classes + a.byte_class[byte]];
            value = known != unknown ? known : pass(a, value, byte);
            continue;
        }
        value = advance(a, value, byte, ledger, reached);
        if (reached)
            return 0;
    }
    return value;
}

// The state of a matcher's table for open cursors kept by a position; the table is emptied first
// when it has no room for it.
int32_t state_of(PhraseAutomaton &a, const WalkPosition::Cursors &open)
{
    int32_t value = intern(a, open.node, open.count);
    if (value == table_full) {
        reset_table(a);
        value = intern(a, open.node, open.count);
    }
    return value;
}

void keep_cursors(const PhraseAutomaton &a, int32_t value, WalkPosition::Cursors &open)
{
    std::size_t id = static_cast<std::size_t>(value >> 1);
    open.count = a.tuple_size[id];
    std::copy_n(cursors_of(a, id), open.count, open.node);
}

}  // namespace

bool walk_phrases(PhraseAutomaton &a, const unsigned char *text, std::size_t length, CreditLedger &ledger)
{
    bool reached = false;
    walk_matcher(a, 0, text, length, true, ledger, reached);
    return reached;
}

bool continue_phrases(PhraseAutomaton &a, WalkPosition &position, const unsigned char *text,
                      std::size_t length, CreditLedger &ledger)
{
    WalkPosition::Cursors &open = position.open.front();
    int32_t value = position.stamp == a.epoch ? position.state : state_of(a, open);
    bool reached = false;
    value = walk_matcher(a, value, text, length, false, ledger, reached);
    keep_cursors(a, value, open);
    position.state = value;
    position.stamp = a.epoch;
    return reached;
}

const Phrase *pending_credit(const PhraseAutomaton &a, const WalkPosition::Cursors &open,
                             const CreditLedger &ledger)
{
    for (int k = 0; k < open.count; ++k) {
        const CursorNode &node = a.nodes[static_cast<std::size_t>(open.node[k])];
        if (!node.complete)
            continue;
        const Phrase *phrase = a.phrases[static_cast<std::size_t>(node.phrase)];
        if (!ledger.once_only || !is_recorded(ledger, phrase))
            return phrase;
    }
    return nullptr;
}

namespace {

constexpr uint32_t combined_unknown = UINT32_MAX;
constexpr int32_t combined_full = -2;
constexpr int combined_budget = 1 << 22;   // transition entries
constexpr int most_combined = 1 << 17;
constexpr int split_streams = 8;
constexpr std::size_t lead_window = 256;         // positions a segment's own walk may take to meet
                                                 // the true one
// Segments start a cache line further apart than an even split, and the scratch of each is not a
// power of two long, so that the streams' lines do not all fall into one cache set.
constexpr std::size_t segment_skew = 64;
constexpr std::size_t complete_capacity = 4100;  // complete positions kept per segment
// The shortest text walked in segments: its last segment, length / split_streams less the skews
// of the others, is still longer than lead_window, so that every lead a seam is compared with was
// recorded. The relay's pieces end with a short one (a 200 KB page: three of 64 KB and one of
// 8 KB, a little shorter as text), which this still splits.
constexpr std::size_t least_split_length =
    split_streams * ((split_streams - 1) * segment_skew + lead_window + 1);
static_assert(least_split_length / split_streams - (split_streams - 1) * segment_skew > lead_window);

// A state's value and back: its row's offset times two, plus its complete mark. A table of
// combined_budget entries keeps the value far inside the int32 range.
int32_t combined_value(const CombinedWalk &w, std::size_t id)
{
    return static_cast<int32_t>(id * static_cast<std::size_t>(w.classes) * 2 + w.state_complete[id]);
}

std::size_t row_of(int32_t value)
{
    return static_cast<std::size_t>(value >> 1);
}

// Exact without a division: the offset is a multiple of classes below 2^22, so the rounding of
// the inverse adds less than 2^22 to the product.
static_assert(combined_budget <= (1 << 22));
std::size_t id_of(const CombinedWalk &w, int32_t value)
{
    return static_cast<std::size_t>((static_cast<uint64_t>(value >> 1) * w.row_inverse) >> 32);
}

int32_t intern_combined(CombinedWalk &w, const uint16_t *tuple)
{
    std::size_t n = w.parts.size();
    uint32_t hash = 2166136261u;
    for (std::size_t k = 0; k < n; ++k)
        hash = (hash ^ tuple[k]) * 16777619u;
    std::size_t mask = w.slots.size() - 1;
    std::size_t slot = hash & mask;
    for (;; slot = (slot + 1) & mask) {
        int32_t id = w.slots[slot];
        if (id < 0)
            break;
        std::size_t index = static_cast<std::size_t>(id);
        if (std::equal(tuple, tuple + n, w.tuples.begin() + static_cast<std::ptrdiff_t>(index * n)))
            return combined_value(w, index);
    }
    if (w.state_count == w.max_states)
        return combined_full;
    int32_t id = w.state_count++;
    std::size_t index = static_cast<std::size_t>(id);
    std::copy(tuple, tuple + n, w.tuples.begin() + static_cast<std::ptrdiff_t>(index * n));
    std::fill_n(w.transitions.get() + index * static_cast<std::size_t>(w.classes),
                w.classes, combined_unknown);
    w.state_complete[index] = std::any_of(tuple, tuple + n, [](uint16_t v) { return (v & 1) != 0; }) ? 1 : 0;
    w.slots[slot] = id;
    return combined_value(w, index);
}

void reset_combined(CombinedWalk &w)
{
    std::fill(w.slots.begin(), w.slots.end(), -1);
    w.state_count = 0;
    ++w.generation;
    for (std::size_t k = 0; k < w.parts.size(); ++k)
        w.epochs[k] = w.parts[k]->epoch;
    intern_combined(w, w.empty.data());
}

// One position for every part. A part's own state moves by its table while it holds no complete
// phrase; otherwise it is stepped with its ledger (or, for a part that credits nothing, as if its
// oldest complete phrase were credited). Without ledgers nothing is credited and the result is
// kept in the table, for a state holding complete phrases too: the walk that credits nothing.
int32_t step_combined(CombinedWalk &w, int32_t value, uint8_t byte, CreditLedger *const *ledgers,
                      bool *reached, bool may_reset)
{
    std::size_t n = w.parts.size();
    std::size_t id = id_of(w, value);
    uint16_t *next = w.scratch.data();
    std::copy_n(w.tuples.begin() + static_cast<std::ptrdiff_t>(id * n), n, next);
    std::size_t union_class = w.byte_class[byte];
    for (std::size_t k = 0; k < n; ++k) {
        PhraseAutomaton &a = *w.parts[k];
        int32_t v = next[k];
        int32_t t;
        if (!(v & 1)) {
            uint16_t known = a.transitions[static_cast<std::size_t>(v >> 1) * static_cast<std::size_t>(a.classes) +
                                           w.part_class[union_class * n + k]];
            t = known != unknown ? known : pass(a, v, byte);
        } else if (ledgers && ledgers[k] && !reached[k]) {
            bool stepped_reached = false;
            t = advance(a, v, byte, *ledgers[k], stepped_reached);
            reached[k] = stepped_reached;
        } else {
            t = pass(a, v, byte);
        }
        next[k] = static_cast<uint16_t>(t);
    }
    bool stale = false;
    for (std::size_t k = 0; k < n; ++k)
        stale = stale || w.epochs[k] != w.parts[k]->epoch;
    int32_t result = stale ? combined_full : intern_combined(w, next);
    if (result == combined_full) {
        if (!may_reset)
            return combined_full;
        reset_combined(w);
        result = intern_combined(w, next);
        stale = true;
    }
    if ((!ledgers || !(value & 1)) && !stale)
        w.transitions[row_of(value) + union_class] = static_cast<uint32_t>(result);
    return result;
}

}  // namespace

CombinedWalk *build_combined_walk(PhraseAutomaton *const *parts, int count)
{
    try {
        auto w = std::make_unique<CombinedWalk>();
        w->parts.assign(parts, parts + count);
        std::size_t n = w->parts.size();
        std::fill(std::begin(w->representative), std::end(w->representative), 0);
        for (int b = 0; b < 256; ++b) {
            bool used = false;
            for (PhraseAutomaton *a : w->parts)
                used = used || a->byte_class[b] != 0;
            w->byte_class[b] = used ? static_cast<uint8_t>(w->classes++) : 0;
            if (used)
                w->representative[w->byte_class[b]] = static_cast<uint8_t>(b);
        }
        std::size_t classes = static_cast<std::size_t>(w->classes);
        w->row_inverse = (uint64_t{1} << 32) / classes + 1;
        w->part_class.assign(classes * n, 0);
        for (std::size_t u = 0; u < classes; ++u)
            for (std::size_t k = 0; k < n; ++k)
                w->part_class[u * n + k] = w->parts[k]->byte_class[w->representative[u]];
        std::size_t nodes = 0;
        for (PhraseAutomaton *a : w->parts)
            nodes += a->nodes.size();
        w->max_states = static_cast<int>(std::min<std::size_t>(
            {static_cast<std::size_t>(most_combined), combined_budget / classes, 2 * nodes + 64}));
        std::size_t states = static_cast<std::size_t>(w->max_states);
        w->transitions.allocate(states * classes);
        w->tuples.assign(states * n, 0);
        w->state_complete.assign(states, 0);
        std::size_t slots = 1;
        while (slots < states * 2)
            slots <<= 1;
        w->slots.assign(slots, -1);
        w->epochs.assign(n, 0);
        w->scratch.assign(n, 0);
        w->empty.assign(n, 0);
        w->lead_values.assign(split_streams * lead_window, 0);
        w->completes.assign(split_streams * complete_capacity, {0, 0});
        reset_combined(*w);

        // Filled from the empty state outwards while it has room, as each part's table is.
        std::vector<int32_t> queue{0};
        int known = w->state_count;
        for (std::size_t next = 0; next < queue.size(); ++next) {
            for (int c = 0; c < w->classes; ++c) {
                int32_t result = step_combined(*w, queue[next], w->representative[c], nullptr, nullptr, false);
                if (result == combined_full)
                    return w.release();
                if (static_cast<int>(id_of(*w, result)) >= known) {
                    queue.push_back(result);
                    known = static_cast<int>(id_of(*w, result)) + 1;
                }
            }
        }
        return w.release();
    } catch (const std::bad_alloc &) {
        return nullptr;
    }
}

void free_combined_walk(CombinedWalk *walk)
{
    delete walk;
}

namespace {

bool all_reached(std::size_t n, CreditLedger *const *ledgers, const bool *reached)
{
    for (std::size_t k = 0; k < n; ++k)
        if (ledgers[k] && !reached[k])
            return false;
    return true;
}

// The walk that credits nothing, one position on.
int32_t pass_combined(CombinedWalk &w, int32_t value, uint8_t byte)
{
    uint32_t known = w.transitions[row_of(value) + w.byte_class[byte]];
    return known != combined_unknown ? static_cast<int32_t>(known)
                                     : step_combined(w, value, byte, nullptr, nullptr, true);
}

// The crediting walk from position `from`, value being its state there, to the end of the piece
// and over the text's terminating 0 byte when the piece ends the text: every position holding a
// complete phrase is stepped with the ledgers. The state after the piece, or 0 (the empty state)
// once every part has reached its threshold.
int32_t walk_exact(CombinedWalk &w, CreditLedger *const *ledgers, bool *reached, const unsigned char *text,
                   std::size_t length, bool ends_text, std::size_t from, int32_t value)
{
    std::size_t n = w.parts.size();
    const std::size_t last = length + (ends_text ? 1 : 0);
    for (std::size_t p = from; p < last; ++p) {
        uint8_t byte = p < length ? text[p] : 0;
        if (!(value & 1)) {
            value = pass_combined(w, value, byte);
            continue;
        }
        value = step_combined(w, value, byte, ledgers, reached, true);
        if (all_reached(n, ledgers, reached))
            return 0;
    }
    return value;
}

// Credits the position whose state is value, before byte, into the ledgers of the parts still
// scoring, when every such part leaves it with the same cursors as the walk that credits nothing
// (that differs only on a byte above 0x7F after several complete phrases); otherwise credits
// nothing and answers false.
bool credit_alike(CombinedWalk &w, int32_t value, uint8_t byte, CreditLedger *const *ledgers, bool *reached)
{
    std::size_t n = w.parts.size();
    const uint16_t *tuple = w.tuples.data() + id_of(w, value) * n;
    for (std::size_t k = 0; k < n && static_cast<signed char>(byte) < 0; ++k) {
        if (!ledgers[k] || reached[k] || !(tuple[k] & 1))
            continue;
        const PhraseAutomaton &a = *w.parts[k];
        std::size_t id = static_cast<std::size_t>(tuple[k] >> 1);
        if (!same_successors(a, id, creditable_cursor(a, id, *ledgers[k]), oldest_complete_cursor(a, id), byte))
            return false;
    }
    for (std::size_t k = 0; k < n; ++k) {
        if (!ledgers[k] || reached[k] || !(tuple[k] & 1))
            continue;
        const PhraseAutomaton &a = *w.parts[k];
        std::size_t id = static_cast<std::size_t>(tuple[k] >> 1);
        int k_credited = creditable_cursor(a, id, *ledgers[k]);
        if (k_credited != none_credited && credit(a, id, k_credited, *ledgers[k]))
            reached[k] = true;
    }
    return true;
}

// The piece cut into split_streams segments, each walked at once by the walk that credits nothing
// (so that the lookups of the segments overlap in time), the first from the piece's true start
// state and the others from the empty state, then credited in order: the walk into each segment
// is continued from the previous one's true end until it meets the segment's own states, after
// which the segment's own complete positions are the true ones. False when the table was emptied
// before anything was credited: then the piece is walked exactly (start is void then). Otherwise
// after is the state walk_exact would leave.
bool walk_split(CombinedWalk &w, CreditLedger *const *ledgers, bool *reached, const unsigned char *text,
                std::size_t length, bool ends_text, int32_t start, int32_t &after)
{
    std::size_t n = w.parts.size();
    const uint64_t generation = w.generation;
    std::size_t begin[split_streams + 1];
    for (int s = 0; s < split_streams; ++s)
        begin[s] = static_cast<std::size_t>(s) * (length / split_streams + segment_skew);
    begin[split_streams] = length;
    int32_t value[split_streams] = {start};
    std::size_t recorded[split_streams] = {};
    constexpr std::size_t no_stop = SIZE_MAX;
    std::size_t stop[split_streams];
    int32_t stop_value[split_streams] = {};
    std::fill(std::begin(stop), std::end(stop), no_stop);
    auto *completes = w.completes.data();
    int32_t *leads = w.lead_values.data();
    const uint32_t *transitions = w.transitions.get();
    bool voided = false;

    auto step = [&](int s, std::size_t p) {
        int32_t v = value[s];
        if (v & 1) {
            std::size_t &kept = recorded[s];
            if (kept < complete_capacity)
                completes[static_cast<std::size_t>(s) * complete_capacity + kept++] = {static_cast<uint32_t>(p), v};
            else if (stop[s] == no_stop) {
                stop[s] = p;
                stop_value[s] = v;
            }
        }
        uint32_t known = transitions[row_of(v) + w.byte_class[text[p]]];
        if (known != combined_unknown) {
            value[s] = static_cast<int32_t>(known);
            return;
        }
        value[s] = step_combined(w, v, text[p], nullptr, nullptr, true);
        if (w.generation != generation) {
            voided = true;
            std::fill(std::begin(value), std::end(value), 0);   // the empty state, valid in any table
        }
    };

    // The last segment is the shortest.
    const std::size_t together = begin[split_streams] - begin[split_streams - 1];
    for (std::size_t i = 0; i < together && !voided; ++i) {
        if (i < lead_window)
            for (int s = 1; s < split_streams; ++s)
                leads[static_cast<std::size_t>(s) * lead_window + i] = value[s];
        // Unrolled, each stream's step has its own fixed slots: the eight lookups go out
        // together, with no loop counter or indexed state between one and the next.
#pragma GCC unroll 8
        for (int s = 0; s < split_streams; ++s)
            step(s, begin[s] + i);
    }
    for (int s = 0; s + 1 < split_streams; ++s)
        for (std::size_t p = begin[s] + together; p < begin[s + 1] && !voided; ++p)
            step(s, p);
    if (voided)
        return false;

    auto exactly_from = [&](std::size_t p, int32_t v) {
        after = walk_exact(w, ledgers, reached, text, length, ends_text, p, v);
    };
    auto done = [&] {
        if (!all_reached(n, ledgers, reached))
            return false;
        after = 0;
        return true;
    };

    // Credits stream s's own complete positions from `from` on; false when the rest of the piece
    // was walked exactly instead, or nothing is left to credit.
    auto credit_stream = [&](int s, std::size_t from) {
        const auto *own = completes + static_cast<std::size_t>(s) * complete_capacity;
        for (std::size_t k = 0; k < recorded[s]; ++k) {
            auto [position, v] = own[k];
            if (position < from)
                continue;
            if (!credit_alike(w, v, text[position], ledgers, reached)) {
                exactly_from(position, v);
                return false;
            }
            if (done())
                return false;
        }
        if (stop[s] != no_stop) {
            exactly_from(stop[s], stop_value[s]);
            return false;
        }
        return true;
    };

    if (!credit_stream(0, 0))
        return true;
    int32_t v = value[0];
    for (int s = 1; s < split_streams; ++s) {
        std::size_t p = begin[s];
        std::size_t lead_end = std::min(begin[s] + lead_window, begin[s + 1]);
        bool met = false;
        for (; p < lead_end; ++p) {
            if (v == leads[static_cast<std::size_t>(s) * lead_window + (p - begin[s])]) {
                met = true;
                break;
            }
            if (v & 1) {
                if (!credit_alike(w, v, text[p], ledgers, reached)) {
                    exactly_from(p, v);
                    return true;
                }
                if (done())
                    return true;
            }
            v = pass_combined(w, v, text[p]);
            if (w.generation != generation) {
                exactly_from(p + 1, v);
                return true;
            }
        }
        if (!met) {
            exactly_from(p, v);
            return true;
        }
        if (!credit_stream(s, p))
            return true;
        v = value[s];
    }
    after = v;
    if (ends_text) {
        // The 0 byte after the text ends every match.
        if (v & 1)
            credit_alike(w, v, 0, ledgers, reached);
        after = 0;
    }
    return true;
}

// Empties the combined table when a part's table was emptied since it was filled: its tuples name
// states that are void.
void drop_stale_states(CombinedWalk &w)
{
    for (std::size_t k = 0; k < w.parts.size(); ++k)
        if (w.epochs[k] != w.parts[k]->epoch) {
            reset_combined(w);
            return;
        }
}

// The state of the combined table for a position: its own while the table is the one it was taken
// from, else made again from the parts' cursors (emptying the tables that have no room for it).
int32_t resume_state(CombinedWalk &w, WalkPosition &position)
{
    drop_stale_states(w);
    if (position.stamp == w.generation)
        return position.state;
    uint16_t *tuple = w.scratch.data();
    for (std::size_t k = 0; k < w.parts.size(); ++k)
        tuple[k] = static_cast<uint16_t>(state_of(*w.parts[k], position.open[k]));
    drop_stale_states(w);
    int32_t value = intern_combined(w, tuple);
    if (value == combined_full) {
        reset_combined(w);
        value = intern_combined(w, tuple);
    }
    return value;
}

void keep_position(const CombinedWalk &w, int32_t value, WalkPosition &position)
{
    std::size_t n = w.parts.size();
    const uint16_t *tuple = w.tuples.data() + id_of(w, value) * n;
    for (std::size_t k = 0; k < n; ++k)
        keep_cursors(*w.parts[k], tuple[k], position.open[k]);
    position.state = value;
    position.stamp = w.generation;
}

}  // namespace

void walk_combined(CombinedWalk &w, CreditLedger *const *ledgers, bool *reached,
                   const unsigned char *text, std::size_t length)
{
    std::size_t n = w.parts.size();
    std::size_t live = 0;
    for (std::size_t k = 0; k < n; ++k) {
        reached[k] = false;
        live += ledgers[k] ? 1 : 0;
    }
    if (live == 0)
        return;
    drop_stale_states(w);
    int32_t after;
    if (length >= least_split_length && walk_split(w, ledgers, reached, text, length, true, 0, after))
        return;
    walk_exact(w, ledgers, reached, text, length, true, 0, 0);
}

void continue_combined(CombinedWalk &w, WalkPosition &position, CreditLedger *const *ledgers,
                       bool *reached, const unsigned char *text, std::size_t length)
{
    if (all_reached(w.parts.size(), ledgers, reached))
        return;
    int32_t after;
    if (length < least_split_length ||
        !walk_split(w, ledgers, reached, text, length, false, resume_state(w, position), after))
        after = walk_exact(w, ledgers, reached, text, length, false, 0, resume_state(w, position));
    keep_position(w, after, position);
}

}  // namespace vetrel
