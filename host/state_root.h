// The state tree under vetrel_root: the documented directories the library writes into, and the
// verdict cache file, which the library opens but never creates.
#pragma once

#include <string>

namespace vetreld {

// vetrel_root followed by a documented absolute path.
std::string rooted(const char *documented_path);

// Creates the root and the documented directories that are missing. "" when done, else why not.
std::string prepare_state_root();

// Puts an empty verdict cache in place of the one there is (or none): a verdict speaks for the
// lists and settings it was judged under, so the daemon starts each run and each reload of the
// lists with no verdict. The new file is made beside it and renamed over it, so that a connection
// process still using the old one keeps reading a whole file, and reopens the new one when it
// sees the file change. "" when done, else why not.
std::string renew_verdict_cache();

}  // namespace vetreld
