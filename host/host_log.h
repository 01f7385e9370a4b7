// Where the debug log goes, and the daemon's own lines in it. The daemon writes through the
// library's logger, so its lines carry the same prefix and threshold as the library's.
#pragma once

#include <cstdio>

namespace vetreld {

// A stream that appends each line to the file at path and copies it to standard error (the
// debug log of a daemon in the foreground); null when the file cannot be opened.
FILE *open_log_tee(const char *path);

// The debug log's threshold when its lines reach standard error (0 when they do not), so that
// complain() writes nothing there twice.
void set_stderr_log_threshold(int threshold);

void note(int level, const char *format, ...) __attribute__((format(printf, 2, 3)));

// A failure the person who started the daemon must see: a level-1 line, and on standard error.
void complain(const char *format, ...) __attribute__((format(printf, 1, 2)));

}  // namespace vetreld
