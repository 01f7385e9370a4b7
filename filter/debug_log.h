// Internal view of the debug logger for code that would do work only to build a log line.
#pragma once

namespace vetrel {

// True when a line at this level would be written (a stream is set and the threshold allows it).
bool debug_level_enabled(int level);

}  // namespace vetrel
