#include "host_log.h"

#include <unistd.h>

#include <cstdarg>

#include "util/safe_files.h"
#include "vetrel/debug_log.h"

namespace vetreld {

namespace {

int stderr_log_level = 0;

// The library's logger cuts lines at 1023 characters; so does this buffer.
using Line = char[1024];

void write_all(int fd, const char *bytes, size_t size)
{
    while (size > 0) {
        ssize_t written = write(fd, bytes, size);
        if (written <= 0)
            return;
        bytes += written;
        size -= static_cast<size_t>(written);
    }
}

// The logger writes a whole line and flushes it; with a buffer larger than a line each flush
// reaches here as one line, so the file still grows by one whole line per write.
ssize_t tee_write(void *cookie, const char *bytes, size_t size)
{
    write_all(*static_cast<int *>(cookie), bytes, size);
    write_all(STDERR_FILENO, bytes, size);
    return static_cast<ssize_t>(size);
}

int tee_close(void *cookie)
{
    int *fd = static_cast<int *>(cookie);
    int result = close(*fd);
    delete fd;
    return result;
}

}  // namespace

FILE *open_log_tee(const char *path)
{
    // The same file as the library's logger makes: 0640, never through a symbolic link.
    int fd = vetrel::open_append_only(path, 0640);
    if (fd < 0)
        return nullptr;
    int *cookie = new int(fd);
    FILE *stream = fopencookie(cookie, "a", {nullptr, tee_write, nullptr, tee_close});
    if (!stream) {
        tee_close(cookie);
        return nullptr;
    }
    setvbuf(stream, nullptr, _IOFBF, 4096);
    return stream;
}

void set_stderr_log_threshold(int threshold) { stderr_log_level = threshold; }

void note(int level, const char *format, ...)
{
    Line line;
    va_list args;
    va_start(args, format);
    std::vsnprintf(line, sizeof line, format, args);
    va_end(args);
    dprintf(level, "%s", line);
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
