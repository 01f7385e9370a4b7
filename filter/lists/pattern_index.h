// Finds which wildcard patterns of a set of lists (taken in order) match a text, answering with
// the smallest list number: "literal*" patterns through a trie walked from the text's start,
// "*literal*" patterns by finding their literal anywhere in the text, and every other pattern by
// finding one of its literal parts and then confirming it with the matcher itself. Each pattern
// answers exactly as the matcher would; the patterns that cannot match are never tried.
#pragma once

#include <array>
#include <cstdint>
#include <cstring>
#include <string_view>
#include <vector>

#include "key_table.h"

namespace vetrel::lists {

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
    // "*literal*" pattern matches, and gathers the patterns that need confirming.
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

    struct TrieEdge {
        std::uint32_t from;
        unsigned char byte;
        std::uint32_t to;
    };

    std::uint32_t build_trie(std::vector<TrieEdge> &edges, std::vector<std::uint32_t> &node_of) const;
    static void number_breadth_first(std::uint32_t count, std::vector<TrieEdge> &edges,
                                     std::vector<std::uint32_t> &node_of);
    void store_edges(const std::vector<TrieEdge> &edges);
    std::vector<std::uint32_t> attach_patterns(const std::vector<std::uint32_t> &node_of);
    void link_failures(const std::vector<std::uint32_t> &checks_per_node);

    // What a lookup reads of a node, in one place.
    struct Node {
        std::uint32_t edges;        // first of its edges in edge_byte_ / edge_to_
        std::uint32_t edge_count;
        std::uint32_t fail;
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

}  // namespace vetrel::lists
