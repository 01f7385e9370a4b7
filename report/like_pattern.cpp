/*
 * The constructor cuts a pattern at its percent signs once; matches then pins the first and last
 * pieces to the ends of the value and looks for the middle ones in order between them, without
 * backtracking.
 */
#include "like_pattern.h"

namespace tablegen {
namespace {

// Needs at + piece.size() <= value.size(), which the callers ensure: value is indexed unchecked.
bool piece_matches_at(std::string_view piece, std::string_view value, std::size_t at)
{
    for (std::size_t k = 0; k < piece.size(); ++k)
        if (piece[k] != '_' && piece[k] != value[at + k])
            return false;
    return true;
}

// Leftmost position at or after `from` where the piece matches, or npos. Taking the leftmost
// match of each middle piece leaves the most room to the pieces after it, so it never loses one.
std::size_t find_piece(std::string_view piece, bool has_wildcard, std::string_view value,
                       std::size_t from, std::size_t limit)
{
    // The cut at limit keeps a match from running into the bytes that the last piece holds.
    if (!has_wildcard)
        return value.substr(0, limit).find(piece, from);
    for (std::size_t at = from; at + piece.size() <= limit; ++at)
        if (piece_matches_at(piece, value, at))
            return at;
    return std::string_view::npos;
}

} // namespace

LikePattern::LikePattern(std::string_view pattern)
{
    std::size_t start = 0;
    // a%%b gives a, an empty piece and b; a pattern without % gives one piece, even when it is
    // empty, so pieces_ always has a front and a back.
    for (;;) {
        std::size_t percent = pattern.find('%', start);
        std::string_view piece = pattern.substr(start, percent == std::string_view::npos
                                                           ? std::string_view::npos
                                                           : percent - start);
        pieces_.emplace_back(piece);
        piece_has_wildcard_.push_back(piece.find('_') != std::string_view::npos);
        if (percent == std::string_view::npos)
            break;
        start = percent + 1;
    }
}

bool LikePattern::matches(std::string_view value) const
{
    const std::string &first = pieces_.front();
    if (pieces_.size() == 1)
        return value.size() == first.size() && piece_matches_at(first, value, 0);

    const std::string &last = pieces_.back();
    // The two ends may not share bytes: ab%ba must refuse aba, 3 bytes against 4. The check also
    // keeps tail from wrapping below zero.
    if (value.size() < first.size() + last.size())
        return false;
    if (!piece_matches_at(first, value, 0))
        return false;
    std::size_t tail = value.size() - last.size();
    if (!piece_matches_at(last, value, tail))
        return false;

    std::size_t from = first.size();
    for (std::size_t k = 1; k + 1 < pieces_.size(); ++k) {
        std::size_t at = find_piece(pieces_[k], piece_has_wildcard_[k], value, from, tail);
        if (at == std::string_view::npos)
            return false;
        from = at + pieces_[k].size();
    }
    return true;
}

} // namespace tablegen
