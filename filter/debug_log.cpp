// The diagnostic logger. The threshold is tested before anything is formatted; a written line is
// built in one 1024-byte buffer and handed to the stream in one write, then flushed, so lines of
// the forked connection processes never mix inside a line.
//
// A record is one line: a control byte in the message (the URL, host, content type or virus name
// it carries, or a line end inside it) is written as a %0A-style escape, so that text from a
// client or a server can neither start a forged record nor rewrite a terminal. Kept as they are:
// the message's final LF or CR LF (header dumps end with the header line's own CR LF) and tabs,
// which the library's own traces use as spacing.
//
// The log file is made 0640 and never opened through a symbolic link: it holds the URLs that
// every client asked for.
#include "vetrel/debug_log.h"
#include "debug_log.h"

#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string_view>

#include "util/safe_files.h"

namespace {

constexpr std::size_t line_capacity = 1024;
constexpr mode_t log_file_mode = 0640;
constexpr std::size_t debug_string_capacity = 50;

struct Logger {
    FILE *stream = nullptr;
    bool owns_stream = false;   // opened by dFileOpen, so ours to close when replaced
    signed char threshold = 0;
    bool pid_option = false;
    bool time_option = false;
    char debug_string[debug_string_capacity + 1] = {};
    signed char debug_string_length = 0;
};

Logger logger;

// This process's id for the line prefix, asked of the kernel once per process: a fork clears it.
int process_id()
{
    static int pid = 0;
    static const bool cleared_on_fork = pthread_atfork(nullptr, nullptr, [] { pid = 0; }) == 0;
    if (pid == 0 || !cleared_on_fork)
        pid = static_cast<int>(getpid());
    return pid;
}

// Appends formatted text, cutting it where the line is full; returns the new used length.
std::size_t append_format(char *line, std::size_t used, const char *format, ...)
    __attribute__((format(printf, 3, 4)));

std::size_t append_vformat(char *line, std::size_t used, const char *format, va_list args)
{
    std::size_t room = line_capacity - used;
    if (room <= 1)
        return used;
    int written = std::vsnprintf(line + used, room, format, args);
    if (written < 0)
        return used;
    return used + std::min<std::size_t>(static_cast<std::size_t>(written), room - 1);
}

std::size_t append_format(char *line, std::size_t used, const char *format, ...)
{
    va_list args;
    va_start(args, format);
    used = append_vformat(line, used, format, args);
    va_end(args);
    return used;
}

bool must_escape(unsigned char c) { return (c < 0x20 && c != '\t') || c == 0x7f; }

// The final LF, or CR LF, of a whole message; 0 when the message has none or was cut.
std::size_t line_end_length(std::string_view message, bool whole)
{
    if (!whole || !message.ends_with('\n'))
        return 0;
    return message.ends_with("\r\n") ? 2 : 1;
}

// Appends the message with its control bytes escaped, cutting it where the line is full (never
// inside an escape); returns the new used length.
std::size_t append_escaped(char *line, std::size_t used, std::string_view message, bool whole)
{
    static constexpr char hex_digits[] = "0123456789ABCDEF";
    std::size_t limit = line_capacity - 1;
    std::size_t body = message.size() - line_end_length(message, whole);
    for (std::size_t i = 0; i < message.size(); ++i) {
        auto c = static_cast<unsigned char>(message[i]);
        bool escaped = i < body && must_escape(c);
        if (used + (escaped ? 3 : 1) > limit)
            break;
        if (escaped) {
            line[used++] = '%';
            line[used++] = hex_digits[c >> 4];
            line[used++] = hex_digits[c & 0xf];
        } else {
            line[used++] = static_cast<char>(c);
        }
    }
    return used;
}

// Formats the message on its own, then appends it escaped.
std::size_t append_message(char *line, std::size_t used, const char *format, va_list args)
{
    char message[line_capacity];
    int length = std::vsnprintf(message, sizeof message, format, args);
    if (length < 0)
        return used;
    bool whole = static_cast<std::size_t>(length) < sizeof message;
    std::size_t kept = whole ? static_cast<std::size_t>(length) : sizeof message - 1;
    return append_escaped(line, used, std::string_view(message, kept), whole);
}

std::size_t write_prefix(char *line)
{
    std::size_t used = 0;
    if (logger.debug_string_length > 0) {
        used = std::min<std::size_t>(static_cast<std::size_t>(logger.debug_string_length),
                                     line_capacity - 1);
        std::memcpy(line, logger.debug_string, used);
    }
    std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    used = append_format(line, used, "%02d:%02d:%02d %02d:%02d:%02d", local.tm_mon + 1,
                         local.tm_mday, local.tm_year + 1900, local.tm_hour, local.tm_min,
                         local.tm_sec);
    return append_format(line, used, " Vetrel[%d]: ", process_id());
}

void remember_prefix(const char *prefix, std::size_t length)
{
    std::free(errorcode);
    errorcode = static_cast<char *>(std::malloc(length + 1));
    if (errorcode) {
        std::memcpy(errorcode, prefix, length);
        errorcode[length] = '\0';
    }
}

void close_owned_stream()
{
    if (logger.stream && logger.owns_stream)
        std::fclose(logger.stream);
    logger.stream = nullptr;
    logger.owns_stream = false;
}

}  // namespace

bool vetrel::debug_level_enabled(int level)
{
    return logger.stream && static_cast<signed char>(level) <= logger.threshold;
}

extern "C" {

int dprintf(int level, const char *format, ...)
{
    if (!vetrel::debug_level_enabled(level))
        return 0;
    char line[line_capacity];
    std::size_t used = write_prefix(line);
    remember_prefix(line, used);
    if (logger.debug_string_length > 0 || logger.pid_option || logger.time_option) {
        va_list args;
        va_start(args, format);
        used = append_message(line, used, format, args);
        va_end(args);
    }
    std::fwrite(line, 1, used, logger.stream);
    std::fflush(logger.stream);
    return 0;
}

int setDebugLevel(int level) noexcept
{
    logger.threshold = static_cast<signed char>(level);
    return level;
}

void setDebugString(const char *text) noexcept
{
    if (!text) {
        logger.debug_string_length = 0;
        return;
    }
    std::size_t length = strnlen(text, debug_string_capacity);
    std::memcpy(logger.debug_string, text, length);
    logger.debug_string[length] = '\0';
    logger.debug_string_length = static_cast<signed char>(length);
}

char *getDebugString(void) noexcept
{
    return strdup(logger.debug_string);
}

void printPID(void) noexcept { logger.pid_option = true; }
void skipPID(void) noexcept { logger.pid_option = false; }
void printTime(void) noexcept { logger.time_option = true; }
void skipTime(void) noexcept { logger.time_option = false; }

int dFileOpen(const char *path) noexcept
{
    close_owned_stream();
    int fd = vetrel::open_append_only(path, log_file_mode);
    logger.stream = fd >= 0 ? fdopen(fd, "a") : nullptr;
    if (fd >= 0 && !logger.stream) {
        int error = errno;
        close(fd);
        errno = error;
    }
    logger.owns_stream = logger.stream != nullptr;
    return logger.stream ? 1 : 0;
}

void dFileStreamSet(FILE *stream) noexcept
{
    close_owned_stream();
    logger.stream = stream;
}

int dInitialise(const char *path, signed char threshold, const char *debug_string,
                char pid_option, char time_option) noexcept
{
    if (path && !dFileOpen(path))
        return 0;
    logger.threshold = threshold;
    setDebugString(debug_string);
    logger.pid_option = pid_option != 0;
    logger.time_option = time_option != 0;
    return 1;
}

int dFileClose(void) noexcept
{
    if (!logger.stream)
        return 0;
    int result = std::fclose(logger.stream);
    logger.stream = nullptr;
    logger.owns_stream = false;
    return result;
}

}  // extern "C"
