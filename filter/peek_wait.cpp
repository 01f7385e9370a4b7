#include "peek_wait.h"

#include <poll.h>
#include <sys/socket.h>
#include <time.h>

#include <cerrno>

#include "transport.h"

namespace vetrel {

namespace {

enum class Wait { more, peer_done, timed_out };

// Waits until more bytes wait in sock, the peer has ended its sending, or the deadline passes.
Wait wait_for_more(int sock, PeekClock::time_point deadline)
{
    pollfd watched{sock, POLLIN | POLLRDHUP, 0};
    int ready = poll_until(watched, deadline);
    if (ready > 0)
        return watched.revents & (POLLRDHUP | POLLHUP | POLLERR | POLLNVAL) ? Wait::peer_done
                                                                           : Wait::more;
    return ready == 0 ? Wait::timed_out : Wait::peer_done;
}

// Readiness means "more than `waiting` bytes wait" while the low-water mark is raised; a TCP socket
// and a TLS session honour it, a UNIX socket reports ready at once, and then a short pause stands
// in for it.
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
        if (bytes != current_ && transport_set_low_water(sock_, bytes) == 0)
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

int poll_until(pollfd &watched, PeekClock::time_point deadline)
{
    for (;;) {
        auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - PeekClock::now()).count();
        if (left <= 0)
            return 0;
        int ready = transport_poll(&watched, 1, static_cast<int>(left));
        if (ready >= 0 || errno != EINTR)
            return ready;
    }
}

PeekEnd peek_until(int sock, std::span<char> room, PeekClock::time_point deadline,
                   const std::function<bool(std::string_view waiting)> &judge)
{
    LowWaterMark mark(sock);
    std::size_t seen = 0;
    bool peer_done = false;
    for (;;) {
        ssize_t peeked = transport_recv(sock, room.data(), room.size(), MSG_PEEK | MSG_DONTWAIT);
        if (peeked == 0)
            return PeekEnd::closed;
        if (peeked > 0) {
            std::string_view waiting(room.data(), static_cast<std::size_t>(peeked));
            if (judge(waiting))
                return PeekEnd::enough;
            if (waiting.size() >= room.size())
                return PeekEnd::full;
            if (waiting.size() == seen)
                pause_briefly();
            seen = waiting.size();
            mark.above(seen);
        } else if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
            return PeekEnd::closed;
        }
        // No byte can follow the peer's end: the reader takes what is there.
        if (peer_done)
            return PeekEnd::closed;
        Wait waited = wait_for_more(sock, deadline);
        if (waited == Wait::timed_out)
            return PeekEnd::timed_out;
        peer_done = waited == Wait::peer_done;
    }
}

}  // namespace vetrel
