// The clients of the local anti-virus daemons: TOVA's native protocol (Scan), TOVA's line protocol
// (isInfected) and the clamd command protocol of TOVAC (isInfectedclam), with the line reader
// they share. Each call opens its own UNIX-domain connection and closes it before returning.
#include "vetrel/virusScan.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>

#include "paths.h"
#include "ownership.h"
#include "vetrel/debug_log.h"
#include "vetrel/globals.h"
#include "vetrel/paths.h"

namespace {

constexpr std::size_t name_size = VETREL_VIRUS_NAME_SIZE;
constexpr std::size_t scan_request_size = 256;  // "SCAN 0 " and the path, cut to 254 characters
constexpr std::size_t scan_reply_size = 256;    // one read of at most 255 bytes
constexpr std::size_t line_buffer_size = 2048;  // request and every reply line of the line clients
constexpr int line_limit = 2047;

// Connects to a daemon's socket under vetrel_root. The address length is the path's length plus
// the family field; a rooted path too long for sun_path fails like an absent daemon.
bool connect_daemon(int fd, const char *documented_path)
{
    std::string path;
    try {
        path = vetrel::rooted_path(documented_path);
    } catch (...) {
        errno = ENOMEM;
        return false;
    }
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (path.size() >= sizeof address.sun_path) {
        errno = ENAMETOOLONG;
        return false;
    }
    std::memcpy(address.sun_path, path.data(), path.size());
    auto length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + path.size());
    return connect(fd, reinterpret_cast<const sockaddr *>(&address), length) == 0;
}

// Copies text into a buffer of capacity bytes, cut to fit and always terminated.
void copy_bounded(char *buffer, std::size_t capacity, std::string_view text)
{
    std::size_t length = text.size() < capacity ? text.size() : capacity - 1;
    if (length > 0)
        std::memcpy(buffer, text.data(), length);
    buffer[length] = '\0';
}

// The leading decimal number of a reply, as atoi reads it: leading white space and a sign
// accepted, 0 when no digit follows; saturates instead of overflowing.
int leading_number(std::string_view text)
{
    std::size_t i = 0;
    while (i < text.size() && (text[i] == ' ' || (text[i] >= '\t' && text[i] <= '\r')))
        ++i;
    bool negative = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-'))
        negative = text[i++] == '-';
    long long value = 0;
    for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
        if (value <= INT_MAX)
            value = value * 10 + (text[i] - '0');
    }
    if (value > INT_MAX)
        return negative ? INT_MIN : INT_MAX;
    return static_cast<int>(negative ? -value : value);
}

// Sends the whole text in one call; a peer that has gone yields an error, never SIGPIPE.
bool send_once(int fd, std::string_view text)
{
    ssize_t sent = send(fd, text.data(), text.size(), MSG_NOSIGNAL);
    return sent > 0;
}

struct ScanOutcome {
    int verdict;
    int level;
    const char *trace;
};

// Maps the status of a native reply; the first matching row wins.
ScanOutcome native_outcome(int status)
{
    if (status == 2 || status == 4)
        return {1, 2, " Object is INFECTED (%s)\n"};
    if (status == 32)
        return {-1, 7, " ERROR in scanning\n"};
    if (status & 8)
        return {0, 2, "Object encrypted.\n"};
    if (status & 16)
        return {0, 2, "Object corrupt.\n"};
    if (status & 64)
        return {0, 2, "Scan cancelled externally before completion.\n"};
    if (status == 0)
        return {0, 2, "Object is CLEAN\n"};
    return {-1, 2, "ERROR: Unknown scan status\n"};
}

// Records a failed step of Scan: the error text goes to the name, the place to the trace.
int scan_failure(char *name, const char *what, int line)
{
    char text[name_size];
    std::snprintf(text, sizeof text, "%s - %s", what, std::strerror(errno));
    copy_bounded(name, name_size, text);
    dprintf(7, "DEBUG::: %s %d \n", __FILE_NAME__, line);
    return -1;
}

int scan_exchange(int fd, const char *path, char *name)
{
    if (!connect_daemon(fd, VETREL_TOVA_SOCKET))
        return scan_failure(name, "AV Sock Connect", __LINE__);
    char request[scan_request_size];
    int length = std::snprintf(request, sizeof request - 1, "SCAN 0 %s", path);
    if (length < 0)
        return scan_failure(name, "AV Sock Send", __LINE__);
    std::size_t request_length = std::strlen(request);
    if (send(fd, request, request_length, MSG_NOSIGNAL) < 0)
        return scan_failure(name, "AV Sock Send", __LINE__);

    char reply[scan_reply_size] = {};
    ssize_t got = read(fd, reply, sizeof reply - 1);
    if (got < 0)
        return scan_failure(name, "AV Sock Read", __LINE__);
    // A close without a reply means the daemon scanned nothing (it may have died on the file).
    if (got == 0) {
        dprintf(2, "AV engine closed the connection without a scan result for %s\n", path);
        dprintf(7, "DEBUG::: %s %d \n", __FILE_NAME__, __LINE__);
        return -1;
    }
    std::string_view text(reply, static_cast<std::size_t>(got));
    int status = leading_number(text);
    dprintf(2, "---------Scan result for file %s\n", path);
    ScanOutcome outcome = native_outcome(status);
    if (outcome.verdict == 1) {
        // The name is the reply from its third byte, line end included; a NUL ends it.
        std::string_view rest = text.size() > 2 ? text.substr(2) : std::string_view();
        copy_bounded(name, name_size, rest.substr(0, rest.find('\0')));
        dprintf(outcome.level, outcome.trace, name);
    } else {
        dprintf(outcome.level, "%s", outcome.trace);
    }
    return outcome.verdict;
}

// The bytes that readline stored: a line ended by LF is result bytes long, one ended by the
// stream end or the limit is one shorter (the result counts the terminator then).
std::string_view stored_line(const char *line, int result)
{
    auto length = static_cast<std::size_t>(result);
    if (line[length - 1] != '\n')
        --length;
    return {line, length};
}

enum class LineAction { keep_reading, infected, clean, scan_error, fatal_error, virus_name };

LineAction judge_line(std::string_view line)
{
    char first = line.empty() ? '\0' : line[0];
    int number = leading_number(line);
    if (first == '4')
        return LineAction::scan_error;
    if (first == '5')
        return LineAction::fatal_error;
    if (first == '3')
        return number >= 322 && number <= 324 ? LineAction::virus_name : LineAction::keep_reading;
    if (number >= 230 && number <= 232)
        return LineAction::infected;
    if (first == '2')
        return LineAction::clean;
    return LineAction::keep_reading;
}

// The token after the first '-': leading blanks skipped, up to the next blank or the end of the
// line, so that a name ending the line keeps its line end. Without a token the name stays.
void take_virus_name(std::string_view line, char *name)
{
    std::size_t dash = line.find('-');
    if (dash == std::string_view::npos)
        return;
    std::size_t start = line.find_first_not_of(' ', dash + 1);
    if (start == std::string_view::npos)
        return;
    std::string_view token = line.substr(start);
    token = token.substr(0, token.find(' '));
    copy_bounded(name, name_size, token.substr(0, token.find('\0')));
}

// Waits for the greeting at most seconds (a negative time is an invalid wait, as select has it).
bool greeting_ready(int fd, int seconds)
{
    if (seconds < 0)
        return false;
    pollfd watched{fd, POLLIN, 0};
    timespec limit{seconds, 0};
    return ppoll(&watched, 1, &limit, nullptr) > 0;
}

int line_exchange(int fd, const char *path, char *name)
{
    char line[line_buffer_size];
    if (!greeting_ready(fd, MAX_TIME_FOR_TOVA))
        return -1;
    int got = readline(fd, line, line_limit);
    if (got <= 0 || line[0] == '4' || line[0] == '5')
        return -1;
    dprintf(4, "%s", line);

    dprintf(7, "the file to be scanned %s\n", path);
    int length = std::snprintf(line, sizeof line, "SCAN abefghijkpqRSTUW %s\r\n", path);
    if (length < 0 || static_cast<std::size_t>(length) >= sizeof line) {
        dprintf(2, "request for %s does not fit the line buffer\n", path);
        return -1;
    }
    if (!send_once(fd, std::string_view(line, static_cast<std::size_t>(length))))
        return -1;
    dprintf(7, "before while loop\n");

    int verdict = 0;
    for (bool stop = false; !stop;) {
        got = readline(fd, line, line_limit);
        if (got <= 0)
            return -1;
        dprintf(4, "%s", line);
        std::string_view text = stored_line(line, got);
        switch (judge_line(text)) {
        case LineAction::scan_error:
            verdict = -2;
            dprintf(2, "error in scanning\n");
            stop = true;
            break;
        case LineAction::fatal_error:
            verdict = -3;
            dprintf(2, "unrecoverable error in scanning\n");
            stop = true;
            break;
        case LineAction::virus_name:
            take_virus_name(text, name);
            dprintf(7, "the virus name is %s\n", name);
            break;
        case LineAction::infected:
            verdict = 1;
            dprintf(7, "is infected\t.......\n");
            stop = true;
            break;
        case LineAction::clean:
            verdict = 0;
            dprintf(7, "is clean\t\t\t.......\n");
            stop = true;
            break;
        case LineAction::keep_reading:
            break;
        }
    }
    dprintf(7, "after while ends\n");
    send_once(fd, "QUIT\r\n");
    readline(fd, line, line_limit);
    dprintf(7, "before return from isinfected function\n");
    return verdict;
}

bool ends_with(std::string_view text, std::string_view tail)
{
    return text.size() >= tail.size() && text.substr(text.size() - tail.size()) == tail;
}

// clamd echoes the path before its verdict, so only the word that ends the line decides:
// "<path>: OK", "<path>: <name> FOUND", "<path>: <message> ERROR". Anything else is an error.
int clamd_verdict(std::string_view line)
{
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r'))
        line.remove_suffix(1);
    if (ends_with(line, " ERROR") || line == "ERROR") {
        dprintf(2, "error in scanning\n");
        return -2;
    }
    if (ends_with(line, " FOUND")) {
        dprintf(7, "is infected\t.......\n");
        return 1;
    }
    if (ends_with(line, ": OK")) {
        dprintf(7, "is clean\t\t\t.......\n");
        return 0;
    }
    return -2;
}

int clamd_exchange(int fd, const char *path)
{
    char line[line_buffer_size];
    int length = std::snprintf(line, sizeof line, "SCAN %s", path);
    if (length < 0 || static_cast<std::size_t>(length) >= sizeof line) {
        dprintf(2, "request for %s does not fit the line buffer\n", path);
        return -1;
    }
    dprintf(4, "%s \n", line);
    if (!send_once(fd, std::string_view(line, static_cast<std::size_t>(length))))
        return -1;
    dprintf(7, "before while loop\n");
    int got = readline(fd, line, line_limit);
    if (got <= 0)
        return -1;
    dprintf(4, "%s", line);
    int verdict = clamd_verdict(stored_line(line, got));
    // No QUIT: to clamd it stops the whole daemon, and clamd closes the connection after its
    // reply anyway.
    dprintf(7, "after while ends\n");
    dprintf(7, "before return from isinfectedclam function\n");
    return verdict;
}

// Opens a connection for the line clients, with their shared failure traces.
bool open_line_client(const vetrel::UniqueFd &sock, const char *documented_path)
{
    if (sock.get() < 0) {
        dprintf(1, "Error creating socket for connection to AV engine\n");
        return false;
    }
    if (!connect_daemon(sock.get(), documented_path)) {
        dprintf(1, "Error Connecting to AV engine\n");
        return false;
    }
    return true;
}

}  // namespace

extern "C" {

int Scan(const char *path, char *name) noexcept
{
    dprintf(2, "-----------Scan \n");
    if (!name) {
        dprintf(7, "DEBUG::: %s %d \n", __FILE_NAME__, __LINE__);
        return -1;
    }
    name[0] = '\0';
    if (!path) {
        copy_bounded(name, name_size, "invalid null argument(s)");
        dprintf(7, "DEBUG::: %s %d \n", __FILE_NAME__, __LINE__);
        return -1;
    }
    vetrel::UniqueFd sock(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (sock.get() < 0)
        return scan_failure(name, "AV Sock Create", __LINE__);
    return scan_exchange(sock.get(), path, name);
}

int isInfected(const char *path, char *name) noexcept
{
    dprintf(7, "into the isinfected function\n");
    if (!path || !name)
        return -1;
    vetrel::UniqueFd sock(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!open_line_client(sock, VETREL_TOVA_SOCKET))
        return -1;
    return line_exchange(sock.get(), path, name);
}

int isInfectedclam(const char *path) noexcept
{
    dprintf(7, "into the isinfectedclam funtion\n");
    if (!path)
        return -1;
    vetrel::UniqueFd sock(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!open_line_client(sock, VETREL_TOVAC_SOCKET))
        return -1;
    return clamd_exchange(sock.get(), path);
}

// The reader peeks at what is waiting and takes exactly up to the line feed, so the bytes it
// consumes, and those it leaves in the socket, are those of a read of one byte at a time.
int readline(int fd, char *buffer, int max) noexcept
{
    if (!buffer || max <= 0)
        return -1;
    auto limit = static_cast<std::size_t>(max - 1);
    std::size_t stored = 0;
    bool peekable = true;
    while (stored < limit) {
        std::size_t want = limit - stored;
        ssize_t got;
        if (peekable) {
            got = recv(fd, buffer + stored, want, MSG_PEEK);
            if (got < 0 && errno == ENOTSOCK) {
                peekable = false;
                continue;
            }
            if (got > 0) {
                auto *end = static_cast<char *>(std::memchr(buffer + stored, '\n',
                                                            static_cast<std::size_t>(got)));
                std::size_t take = end ? static_cast<std::size_t>(end - (buffer + stored)) + 1
                                       : static_cast<std::size_t>(got);
                got = recv(fd, buffer + stored, take, 0);
            }
        } else {
            got = read(fd, buffer + stored, 1);
        }
        if (got < 0) {
            if (errno == EINTR)
                continue;
            return -1;
        }
        if (got == 0) {
            if (stored == 0)
                return 0;
            break;
        }
        stored += static_cast<std::size_t>(got);
        if (buffer[stored - 1] == '\n') {
            buffer[stored] = '\0';
            return static_cast<int>(stored);
        }
    }
    buffer[stored] = '\0';
    return static_cast<int>(stored) + 1;
}

int getAVRespCode(const char *text) noexcept
{
    return 100 * (text[0] - '0') + 10 * (text[1] - '0') + (text[2] - '0');
}

}  // extern "C"
