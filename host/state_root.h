// The state tree under vetrel_root: the documented directories the library writes into, and the
// verdict cache file, which the library opens but never creates.
#pragma once

#include <string>
#include <vector>

namespace vetreld {

// vetrel_root followed by a documented absolute path.
std::string rooted(const char *documented_path);

// Creates the root and the documented directories that are missing. The Korvane trees
// (opt/Korvane and var/Korvane under the root, and everything of them on the way to the documented
// directories) are the daemon's own: missing ones are made 0750, and an existing one of the
// daemon's user that group or others may write is made unwritable for them, which adds a line
// to changed. A symbolic link in a tree is the administrator's: it and what lies below it are
// left as they are. The directories above the trees are made 0755 when missing and otherwise
// left alone. "" when done, else why not.
std::string prepare_state_root(std::vector<std::string> &changed);

// Puts an empty verdict cache (mode 0600) in place of the one there is (or none): a verdict
// speaks for the lists and settings it was judged under, so the daemon starts each run and each
// reload of the lists with no verdict. The new file is made beside it and renamed over it, so
// that a connection process still using the old one keeps reading a whole file, and reopens the
// new one when it sees the file change. "" when done, else why not.
std::string renew_verdict_cache();

}  // namespace vetreld
