// The list loading steps of the host contract, in its order: black-list categories, white list,
// ad-server list, pop-up allow list, phrase lists; each runs only when its switch asks for it.
// Reloading frees and makes them again; URLs reported by the connections are added here.
#pragma once

#include <string>

namespace vetreld {

// Runs every wanted step; false when one of them fails (the later steps still run).
bool load_lists();

// One line per list the configuration asks for, with what it holds (for -t).
std::string loaded_lists_summary();

// Releases what load_lists built.
void free_lists();

// Free, then make again (SIGHUP).
bool reload_lists();

// A URL that a connection found offensive in content category index (0-based).
void add_reported_url(int index, const char *url);

// Counts the changes of the lists (loads, reloads, added URLs): connection processes forked
// before a change hold the lists as they were.
unsigned lists_generation();

}  // namespace vetreld
