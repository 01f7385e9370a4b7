// Socket reads and writes bounded by time-outs, the line readers and the chunk framing helpers.
// Waits use poll rather than select so that a descriptor number above FD_SETSIZE cannot overrun a
// descriptor set; readiness is judged as select judges it (hang-up and error count as ready).
#include "vetrel/socket.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/types.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string_view>

#include "socket_batch.h"
#include "transport.h"
#include "vetrel/debug_log.h"

namespace {

constexpr int client_side_wait_seconds = 10;

enum class Direction : short { readable = POLLIN, writable = POLLOUT };

// One wait on one socket, with select's results: >0 ready, 0 timed out, -1 failed (errno set).
// A negative timeout waits without limit; extra_microseconds is added to a limited wait.
int wait_for(int sock, Direction direction, int timeout, long extra_microseconds = 0)
{
    if (sock < 0) {
        errno = EBADF;  // poll would silently ignore a negative descriptor
        return -1;
    }
    pollfd watched{sock, static_cast<short>(direction), 0};
    timespec limit{timeout, extra_microseconds * 1000};
    int ready = vetrel::transport_ppoll(&watched, 1, timeout < 0 ? nullptr : &limit);
    if (ready > 0 && (watched.revents & POLLNVAL)) {
        errno = EBADF;
        return -1;
    }
    return ready;
}

// Like wait_for, but repeats a wait that a signal interrupted.
int wait_for_repeating(int sock, Direction direction, int timeout, long extra_microseconds = 0)
{
    int ready;
    do
        ready = wait_for(sock, direction, timeout, extra_microseconds);
    while (ready < 0 && errno == EINTR);
    return ready;
}

bool is_hex_digit(char c)
{
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

unsigned hex_value(char c)
{
    if (c >= '0' && c <= '9')
        return static_cast<unsigned>(c - '0');
    return static_cast<unsigned>((c | 0x20) - 'a' + 10);
}

// The hexadecimal number at the start of a chunk-size line; any other character ends it.
std::uint32_t parse_chunk_size(std::string_view line)
{
    std::uint64_t size = 0;
    for (char c : line) {
        if (!is_hex_digit(c))
            break;
        size = size * 16 + hex_value(c);
        if (size >= VETREL_CHUNK_SIZE_INVALID)
            return VETREL_CHUNK_SIZE_INVALID;
    }
    return static_cast<std::uint32_t>(size);
}

// What one attempt to take bytes of a line from the socket found.
enum class Take { bytes, closed, timed_out, wait_failed, read_failed };

// Moves the bytes waiting in the socket, up to and including the first LF and at most room of
// them, to dest. A peek that finds nothing waits (timeout < 0: no limit) and peeks again. The
// bytes after the LF are only peeked, never taken, so the socket keeps everything after the line
// exactly as a reader of one byte per read() call would leave it.
Take take_line_bytes(int sock, char *dest, std::size_t room, int timeout, std::size_t &taken)
{
    taken = 0;
    for (;;) {
        ssize_t peeked = vetrel::transport_recv(sock, dest, room, MSG_PEEK | MSG_DONTWAIT);
        if (peeked == 0)
            return Take::closed;
        if (peeked > 0) {
            const void *lf = std::memchr(dest, '\n', static_cast<std::size_t>(peeked));
            std::size_t wanted = lf ? static_cast<std::size_t>(static_cast<const char *>(lf) - dest) + 1
                                    : static_cast<std::size_t>(peeked);
            ssize_t got;
            do
                got = vetrel::transport_recv(sock, dest, wanted, 0);
            while (got < 0 && errno == EINTR);
            if (got <= 0)
                return got == 0 ? Take::closed : Take::read_failed;
            taken = static_cast<std::size_t>(got);
            return Take::bytes;
        }
        if (errno == EINTR)
            continue;
        if (errno == EBADF)
            return Take::wait_failed;  // a wait ahead of the read would have failed on it first
        if (errno != EAGAIN && errno != EWOULDBLOCK)
            return Take::read_failed;
        int ready = wait_for_repeating(sock, Direction::readable, timeout);
        if (ready == 0)
            return Take::timed_out;
        if (ready < 0)
            return Take::wait_failed;
    }
}

char *finish_line(char *line, std::size_t count, int *length)
{
    line[count] = '\0';
    *length = static_cast<int>(count);
    return line;
}

char *no_line(char *line, int *length)
{
    std::free(line);
    *length = 0;
    return nullptr;
}

// The read loop of readFromSocket and readGZFromSocket: wait, take what take(dest, room) gives
// (a count, 0 at the end of the stream, negative on failure), until the buffer is full, the
// expected total is reached, the stream ends, or a wait times out or fails.
template <typename Take>
int read_piece(int sock, char *buffer, unsigned int capacity, char *status, int timeout,
               int expected_total, const char *caller, Take take)
{
    unsigned int total = 0;
    for (;;) {
        int ready = wait_for(sock, Direction::readable, timeout);
        if (ready == 0) {
            *status = VETREL_TRANSFER_TIMEOUT;
            return static_cast<int>(total);
        }
        if (ready < 0) {
            if (errno == EINTR)
                continue;
            *status = VETREL_TRANSFER_FAILED;
            return static_cast<int>(total);
        }
        long got = take(buffer + total, capacity - total);
        if (got < 0) {
            *status = VETREL_TRANSFER_FAILED;
            return static_cast<int>(total);
        }
        total += static_cast<unsigned int>(got);
        if (total == capacity) {
            *status = VETREL_TRANSFER_FULL;
            return static_cast<int>(total);
        }
        if (static_cast<long long>(expected_total) <= static_cast<long long>(total) || got == 0) {
            *status = VETREL_TRANSFER_COMPLETE;
            return static_cast<int>(total);
        }
        dprintf(7, "%s:%d::%s has %u of %u bytes\n", __FILE_NAME__, __LINE__, caller, total,
                capacity);
    }
}

}  // namespace

extern "C" {

int sendToSocket(int sock, const char *data, int length, int timeout) noexcept
{
    dprintf(7, "%s:%d::Inside function sendToSocket. Sending length=%ld bytes in %d Seconds\n",
            __FILE_NAME__, __LINE__, static_cast<long>(length), timeout);
    int sent = 0;
    for (;;) {
        int ready = wait_for(sock, Direction::writable, timeout, 1);
        if (ready == 0) {
            dprintf(4, "timed out in sendToSocket.\n");
            return -1;
        }
        if (ready < 0) {
            if (errno == EINTR)
                continue;
            dprintf(7, "%s:%d::Error in Select(%d).\n", __FILE_NAME__, __LINE__, errno);
            return -2;
        }
        std::size_t left = length > sent ? static_cast<std::size_t>(length - sent) : 0;
        ssize_t written = vetrel::transport_send(sock, data + sent, left, MSG_NOSIGNAL);
        if (written < 0) {
            dprintf(4, "error in writing to socket in sendToSocket.\n");
            return -2;
        }
        sent += static_cast<int>(written);
        if (written == 0) {
            dprintf(7, "%s:%d::0 Bytes Sent.\n", __FILE_NAME__, __LINE__);
            return -3;
        }
        if (sent == length)
            return 0;
    }
}

int readFromSocket(int sock, char *buffer, unsigned int capacity, char *status, int timeout,
                   int expected_total) noexcept
{
    return read_piece(sock, buffer, capacity, status, timeout, expected_total, "readFromSocket",
                      [sock](char *dest, unsigned int room) {
                          return static_cast<long>(vetrel::transport_read(sock, dest, room));
                      });
}

// gzread takes its bytes from the descriptor itself, past the transport layer: the stream is for
// plain sockets only (the connection cycle inflates what it read, and never reads through one).
int readGZFromSocket(int sock, gzFile stream, char *buffer, unsigned int capacity, char *status,
                     int timeout, int expected_total) noexcept
{
    return read_piece(sock, buffer, capacity, status, timeout, expected_total, "readGZFromSocket",
                      [stream](char *dest, unsigned int room) {
                          return static_cast<long>(gzread(stream, dest, room));
                      });
}

char *getSocketLine(int sock, int *length, unsigned char *status, int timeout) noexcept
{
    vetrel::trace_line_read(*length);
    std::size_t maximum = *length > 0 ? static_cast<std::size_t>(*length) : 0;
    std::size_t allocated = maximum < 512 ? maximum : 512;
    std::size_t reserve = maximum > 512 ? maximum - 512 : 0;
    char *line = static_cast<char *>(std::calloc(allocated + 1, 1));
    if (!line) {
        dprintf(7, "I-----mem alloc failure in getsocket line\n");
        *status = VETREL_LINE_FAILED;
        *length = 0;
        return nullptr;
    }
    *status = VETREL_LINE_COMPLETE;
    int wait_timeout = timeout > 0 ? timeout : -1;
    std::size_t count = 0;
    while (count < maximum && (count == 0 || line[count - 1] != '\n')) {
        if (count == allocated) {
            std::size_t step = reserve < 256 ? reserve : 256;
            reserve = reserve > 256 ? reserve - 256 : 0;
            char *grown = static_cast<char *>(std::realloc(line, allocated + step + 1));
            if (!grown) {
                dprintf(7, "II-----mem alloc failure in getsocket line\n");
                *status = VETREL_LINE_GROW_FAILED;
                return finish_line(line, count, length);
            }
            line = grown;
            allocated += step;
        }
        std::size_t taken = 0;
        switch (take_line_bytes(sock, line + count, allocated - count, wait_timeout, taken)) {
        case Take::bytes:
            count += taken;
            break;
        case Take::closed:
            dprintf(7, "read fails as connection is closed\n");
            *status = VETREL_LINE_CLOSED;
            return finish_line(line, count, length);
        case Take::timed_out:
            dprintf(4, "timed out in getSocketLine\n");
            *status = VETREL_LINE_TIMEOUT;
            return no_line(line, length);
        case Take::wait_failed:
            dprintf(4, "error in select in getSocketLine\n");
            *status = VETREL_LINE_FAILED;
            return no_line(line, length);
        case Take::read_failed:
            dprintf(4, "error in read in getSocketLine: %d\n", errno);
            *status = VETREL_LINE_FAILED;
            return no_line(line, length);
        }
    }
    return finish_line(line, count, length);
}

char *getSocketLine1(int sock, int *length, unsigned char *status, int timeout) noexcept
{
    *status = VETREL_LINE_COMPLETE;
    std::size_t capacity = 256;
    char *line = static_cast<char *>(std::malloc(capacity));
    if (!line) {
        dprintf(1, "%s:%d :: Malloc Failed.\n", __FILE_NAME__, __LINE__);
        *status = VETREL_LINE_CLOSED;
        *length = 0;
        return nullptr;
    }
    dprintf(7, "%s:%d :: Inside get getSocketLine1.\n", __FILE_NAME__, __LINE__);
    std::size_t count = 0;
    // The buffer always has room for the NUL: it grows as soon as the bytes fill it.
    while (count == 0 || line[count - 1] != '\n') {
        if (count == VETREL_MAX_CHUNK_LINE) {
            dprintf(4, "chunk-size line longer than %d bytes in getSocketLine1\n",
                    VETREL_MAX_CHUNK_LINE);
            *status = VETREL_LINE_FAILED;
            break;
        }
        dprintf(7, "Before read in getSocketLine1\n");
        std::size_t room = capacity - count;
        if (room > VETREL_MAX_CHUNK_LINE - count)
            room = VETREL_MAX_CHUNK_LINE - count;
        std::size_t taken = 0;
        Take took = take_line_bytes(sock, line + count, room, timeout, taken);
        if (took == Take::timed_out) {
            dprintf(4, "timed out in getSocketLine1\n");
            *status = VETREL_LINE_TIMEOUT;
            return no_line(line, length);
        }
        if (took == Take::closed) {
            dprintf(7, "read fails as connection is closed\n");
            *status = VETREL_LINE_CLOSED;
            break;
        }
        if (took != Take::bytes) {
            dprintf(4, "error in select or read in getSocketLine1: %d\n", errno);
            *status = VETREL_LINE_FAILED;
            break;
        }
        count += taken;
        if (count == capacity) {
            char *grown = static_cast<char *>(std::realloc(line, capacity + 256));
            if (!grown) {
                dprintf(7, "realloc failed\n");
                --count;
                *status = VETREL_LINE_FAILED;
                break;
            }
            line = grown;
            capacity += 256;
        }
    }
    finish_line(line, count, length);
    dprintf(7, "before retruning getsocketline1\n");
    return line;
}

int sendSocketLine(int sock, const char *text, int timeout) noexcept
{
    dprintf(7, "Into the sendSocketLine function of file:%s, line:%d.\n", __FILE_NAME__, __LINE__);
    int length = text ? static_cast<int>(std::strlen(text)) : 0;
    dprintf(7, "the buffer to send has length %d\n", length);
    int ready = wait_for(sock, Direction::writable, timeout);
    if (ready == 0) {
        dprintf(4, "timed out in sendSocketLine\n");
        return 0;
    }
    if (ready < 0) {
        dprintf(4, "error in select in sendSocketLine\n");
        return 0;
    }
    if (!text)
        return 0;
    if (vetrel::transport_send(sock, text, static_cast<std::size_t>(length), MSG_NOSIGNAL) < 0) {
        int error = errno;
        dprintf(7, "error in write in sendSocketLine::: %d%s\n", error, std::strerror(error));
        return 0;
    }
    dprintf(7, "Returning from sendSocketLine function.\n");
    return length;
}

int getCRLF(int sock) noexcept
{
    char bytes[2];
    std::size_t count = 0;
    // Never more than the two bytes: what follows belongs to the next chunk.
    while (count < 2) {
        if (wait_for_repeating(sock, Direction::readable, client_side_wait_seconds) <= 0)
            return -1;
        ssize_t got = vetrel::transport_read(sock, bytes + count, 2 - count);
        if (got <= 0)
            return -1;
        count += static_cast<std::size_t>(got);
        if (bytes[0] != '\r')
            return -1;
    }
    return bytes[1] == '\n' ? 0 : -1;
}

int sendCRLF(int sock) noexcept
{
    if (wait_for_repeating(sock, Direction::writable, client_side_wait_seconds) <= 0)
        return -1;
    ssize_t written = vetrel::transport_send(sock, "\r\n", 2, MSG_NOSIGNAL);
    return written <= 0 ? -1 : 0;
}

unsigned int getChunkSize(const char *line) noexcept
{
    if (!line)
        return VETREL_CHUNK_SIZE_INVALID;
    return parse_chunk_size(line);
}

}  // extern "C"

namespace vetrel {

void trace_line_read(int maximum_length)
{
    dprintf(7, "%s:%d::Inside getSocketLine len = %d\n", __FILE_NAME__, __LINE__, maximum_length);
    dprintf(7, "%s:%d::Inside getSocketLine\n", __FILE_NAME__, __LINE__);
}

std::size_t take_whole_lines(int sock, char *buffer, std::size_t room,
                             const std::function<LineVerdict(std::string_view line)> &judge)
{
    ssize_t peeked;
    do
        peeked = transport_recv(sock, buffer, room, MSG_PEEK | MSG_DONTWAIT);
    while (peeked < 0 && errno == EINTR);
    if (peeked <= 0)
        return 0;
    std::string_view waiting(buffer, static_cast<std::size_t>(peeked));
    std::size_t accepted = 0;
    while (accepted < waiting.size()) {
        std::size_t lf = waiting.find('\n', accepted);
        if (lf == std::string_view::npos)
            break;
        LineVerdict verdict = judge(waiting.substr(accepted, lf + 1 - accepted));
        if (verdict == LineVerdict::stop)
            break;
        accepted = lf + 1;
        if (verdict == LineVerdict::take_and_stop)
            break;
    }
    // The accepted bytes already wait in the socket, so this read takes them all at once.
    std::size_t taken = 0;
    while (taken < accepted) {
        ssize_t got = transport_recv(sock, buffer + taken, accepted - taken, 0);
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0)
            break;
        taken += static_cast<std::size_t>(got);
    }
    return taken;
}

}  // namespace vetrel
