// The list loading steps of the host contract, in its order: black-list categories, white list,
// ad-server list, pop-up allow list, phrase lists; each runs only when its switch asks for it.
// Reloading frees and makes them again; URLs reported by the connections are added here.
#pragma once

#include <string>
#include <vector>

namespace vetreld {

// Runs every wanted step; false when one of them fails (the later steps still run).
bool load_lists();

// One line per list the configuration asks for, with what it holds (for -t).
std::string loaded_lists_summary();

// The list files that the wanted steps read and that cannot be read, each as "path: why" (for
// -t): a black-list category's .url.orig, .phrase and .dom (its .url is made from the first two),
// the .url and .dom of the white, ad-server and pop-up lists, and each content category's .phrase.
std::vector<std::string> unreadable_list_files();

// For each loaded content phrase list that is not in the order the scoring walks it, the first
// phrase out of order ("path: phrase N <text> comes after <text>: ...").
std::vector<std::string> phrase_order_problems();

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
