// The one form of the request target that every policy decision sees, so that a host written in
// another case, with user-info, a port or a trailing dot, or a path with "//", "." or ".."
// segments, cannot walk around a list. What goes upstream stays the client's own request line.
#pragma once

#include <cstddef>
#include <string_view>

namespace vetrel {

// host lower-cased (ASCII letters only), without user-info (everything up to the last '@'), a
// port suffix (':' and digits) or trailing dots; an IPv4 address in another accepted form ("127.1",
// "0x7f.0.0.1", "2130706433") written as its dotted quad. A new malloc'ed text; null only when memory runs
// out or host is null.
char *canonical_host(const char *host) noexcept;

// A URL in the library's form (host, then path and query; already percent-decoded) with its host
// part made canonical as by canonical_host; in the path, runs of '/' collapsed, "." segments
// removed and ".." segments resolved without climbing above the root, and a final '/' dropped when
// no query follows (a bare host stays as it is); the query, from the first '?', byte for byte.
// Longer than url only by an address written out as its dotted quad. A new malloc'ed text; null only when memory runs out or url is null.
char *canonical_url(const char *decoded_url) noexcept;

// How many leading bytes of a URL (or of a list entry written like one) are its host part: up to
// the first '/' or '?'.
std::size_t host_part_length(std::string_view url) noexcept;

// Lower-cases the host part of a NUL-terminated list entry in place, so that an entry written in
// any case matches the canonical URL; the path and query keep their case.
void lower_case_host_part(char *entry) noexcept;

// The URL without its query (from the first '?'), for the lists that ignore the query.
std::string_view without_query(std::string_view url) noexcept;

// Whether a list refuses what it holds (the ad-server list, the black lists) or lets it pass (the
// white list, the pop-up allow list).
enum class ListRole { refusing, allowing };

// The resource that a canonical URL names, which a list of the role is asked about besides the
// URL itself, so that an exact entry covers its URL with any query: the URL up to its query,
// without the final '/' that the URL form drops there. A list that refuses also cuts at a '#' and
// takes a '?' or '#' that the client encoded in the path for the start of the query (as a server
// that decodes before it splits reads it); a list that lets pass cuts only at the client's own
// '?', and nowhere when the path holds an encoded one. The URL itself when nothing is cut.
std::string_view listed_resource(std::string_view url, ListRole role,
                                 bool encoded_query_mark_in_path) noexcept;

}  // namespace vetrel
