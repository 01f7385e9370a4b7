// Header dumps for the debug log. Credentials never reach the log: the values of the
// Authorization, Proxy-Authorization, Cookie and Set-Cookie lines are replaced by a marker.
#pragma once

#include <string>
#include <string_view>

#include "vetrel/httpHeader.h"

namespace vetrel {

// The line as it may be logged: itself, or its field name followed by the marker and its line end.
std::string loggable_header_line(std::string_view line);

// Writes every line of the list at the given level, each through loggable_header_line.
void trace_header_lines(int level, const HeaderLine *first);

}  // namespace vetrel
