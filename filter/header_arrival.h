// Waiting for a whole request header under one overall deadline, so that a client sending a
// byte now and then cannot hold a process longer than the header time-out.
#pragma once

#include <cstddef>
#include <string_view>

namespace vetrel {

enum class HeaderArrival {
    whole,      // the empty line that ends a header waits in the socket
    too_large,  // more bytes wait than a header may hold, and no end among them
    closed,     // the client closed or the socket failed before a whole header arrived
    timed_out,  // the deadline passed first
};

// Where the header in bytes ends (just past the CR LF of its empty line), searching from `from`; npos when
// it does not end there yet. A header starting with its empty line ends after those two bytes.
std::size_t header_end(std::string_view bytes, std::size_t from = 0) noexcept;

// Waits, without taking a byte, until a whole header waits in sock, for at most `seconds` in all.
HeaderArrival wait_for_whole_header(int sock, int seconds) noexcept;

}  // namespace vetrel
