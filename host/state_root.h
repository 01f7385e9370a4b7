// The state tree under vetrel_root: the documented directories the library writes into, and the
// verdict cache file, which the library opens but never creates.
#pragma once

#include <string>

namespace vetreld {

// vetrel_root followed by a documented absolute path.
std::string rooted(const char *documented_path);

// Creates the root and the documented directories that are missing. "" when done, else why not.
std::string prepare_state_root();

// Creates an empty verdict cache file when there is none. "" when done, else why not.
std::string create_verdict_cache();

}  // namespace vetreld
