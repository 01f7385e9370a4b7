// Content categories' weighted phrase lists: the phrase-file reader, the loaders, the
// first-character index, the cursor pool and scoring state, and the per-category scoring.
#include "vetrel/phrase_filter.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "ownership.h"
#include "paths.h"
#include "phrase_automaton.h"
#include "phrase_matchers.h"
#include "vetrel/debug_log.h"
#include "vetrel/globals.h"
#include "vetrel/util.h"
#include "util/white_space.h"

namespace {

// Per loaded category, the matcher built from its list and index (null: the category is not
// scored); and how many categories the lists and the scoring state were made for, since the host
// may change `numcategories1` after loading.
vetrel::PhraseAutomaton **automata;
int loaded_categories;
int state_categories;

// The scored categories' matchers behind one table, with the scratch ledgers a page's walk
// credits into before the results are taken over in category order.
struct ScoringPlan {
    vetrel::CombinedWalk *walk = nullptr;
    std::vector<int> category;                  // of each part, in category order
    // Part k owns the slots from k * VETREL_FOUND_SLOTS on. The ledgers point into this vector and
    // into counts, and active points into ledgers, so none of the vectors may be resized once
    // make_plan has set their sizes.
    std::vector<Phrase *> records;              // VETREL_FOUND_SLOTS per part
    std::vector<unsigned char> counts;
    std::vector<vetrel::CreditLedger> ledgers;
    std::vector<vetrel::CreditLedger *> active;
    std::unique_ptr<bool[]> reached;
    ~ScoringPlan() { vetrel::free_combined_walk(walk); }
};
ScoringPlan *plan;

using FileOwner = vetrel::UniqueFile;

// A character read with getc (EOF included) is white space.
bool is_white(int c)
{
    // EOF has to be ruled out before the cast, which would turn it into an ordinary char value.
    return c != EOF && vetrel::is_white_space(static_cast<char>(c));
}

bool is_digit(int c)
{
    return c >= '0' && c <= '9';
}

// The weight and the white space after it, consumed as a formatted read of "%d\n" consumes them:
// without digits nothing more is read (a lone sign is lost) and the weight is 0. A number beyond
// the int range is held at its nearest end.
int read_weight(FILE *file)
{
    int c;
    do
        c = getc(file);
    while (is_white(c));
    // From here a sign counts only if a digit follows at once: "-12" gives -12, while "- 12" gives
    // 0 with the space put back and the 12 left unread.
    bool negative = false;
    if (c == '+' || c == '-') {
        negative = c == '-';
        c = getc(file);
    }
    if (!is_digit(c)) {
        if (c != EOF)
            ungetc(c, file);
        return 0;
    }
    long long value = 0;
    // One more than INT_MAX, so that the magnitude of INT_MIN can still be held. Clamping at each
    // digit keeps the product far inside long long however many digits follow: "-99999999999"
    // stops at 2147483648 and is returned as INT_MIN, and without the sign it is returned as
    // INT_MAX.
    constexpr long long bound = static_cast<long long>(INT_MAX) + 1;
    for (; is_digit(c); c = getc(file))
        value = std::min(value * 10 + (c - '0'), bound);
    if (c != EOF)
        ungetc(c, file);
    // Consuming the white space here, line end included, leaves the file at the first character of
    // the next entry, which readPhrase takes without looking at it.
    do
        c = getc(file);
    while (is_white(c));
    if (c != EOF)
        ungetc(c, file);
    if (negative)
        return static_cast<int>(-value);
    return static_cast<int>(std::min<long long>(value, INT_MAX));
}

std::string phrase_file_path(const char *name)
{
    // A null name is treated as an empty one, because a std::string must not be built from a null
    // pointer. The name "sport" asks for "sport.phrase".
    return vetrel::config_file_path(std::string(name ? name : "") + ".phrase");
}

const char *text_or_empty(char **texts, int index)
{
    // Callers pass the result to "%s" and to path building, so neither a missing table nor a
    // missing entry may come through as null.
    return texts && texts[index] ? texts[index] : "";
}

bool category_scored(int category)
{
    // The matcher is made with the list; without it the category is left out like one whose
    // index could not be built.
    return category >= 0 && category < loaded_categories && phraselists && initiallists &&
           automata && phraselists[category] && initiallists[category] && automata[category];
}

// Without a plan (memory ran out) the categories are walked one after another.
ScoringPlan *make_plan()
{
    try {
        auto made = std::make_unique<ScoringPlan>();
        std::vector<vetrel::PhraseAutomaton *> parts;
        for (int c = 0; c < loaded_categories; ++c) {
            if (!category_scored(c))
                continue;
            // Part numbers are dense while category numbers may have gaps: with categories 0, 2
            // and 5 scored, parts 0, 1 and 2 stand for them. Both vectors grow together, so
            // category[k] names the category of parts[k].
            made->category.push_back(c);
            parts.push_back(automata[c]);
        }
        std::size_t n = parts.size();
        made->records.assign(n * VETREL_FOUND_SLOTS, nullptr);
        made->counts.assign(n, 0);
        made->ledgers.assign(n, vetrel::CreditLedger{});
        made->active.assign(n, nullptr);
        // At least one element is allocated and the parentheses clear them all to false.
        made->reached.reset(new bool[n ? n : 1]());
        made->walk = vetrel::build_combined_walk(parts.data(), static_cast<int>(n));
        // The unique_ptr still owns the half-made plan here, so returning null also destroys it.
        // The caller then stores null, which isOffensiveContent takes as the sign to score one
        // category at a time.
        if (!made->walk)
            return nullptr;
        return made.release();
    } catch (const std::bad_alloc &) {
        return nullptr;
    }
}

// The trace of one scored category and, when its weight reaches the threshold, its recorded
// phrases: c + 1 then, else 0.
int verdict_of(int c, bool matching)
{
    dprintf(7, " weight = %d tot weight = %d allowed = %d\n", categweight[c], totalweight, allowedweight);
    // A weight equal to the threshold already counts. The result is c + 1 because 0 means that
    // nothing was found: category 0 reports 1.
    if (categweight[c] >= allowedweight) {
        if (matching && c < state_categories)
            for (int r = 0; r < numsofar[c]; ++r)
                dprintf(4, "%s\n", foundsofar[c][r]->text);
        return c + 1;
    }
    dprintf(2, " %s weight %d\n", text_or_empty(categname1, c), categweight[c]);
    return 0;
}

void release_lists()
{
    // The plan goes first because its combined walk refers to the matchers freed below, and those
    // have to outlive it. The loop needs loaded_categories, so that is reset last. The null checks
    // let this run on tables that were only partly allocated, and clearing the pointers makes a
    // second call harmless.
    delete plan;
    plan = nullptr;
    for (int c = 0; c < loaded_categories; ++c) {
        if (phraselists)
            freeList(phraselists[c]);
        if (initiallists)
            std::free(initiallists[c]);
        if (automata)
            vetrel::free_phrase_automaton(automata[c]);
    }
    std::free(phraselists);
    std::free(initiallists);
    std::free(categweight);
    std::free(automata);
    phraselists = nullptr;
    initiallists = nullptr;
    categweight = nullptr;
    automata = nullptr;
    loaded_categories = 0;
}

}  // namespace

// The combined walk's parts are the scored categories as the plan took them at loading.
vetrel::PhraseMatchers vetrel::loaded_phrase_matchers()
{
    PhraseMatchers matchers;
    for (int c = 0; c < loaded_categories; ++c) {
        if (!category_scored(c))
            continue;
        matchers.categories.push_back(c);
        matchers.matchers.push_back(automata[c]);
    }
    // The combined walk is handed out only when its parts are exactly these categories in this
    // order, since a caller pairs part k with the kth entry of the two vectors.
    if (plan && plan->category == matchers.categories)
        matchers.together = plan->walk;
    return matchers;
}

extern "C" {

Phrase *readPhrase(FILE *file) noexcept
{
    if (!file)
        return nullptr;
    for (;;) {
        // One character, whatever it is, is dropped as the opening of the entry; the text is what
        // follows up to '>'. Null is returned at the end of the file, for an entry cut off before
        // its '>' and when memory runs out, so a caller can't tell these apart.
        if (getc(file) == EOF)
            return nullptr;
        char text[VETREL_PHRASE_MAX + 1];
        std::size_t length = 0;
        int c;
        while ((c = getc(file)) != EOF && c != '>') {
            // Characters past the limit are counted but not stored. The buffer can't overflow, and
            // the length still shows afterwards that the phrase was too long.
            if (length < VETREL_PHRASE_MAX)
                text[length] = static_cast<char>(c);
            ++length;
        }
        if (c == EOF)
            return nullptr;
        if (length > VETREL_PHRASE_MAX) {
            // The weight of a skipped phrase must be consumed as well, or the next round would
            // read it as the start of an entry.
            read_weight(file);
            dprintf(2, "phrase of %lu characters skipped (at most %d)\n",
                    static_cast<unsigned long>(length), VETREL_PHRASE_MAX);
            continue;
        }
        text[length] = '\0';
        // Quotes at both ends become spaces, so "cat" in quotes is stored as cat with a space on
        // either side and the length stays 5.
        if (length > 0 && text[0] == '"' && text[length - 1] == '"') {
            text[0] = ' ';
            text[length - 1] = ' ';
        }
        auto *phrase = static_cast<Phrase *>(std::malloc(sizeof(Phrase)));
        char *copy = static_cast<char *>(std::malloc(length + 1));
        if (!phrase || !copy) {
            std::free(phrase);
            std::free(copy);
            dprintf(2, "memory allocation failed in readPhrase\n");
            return nullptr;
        }
        std::memcpy(copy, text, length + 1);
        phrase->text = copy;
        phrase->weight = read_weight(file);
        phrase->next = nullptr;
        return phrase;
    }
}

Phrase *sortList(Phrase *list) noexcept
{
    // The list comes back untouched, so phrases stay in file order, and buildIniList forms its
    // runs from that order.
    return list;
}

void freeList(Phrase *list) noexcept
{
    while (list) {
        Phrase *next = list->next;
        std::free(list->text);
        std::free(list);
        list = next;
    }
}

Phrase *buildList(char *filename) noexcept
{
    std::string path;
    // This function is noexcept, so an allocation failure that escaped from the string would end
    // the process; it is turned into a null result instead.
    try {
        path = phrase_file_path(filename);
    } catch (const std::bad_alloc &) {
        dprintf(2, "memory allocation failed in buildList\n");
        return nullptr;
    }
    FileOwner file(std::fopen(path.c_str(), "r"));
    if (!file) {
        dprintf(1, "error opening phrase file %s %s", path.c_str(), std::strerror(errno));
        return nullptr;
    }
    Phrase *head = nullptr;
    // tail points at the link to fill next, first head and then the next field of the last phrase,
    // so the first phrase needs no special case and appending never walks the list.
    Phrase **tail = &head;
    while (Phrase *phrase = readPhrase(file.get())) {
        *tail = phrase;
        tail = &phrase->next;
    }
    return sortList(head);
}

PhraseRun *buildIniList(Phrase *list) noexcept
{
    constexpr std::size_t step = 30;
    std::size_t capacity = step;
    auto *runs = static_cast<PhraseRun *>(std::malloc(capacity * sizeof(PhraseRun)));
    if (!runs) {
        dprintf(2, "memory allocation failed in buildIniList\n");
        return nullptr;
    }
    std::size_t used = 0;
    char previous = 0;
    for (Phrase *phrase = list; phrase; phrase = phrase->next) {
        char first = phrase->text[0];
        // A run covers neighbouring phrases with the same first character: cat, cow, dog gives one
        // run for c and one for d. Phrases with empty text start no run, because a first character
        // of 0 marks the end of the index.
        if (first == 0 || first == previous)
            continue;
        // One entry is always kept free for the terminator written after the loop. With room for
        // 30, the array grows when 29 runs are in use and another is to be added.
        if (used + 1 >= capacity) {
            auto *grown = static_cast<PhraseRun *>(std::realloc(runs, (capacity + step) * sizeof(PhraseRun)));
            if (!grown) {
                std::free(runs);
                dprintf(2, "memory allocation failed in buildIniList\n");
                return nullptr;
            }
            runs = grown;
            capacity += step;
        }
        // A run's end is the phrase that starts the next run, so it is exclusive. The last run
        // keeps a null end and reaches to the end of the list.
        if (used > 0)
            runs[used - 1].end = phrase;
        runs[used++] = PhraseRun{first, phrase, nullptr};
        previous = first;
    }
    runs[used] = PhraseRun{0, nullptr, nullptr};
    return runs;
}

int returnIndex(char ch, PhraseRun *index) noexcept
{
    if (!index)
        return -1;
    // The scan stops at the terminating entry, so a ch of 0 is never found and gives -1.
    for (int i = 0; index[i].first_char != 0; ++i)
        if (index[i].first_char == ch)
            return i;
    return -1;
}

void freeFifo(void) noexcept
{
    // Only cursors now in the queue are freed. One handed out by getFromFifo belongs to its taker
    // until it is released again.
    while (fifohead) {
        MatchCursor *next = fifohead->next;
        std::free(fifohead);
        fifohead = next;
    }
    fifotail = nullptr;
    queue_count = 0;
}

int initialiseFifo(void) noexcept
{
    freeFifo();
    for (int i = 0; i < VETREL_CURSOR_POOL; ++i) {
        auto *cursor = static_cast<MatchCursor *>(std::calloc(1, sizeof(MatchCursor)));
        if (!cursor) {
            // The pool is complete or empty: cursors queued before the failure are freed again.
            freeFifo();
            dprintf(2, "memory allocation failed in initialiseFifo\n");
            return -1;
        }
        releaseToFifo(cursor);
    }
    return 1;
}

MatchCursor *getFromFifo(void) noexcept
{
    MatchCursor *cursor = fifohead;
    if (!cursor)
        return nullptr;
    fifohead = cursor->next;
    // When the last cursor leaves, the tail must be cleared too, or the next release would link
    // onto a cursor that is already in use elsewhere.
    if (!fifohead)
        fifotail = nullptr;
    cursor->next = nullptr;
    --queue_count;
    return cursor;
}

void releaseToFifo(MatchCursor *cursor) noexcept
{
    if (!cursor)
        return;
    cursor->next = nullptr;
    if (fifotail)
        fifotail->next = cursor;
    else
        fifohead = cursor;
    fifotail = cursor;
    ++queue_count;
}

void releaseAllToFifo(MatchCursor *first) noexcept
{
    while (first) {
        // The link has to be read first, since releaseToFifo clears it to append the cursor at the
        // tail.
        MatchCursor *next = first->next;
        releaseToFifo(first);
        first = next;
    }
}

void relContentFilter(void) noexcept
{
    if (contentinitialised != 1)
        return;
    freeFifo();
    std::free(numsofar);
    // All categories' slots are one block that starts at foundsofar[0], so a single free releases
    // them, and it must come before the table holding that pointer is freed.
    if (foundsofar)
        std::free(foundsofar[0]);
    std::free(foundsofar);
    numsofar = nullptr;
    foundsofar = nullptr;
    state_categories = 0;
    contentinitialised = 0;
}

int iniContentFilter(void) noexcept
{
    relContentFilter();
    // At least one category's room is requested, because an allocation of size zero may return
    // null and would look like a failure.
    std::size_t count = numcategories1 ? numcategories1 : 1;
    auto *slots = static_cast<Phrase **>(std::calloc(count * VETREL_FOUND_SLOTS, sizeof(Phrase *)));
    auto *per_category = static_cast<Phrase ***>(std::malloc(count * sizeof(Phrase **)));
    auto *counts = static_cast<unsigned char *>(std::calloc(count, 1));
    // The cursor pool is built last, and only if the three blocks exist. Its own failure leaves it
    // empty, so freeing the blocks is all the cleanup needed.
    if (!slots || !per_category || !counts || initialiseFifo() != 1) {
        std::free(slots);
        std::free(per_category);
        std::free(counts);
        return -1;
    }
    for (std::size_t c = 0; c < count; ++c)
        per_category[c] = slots + c * VETREL_FOUND_SLOTS;
    foundsofar = per_category;
    numsofar = counts;
    state_categories = numcategories1;
    contentinitialised = 1;
    return 1;
}

int makePhraseLists(void) noexcept
{
    release_lists();
    int count = numcategories1;
    std::size_t room = count ? static_cast<std::size_t>(count) : 1;
    phraselists = static_cast<Phrase **>(std::calloc(room, sizeof(Phrase *)));
    initiallists = static_cast<PhraseRun **>(std::calloc(room, sizeof(PhraseRun *)));
    categweight = static_cast<int *>(std::calloc(room, sizeof(int)));
    automata = static_cast<vetrel::PhraseAutomaton **>(std::calloc(room, sizeof(vetrel::PhraseAutomaton *)));
    if (!phraselists || !initiallists || !categweight || !automata) {
        release_lists();
        dprintf(2, "memory allocation failed in makePhraseLists\n");
        return 0;
    }
    // Set only once all four tables exist. They are zeroed, so categories not yet reached read as
    // null and category_scored and release_lists can deal with a load that stopped early.
    loaded_categories = count;
    dprintf(6, "inside makePhraseLists\nno. of catagories in pharase listlist = %d\n", count);
    int with_list = 0;
    for (int c = 0; c < count; ++c) {
        std::string path;
        try {
            path = phrase_file_path(text_or_empty(categfiles1, c));
        } catch (const std::bad_alloc &) {
            dprintf(2, "memory allocation failed in buildList\n");
            return 0;
        }
        long size = get_file_size(path.c_str());
        dprintf(7, "Phrase File %s is of size %ld\n", path.c_str(), size);
        // A size of exactly 0 leaves the category without a list, and loading goes on. Any other
        // size goes to buildList, and a null list from there ends the load with -1. The categories
        // loaded before it stay usable, which is why the plan is still made.
        if (size == 0)
            continue;
        dprintf(4, "category filename %s category name is %s\n", text_or_empty(categfiles1, c),
                text_or_empty(categname1, c));
        phraselists[c] = buildList(const_cast<char *>(text_or_empty(categfiles1, c)));
        if (!phraselists[c]) {
            plan = make_plan();
            return -1;
        }
        ++with_list;
        initiallists[c] = buildIniList(phraselists[c]);
        // Without an index the list is kept but no matcher is built, so category_scored leaves
        // this category out of the plan.
        if (!initiallists[c])
            continue;
        automata[c] = vetrel::build_phrase_automaton(phraselists[c], initiallists[c]);
        if (!automata[c])
            dprintf(2, "memory allocation failed for the phrase matcher of %s\n",
                    text_or_empty(categfiles1, c));
    }
    plan = make_plan();
    dprintf(7, "no. of catagories with empty with non empty list%d\n", with_list);
    return 1;
}

void freePhraseLists(void) noexcept
{
    release_lists();
    freeFifo();
}

int calcWeight(char *text, int length, PhraseRun *index, int category) noexcept
{
    dprintf(6, "inside calcweight\n");
    totalweight = 0;
    if (!index || !category_scored(category) || contentinitialised != 1 || !foundsofar ||
        !numsofar || category >= state_categories)
        return 0;
    // The ledger writes straight into the category's record and count. Neither is cleared here, so
    // phrases recorded by earlier calls still count as recorded until iniContentFilter makes new
    // state.
    vetrel::CreditLedger ledger{foundsofar[category], &numsofar[category], uniqueoccur != 0,
                                allowedweight, 0};
    const auto *bytes = reinterpret_cast<const unsigned char *>(text ? text : "");
    // A null text or a length of zero or less is walked as an empty text.
    std::size_t size = text && length > 0 ? static_cast<std::size_t>(length) : 0;
    bool reached = vetrel::walk_phrases(*automata[category], bytes, size, ledger);
    totalweight = ledger.total;
    return reached ? 1 : 0;
}

int isOffensiveContent(char *text, int length) noexcept
{
    bool matching = contentinitialised == 1 && foundsofar && numsofar;
    if (!plan) {
        for (int c = 0; c < loaded_categories; ++c) {
            if (!category_scored(c))
                continue;
            categweight[c] = 0;
            calcWeight(text, length, initiallists[c], c);
            categweight[c] += totalweight;
            // The first category to reach the threshold ends the scoring, so later ones keep the
            // weights and records they had.
            if (int offensive = verdict_of(c, matching))
                return offensive;
        }
        return 0;
    }
    // Every category is walked at once into scratch records, which are then taken over in
    // category order; a category after the offensive one is never taken over, so its weight and
    // record stay as they were, as if it had not been scored.
    const auto *bytes = reinterpret_cast<const unsigned char *>(text ? text : "");
    std::size_t size = text && length > 0 ? static_cast<std::size_t>(length) : 0;
    std::size_t parts = plan->category.size();
    for (std::size_t k = 0; k < parts; ++k) {
        int c = plan->category[k];
        plan->active[k] = nullptr;
        // Such a part gets no ledger and ends with weight 0. This happens when there is no scoring
        // state, or when the state was made for fewer categories than were loaded.
        if (!matching || c >= state_categories)
            continue;
        Phrase **record = plan->records.data() + k * VETREL_FOUND_SLOTS;
        // The scratch record starts as a copy of the real one, count included, so that phrases
        // recorded by earlier calls are still known to the walk.
        std::copy_n(foundsofar[c], VETREL_FOUND_SLOTS, record);
        plan->counts[k] = numsofar[c];
        plan->ledgers[k] = vetrel::CreditLedger{record, &plan->counts[k], uniqueoccur != 0, allowedweight, 0};
        plan->active[k] = &plan->ledgers[k];
    }
    vetrel::walk_combined(*plan->walk, plan->active.data(), plan->reached.get(), bytes, size);
    for (std::size_t k = 0; k < parts; ++k) {
        int c = plan->category[k];
        dprintf(6, "inside calcweight\n");
        totalweight = 0;
        if (plan->active[k]) {
            totalweight = plan->ledgers[k].total;
            // The count and the slots are taken over together, before verdict_of reads them to
            // trace the recorded phrases.
            numsofar[c] = plan->counts[k];
            std::copy_n(plan->records.data() + k * VETREL_FOUND_SLOTS, VETREL_FOUND_SLOTS, foundsofar[c]);
        }
        categweight[c] = 0;
        categweight[c] += totalweight;
        if (int offensive = verdict_of(c, matching))
            return offensive;
    }
    return 0;
}

}  // extern "C"
