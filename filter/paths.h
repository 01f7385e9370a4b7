// Every fixed path of the system is built here, from its documented text under `vetrel_root`,
// so that a host (or a test) can move the whole tree; no other code spells these paths.
#pragma once

#include <string>
#include <string_view>

namespace vetrel {

// vetrel_root followed by a documented absolute path such as "/var/Korvane/var/log/".
std::string rooted_path(std::string_view documented_path);

// A file of the configuration directory (lists, phrase files, templates, whitelists).
std::string config_file_path(std::string_view file_name);

// A file of the log directory (violation log, tunnel logs).
std::string log_file_path(std::string_view file_name);

}  // namespace vetrel
