// Whether an entry of an exemption list covers a request. The exemptions skip checks that every
// other request gets, so an entry covers what it names and nothing that merely contains its text:
// a messenger entry names one host and the beginning of its paths, a domain entry a domain with
// its sub-domains.
#pragma once

#include <string_view>

namespace vetrel {

// A tunnellist entry, "host" or "host/path-prefix" as the administrator wrote it (the host in any
// case, a port or final dot ignored), covers a request when the request's canonical host is the
// entry's host itself (not a sub-domain: the entry is a URL, not a domain) and the part of the URL
// after its host (the library's form: host, then path and query, canonical) begins with the
// entry's path part. A path part ending in '/' also covers that path without it, which is how the
// canonical URL writes it. An entry without a host covers nothing.
bool messenger_entry_covers(std::string_view entry, std::string_view host, std::string_view url);

// A domain entry (any case, final dots ignored, leading dots dropped) covers a canonical host
// that is the domain or one of its sub-domains. An entry that is empty when written canonically
// covers nothing.
bool domain_entry_covers(std::string_view entry, std::string_view host);

}  // namespace vetrel
