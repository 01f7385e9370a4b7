#include "header_arrival.h"

#include <chrono>
#include <cstdlib>
#include <memory>
#include <span>

#include "ownership.h"
#include "peek_wait.h"
#include "vetrel/httpHeader.h"

namespace vetrel {

namespace {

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
    PeekClock::time_point deadline = PeekClock::now() + std::chrono::seconds(seconds);
    std::size_t searched = 0;
    auto whole = [&searched](std::string_view waiting) {
        if (header_end(waiting, searched) != std::string_view::npos)
            return true;
        searched = waiting.size();
        return false;
    };
    for (;;) {
        switch (peek_until(sock, room.space(), deadline, whole)) {
        case PeekEnd::enough:
            return HeaderArrival::whole;
        case PeekEnd::full:
            if (!room.grow())
                return HeaderArrival::too_large;
            break;
        case PeekEnd::closed:
            return HeaderArrival::closed;
        case PeekEnd::timed_out:
            return HeaderArrival::timed_out;
        }
    }
}

}  // namespace vetrel
