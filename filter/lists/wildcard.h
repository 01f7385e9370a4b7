// The wildcard rule of the URL lists and the domain rule built on it, for the list index.
#pragma once

namespace vetrel {

// The longest domain entry whose pattern ("*." + entry, or entry + ".*") fits the 1023 characters
// the matcher is given; a longer entry is cut to fit, as the documented rule does.
constexpr unsigned long max_domain_pattern = 1023;

// isMatching without the null checks: text against pattern, both NUL-terminated.
bool wildcard_matches(const char *text, const char *pattern);

// Whether an already trimmed entry covers an already trimmed host (the domain rule of
// isDomainMatching after its trimming).
bool entry_covers_host(const char *host, const char *entry, bool numeric_host);

// The domain rule of isDomainMatching as a whole: trims host and entry in place, then asks
// whether the entry covers the host.
bool trim_and_cover(char *host, char *entry, bool numeric_host);

}  // namespace vetrel
