// Taking several whole lines from a socket in one read, for readers (the header reader) whose
// line-by-line loop would take exactly those lines anyway: the bytes left in the socket are the
// same, with two system calls instead of two per line.
#pragma once

#include <cstddef>
#include <functional>
#include <string_view>

namespace vetrel {

enum class LineVerdict {
    take,           // the reader takes this line and goes on
    take_and_stop,  // the reader takes this line and then stops reading
    stop,           // the reader would not take this line this way: leave it in the socket
};

// Peeks at most room bytes of what waits in sock, without waiting, and takes from the socket the
// whole lines (each ending in LF) that judge accepts one after another, into buffer. Returns the
// number of bytes taken: 0 when no whole line waits, judge stops at the first line, or the socket
// fails (the caller then reads the next line the ordinary way).
std::size_t take_whole_lines(int sock, char *buffer, std::size_t room,
                             const std::function<LineVerdict(std::string_view line)> &judge);

// The level-7 entry traces of getSocketLine, for a line taken in a batch.
void trace_line_read(int maximum_length);

}  // namespace vetrel
