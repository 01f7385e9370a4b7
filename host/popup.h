// The pop-up blocker that the library inserts after the html tag of HTML pages: the bytes of the
// script file that the configuration names, copied into the array the daemon defines.
#pragma once

#include <cstddef>
#include <span>
#include <string>

namespace vetreld {

// Size of the daemon's popupblocker array, so the largest script file accepted.
constexpr std::size_t popup_capacity = 65536;

// Copies the whole file at path into buffer and sets length to its size; an empty path gives an
// empty blocker. Returns "" when done, otherwise what went wrong (missing file, too large).
std::string load_popup_script(const char *path, std::span<char> buffer, int &length);

}  // namespace vetreld
