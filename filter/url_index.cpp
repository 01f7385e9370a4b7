// The lookup index of the URL lists.
//
// What is preserved: every answer is the one of the documented scan (exact lookup, then each
// wildcard pattern in file order with the first-occurrence matcher, then each domain entry in file
// order with trimming), including which category wins, the trace lines of each URL test, the host
// trimmed in place whenever a domain entry was tried, and each tried domain entry trimmed in place.
//
// How: exact URLs sit in an open-addressing hash set (the symbol table has 256 chains only); it
// follows symbols that are added to a table later (by addURLToList or by the host directly) by
// watching the table's count and newest symbol. Domain entries sit, trimmed, in a hash map from
// the entry to its first position; a host is looked up by its suffixes after each dot (or, for a
// numeric host, its prefixes before each dot). Wildcard patterns are found through an Aho-Corasick
// automaton over their longest literal part: "*text*" patterns answer at once, "text*" patterns
// when the literal starts the URL, every other pattern is confirmed with the matcher itself.
// Entries that the fast rules do not cover exactly (domain entries with '*' or too long for the
// pattern buffer, patterns without any literal) are tried one by one as documented.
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
#include "vetrel/debug_log.h"
#include "wildcard.h"

namespace {

constexpr std::uint32_t none = UINT32_MAX;
constexpr std::string_view white_space = " \t\n\v\f\r";
// "*." + entry (or entry + ".*") must fit the matcher's pattern buffer uncut.
constexpr std::size_t longest_plain_domain_entry = vetrel::max_domain_pattern - 2;

const char *const exact_hit_trace = "funtction inURLList returning 1  \n";
const char *const exact_miss_trace = "did nt matched wid symbol lookup table  \n";

std::uint64_t hash_bytes(const char *data, std::size_t size)
{
    constexpr std::uint64_t m1 = 0xff51afd7ed558ccdULL;
    constexpr std::uint64_t m2 = 0xc4ceb9fe1a85ec53ULL;
    std::uint64_t h = 0x9e3779b97f4a7c15ULL ^ (size * m2);
    while (size >= 8) {
        std::uint64_t word;
        std::memcpy(&word, data, 8);
        h = (h ^ word) * m1;
        h ^= h >> 29;
        data += 8;
        size -= 8;
    }
    if (size > 0) {
        std::uint64_t word = 0;
        std::memcpy(&word, data, size);
        h = (h ^ word) * m2;
    }
    h ^= h >> 33;
    h *= m1;
    h ^= h >> 33;
    h *= m2;
    h ^= h >> 33;
    return h;
}

// An open-addressing map from NUL-terminated keys held elsewhere to the smallest value given.
class KeyTable {
public:
    void reserve(std::size_t count)
    {
        std::size_t wanted = 16;
        while (wanted * 7 < count * 10 + 10)
            wanted *= 2;
        if (wanted > slots_.size())
            rehash(wanted);
    }

    void insert_min(const char *key, std::size_t length, std::uint32_t value)
    {
        if ((used_ + 1) * 10 > slots_.size() * 7)
            rehash(std::max<std::size_t>(16, slots_.size() * 2));
        std::uint64_t h = hash_bytes(key, length);
        Slot &slot = find_slot(key, length, h);
        if (!slot.key) {
            slot = {key, tag_of(h), value};
            ++used_;
        } else if (value < slot.value) {
            slot.value = value;
        }
    }

    // The value of the key text[0..length), or none.
    std::uint32_t find(const char *text, std::size_t length) const
    {
        if (slots_.empty())
            return none;
        std::uint64_t h = hash_bytes(text, length);
        std::uint32_t tag = tag_of(h);
        for (std::size_t i = h & mask_;; i = (i + 1) & mask_) {
            const Slot &slot = slots_[i];
            if (!slot.key)
                return none;
            if (slot.tag == tag && same_key(slot.key, text, length))
                return slot.value;
        }
    }

    std::size_t memory() const { return slots_.capacity() * sizeof(Slot); }

private:
    struct Slot {
        const char *key;
        std::uint32_t tag;
        std::uint32_t value;
    };

    static std::uint32_t tag_of(std::uint64_t h) { return static_cast<std::uint32_t>(h >> 32); }

    // key is NUL-terminated; text[0..length) holds no NUL.
    static bool same_key(const char *key, const char *text, std::size_t length)
    {
        return std::strncmp(key, text, length) == 0 && key[length] == '\0';
    }

    Slot &find_slot(const char *key, std::size_t length, std::uint64_t h)
    {
        std::uint32_t tag = tag_of(h);
        for (std::size_t i = h & mask_;; i = (i + 1) & mask_) {
            Slot &slot = slots_[i];
            if (!slot.key || (slot.tag == tag && same_key(slot.key, key, length)))
                return slot;
        }
    }

    void rehash(std::size_t size)
    {
        std::vector<Slot> old(size, Slot{nullptr, 0, 0});
        old.swap(slots_);
        mask_ = size - 1;
        for (const Slot &slot : old) {
            if (!slot.key)
                continue;
            std::uint64_t h = hash_bytes(slot.key, std::strlen(slot.key));
            for (std::size_t i = h & mask_;; i = (i + 1) & mask_) {
                if (!slots_[i].key) {
                    slots_[i] = slot;
                    break;
                }
            }
        }
    }

    std::vector<Slot> slots_;
    std::size_t mask_ = 0;
    std::size_t used_ = 0;
};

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

// A wildcard pattern that only the matcher itself can confirm, and the list it belongs to.
struct PatternCheck {
    const char *pattern;
    std::uint32_t list;
};

// Finds the wildcard patterns of a set of lists that match a text: the smallest list number.
class PatternAutomaton {
public:
    enum class Kind { anywhere, prefix, check };

    // Registers a literal before finish(): for anywhere ("*literal*") and prefix ("literal*")
    // patterns the literal is the whole pattern's text; for check patterns it is one of the
    // pattern's literal segments, which every text that the pattern matches holds.
    void add(std::string_view literal, Kind kind, const char *pattern, std::uint32_t list)
    {
        pending_.push_back({literal, kind, pattern, list});
    }

    void add_without_literal(const char *pattern, std::uint32_t list)
    {
        literal_free_.push_back({pattern, list});
    }

    void finish();

    // The smallest list below bound with a pattern that matches text, or bound.
    std::uint32_t first_match(const char *text, std::size_t length, std::uint32_t bound) const;

private:
    struct Pending {
        std::string_view literal;
        Kind kind;
        const char *pattern;
        std::uint32_t list;
    };

    std::uint32_t child(std::uint32_t node, unsigned char byte) const
    {
        std::uint32_t begin = edge_start_[node];
        std::uint32_t end = edge_start_[node + 1];
        const unsigned char *bytes = edge_byte_.data();
        const unsigned char *found = std::lower_bound(bytes + begin, bytes + end, byte);
        if (found != bytes + end && *found == byte)
            return edge_to_[static_cast<std::size_t>(found - bytes)];
        return none;
    }

    std::uint32_t step(std::uint32_t node, unsigned char byte) const
    {
        for (;;) {
            if (node == 0)
                return root_next_[byte];
            std::uint32_t next = child(node, byte);
            if (next != none)
                return next;
            node = fail_[node];
        }
    }

    std::vector<Pending> pending_;
    std::vector<PatternCheck> literal_free_;   // sorted by list
    std::array<std::uint32_t, 256> root_next_{};
    std::vector<std::uint32_t> edge_start_;
    std::vector<unsigned char> edge_byte_;
    std::vector<std::uint32_t> edge_to_;
    std::vector<std::uint32_t> fail_;
    std::vector<std::uint32_t> depth_;
    std::vector<std::uint32_t> anywhere_min_;  // over the node and its failure chain
    std::vector<std::uint32_t> prefix_min_;    // the node's own prefix patterns
    std::vector<std::uint32_t> check_link_;    // nearest node with checks on the failure chain
    std::vector<std::uint32_t> check_start_;
    std::vector<PatternCheck> checks_;         // per node, sorted by list
    // Per-lookup scratch: nodes whose checks were already gathered in this lookup.
    mutable std::vector<std::uint32_t> stamp_;
    mutable std::uint32_t generation_ = 0;
    mutable std::vector<std::uint32_t> gathered_;
};

void PatternAutomaton::finish()
{
    std::sort(literal_free_.begin(), literal_free_.end(),
              [](const PatternCheck &a, const PatternCheck &b) { return a.list < b.list; });
    std::sort(pending_.begin(), pending_.end(),
              [](const Pending &a, const Pending &b) { return a.literal < b.literal; });

    // The trie, from the sorted literals: each literal shares its common prefix with the one
    // before it, and the children of a node appear in increasing byte order.
    struct Edge {
        std::uint32_t from;
        unsigned char byte;
        std::uint32_t to;
    };
    std::vector<Edge> edges;
    depth_.assign(1, 0);
    std::vector<std::uint32_t> node_of(pending_.size());
    std::vector<std::uint32_t> path{0};
    std::string_view previous;
    for (std::size_t i = 0; i < pending_.size(); ++i) {
        std::string_view literal = pending_[i].literal;
        std::size_t common = 0;
        std::size_t limit = std::min(previous.size(), literal.size());
        while (common < limit && previous[common] == literal[common])
            ++common;
        path.resize(common + 1);
        for (std::size_t k = common; k < literal.size(); ++k) {
            auto node = static_cast<std::uint32_t>(depth_.size());
            depth_.push_back(static_cast<std::uint32_t>(k + 1));
            edges.push_back({path.back(), static_cast<unsigned char>(literal[k]), node});
            path.push_back(node);
        }
        node_of[i] = path.back();
        previous = literal;
    }
    std::size_t nodes = depth_.size();

    edge_start_.assign(nodes + 1, 0);
    for (const Edge &edge : edges)
        ++edge_start_[edge.from + 1];
    for (std::size_t n = 0; n < nodes; ++n)
        edge_start_[n + 1] += edge_start_[n];
    edge_byte_.resize(edges.size());
    edge_to_.resize(edges.size());
    {
        std::vector<std::uint32_t> fill(edge_start_.begin(), edge_start_.end() - 1);
        for (const Edge &edge : edges) {
            std::uint32_t at = fill[edge.from]++;
            edge_byte_[at] = edge.byte;
            edge_to_[at] = edge.to;
        }
    }
    edges.clear();
    edges.shrink_to_fit();

    anywhere_min_.assign(nodes, none);
    prefix_min_.assign(nodes, none);
    std::vector<PatternCheck> node_checks;
    std::vector<std::uint32_t> check_node;
    for (std::size_t i = 0; i < pending_.size(); ++i) {
        const Pending &p = pending_[i];
        std::uint32_t node = node_of[i];
        if (p.kind == Kind::anywhere)
            anywhere_min_[node] = std::min(anywhere_min_[node], p.list);
        else if (p.kind == Kind::prefix)
            prefix_min_[node] = std::min(prefix_min_[node], p.list);
        else {
            node_checks.push_back({p.pattern, p.list});
            check_node.push_back(node);
        }
    }
    pending_.clear();
    pending_.shrink_to_fit();

    std::vector<std::uint32_t> order(node_checks.size());
    for (std::size_t i = 0; i < order.size(); ++i)
        order[i] = static_cast<std::uint32_t>(i);
    std::sort(order.begin(), order.end(), [&](std::uint32_t a, std::uint32_t b) {
        if (check_node[a] != check_node[b])
            return check_node[a] < check_node[b];
        if (node_checks[a].list != node_checks[b].list)
            return node_checks[a].list < node_checks[b].list;
        return std::strcmp(node_checks[a].pattern, node_checks[b].pattern) < 0;
    });
    check_start_.assign(nodes + 1, 0);
    for (std::uint32_t i : order) {
        const PatternCheck &c = node_checks[i];
        std::uint32_t node = check_node[i];
        // The same pattern twice in one list is confirmed once.
        if (!checks_.empty() && check_start_[node + 1] > 0 && checks_.back().list == c.list &&
            std::strcmp(checks_.back().pattern, c.pattern) == 0)
            continue;
        checks_.push_back(c);
        ++check_start_[node + 1];
    }
    for (std::size_t n = 0; n < nodes; ++n)
        check_start_[n + 1] += check_start_[n];

    // Failure links, breadth first, so that a node's failure target is complete before it.
    root_next_.fill(0);
    for (std::uint32_t e = edge_start_[0]; e < edge_start_[1]; ++e)
        root_next_[edge_byte_[e]] = edge_to_[e];
    fail_.assign(nodes, 0);
    check_link_.assign(nodes, 0);
    std::vector<std::uint32_t> queue;
    queue.reserve(nodes);
    queue.push_back(0);
    for (std::size_t head = 0; head < queue.size(); ++head) {
        std::uint32_t node = queue[head];
        if (node != 0) {
            std::uint32_t f = fail_[node];
            anywhere_min_[node] = std::min(anywhere_min_[node], anywhere_min_[f]);
            check_link_[node] = check_start_[node + 1] > check_start_[node] ? node : check_link_[f];
        }
        for (std::uint32_t e = edge_start_[node]; e < edge_start_[node + 1]; ++e) {
            std::uint32_t next = edge_to_[e];
            fail_[next] = node == 0 ? 0 : step(fail_[node], edge_byte_[e]);
            queue.push_back(next);
        }
    }
    stamp_.assign(nodes, 0);
}

std::uint32_t PatternAutomaton::first_match(const char *text, std::size_t length,
                                            std::uint32_t bound) const
{
    std::uint32_t best = bound;
    for (const PatternCheck &c : literal_free_) {
        if (c.list >= best)
            break;
        if (vetrel::wildcard_matches(text, c.pattern)) {
            best = c.list;
            break;
        }
    }
    if (best == 0 || depth_.size() <= 1)
        return best;
    if (++generation_ == 0) {
        std::fill(stamp_.begin(), stamp_.end(), 0);
        generation_ = 1;
    }
    gathered_.clear();
    std::uint32_t node = 0;
    for (std::size_t i = 0; i < length && best > 0; ++i) {
        node = step(node, static_cast<unsigned char>(text[i]));
        if (node == 0)
            continue;
        best = std::min(best, anywhere_min_[node]);
        if (depth_[node] == i + 1)
            best = std::min(best, prefix_min_[node]);
        for (std::uint32_t n = check_link_[node]; n != 0 && stamp_[n] != generation_;
             n = check_link_[fail_[n]]) {
            stamp_[n] = generation_;
            gathered_.push_back(n);
        }
    }
    for (std::uint32_t n : gathered_) {
        for (std::uint32_t c = check_start_[n]; c < check_start_[n + 1]; ++c) {
            const PatternCheck &check = checks_[c];
            if (check.list >= best)
                break;
            if (vetrel::wildcard_matches(text, check.pattern)) {
                best = check.list;
                break;
            }
        }
    }
    return best;
}

// Adds one wildcard pattern of list number `list` to the automaton, by its shape.
void add_pattern(PatternAutomaton &automaton, const char *pattern, std::uint32_t list)
{
    std::string_view text(pattern);
    std::size_t stars = static_cast<std::size_t>(std::count(text.begin(), text.end(), '*'));
    if (text.size() >= 3 && stars == 2 && text.front() == '*' && text.back() == '*') {
        automaton.add(text.substr(1, text.size() - 2), PatternAutomaton::Kind::anywhere, pattern,
                      list);
        return;
    }
    if (text.size() >= 2 && stars == 1 && text.back() == '*') {
        automaton.add(text.substr(0, text.size() - 1), PatternAutomaton::Kind::prefix, pattern, list);
        return;
    }
    std::string_view longest;
    for (std::size_t start = 0; start <= text.size();) {
        std::size_t end = text.find('*', start);
        if (end == std::string_view::npos)
            end = text.size();
        if (end - start > longest.size())
            longest = text.substr(start, end - start);
        start = end + 1;
    }
    if (longest.empty())
        automaton.add_without_literal(pattern, list);
    else
        automaton.add(longest, PatternAutomaton::Kind::check, pattern, list);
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

// Finds the first domain entry, over a set of lists in order, that covers a host.
class DomainIndex {
public:
    void build(UrlList *lists, std::uint32_t count);

    // The smallest entry number (lists in order, entries in file order) below limit whose entry
    // covers host, or none.
    std::uint32_t first_cover(const TrimmedHost &host, bool numeric, std::uint32_t limit) const;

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
            keys_.insert_min(stored, key.size(), number);
            longest_key_ = std::max(longest_key_, key.size());
        }
    }
}

std::uint32_t DomainIndex::first_cover(const TrimmedHost &host, bool numeric,
                                       std::uint32_t limit) const
{
    std::string_view h = host.view();
    std::uint32_t best = limit;
    auto consider = [&best](std::uint32_t entry) {
        if (entry < best)
            best = entry;
    };
    if (h.size() <= longest_key_)
        consider(keys_.find(h.data(), h.size()));
    if (!numeric) {
        // "*." + entry: the host ends in "." + entry, and that is the first occurrence of it.
        for (std::size_t dot = h.rfind('.'); dot != std::string_view::npos;
             dot = dot == 0 ? std::string_view::npos : h.rfind('.', dot - 1)) {
            std::size_t suffix = h.size() - dot - 1;
            if (suffix > longest_key_)
                break;
            std::uint32_t entry = keys_.find(h.data() + dot + 1, suffix);
            if (entry < best && h.find(h.substr(dot)) == dot)
                best = entry;
        }
    } else {
        // entry + ".*": the host begins with entry + ".".
        for (std::size_t dot = h.find('.'); dot != std::string_view::npos && dot <= longest_key_;
             dot = h.find('.', dot + 1))
            consider(keys_.find(h.data(), dot));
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
                    add_pattern(wildcards_, *patterns, l);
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

    std::uint32_t first_exact(const char *url, std::size_t length) const
    {
        return exact_.find(url, length);
    }
    std::uint32_t first_wildcard(const char *url, std::size_t length, std::uint32_t bound) const
    {
        return wildcards_.first_match(url, length, bound);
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
        for (std::uint32_t l = 0; l < count_; ++l) {
            SymbolTable *table = lists_[l].urls;
            if (!table)
                continue;
            for (Symbol *symbol = table->symbols; symbol; symbol = symbol->next)
                exact_.insert_min(symbol->name, std::strlen(symbol->name), l);
            seen_[l] = {table->symbols, table->count};
        }
    }

    UrlList *lists_;
    std::uint32_t count_;
    std::vector<Shape> shapes_;
    std::vector<Seen> seen_;
    KeyTable exact_;
    PatternAutomaton wildcards_;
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
            if (isDomainMatching(host, *entry, numeric ? 1 : 0))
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
    if (index->first_exact(url, length) == 0) {
        dprintf(7, "%s", exact_hit_trace);
        return 1;
    }
    dprintf(7, "%s", exact_miss_trace);
    return index->first_wildcard(url, length, 1) == 0 ? 1 : 0;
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
        std::uint32_t entry = domains.first_cover(trimmed_host, numeric_host, domains.end_of(0));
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

        DomainIndex &domains = index->domains();
        std::size_t url_length = std::strlen(url);
        std::uint32_t exact = index->first_exact(url, url_length);
        std::uint32_t entry = domains.first_cover(trimmed_host, numeric_host, domains.end_of(used - 1));
        std::uint32_t by_domain = entry == none ? none : domains.list_of(entry);
        // A wildcard can only change the answer in a category before the exact hit, or in the
        // domain hit's own category, where the URL test comes first.
        std::uint32_t bound = std::min({exact, by_domain == none ? none : by_domain + 1, used});
        std::uint32_t by_wildcard = index->first_wildcard(url, url_length, bound);

        std::uint32_t winner = used;
        bool by_url = false;
        if (by_wildcard < bound) {
            winner = by_wildcard;
            by_url = true;
        } else if (exact < used && exact <= by_domain) {
            winner = exact;
            by_url = true;
        } else if (by_domain < used) {
            winner = by_domain;
        }

        // Side effects of the scan, in its order: each category before the winner failed its URL
        // test, then tried all its domain entries; the winner's URL test ran, and its domain test
        // up to the covering entry when the URL test failed.
        if (vetrel::debug_level_enabled(7))
            for (std::uint32_t c = 0; c < std::min(winner + 1, used); ++c)
                dprintf(7, "%s", c == winner && exact == winner ? exact_hit_trace : exact_miss_trace);
        bool host_tried = false;
        for (std::uint32_t c = 0; c < winner; ++c) {
            if (domains.has_entries(c)) {
                host_tried = true;
                domains.trim_tried(lists, c, none);
            }
        }
        if (winner < used && !by_url) {
            host_tried = true;
            domains.trim_tried(lists, winner, domains.position_of(entry));
        }
        if (host_tried)
            trim(host);
        if (winner == used)
            return 0;
        if (by_url)
            dprintf(4, "%s in blacklisted url", url);
        else
            dprintf(4, "%s in blacklisted domain", host);
        return static_cast<int>(winner) + 1;
    } catch (const std::bad_alloc &) {
        return scan_black_lists(lists, used, url, host, numeric_host);
    }
}

}  // namespace vetrel
