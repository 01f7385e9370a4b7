#include "header_arrival.h"

#include <poll.h>
#include <sys/socket.h>

#include <time.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <span>

#include "ownership.h"
#include "vetrel/httpHeader.h"

namespace vetrel {

namespace {

using Clock = std::chrono::steady_clock;

// A header longer than the reader accepts needs no more waiting: the reader refuses it.
constexpr std::size_t peek_room = VETREL_MAX_HEADER_BYTES + 4;

// Where the waiting bytes are peeked: a few kilobytes on the stack hold nearly every header, and
// only a longer one takes the room of the longest accepted header from the heap (allocating and
// freeing that much for every request would have the heap trimmed and grown again each time).
class PeekRoom {
public:
    std::span<char> space()
    {
        return large_ ? std::span<char>(large_.get(), peek_room) : std::span<char>(small_);
    }
    // Moves to the large room; false when already there or when memory runs out.
    bool grow()
    {
        if (large_)
            return false;
        large_.reset(static_cast<char *>(std::malloc(peek_room)));
        return large_ != nullptr;
    }

private:
    char small_[8192];
    MallocText large_;
};

enum class Wait { more, peer_done, timed_out };

// Waits until more bytes wait in sock, the peer has ended its sending, or the deadline passes.
Wait wait_for_more(int sock, Clock::time_point deadline)
{
    for (;;) {
        auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (left <= 0)
            return Wait::timed_out;
        pollfd watched{sock, POLLIN | POLLRDHUP, 0};
        int ready = poll(&watched, 1, static_cast<int>(left));
        if (ready > 0)
            return watched.revents & (POLLRDHUP | POLLHUP | POLLERR | POLLNVAL) ? Wait::peer_done
                                                                               : Wait::more;
        if (ready == 0)
            return Wait::timed_out;
        if (errno != EINTR)
            return Wait::peer_done;
    }
}

// Readiness means "more than `waiting` bytes wait" while the low-water mark is raised; a TCP socket
// honours it, a UNIX socket reports ready at once, and then a short pause stands in for it.
class LowWaterMark {
public:
    explicit LowWaterMark(int sock) : sock_(sock) {}
    ~LowWaterMark() { set(1); }
    LowWaterMark(const LowWaterMark &) = delete;
    LowWaterMark &operator=(const LowWaterMark &) = delete;
    void above(std::size_t waiting) { set(static_cast<int>(waiting) + 1); }

private:
    void set(int bytes)
    {
        if (bytes != current_ && setsockopt(sock_, SOL_SOCKET, SO_RCVLOWAT, &bytes, sizeof bytes) == 0)
            current_ = bytes;
    }
    int sock_;
    int current_ = 1;
};

void pause_briefly()
{
    timespec pause{0, 5 * 1000 * 1000};
    nanosleep(&pause, nullptr);
}

}  // namespace

std::size_t header_end(std::string_view bytes, std::size_t from) noexcept
{
    if (bytes.starts_with("\r\n"))
        return 2;
    // The reader ends a header at a line that begins with CR LF, whatever ended the line before.
    std::size_t start = from >= 2 ? from - 2 : 0;
    std::size_t at = bytes.find("\n\r\n", start);
    return at == std::string_view::npos ? std::string_view::npos : at + 3;
}

HeaderArrival wait_for_whole_header(int sock, int seconds) noexcept
{
    PeekRoom room;
    Clock::time_point deadline = Clock::now() + std::chrono::seconds(seconds);
    std::size_t searched = 0;
    LowWaterMark mark(sock);
    bool peer_done = false;
    for (;;) {
        std::span<char> space = room.space();
        ssize_t peeked = recv(sock, space.data(), space.size(), MSG_PEEK | MSG_DONTWAIT);
        if (peeked == 0)
            return HeaderArrival::closed;
        if (peeked > 0) {
            std::string_view waiting(space.data(), static_cast<std::size_t>(peeked));
            if (header_end(waiting, searched) != std::string_view::npos)
                return HeaderArrival::whole;
            if (waiting.size() >= space.size()) {
                if (!room.grow())
                    return HeaderArrival::too_large;
                searched = waiting.size();
                continue;
            }
            if (waiting.size() == searched)
                pause_briefly();
            searched = waiting.size();
            mark.above(searched);
        } else if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
            return HeaderArrival::closed;
        }
        // No byte can follow the peer's end: the reader takes what is there.
        if (peer_done)
            return HeaderArrival::closed;
        Wait waited = wait_for_more(sock, deadline);
        if (waited == Wait::timed_out)
            return HeaderArrival::timed_out;
        peer_done = waited == Wait::peer_done;
    }
}

}  // namespace vetrel
