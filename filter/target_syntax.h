// Which request targets the proxy reads exactly as the servers and proxies behind it read them. A
// target that a peer could take for another resource or another host (a backslash, an authority
// that ends elsewhere for the proxy's reader than for an RFC parser, an address form the lists do
// not know) is refused, never guessed at; a fragment is no part of a target at all.
#pragma once

#include <string_view>

namespace vetrel {

// The target without its fragment ('#' and what follows): a browser never sends one, and no
// server is meant to see one.
std::string_view without_fragment(std::string_view target) noexcept;

// Whether a request target, its fragment gone, has one reading for every peer:
// - CONNECT: a host and an optional ":port";
// - otherwise a path from '/' (the host comes from the Host field), or "http://" or "https://" in
//   any case, an authority (user-info of unreserved characters, escapes and sub-delimiters before
//   one '@'; a host; an optional ":port") and then nothing, or a path from '/';
// where a host is a name of ASCII letters, digits, '.', '-' and '_', a port 1 to 65535 in plain
// digits, and the path (up to the query) holds no backslash, no encoded NUL or backslash, and no
// ".." segment after an encoded '?' or '#' (a server that decodes before it splits off the query
// would read another path there than one that splits first).
bool is_readable_target(std::string_view target, bool connect) noexcept;

// Whether a Host field's value is a host as above with an optional ":port".
bool is_readable_host_field(std::string_view value) noexcept;

// Whether the target's path (up to its query) holds an encoded '?': the decoded URL's first '?'
// may then be a byte of the path rather than the start of the query.
bool has_encoded_query_mark_in_path(std::string_view target) noexcept;

}  // namespace vetrel
