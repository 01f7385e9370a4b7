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

#include <sys/mman.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <deque>
#include <memory>
#include <new>
#include <string>
#include <string_view>
#include <type_traits>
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

// Zero-filled storage for a large table. Above a megabyte it is mapped directly and offered to the
// kernel as transparent huge pages: lookups land at random places in tables of tens of megabytes,
// and with 4 KiB pages nearly every one would miss the TLB as well as the cache.
template <typename T>
class LargeArray {
public:
    LargeArray() = default;

    explicit LargeArray(std::size_t count) : size_(count)
    {
        static_assert(std::is_trivially_copyable_v<T>);
        if (count > SIZE_MAX / sizeof(T) - huge_page)
            throw std::bad_alloc();
        bytes_ = count * sizeof(T);
        if (bytes_ < mapped_from) {
            data_ = static_cast<T *>(std::calloc(count > 0 ? count : 1, sizeof(T)));
            mapped_ = false;
        } else {
            bytes_ = (bytes_ + huge_page - 1) / huge_page * huge_page;
            void *memory = mmap(nullptr, bytes_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
            data_ = memory == MAP_FAILED ? nullptr : static_cast<T *>(memory);
            if (data_)
                madvise(data_, bytes_, MADV_HUGEPAGE);
            mapped_ = true;
        }
        if (!data_)
            throw std::bad_alloc();
    }

    ~LargeArray() { release(); }

    LargeArray(const LargeArray &) = delete;
    LargeArray &operator=(const LargeArray &) = delete;

    LargeArray(LargeArray &&other) noexcept { take(other); }
    LargeArray &operator=(LargeArray &&other) noexcept
    {
        if (this != &other) {
            release();
            take(other);
        }
        return *this;
    }

    T &operator[](std::size_t i) { return data_[i]; }
    const T &operator[](std::size_t i) const { return data_[i]; }
    std::size_t size() const { return size_; }
    bool empty() const { return size_ == 0; }

private:
    static constexpr std::size_t huge_page = 2 * 1024 * 1024;
    static constexpr std::size_t mapped_from = 1024 * 1024;

    void release()
    {
        if (data_ && mapped_)
            munmap(data_, bytes_);
        else
            std::free(data_);
        data_ = nullptr;
        size_ = bytes_ = 0;
    }

    void take(LargeArray &other)
    {
        data_ = other.data_;
        size_ = other.size_;
        bytes_ = other.bytes_;
        mapped_ = other.mapped_;
        other.data_ = nullptr;
        other.size_ = other.bytes_ = 0;
    }

    T *data_ = nullptr;
    std::size_t size_ = 0;
    std::size_t bytes_ = 0;
    bool mapped_ = false;
};

// A key on its way into a KeyTable, hashed ahead so that its slot can be fetched early.
struct KeyRecord {
    const char *key;   // NUL-terminated at length
    std::size_t length;
    std::uint64_t hash;
    std::uint32_t value;
};

KeyRecord key_record(const char *key, std::size_t length, std::uint32_t value)
{
    return {key, length, hash_bytes(key, length), value};
}

// An open-addressing map (linear probing) from NUL-terminated keys held elsewhere to the smallest
// value given for each. Its size is not a power of two: a slot is chosen by scaling the hash, so
// that the table can be sized at one and a half times its keys.
class KeyTable {
public:
    void reserve(std::size_t count)
    {
        if (count + count / 2 + 16 > slots_.size())
            resize(count + count * 3 / 4 + 16);
    }

    // Inserts records, fetching the slots of the records ahead while the earlier ones go in.
    void insert_all(const std::vector<KeyRecord> &records)
    {
        reserve(used_ + records.size());
        constexpr std::size_t ahead = 8;
        for (std::size_t i = 0; i < records.size(); ++i) {
            if (i + ahead < records.size())
                prefetch(records[i + ahead].hash);
            insert(records[i]);
        }
    }

    void insert_min(const char *key, std::size_t length, std::uint32_t value)
    {
        reserve(used_ + 1);
        insert(key_record(key, length, value));
    }

    void prefetch(std::uint64_t hash) const
    {
        if (!slots_.empty())
            __builtin_prefetch(&slots_[slot_of(hash)]);
    }

    // The value of the key text[0..length) whose hash is given, or none.
    std::uint32_t find(const char *text, std::size_t length, std::uint64_t hash) const
    {
        if (slots_.empty())
            return none;
        std::uint32_t tag = tag_of(hash);
        for (std::size_t i = slot_of(hash);; i = i + 1 == slots_.size() ? 0 : i + 1) {
            const Slot &slot = slots_[i];
            if (!slot.key)
                return none;
            if (slot.tag == tag && same_key(slot.key, text, length))
                return slot.value;
        }
    }

    std::uint32_t find(const char *text, std::size_t length) const
    {
        return find(text, length, hash_bytes(text, length));
    }

private:
    struct Slot {
        const char *key;
        std::uint32_t tag;
        std::uint32_t value;
    };

    static std::uint32_t tag_of(std::uint64_t h) { return static_cast<std::uint32_t>(h); }

    std::size_t slot_of(std::uint64_t h) const
    {
        return static_cast<std::size_t>(((h >> 32) * slots_.size()) >> 32);
    }

    // key is NUL-terminated; text[0..length) holds no NUL.
    static bool same_key(const char *key, const char *text, std::size_t length)
    {
        return std::strncmp(key, text, length) == 0 && key[length] == '\0';
    }

    void insert(const KeyRecord &record)
    {
        std::uint32_t tag = tag_of(record.hash);
        for (std::size_t i = slot_of(record.hash);; i = i + 1 == slots_.size() ? 0 : i + 1) {
            Slot &slot = slots_[i];
            if (!slot.key) {
                slot = {record.key, tag, record.value};
                ++used_;
                return;
            }
            if (slot.tag == tag && same_key(slot.key, record.key, record.length)) {
                slot.value = std::min(slot.value, record.value);
                return;
            }
        }
    }

    void resize(std::size_t size)
    {
        // A slot is chosen from the hash's upper 32 bits times the size.
        LargeArray<Slot> old(std::min<std::size_t>(size, UINT32_MAX));
        std::swap(old, slots_);
        used_ = 0;
        for (std::size_t i = 0; i < old.size(); ++i)
            if (old[i].key)
                insert(key_record(old[i].key, std::strlen(old[i].key), old[i].value));
    }

    LargeArray<Slot> slots_;
    std::size_t used_ = 0;
};

// Fills a KeyTable in batches of records, so that slots can be fetched ahead.
class KeyBatch {
public:
    explicit KeyBatch(KeyTable &table) : table_(table) { records_.reserve(batch_size); }
    ~KeyBatch() = default;
    KeyBatch(const KeyBatch &) = delete;
    KeyBatch &operator=(const KeyBatch &) = delete;

    void add(const char *key, std::size_t length, std::uint32_t value)
    {
        records_.push_back(key_record(key, length, value));
        if (records_.size() == batch_size)
            flush();
    }

    void flush()
    {
        table_.insert_all(records_);
        records_.clear();
    }

private:
    static constexpr std::size_t batch_size = 4096;
    KeyTable &table_;
    std::vector<KeyRecord> records_;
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

    // First half of a lookup: walks text once; returns the smallest list below bound whose
    // "*literal*" or "literal*" pattern matches, and gathers the patterns that need confirming.
    std::uint32_t scan(const char *text, std::size_t length, std::uint32_t bound) const;

    // Second half: the smallest list below bound among the gathered patterns and the patterns
    // without a literal that match text, or bound.
    std::uint32_t confirm(const char *text, std::uint32_t bound) const;

    // For an automaton of "literal*" patterns only: the smallest list below bound with a literal
    // that begins text, found by following the trie from its root, or bound.
    std::uint32_t first_prefix(const char *text, std::size_t length, std::uint32_t bound) const;

private:
    struct Pending {
        std::string_view literal;
        Kind kind;
        const char *pattern;
        std::uint32_t list;
    };

    // What a lookup reads of a node, in one place.
    struct Node {
        std::uint32_t edges;        // first of its edges in edge_byte_ / edge_to_
        std::uint32_t edge_count;
        std::uint32_t fail;
        std::uint32_t depth;
        std::uint32_t anywhere_min;  // over the node and its failure chain
        std::uint32_t prefix_min;    // the node's own "literal*" patterns
        std::uint32_t check_link;    // nearest node with checks on the failure chain (0: none)
        std::uint32_t checks;        // first of its checks in checks_ (up to the next node's)
    };

    std::uint32_t child(const Node &node, unsigned char byte) const
    {
        const unsigned char *bytes = edge_byte_.data() + node.edges;
        if (node.edge_count <= 8) {
            for (std::uint32_t e = 0; e < node.edge_count; ++e)
                if (bytes[e] == byte)
                    return edge_to_[node.edges + e];
            return none;
        }
        const unsigned char *found = std::lower_bound(bytes, bytes + node.edge_count, byte);
        if (found != bytes + node.edge_count && *found == byte)
            return edge_to_[node.edges + static_cast<std::uint32_t>(found - bytes)];
        return none;
    }

    std::uint32_t step(std::uint32_t node, unsigned char byte) const
    {
        for (;;) {
            if (node == 0)
                return root_next_[byte];
            std::uint32_t next = child(nodes_[node], byte);
            if (next != none)
                return next;
            node = nodes_[node].fail;
        }
    }

    std::vector<Pending> pending_;
    std::vector<PatternCheck> literal_free_;   // sorted by list
    std::array<std::uint32_t, 256> root_next_{};
    std::vector<Node> nodes_;                  // and one more, whose `checks` ends the last range
    std::vector<unsigned char> edge_byte_;
    std::vector<std::uint32_t> edge_to_;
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
    // before it, and the children of a node are made in increasing byte order.
    struct Edge {
        std::uint32_t from;
        unsigned char byte;
        std::uint32_t to;
    };
    std::vector<Edge> edges;
    std::vector<std::uint32_t> depth(1, 0);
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
            auto node = static_cast<std::uint32_t>(depth.size());
            depth.push_back(static_cast<std::uint32_t>(k + 1));
            edges.push_back({path.back(), static_cast<unsigned char>(literal[k]), node});
            path.push_back(node);
        }
        node_of[i] = path.back();
        previous = literal;
    }
    std::size_t count = depth.size();

    // Nodes numbered breadth first: the shallow nodes, where a walk over a text spends most of
    // its steps, then lie together at the start of the array and stay in the cache.
    {
        std::vector<std::uint32_t> first(count + 1, 0);
        for (const Edge &edge : edges)
            ++first[edge.from + 1];
        for (std::size_t n = 0; n < count; ++n)
            first[n + 1] += first[n];
        std::vector<std::uint32_t> children(edges.size());
        std::vector<std::uint32_t> fill(first.begin(), first.end() - 1);
        for (const Edge &edge : edges)
            children[fill[edge.from]++] = edge.to;
        std::vector<std::uint32_t> renumbered(count, 0);
        std::vector<std::uint32_t> order{0};
        order.reserve(count);
        for (std::size_t head = 0; head < order.size(); ++head) {
            std::uint32_t n = order[head];
            for (std::uint32_t e = first[n]; e < first[n + 1]; ++e) {
                renumbered[children[e]] = static_cast<std::uint32_t>(order.size());
                order.push_back(children[e]);
            }
        }
        for (Edge &edge : edges) {
            edge.from = renumbered[edge.from];
            edge.to = renumbered[edge.to];
        }
        for (std::uint32_t &node : node_of)
            node = renumbered[node];
        std::vector<std::uint32_t> bfs_depth(count);
        for (std::size_t n = 0; n < count; ++n)
            bfs_depth[renumbered[n]] = depth[n];
        depth.swap(bfs_depth);
    }

    nodes_.assign(count + 1, Node{0, 0, 0, 0, none, none, 0, 0});
    for (std::size_t n = 0; n < count; ++n)
        nodes_[n].depth = depth[n];

    // Edges grouped by node (counting sort, which keeps the byte order within a node).
    for (const Edge &edge : edges)
        ++nodes_[edge.from].edge_count;
    for (std::size_t n = 1; n <= count; ++n)
        nodes_[n].edges = nodes_[n - 1].edges + nodes_[n - 1].edge_count;
    edge_byte_.resize(edges.size());
    edge_to_.resize(edges.size());
    {
        std::vector<std::uint32_t> fill(count);
        for (const Edge &edge : edges) {
            std::uint32_t at = nodes_[edge.from].edges + fill[edge.from]++;
            edge_byte_[at] = edge.byte;
            edge_to_[at] = edge.to;
        }
    }
    edges.clear();
    edges.shrink_to_fit();

    std::vector<PatternCheck> node_checks;
    std::vector<std::uint32_t> check_node;
    for (std::size_t i = 0; i < pending_.size(); ++i) {
        const Pending &p = pending_[i];
        Node &node = nodes_[node_of[i]];
        if (p.kind == Kind::anywhere) {
            node.anywhere_min = std::min(node.anywhere_min, p.list);
        } else if (p.kind == Kind::prefix) {
            node.prefix_min = std::min(node.prefix_min, p.list);
        } else {
            node_checks.push_back({p.pattern, p.list});
            check_node.push_back(node_of[i]);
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
    std::vector<std::uint32_t> per_node(count, 0);
    for (std::uint32_t i : order) {
        const PatternCheck &c = node_checks[i];
        std::uint32_t node = check_node[i];
        // The same pattern twice in one list is confirmed once.
        if (per_node[node] > 0 && checks_.back().list == c.list &&
            std::strcmp(checks_.back().pattern, c.pattern) == 0)
            continue;
        checks_.push_back(c);
        ++per_node[node];
    }
    for (std::size_t n = 1; n <= count; ++n)
        nodes_[n].checks = nodes_[n - 1].checks + per_node[n - 1];

    // Failure links, breadth first, so that a node's failure target is complete before it.
    root_next_.fill(0);
    for (std::uint32_t e = 0; e < nodes_[0].edge_count; ++e)
        root_next_[edge_byte_[nodes_[0].edges + e]] = edge_to_[nodes_[0].edges + e];
    std::vector<std::uint32_t> queue;
    queue.reserve(count);
    queue.push_back(0);
    for (std::size_t head = 0; head < queue.size(); ++head) {
        std::uint32_t n = queue[head];
        Node &node = nodes_[n];
        if (n != 0) {
            const Node &target = nodes_[node.fail];
            node.anywhere_min = std::min(node.anywhere_min, target.anywhere_min);
            node.check_link = per_node[n] > 0 ? n : target.check_link;
        }
        for (std::uint32_t e = node.edges; e < node.edges + node.edge_count; ++e) {
            std::uint32_t next = edge_to_[e];
            nodes_[next].fail = n == 0 ? 0 : step(nodes_[n].fail, edge_byte_[e]);
            queue.push_back(next);
        }
    }
    stamp_.assign(count, 0);
}

std::uint32_t PatternAutomaton::scan(const char *text, std::size_t length, std::uint32_t bound) const
{
    gathered_.clear();
    std::uint32_t best = bound;
    if (nodes_.size() <= 2)
        return best;
    if (++generation_ == 0) {
        std::fill(stamp_.begin(), stamp_.end(), 0);
        generation_ = 1;
    }
    std::uint32_t n = 0;
    for (std::size_t i = 0; i < length && best > 0; ++i) {
        n = step(n, static_cast<unsigned char>(text[i]));
        if (n == 0)
            continue;
        const Node &node = nodes_[n];
        best = std::min(best, node.anywhere_min);
        if (node.depth == i + 1)
            best = std::min(best, node.prefix_min);
        for (std::uint32_t c = node.check_link; c != 0 && stamp_[c] != generation_;
             c = nodes_[nodes_[c].fail].check_link) {
            stamp_[c] = generation_;
            gathered_.push_back(c);
        }
    }
    return best;
}

std::uint32_t PatternAutomaton::first_prefix(const char *text, std::size_t length,
                                             std::uint32_t bound) const
{
    std::uint32_t best = bound;
    std::uint32_t n = 0;
    for (std::size_t i = 0; i < length; ++i) {
        auto byte = static_cast<unsigned char>(text[i]);
        n = n == 0 ? root_next_[byte] : child(nodes_[n], byte);
        if (n == 0 || n == none)
            break;
        best = std::min(best, nodes_[n].prefix_min);
    }
    return best;
}

std::uint32_t PatternAutomaton::confirm(const char *text, std::uint32_t bound) const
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
    for (std::uint32_t n : gathered_) {
        for (std::uint32_t c = nodes_[n].checks; c < nodes_[n + 1].checks; ++c) {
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

// Finds the literals of 4 bytes or more of "*literal*" patterns, and the anchors of the patterns
// to confirm, in a text: each literal is filed under its first 4 bytes, a bitset of those (a few
// tens of kilobytes, which stay in the cache) rules out nearly every position of the text at once,
// and the literals filed under the 4 bytes at a remaining position are compared there.
class GramFinder {
public:
    static constexpr std::size_t gram_size = 4;

    void add(std::string_view literal, bool anywhere, const char *pattern, std::uint32_t list)
    {
        pending_.push_back({literal, anywhere, pattern, list});
    }

    void finish();

    // As PatternAutomaton::scan and confirm.
    std::uint32_t scan(const char *text, std::size_t length, std::uint32_t bound) const;
    std::uint32_t confirm(const char *text, std::uint32_t bound) const;

private:
    struct Pending {
        std::string_view literal;
        bool anywhere;
        const char *pattern;
        std::uint32_t list;
    };
    struct Literal {
        std::string_view text;
        std::uint64_t next_bytes;   // the bytes after the gram (up to 8, zero-padded): most texts
                                    // that share the gram differ there, without a look at `text`
        std::uint32_t anywhere_min;
        std::uint32_t checks;       // its checks are checks_[checks, next literal's checks)
    };

    static std::uint64_t bytes_after_gram(std::string_view text)
    {
        std::uint64_t bytes = 0;
        if (text.size() > gram_size)
            std::memcpy(&bytes, text.data() + gram_size, std::min<std::size_t>(8, text.size() - gram_size));
        return bytes;
    }
    struct GramSlot {
        std::uint32_t gram;
        std::uint32_t first;        // literals_[first, end) start with the gram; end 0: empty slot
        std::uint32_t end;
    };

    static std::uint32_t gram_at(const char *text)
    {
        std::uint32_t gram;
        std::memcpy(&gram, text, gram_size);
        return gram;
    }
    static std::uint32_t mix(std::uint32_t gram) { return gram * 0x9e3779b1U; }

    std::vector<Pending> pending_;
    std::vector<Literal> literals_;     // and one more, whose `checks` ends the last range
    std::vector<PatternCheck> checks_;
    std::vector<std::uint64_t> bits_;
    unsigned bit_shift_ = 32;
    std::vector<GramSlot> grams_;
    std::size_t gram_mask_ = 0;
    mutable std::vector<std::uint32_t> stamp_;
    mutable std::uint32_t generation_ = 0;
    mutable std::vector<std::uint32_t> gathered_;
};

void GramFinder::finish()
{
    std::sort(pending_.begin(), pending_.end(), [](const Pending &a, const Pending &b) {
        if (a.literal != b.literal)
            return a.literal < b.literal;
        if (a.list != b.list)
            return a.list < b.list;
        return a.pattern != b.pattern && std::strcmp(a.pattern, b.pattern) < 0;
    });
    for (const Pending &p : pending_) {
        if (literals_.empty() || literals_.back().text != p.literal)
            literals_.push_back({p.literal, bytes_after_gram(p.literal), none,
                                 static_cast<std::uint32_t>(checks_.size())});
        Literal &literal = literals_.back();
        if (p.anywhere) {
            literal.anywhere_min = std::min(literal.anywhere_min, p.list);
            continue;
        }
        // The same pattern twice in one list is confirmed once.
        bool repeated = checks_.size() > literal.checks && checks_.back().list == p.list &&
                        std::strcmp(checks_.back().pattern, p.pattern) == 0;
        if (!repeated)
            checks_.push_back({p.pattern, p.list});
    }
    pending_.clear();
    pending_.shrink_to_fit();
    std::size_t count = literals_.size();
    literals_.push_back({{}, 0, none, static_cast<std::uint32_t>(checks_.size())});
    stamp_.assign(count, 0);
    if (count == 0)
        return;

    // Literals sorted by their text are grouped by their first 4 bytes already.
    std::size_t grams = 0;
    for (std::size_t i = 0; i < count; ++i)
        if (i == 0 || literals_[i].text.substr(0, gram_size) != literals_[i - 1].text.substr(0, gram_size))
            ++grams;
    std::size_t bits = 4096;
    bit_shift_ = 32 - 12;
    while (bits < grams * 32 && bit_shift_ > 0) {
        bits *= 2;
        --bit_shift_;
    }
    bits_.assign(bits / 64, 0);
    std::size_t slots = 16;
    while (slots < grams * 2)
        slots *= 2;
    grams_.assign(slots, GramSlot{0, 0, 0});
    gram_mask_ = slots - 1;
    for (std::size_t i = 0; i < count;) {
        std::uint32_t gram = gram_at(literals_[i].text.data());
        std::size_t end = i + 1;
        while (end < count && gram_at(literals_[end].text.data()) == gram)
            ++end;
        std::uint32_t h = mix(gram);
        std::uint32_t bit = h >> bit_shift_;
        bits_[bit / 64] |= std::uint64_t{1} << (bit % 64);
        for (std::size_t slot = h & gram_mask_;; slot = (slot + 1) & gram_mask_) {
            if (grams_[slot].end == 0) {
                grams_[slot] = {gram, static_cast<std::uint32_t>(i), static_cast<std::uint32_t>(end)};
                break;
            }
        }
        i = end;
    }
}

std::uint32_t GramFinder::scan(const char *text, std::size_t length, std::uint32_t bound) const
{
    gathered_.clear();
    std::uint32_t best = bound;
    if (bits_.empty() || length < gram_size)
        return best;
    if (++generation_ == 0) {
        std::fill(stamp_.begin(), stamp_.end(), 0);
        generation_ = 1;
    }
    for (std::size_t i = 0; i + gram_size <= length && best > 0; ++i) {
        std::uint32_t gram = gram_at(text + i);
        std::uint32_t h = mix(gram);
        std::uint32_t bit = h >> bit_shift_;
        if (!((bits_[bit / 64] >> (bit % 64)) & 1))
            continue;
        const GramSlot *slot = nullptr;
        for (std::size_t at = h & gram_mask_; grams_[at].end != 0; at = (at + 1) & gram_mask_) {
            if (grams_[at].gram == gram) {
                slot = &grams_[at];
                break;
            }
        }
        if (!slot)
            continue;
        std::string_view rest(text + i, length - i);
        std::uint64_t rest_bytes = bytes_after_gram(rest);
        for (std::uint32_t l = slot->first; l < slot->end; ++l) {
            const Literal &literal = literals_[l];
            if (literal.text.size() > rest.size())
                continue;
            std::size_t known = std::min<std::size_t>(8, literal.text.size() - gram_size);
            std::uint64_t mask = known == 8 ? ~std::uint64_t{0} : (std::uint64_t{1} << (8 * known)) - 1;
            if ((rest_bytes & mask) != literal.next_bytes ||
                (literal.text.size() > gram_size + 8 &&
                 std::memcmp(rest.data() + gram_size + 8, literal.text.data() + gram_size + 8,
                             literal.text.size() - gram_size - 8) != 0))
                continue;
            best = std::min(best, literal.anywhere_min);
            if (literals_[l + 1].checks > literal.checks && stamp_[l] != generation_) {
                stamp_[l] = generation_;
                gathered_.push_back(l);
            }
        }
    }
    return best;
}

std::uint32_t GramFinder::confirm(const char *text, std::uint32_t bound) const
{
    std::uint32_t best = bound;
    for (std::uint32_t l : gathered_) {
        for (std::uint32_t c = literals_[l].checks; c < literals_[l + 1].checks; ++c) {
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

// The wildcard patterns of a set of lists, filed by shape: "literal*" patterns in a prefix trie
// (they can only match at the start), the others by a literal that every text they match holds,
// in the gram finder when it has 4 bytes or more, else in an automaton.
struct PatternIndex {
    PatternAutomaton short_literals;
    GramFinder long_literals;
    PatternAutomaton prefixes;

    void add_literal(std::string_view literal, bool anywhere, const char *pattern, std::uint32_t list)
    {
        if (literal.size() >= GramFinder::gram_size)
            long_literals.add(literal, anywhere, pattern, list);
        else
            short_literals.add(literal,
                               anywhere ? PatternAutomaton::Kind::anywhere : PatternAutomaton::Kind::check,
                               pattern, list);
    }

    void add(const char *pattern, std::uint32_t list);

    void finish()
    {
        short_literals.finish();
        long_literals.finish();
        prefixes.finish();
    }

    // The smallest list below bound with a matching pattern, in two halves (see black_list_test).
    std::uint32_t scan(const char *text, std::size_t length, std::uint32_t bound) const
    {
        std::uint32_t best = prefixes.first_prefix(text, length, bound);
        best = long_literals.scan(text, length, best);
        return short_literals.scan(text, length, best);
    }
    std::uint32_t confirm(const char *text, std::uint32_t bound) const
    {
        return short_literals.confirm(text, long_literals.confirm(text, bound));
    }
};

void PatternIndex::add(const char *pattern, std::uint32_t list)
{
    std::string_view text(pattern);
    std::size_t stars = static_cast<std::size_t>(std::count(text.begin(), text.end(), '*'));
    if (text.size() >= 3 && stars == 2 && text.front() == '*' && text.back() == '*') {
        add_literal(text.substr(1, text.size() - 2), true, pattern, list);
        return;
    }
    if (text.size() >= 2 && stars == 1 && text.back() == '*') {
        prefixes.add(text.substr(0, text.size() - 1), PatternAutomaton::Kind::prefix, pattern, list);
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
        short_literals.add_without_literal(pattern, list);
    else
        add_literal(longest, false, pattern, list);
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

        // The exact and domain slots are fetched while the automaton walks the URL.
        DomainIndex &domains = index->domains();
        std::size_t url_length = std::strlen(url);
        std::uint64_t url_hash = hash_bytes(url, url_length);
        index->prefetch_exact(url_hash);
        DomainProbes probes;
        domains.gather(trimmed_host, numeric_host, probes);
        std::uint32_t scanned = index->scan_wildcards(url, url_length, used);
        std::uint32_t exact = index->first_exact(url, url_length, url_hash);
        std::uint32_t entry =
            domains.first_cover(trimmed_host, numeric_host, probes, domains.end_of(used - 1));
        std::uint32_t by_domain = entry == none ? none : domains.list_of(entry);
        // A wildcard can only change the answer in a category before the exact hit, or in the
        // domain hit's own category, where the URL test comes first.
        std::uint32_t bound = std::min({exact, by_domain == none ? none : by_domain + 1, used});
        std::uint32_t by_wildcard = index->confirm_wildcards(url, std::min(scanned, bound));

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
