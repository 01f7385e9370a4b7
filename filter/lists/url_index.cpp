// The lookup index of the URL lists.
//
// What is preserved: every answer is the one of the documented scan (exact lookup, then each
// wildcard pattern in file order with the first-occurrence matcher, then each domain entry in file
// order with trimming), including which category wins, the trace lines of each URL test, the host
// trimmed in place whenever a domain entry was tried, and each tried domain entry trimmed in place.
//
// How: exact URLs sit in a hash set of their own (the symbol table has 256 chains, some thousands
// of names long at millions of URLs); it takes in the symbols added to a table later (by
// addURLToList, or by the host directly) by watching the table's count and newest symbol. Domain
// entries sit, trimmed, in a hash map from the entry to its first position; a host is looked up
// by its suffixes after each dot (for a numeric host, its prefixes before each dot). Wildcard
// patterns are found through the pattern index. The few entries that these rules do not cover
// exactly (domain entries with '*', or too long for the matcher's pattern buffer) are tried one by
// one as documented. The black-list categories share one index, which answers with the first
// category at once.
#include "url_index.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <deque>
#include <memory>
#include <new>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "debug_log.h"
#include "key_table.h"
#include "pattern_index.h"
#include "vetrel/debug_log.h"
#include "vetrel/util.h"
#include "wildcard.h"

namespace {

using vetrel::lists::hash_bytes;
using vetrel::lists::KeyBatch;
using vetrel::lists::KeyTable;
using vetrel::lists::none;
using vetrel::lists::PatternIndex;
constexpr std::string_view white_space = " \t\n\v\f\r";
// "*." + entry (or entry + ".*") must fit the matcher's pattern buffer uncut.
constexpr std::size_t longest_plain_domain_entry = vetrel::max_domain_pattern - 2;

const char *const exact_hit_trace = "funtction inURLList returning 1  \n";
const char *const exact_miss_trace = "did nt matched wid symbol lookup table  \n";

std::size_t length_of(char **array)
{
    std::size_t count = 0;
    if (array)
        while (array[count])
            ++count;
    return count;
}

std::string_view trimmed(std::string_view text)
{
    std::size_t first = text.find_first_not_of(white_space);
    if (first == std::string_view::npos)
        return text.substr(0, 0);
    return text.substr(first, text.find_last_not_of(white_space) - first + 1);
}

// A host as the domain test sees it: without the white space around it. Hosts almost never carry
// any; the rare one that does is looked at through a trimmed copy until it is trimmed in place.
class TrimmedHost {
public:
    explicit TrimmedHost(const char *host) : view_(trimmed(host))
    {
        if (view_.data() != host || view_.data()[view_.size()] != '\0') {
            copy_.assign(view_);
            view_ = copy_;
        }
    }
    bool differs_from(const char *host) const { return !copy_.empty() || view_.data() != host; }
    std::string_view view() const { return view_; }
    const char *c_str() const { return view_.data(); }

private:
    std::string copy_;
    std::string_view view_;
};

// The keys a host is looked up by (a part of the host), hashed, with their slots fetched ahead.
struct DomainProbe {
    std::uint32_t start;
    std::uint32_t length;
    std::uint64_t hash;
};
struct DomainProbes {
    std::array<DomainProbe, 24> probe;
    std::size_t count = 0;
    bool complete = true;   // false: the host has more parts than fit; they are taken one by one
};

// Finds the first domain entry, over a set of lists in order, that covers a host.
class DomainIndex {
public:
    void build(UrlList *lists, std::uint32_t count);

    // The host's keys, hashed, with their slots being fetched.
    void gather(const TrimmedHost &host, bool numeric, DomainProbes &probes) const;

    // The smallest entry number (lists in order, entries in file order) below limit whose entry
    // covers host, or none; probes are gather's for the same host.
    std::uint32_t first_cover(const TrimmedHost &host, bool numeric, const DomainProbes &probes,
                              std::uint32_t limit) const;

    std::uint32_t list_of(std::uint32_t entry) const
    {
        return static_cast<std::uint32_t>(
            std::upper_bound(first_entry_.begin(), first_entry_.end(), entry) - first_entry_.begin() - 1);
    }
    std::uint32_t position_of(std::uint32_t entry) const { return entry - first_entry_[list_of(entry)]; }
    std::uint32_t end_of(std::uint32_t list) const { return first_entry_[list + 1]; }
    bool has_entries(std::uint32_t list) const { return end_of(list) > first_entry_[list]; }

    // Trims in place the entries of the list up to and including position (tried by the scan).
    void trim_tried(UrlList *lists, std::uint32_t list, std::uint32_t position);

private:
    struct SlowEntry {
        std::uint32_t entry;
        const char *text;   // trimmed
    };

    // Calls look(start, length) for each key that an entry covering the host can have: the host
    // itself, and for a name its suffixes after a dot ("*." + entry), for a number its prefixes
    // before a dot (entry + ".*"), none longer than the longest entry.
    template <typename Look>
    void for_each_key(std::string_view h, bool numeric, Look &&look) const
    {
        if (h.size() <= longest_key_)
            look(0, h.size());
        if (!numeric) {
            for (std::size_t dot = h.rfind('.'); dot != std::string_view::npos;
                 dot = dot == 0 ? std::string_view::npos : h.rfind('.', dot - 1)) {
                if (h.size() - dot - 1 > longest_key_)
                    break;
                look(dot + 1, h.size() - dot - 1);
            }
        } else {
            for (std::size_t dot = h.find('.'); dot != std::string_view::npos && dot <= longest_key_;
                 dot = h.find('.', dot + 1))
                look(0, dot);
        }
    }
    struct TrimState {
        std::vector<std::uint32_t> positions;   // entries with white space around them
        std::size_t done = 0;
    };

    KeyTable keys_;
    std::size_t longest_key_ = 0;
    std::vector<SlowEntry> slow_;
    std::deque<std::string> owned_;
    std::vector<std::uint32_t> first_entry_;   // per list, and the total at the end
    std::vector<TrimState> trims_;
};

void DomainIndex::build(UrlList *lists, std::uint32_t count)
{
    first_entry_.assign(1, 0);
    trims_.resize(count);
    for (std::uint32_t l = 0; l < count; ++l)
        first_entry_.push_back(first_entry_.back() +
                               static_cast<std::uint32_t>(length_of(lists[l].domains)));
    keys_.reserve(first_entry_.back());
    KeyBatch batch(keys_);
    for (std::uint32_t l = 0; l < count; ++l) {
        char **entries = lists[l].domains;
        std::uint32_t size = first_entry_[l + 1] - first_entry_[l];
        for (std::uint32_t position = 0; position < size; ++position) {
            const char *entry = entries[position];
            std::string_view whole(entry);
            std::string_view key = trimmed(whole);
            std::uint32_t number = first_entry_[l] + position;
            bool needs_trim = key.size() != whole.size();
            if (needs_trim)
                trims_[l].positions.push_back(position);
            const char *stored = entry;
            if (needs_trim) {
                owned_.emplace_back(key);
                stored = owned_.back().c_str();
            }
            if (key.find('*') != std::string_view::npos || key.size() > longest_plain_domain_entry) {
                slow_.push_back({number, stored});
                continue;
            }
            batch.add(stored, key.size(), number);
            longest_key_ = std::max(longest_key_, key.size());
        }
    }
    batch.flush();
}

void DomainIndex::gather(const TrimmedHost &host, bool numeric, DomainProbes &probes) const
{
    std::string_view h = host.view();
    probes.count = 0;
    probes.complete = true;
    for_each_key(h, numeric, [&](std::size_t start, std::size_t length) {
        if (probes.count == probes.probe.size()) {
            probes.complete = false;
            return;
        }
        std::uint64_t hash = hash_bytes(h.data() + start, length);
        keys_.prefetch(hash);
        probes.probe[probes.count++] = {static_cast<std::uint32_t>(start),
                                        static_cast<std::uint32_t>(length), hash};
    });
}

std::uint32_t DomainIndex::first_cover(const TrimmedHost &host, bool numeric,
                                       const DomainProbes &probes, std::uint32_t limit) const
{
    std::string_view h = host.view();
    std::uint32_t best = limit;
    // Equal to the host, or ("*." + entry) the host ends in "." + entry and that is the first
    // occurrence of it, or (entry + ".*") the host begins with entry + ".".
    auto consider = [&](std::size_t start, std::size_t length, std::uint64_t hash) {
        std::uint32_t entry = keys_.find(h.data() + start, length, hash);
        if (entry < best && (numeric || start == 0 || h.find(h.substr(start - 1)) == start - 1))
            best = entry;
    };
    if (probes.complete) {
        for (std::size_t i = 0; i < probes.count; ++i)
            consider(probes.probe[i].start, probes.probe[i].length, probes.probe[i].hash);
    } else {
        for_each_key(h, numeric, [&](std::size_t start, std::size_t length) {
            consider(start, length, hash_bytes(h.data() + start, length));
        });
    }
    for (const SlowEntry &slow : slow_) {
        if (slow.entry >= best)
            break;
        if (vetrel::entry_covers_host(host.c_str(), slow.text, numeric)) {
            best = slow.entry;
            break;
        }
    }
    return best < limit ? best : none;
}

void DomainIndex::trim_tried(UrlList *lists, std::uint32_t list, std::uint32_t position)
{
    TrimState &state = trims_[list];
    while (state.done < state.positions.size() && state.positions[state.done] <= position)
        trim(lists[list].domains[state.positions[state.done++]]);
}

// The index of a set of lists taken in order: one list, or the black-list categories.
class ListIndex {
public:
    ListIndex(UrlList *lists, std::uint32_t count) : lists_(lists), count_(count)
    {
        for (std::uint32_t l = 0; l < count; ++l)
            shapes_.push_back({lists[l].urls, lists[l].wildcards, lists[l].domains});
        build_exact();
        for (std::uint32_t l = 0; l < count; ++l) {
            if (char **patterns = lists[l].wildcards)
                for (; *patterns; ++patterns)
                    wildcards_.add(*patterns, l);
        }
        wildcards_.finish();
        domains_.build(lists, count);
    }

    // Whether the lists still hold the structures the index was built from.
    bool describes(const UrlList *lists, std::uint32_t count) const
    {
        if (lists != lists_ || count != count_)
            return false;
        for (std::uint32_t l = 0; l < count; ++l) {
            const Shape &s = shapes_[l];
            if (lists[l].urls != s.urls || lists[l].wildcards != s.wildcards ||
                lists[l].domains != s.domains)
                return false;
        }
        return true;
    }

    // Takes in the symbols added to the tables since the last look; false when a table changed
    // otherwise than by additions (the index must then be built again).
    bool follow_tables()
    {
        for (std::uint32_t l = 0; l < count_; ++l) {
            SymbolTable *table = lists_[l].urls;
            Seen &seen = seen_[l];
            if (!table || (table->count == seen.count && table->symbols == seen.newest))
                continue;
            if (table->count < seen.count)
                return false;
            // New symbols stand in front of the ones seen, newest first.
            std::int32_t added = table->count - seen.count;
            Symbol *symbol = table->symbols;
            for (std::int32_t i = 0; i < added && symbol; ++i)
                symbol = symbol->next;
            if (symbol != seen.newest)
                return false;
            symbol = table->symbols;
            for (std::int32_t i = 0; i < added; ++i, symbol = symbol->next)
                exact_.insert_min(symbol->name, std::strlen(symbol->name), l);
            seen = {table->symbols, table->count};
        }
        return true;
    }

    void prefetch_exact(std::uint64_t hash) const { exact_.prefetch(hash); }
    std::uint32_t first_exact(const char *url, std::size_t length, std::uint64_t hash) const
    {
        return exact_.find(url, length, hash);
    }
    // The smallest list below bound with a wildcard pattern that matches url, or bound; the
    // exact and domain lookups of the same request run between its two halves (see black_list_test).
    std::uint32_t scan_wildcards(const char *url, std::size_t length, std::uint32_t bound) const
    {
        return wildcards_.scan(url, length, bound);
    }
    std::uint32_t confirm_wildcards(const char *url, std::uint32_t bound) const
    {
        return wildcards_.confirm(url, bound);
    }
    DomainIndex &domains() { return domains_; }
    UrlList *lists() const { return lists_; }

private:
    struct Shape {
        SymbolTable *urls;
        char **wildcards;
        char **domains;
    };
    struct Seen {
        Symbol *newest;
        std::int32_t count;
    };

    void build_exact()
    {
        std::size_t total = 0;
        for (std::uint32_t l = 0; l < count_; ++l)
            if (SymbolTable *table = lists_[l].urls)
                total += static_cast<std::size_t>(std::max(table->count, 0));
        exact_.reserve(total);
        seen_.assign(count_, Seen{nullptr, 0});
        KeyBatch batch(exact_);
        for (std::uint32_t l = 0; l < count_; ++l) {
            SymbolTable *table = lists_[l].urls;
            if (!table)
                continue;
            for (Symbol *symbol = table->symbols; symbol; symbol = symbol->next)
                batch.add(symbol->name, std::strlen(symbol->name), l);
            seen_[l] = {table->symbols, table->count};
        }
        batch.flush();
    }

    UrlList *lists_;
    std::uint32_t count_;
    std::vector<Shape> shapes_;
    std::vector<Seen> seen_;
    KeyTable exact_;
    PatternIndex wildcards_;
    DomainIndex domains_;
};

// An index slot: the index, or the note that building it failed for these very structures (the
// documented scan then answers, without a new attempt on every lookup).
struct Slot {
    std::unique_ptr<ListIndex> index;
    bool failed = false;
    std::vector<UrlList> failed_shape;
};

struct Registry {
    std::unordered_map<const UrlList *, Slot> lists;
    Slot black;
};

Registry *registry() noexcept
{
    static Registry *instance = new (std::nothrow) Registry;
    return instance;
}

bool same_shape(const std::vector<UrlList> &shape, const UrlList *lists, std::uint32_t count)
{
    if (shape.size() != count)
        return false;
    for (std::uint32_t l = 0; l < count; ++l) {
        if (shape[l].urls != lists[l].urls || shape[l].wildcards != lists[l].wildcards ||
            shape[l].domains != lists[l].domains)
            return false;
    }
    return true;
}

// The slot's index for lists[0..count), built or brought up to date; null when it cannot be had.
ListIndex *usable_index(Slot &slot, UrlList *lists, std::uint32_t count) noexcept
{
    try {
        if (slot.index && slot.index->describes(lists, count) && slot.index->follow_tables())
            return slot.index.get();
        if (slot.failed && same_shape(slot.failed_shape, lists, count))
            return nullptr;
        slot.index.reset();
        slot.failed = false;
        slot.index = std::make_unique<ListIndex>(lists, count);
        return slot.index.get();
    } catch (const std::bad_alloc &) {
        slot.index.reset();
        slot.failed = true;
        try {
            slot.failed_shape.assign(lists, lists + count);
        } catch (const std::bad_alloc &) {
            slot.failed = false;
        }
        return nullptr;
    }
}

ListIndex *index_of(UrlList *list) noexcept
{
    Registry *r = registry();
    if (!r)
        return nullptr;
    try {
        return usable_index(r->lists[list], list, 1);
    } catch (const std::bad_alloc &) {
        return nullptr;
    }
}

// The documented scans, for when no index can be had.
int scan_url_test(UrlList *list, const char *url)
{
    if (list->urls && sym_lookup_symbol(list->urls, url)) {
        dprintf(7, "%s", exact_hit_trace);
        return 1;
    }
    dprintf(7, "%s", exact_miss_trace);
    if (list->wildcards)
        for (char **pattern = list->wildcards; *pattern; ++pattern)
            if (vetrel::wildcard_matches(url, *pattern))
                return 1;
    return 0;
}

int scan_domain_test(UrlList *list, char *host, bool numeric)
{
    if (list->domains)
        for (char **entry = list->domains; *entry; ++entry)
            if (vetrel::trim_and_cover(host, *entry, numeric))
                return 1;
    return 0;
}

int scan_black_lists(UrlList *lists, unsigned used, const char *url, char *host, bool numeric)
{
    for (unsigned c = 0; c < used; ++c) {
        if (scan_url_test(&lists[c], url)) {
            dprintf(4, "%s in blacklisted url", url);
            return static_cast<int>(c) + 1;
        }
        if (scan_domain_test(&lists[c], host, numeric)) {
            dprintf(4, "%s in blacklisted domain", host);
            return static_cast<int>(c) + 1;
        }
    }
    return 0;
}

bool overlaps(const char *a, const char *b)
{
    std::size_t a_length = std::strlen(a);
    std::size_t b_length = std::strlen(b);
    return !(a + a_length < b || b + b_length < a);
}

// The first of `used` categories that holds a request, as the scan would find it.
struct CategoryHit {
    std::uint32_t category;   // `used` when none does
    bool by_url;              // by its URL test, else by its domain test
    std::uint32_t exact;      // the first category with the URL as an exact entry
    std::uint32_t entry;      // the covering domain entry (by_url false)
    std::uint32_t used;
};

CategoryHit first_category(ListIndex &index, const char *url, const TrimmedHost &host, bool numeric,
                           std::uint32_t used)
{
    // The exact and domain slots are fetched while the pattern index walks the URL.
    DomainIndex &domains = index.domains();
    std::size_t url_length = std::strlen(url);
    std::uint64_t url_hash = hash_bytes(url, url_length);
    index.prefetch_exact(url_hash);
    DomainProbes probes;
    domains.gather(host, numeric, probes);
    std::uint32_t scanned = index.scan_wildcards(url, url_length, used);
    std::uint32_t exact = index.first_exact(url, url_length, url_hash);
    std::uint32_t entry = domains.first_cover(host, numeric, probes, domains.end_of(used - 1));
    std::uint32_t by_domain = entry == none ? none : domains.list_of(entry);
    // A wildcard can only change the answer in a category before the exact hit, or in the domain
    // hit's own category, where the URL test comes first.
    std::uint32_t bound = std::min({exact, by_domain == none ? none : by_domain + 1, used});
    std::uint32_t by_wildcard = index.confirm_wildcards(url, std::min(scanned, bound));
    if (by_wildcard < bound)
        return {by_wildcard, true, exact, entry, used};
    if (exact < used && exact <= by_domain)
        return {exact, true, exact, entry, used};
    if (by_domain < used)
        return {by_domain, false, exact, entry, used};
    return {used, false, exact, entry, used};
}

// What the scan leaves behind, in its order: each category before the hit failed its URL test
// (a trace line each) and tried all its domain entries; the hit's URL test ran, and its domain
// test up to the covering entry when the URL test failed. Each tried entry, and the host once any
// entry was tried, is trimmed in place.
void replay_scan(ListIndex &index, UrlList *lists, const CategoryHit &hit, char *host)
{
    if (vetrel::debug_level_enabled(7))
        for (std::uint32_t c = 0; c < std::min(hit.category + 1, hit.used); ++c)
            dprintf(7, "%s", c == hit.category && hit.exact == c ? exact_hit_trace : exact_miss_trace);
    DomainIndex &domains = index.domains();
    bool host_tried = false;
    for (std::uint32_t c = 0; c < hit.category; ++c) {
        if (domains.has_entries(c)) {
            host_tried = true;
            domains.trim_tried(lists, c, none);
        }
    }
    if (hit.category < hit.used && !hit.by_url) {
        host_tried = true;
        domains.trim_tried(lists, hit.category, domains.position_of(hit.entry));
    }
    if (host_tried)
        trim(host);
}

}  // namespace

namespace vetrel {

void index_url_list(UrlList *list) noexcept
{
    if (list)
        index_of(list);
}

void forget_url_list(const UrlList *list) noexcept
{
    if (Registry *r = registry())
        r->lists.erase(list);
}

int url_test(UrlList *list, const char *url) noexcept
{
    if (!list || !url) {
        dprintf(7, "%s", exact_miss_trace);
        return 0;
    }
    ListIndex *index = index_of(list);
    if (!index)
        return scan_url_test(list, url);
    std::size_t length = std::strlen(url);
    if (index->first_exact(url, length, hash_bytes(url, length)) == 0) {
        dprintf(7, "%s", exact_hit_trace);
        return 1;
    }
    dprintf(7, "%s", exact_miss_trace);
    return index->confirm_wildcards(url, index->scan_wildcards(url, length, 1)) == 0 ? 1 : 0;
}

int domain_test(UrlList *list, char *host, bool numeric_host) noexcept
{
    if (!list || !host || !list->domains || !list->domains[0])
        return 0;
    ListIndex *index = index_of(list);
    if (!index)
        return scan_domain_test(list, host, numeric_host);
    // The first entry tried trims the host; the later ones find it trimmed.
    trim(host);
    try {
        TrimmedHost trimmed_host(host);
        DomainIndex &domains = index->domains();
        DomainProbes probes;
        domains.gather(trimmed_host, numeric_host, probes);
        std::uint32_t entry = domains.first_cover(trimmed_host, numeric_host, probes, domains.end_of(0));
        domains.trim_tried(list, 0, entry == none ? none : entry);
        return entry == none ? 0 : 1;
    } catch (const std::bad_alloc &) {
        return scan_domain_test(list, host, numeric_host);
    }
}

void index_black_lists(UrlList *lists, unsigned count) noexcept
{
    Registry *r = registry();
    if (r && lists)
        usable_index(r->black, lists, count);
}

void forget_black_lists() noexcept
{
    if (Registry *r = registry())
        r->black = Slot{};
}

int black_list_test(UrlList *lists, unsigned count, unsigned used, const char *url, char *host,
                    bool numeric_host) noexcept
{
    used = std::min(used, count);
    if (!lists || used == 0)
        return 0;
    Registry *r = registry();
    ListIndex *index = r && url && host ? usable_index(r->black, lists, count) : nullptr;
    if (!index)
        return url && host ? scan_black_lists(lists, used, url, host, numeric_host) : 0;
    try {
        TrimmedHost trimmed_host(host);
        // A host that aliases the URL changes it when trimmed: only the scan keeps that order.
        if (trimmed_host.differs_from(host) && overlaps(url, host))
            return scan_black_lists(lists, used, url, host, numeric_host);
        CategoryHit hit = first_category(*index, url, trimmed_host, numeric_host, used);
        replay_scan(*index, lists, hit, host);
        if (hit.category == used)
            return 0;
        if (hit.by_url)
            dprintf(4, "%s in blacklisted url", url);
        else
            dprintf(4, "%s in blacklisted domain", host);
        return static_cast<int>(hit.category) + 1;
    } catch (const std::bad_alloc &) {
        return scan_black_lists(lists, used, url, host, numeric_host);
    }
}

}  // namespace vetrel
