// The daemon's own log lines: written through the library's debug log (so they carry the same
// prefix and threshold), and echoed on standard error when vetreld runs in the foreground.
#pragma once

namespace vetreld {

// echo_threshold: lines at or below it are echoed on standard error (0: none).
// stderr_log_threshold: the debug log's threshold when the debug log itself is standard error
// (0 otherwise), so that nothing is written there twice.
void set_log_echo(int echo_threshold, int stderr_log_threshold);

void note(int level, const char *format, ...) __attribute__((format(printf, 2, 3)));

// A failure the person who started the daemon must see: a level-1 line, and on standard error.
void complain(const char *format, ...) __attribute__((format(printf, 1, 2)));

}  // namespace vetreld
