// The lookup index of the URL lists. The lists keep the documented structures (a symbol table of
// exact URLs, null-terminated arrays of wildcard patterns and domain entries in file order), and
// each loaded list, or the whole set of black-list categories, gets an index built beside them:
// a hash set of the exact URLs, a hash map of the trimmed domain entries and an Aho-Corasick
// automaton over the wildcard patterns' literal parts. The answers, the log lines and the in-place
// trimming are those of trying every entry in file order; only the work differs.
#pragma once

#include <cstdint>

#include "vetrel/url_list_types.h"

namespace vetrel {

// Builds the index of one list now, so that the processes forked after a load inherit it.
void index_url_list(UrlList *list) noexcept;

// Drops the index of a list whose contents are being freed.
void forget_url_list(const UrlList *list) noexcept;

// The URL test of one list (exact entry, then the wildcards in file order), with its trace lines.
int url_test(UrlList *list, const char *url) noexcept;

// The domain test of one list: host and the entries tried are trimmed in place.
int domain_test(UrlList *list, char *host, bool numeric_host) noexcept;

// Builds the index of the black-list categories lists[0..count).
void index_black_lists(UrlList *lists, unsigned count) noexcept;

// Drops the black-list index.
void forget_black_lists() noexcept;

// The 1-based number of the first of lists[0..used) whose URL test or domain test holds the
// request, or 0; logs as the black-list test does. count is how many lists the array holds.
int black_list_test(UrlList *lists, unsigned count, unsigned used, const char *url, char *host,
                    bool numeric_host) noexcept;

}  // namespace vetrel
