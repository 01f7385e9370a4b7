#include "host_log.h"

#include <cstdarg>
#include <cstdio>

#include "vetrel/debug_log.h"

namespace vetreld {

namespace {

int echo_level = 0;
int stderr_log_level = 0;

// The library's logger cuts lines at 1023 characters; so does this buffer.
using Line = char[1024];

}  // namespace

void set_log_echo(int echo_threshold, int stderr_log_threshold)
{
    echo_level = echo_threshold;
    stderr_log_level = stderr_log_threshold;
}

void note(int level, const char *format, ...)
{
    Line line;
    va_list args;
    va_start(args, format);
    std::vsnprintf(line, sizeof line, format, args);
    va_end(args);
    dprintf(level, "%s", line);
    if (level <= echo_level)
        std::fprintf(stderr, "vetreld: %s", line);
}

void complain(const char *format, ...)
{
    Line line;
    va_list args;
    va_start(args, format);
    std::vsnprintf(line, sizeof line, format, args);
    va_end(args);
    dprintf(1, "%s", line);
    if (stderr_log_level < 1)
        std::fprintf(stderr, "vetreld: %s", line);
}

}  // namespace vetreld
