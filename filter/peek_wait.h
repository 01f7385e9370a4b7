// Waiting, without taking a byte, until the bytes that wait in a socket are enough for a reader
// (a whole request header, a tunnel's ClientHello), under one deadline for the whole wait, so that
// a peer sending a byte now and then cannot hold a process longer than its time-out.
#pragma once

#include <poll.h>

#include <chrono>
#include <functional>
#include <span>
#include <string_view>

namespace vetrel {

enum class PeekEnd {
    enough,     // the judge found the waiting bytes enough
    full,       // the room is full and the judge wants more
    closed,     // the peer ended its sending or the socket failed first
    timed_out,  // the deadline passed first
};

using PeekClock = std::chrono::steady_clock;

// Polls one descriptor (through the transport) until one of watched.events or the deadline:
// poll's result, with an interrupted wait repeated; 0 once the deadline has passed.
int poll_until(pollfd &watched, PeekClock::time_point deadline);

// Peeks what waits in sock into room, again each time more arrives, and asks judge about all of it
// until judge says it is enough. The bytes stay in the socket for the reader.
PeekEnd peek_until(int sock, std::span<char> room, PeekClock::time_point deadline,
                   const std::function<bool(std::string_view waiting)> &judge);

}  // namespace vetrel
