// The wildcard pattern index of the URL lists.
#include "pattern_index.h"

#include <algorithm>

#include "wildcard.h"

namespace vetrel::lists {

namespace {

// The smallest list number below best among the checks of a run sorted by list number whose
// pattern matches text (best when none does): the first match of the run is the answer.
std::uint32_t first_matching_list(const char *text, const PatternCheck *begin,
                                  const PatternCheck *end, std::uint32_t best)
{
    // Once a check's list number reaches best, neither it nor the checks behind it can lower the
    // answer, so the costly wildcard match is skipped for them.
    for (const PatternCheck *check = begin; check != end && check->list < best; ++check)
        if (vetrel::wildcard_matches(text, check->pattern))
            return check->list;
    return best;
}

}  // namespace

// Turns the patterns gathered so far into the automaton. The order is fixed: node_of runs parallel
// to the sorted pending_, the nodes need their final numbers before edges and checks are stored by
// node, and the failure links need both.
void PatternAutomaton::finish()
{
    std::sort(literal_free_.begin(), literal_free_.end(),
              [](const PatternCheck &a, const PatternCheck &b) { return a.list < b.list; });
    // build_trie compares a literal only with the one before it, so unsorted literals would get
    // separate nodes for the same prefix.
    std::sort(pending_.begin(), pending_.end(),
              [](const Pending &a, const Pending &b) { return a.literal < b.literal; });
    std::vector<TrieEdge> edges;
    std::vector<std::uint32_t> node_of(pending_.size());
    std::uint32_t count = build_trie(edges, node_of);
    number_breadth_first(count, edges, node_of);
    // The extra entry behind the last node closes its check range, because the checks of node n
    // end where those of n + 1 start.
    nodes_.assign(count + 1, Node{0, 0, 0, none, none, 0, 0});
    store_edges(edges);
    std::vector<std::uint32_t> checks_per_node = attach_patterns(node_of);
    pending_.clear();
    pending_.shrink_to_fit();
    link_failures(checks_per_node);
    // Stamp 0 means not visited, as scan uses generations from 1 up.
    stamp_.assign(count, 0);
}

// The trie of the sorted literals: each literal shares its common prefix with the one before it,
// and the children of a node are made in increasing byte order. Returns the number of nodes.
std::uint32_t PatternAutomaton::build_trie(std::vector<TrieEdge> &edges,
                                           std::vector<std::uint32_t> &node_of) const
{
    std::uint32_t nodes = 1;
    // path[k] is the node reached by the first k bytes of the previous literal, and path[0] is the
    // root. After "abc" has made nodes 1, 2 and 3, "abd" shares two bytes, so the path is cut back
    // to nodes 0, 1 and 2 and only node 4 is added, under node 2.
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
            std::uint32_t node = nodes++;
            edges.push_back({path.back(), static_cast<unsigned char>(literal[k]), node});
            path.push_back(node);
        }
        // A literal equal to the previous one adds no node and gets the same number, so their
        // patterns meet at one node.
        node_of[i] = path.back();
        previous = literal;
    }
    return nodes;
}

// Numbers the nodes breadth first: the shallow nodes, where a walk over a text spends most of its
// steps, then lie together at the start of the array and stay in the cache.
void PatternAutomaton::number_breadth_first(std::uint32_t count, std::vector<TrieEdge> &edges,
                                            std::vector<std::uint32_t> &node_of)
{
    // After the running sum, the children of node n lie at first[n] up to first[n + 1]. For "abc"
    // and "abd" the sums are 0, 1, 2, 4, 4, 4, so node 2 owns places 2 and 3.
    std::vector<std::uint32_t> first(count + 1, 0);
    for (const TrieEdge &edge : edges)
        ++first[edge.from + 1];
    for (std::size_t n = 0; n < count; ++n)
        first[n + 1] += first[n];
    std::vector<std::uint32_t> children(edges.size());
    // A separate copy of the starts moves forward during filling, since first is still needed for
    // the walk below.
    std::vector<std::uint32_t> fill(first.begin(), first.end() - 1);
    for (const TrieEdge &edge : edges)
        children[fill[edge.from]++] = edge.to;
    std::vector<std::uint32_t> renumbered(count, 0);
    // order serves as the queue and as the new numbering: a node's place in it is its new number,
    // and the root stays 0. For "ab" and "c" the old numbers a 1, ab 2, c 3 become a 1, c 2, ab 3.
    std::vector<std::uint32_t> order{0};
    order.reserve(count);
    for (std::size_t head = 0; head < order.size(); ++head) {
        std::uint32_t n = order[head];
        for (std::uint32_t e = first[n]; e < first[n + 1]; ++e) {
            renumbered[children[e]] = static_cast<std::uint32_t>(order.size());
            order.push_back(children[e]);
        }
    }
    // Edges and node_of must be renumbered together, or patterns would be filed at the wrong
    // nodes.
    for (TrieEdge &edge : edges) {
        edge.from = renumbered[edge.from];
        edge.to = renumbered[edge.to];
    }
    for (std::uint32_t &node : node_of)
        node = renumbered[node];
}

// The edges grouped by node (a counting sort, which keeps the byte order within a node).
void PatternAutomaton::store_edges(const std::vector<TrieEdge> &edges)
{
    std::size_t count = nodes_.size() - 1;
    for (const TrieEdge &edge : edges)
        ++nodes_[edge.from].edge_count;
    for (std::size_t n = 1; n <= count; ++n)
        nodes_[n].edges = nodes_[n - 1].edges + nodes_[n - 1].edge_count;
    edge_byte_.resize(edges.size());
    edge_to_.resize(edges.size());
    std::vector<std::uint32_t> fill(count);
    for (const TrieEdge &edge : edges) {
        std::uint32_t at = nodes_[edge.from].edges + fill[edge.from]++;
        edge_byte_[at] = edge.byte;
        edge_to_[at] = edge.to;
    }
    // The root gets a direct table by byte. 0 can mean "no child" because the root is never a
    // child, and a walk that finds 0 simply stays at the root. The root's edges start at 0, so e
    // needs no offset.
    root_next_.fill(0);
    for (std::uint32_t e = 0; e < nodes_[0].edge_count; ++e)
        root_next_[edge_byte_[e]] = edge_to_[e];
}

// Files each pattern at the node of its literal; returns how many checks each node holds.
std::vector<std::uint32_t> PatternAutomaton::attach_patterns(const std::vector<std::uint32_t> &node_of)
{
    std::size_t count = nodes_.size() - 1;
    struct Filed {
        std::uint32_t node;
        PatternCheck check;
    };
    std::vector<Filed> filed;
    for (std::size_t i = 0; i < pending_.size(); ++i) {
        const Pending &p = pending_[i];
        Node &node = nodes_[node_of[i]];
        // For these two kinds, reaching the literal's node already proves the match, so the
        // smallest list number is enough and no wildcard check is filed.
        if (p.kind == Kind::anywhere)
            node.anywhere_min = std::min(node.anywhere_min, p.list);
        else if (p.kind == Kind::prefix)
            node.prefix_min = std::min(node.prefix_min, p.list);
        else
            filed.push_back({node_of[i], {p.pattern, p.list}});
    }
    // List order within a node is what lets first_matching_list stop at its first match, and the
    // pattern order puts repeats side by side for the test below.
    std::sort(filed.begin(), filed.end(), [](const Filed &a, const Filed &b) {
        if (a.node != b.node)
            return a.node < b.node;
        if (a.check.list != b.check.list)
            return a.check.list < b.check.list;
        return std::strcmp(a.check.pattern, b.check.pattern) < 0;
    });
    std::vector<std::uint32_t> per_node(count, 0);
    for (const Filed &f : filed) {
        // The same pattern twice in one list is confirmed once.
        if (per_node[f.node] > 0 && checks_.back().list == f.check.list &&
            std::strcmp(checks_.back().pattern, f.check.pattern) == 0)
            continue;
        checks_.push_back(f.check);
        ++per_node[f.node];
    }
    // Counts 0, 2, 1 give the starts 0, 0, 2 and the closing value 3.
    for (std::size_t n = 1; n <= count; ++n)
        nodes_[n].checks = nodes_[n - 1].checks + per_node[n - 1];
    return per_node;
}

// Failure links, breadth first, so that a node's failure target is complete before the node;
// each node takes in the "*literal*" patterns and the checks of its failure chain.
void PatternAutomaton::link_failures(const std::vector<std::uint32_t> &checks_per_node)
{
    std::vector<std::uint32_t> queue;
    queue.reserve(nodes_.size());
    queue.push_back(0);
    for (std::size_t head = 0; head < queue.size(); ++head) {
        std::uint32_t n = queue[head];
        Node &node = nodes_[n];
        if (n != 0) {
            const Node &target = nodes_[node.fail];
            // If "abc" is reached, its suffix "bc" has been reached too, so the minimum of the
            // failure target counts here. prefix_min is not passed on, because a prefix pattern
            // must start at the first byte of the text.
            node.anywhere_min = std::min(node.anywhere_min, target.anywhere_min);
            // check_link names the nearest node on the failure chain, starting with the node
            // itself, that holds checks. It is 0 when there is none, which ends the loop in scan.
            node.check_link = checks_per_node[n] > 0 ? n : target.check_link;
        }
        for (std::uint32_t e = node.edges; e < node.edges + node.edge_count; ++e) {
            std::uint32_t next = edge_to_[e];
            // From the root, the same byte leads to the child itself, which would then be its own
            // failure target, so children of the root fail to the root.
            nodes_[next].fail = n == 0 ? 0 : step(nodes_[n].fail, edge_byte_[e]);
            queue.push_back(next);
        }
    }
}

std::uint32_t PatternAutomaton::scan(const char *text, std::size_t length, std::uint32_t bound) const
{
    // gathered_ is the hand-over to confirm, which must therefore follow the scan of the same
    // text. It is emptied before any early return so that nothing from an earlier text is left in
    // it.
    gathered_.clear();
    std::uint32_t best = bound;
    // Root and closing entry alone mean that there are no literals.
    if (nodes_.size() <= 2)
        return best;
    // When the counter wraps, old stamps could equal a new generation and hide nodes from the
    // scan, so they are all reset.
    if (++generation_ == 0) {
        std::fill(stamp_.begin(), stamp_.end(), 0);
        generation_ = 1;
    }
    std::uint32_t n = 0;
    // List 0 cannot be beaten, so the walk may stop there. gathered_ may then be incomplete, but
    // confirm has nothing left to improve.
    for (std::size_t i = 0; i < length && best > 0; ++i) {
        n = step(n, static_cast<unsigned char>(text[i]));
        if (n == 0)
            continue;
        const Node &node = nodes_[n];
        best = std::min(best, node.anywhere_min);
        // Collects the nodes with checks along the failure chain. A node already stamped in this
        // scan ends the loop, because the rest of its chain was gathered along with it.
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
        // No failure link is followed, which keeps the walk anchored at the start of the text; a
        // missing child ends it. With "a*" in list 5 and "abc*" in list 3, the text "abcd" passes
        // both nodes and gives 3.
        n = n == 0 ? root_next_[byte] : child(nodes_[n], byte);
        if (n == 0 || n == none)
            break;
        best = std::min(best, nodes_[n].prefix_min);
    }
    return best;
}

std::uint32_t PatternAutomaton::confirm(const char *text, std::uint32_t bound) const
{
    std::uint32_t best = first_matching_list(
        text, literal_free_.data(), literal_free_.data() + literal_free_.size(), bound);
    // Each result becomes the bound of the next run, so the order of the gathered nodes does not
    // affect the answer.
    for (std::uint32_t n : gathered_)
        best = first_matching_list(text, checks_.data() + nodes_[n].checks,
                                   checks_.data() + nodes_[n + 1].checks, best);
    return best;
}

void GramFinder::finish()
{
    // Equal literals must be adjacent to share one entry, and within a literal the list order
    // serves first_matching_list while the pattern order brings repeats together.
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
    // The closing entry ends the check range of the last literal; count was taken before it and
    // leaves it out.
    literals_.push_back({{}, 0, none, static_cast<std::uint32_t>(checks_.size())});
    stamp_.assign(count, 0);
    if (count == 0)
        return;

    // Literals sorted by their text are grouped by their first 4 bytes already.
    std::size_t grams = 0;
    for (std::size_t i = 0; i < count; ++i)
        if (i == 0 || literals_[i].text.substr(0, gram_size) != literals_[i - 1].text.substr(0, gram_size))
            ++grams;
    // The bitmap holds 2 to the power of 32 - bit_shift_ bits, so both change together. It grows
    // to at least 32 bits for each gram while the shift allows: 1000 grams give 32768 bits and a
    // shift of 17, with about 3% of the bits set at most.
    std::size_t bits = 4096;
    bit_shift_ = 32 - 12;
    while (bits < grams * 32 && bit_shift_ > 0) {
        bits *= 2;
        --bit_shift_;
    }
    bits_.assign(bits / 64, 0);
    // A power of two lets the mask replace a division, and at least half of the slots stay empty,
    // so every probe ends. 1000 grams give 2048 slots.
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
            // An end of 0 marks a free slot, since a real group ends at 1 or more. Each gram is
            // entered once, so no comparison with the stored gram is needed.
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
        // A clear bit proves that no literal starts here, without touching the slot table. A set
        // bit may belong to another gram, so the exact gram is looked up next.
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
            // A literal longer than the remaining text cannot match, and skipping it here keeps
            // the memcmp below inside the text.
            if (literal.text.size() > rest.size())
                continue;
            // The word comparison covers up to 8 bytes behind the gram: a literal of 6 bytes has 2
            // known bytes and the mask 0xFFFF. 8 is handled apart because shifting a 64-bit value
            // by 64 is undefined. Literals must have at least gram_size bytes, or the subtraction
            // would wrap.
            std::size_t known = std::min<std::size_t>(8, literal.text.size() - gram_size);
            std::uint64_t mask = known == 8 ? ~std::uint64_t{0} : (std::uint64_t{1} << (8 * known)) - 1;
            if ((rest_bytes & mask) != literal.next_bytes ||
                (literal.text.size() > gram_size + 8 &&
                 std::memcmp(rest.data() + gram_size + 8, literal.text.data() + gram_size + 8,
                             literal.text.size() - gram_size - 8) != 0))
                continue;
            best = std::min(best, literal.anywhere_min);
            // Literals that have only "*literal*" patterns are settled by the minimum above; the
            // others are gathered once per scan, however often they occur.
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
    // Finding the literal is necessary but not sufficient for these patterns, so each one is
    // matched in full against the text.
    for (std::uint32_t l : gathered_)
        best = first_matching_list(text, checks_.data() + literals_[l].checks,
                                   checks_.data() + literals_[l + 1].checks, best);
    return best;
}

void PatternIndex::add(const char *pattern, std::uint32_t list)
{
    std::string_view text(pattern);
    std::size_t stars = static_cast<std::size_t>(std::count(text.begin(), text.end(), '*'));
    // "*ads*" is filed as the literal "ads". The length test keeps out "**", which has no text
    // between its stars, and the star count keeps out patterns with a star in the middle.
    if (text.size() >= 3 && stars == 2 && text.front() == '*' && text.back() == '*') {
        add_literal(text.substr(1, text.size() - 2), true, pattern, list);
        return;
    }
    // A lone "*" fails the length test and ends up among the patterns without a literal.
    if (text.size() >= 2 && stars == 1 && text.back() == '*') {
        prefixes.add(text.substr(0, text.size() - 1), PatternAutomaton::Kind::prefix, pattern, list);
        return;
    }
    std::string_view longest;
    // For "*.ads*banner*js" the runs are "", ".ads", "banner" and "js", and "banner" is taken;
    // among equal lengths the first stays. Any text that matches must contain this run, so a scan
    // for it misses no match.
    for (std::size_t start = 0; start <= text.size();) {
        std::size_t end = text.find('*', start);
        if (end == std::string_view::npos)
            end = text.size();
        if (end - start > longest.size())
            longest = text.substr(start, end - start);
        start = end + 1;
    }
    // A pattern that is empty or all stars offers nothing to scan for, so confirm has to try it
    // without a literal hit.
    if (longest.empty())
        short_literals.add_without_literal(pattern, list);
    else
        add_literal(longest, false, pattern, list);
}

}  // namespace vetrel::lists
