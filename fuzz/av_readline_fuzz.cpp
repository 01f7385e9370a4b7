// readline over daemon replies against a reader of one byte at a time: the same results, the same
// stored bytes and terminator, and the same bytes left in the socket after every line. The first
// input byte chooses the line limit; the rest is what the daemon sends before it closes.
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "vetrel/virusScan.h"

namespace {

struct Reference {
    const std::uint8_t *data;
    std::size_t size;
    std::size_t at = 0;

    int line(char *buffer, int max)
    {
        int stored = 0;
        while (stored < max - 1) {
            if (at == size) {
                if (stored == 0)
                    return 0;
                buffer[stored] = '\0';
                return stored + 1;
            }
            char c = static_cast<char>(data[at++]);
            buffer[stored++] = c;
            if (c == '\n') {
                buffer[stored] = '\0';
                return stored;
            }
        }
        buffer[stored] = '\0';
        return stored + 1;
    }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    if (size < 1 || size > 65536)
        return 0;
    int max = 1 + data[0] % 64;
    Reference reference{data + 1, size - 1};
    int fds[2];
    if (socketpair(AF_UNIX, SOCK_STREAM, 0, fds) != 0)
        return 0;
    std::size_t sent = 0;
    while (sent < reference.size) {
        ssize_t n = send(fds[1], reference.data + sent, reference.size - sent, MSG_NOSIGNAL);
        if (n <= 0)
            std::abort();
        sent += static_cast<std::size_t>(n);
    }
    close(fds[1]);
    std::vector<char> got(static_cast<std::size_t>(max) + 1, '#');
    std::vector<char> want(static_cast<std::size_t>(max) + 1, '#');
    // A limit of 1 reads nothing, so the loop stops after the first round.
    for (int round = 0; round <= static_cast<int>(size); ++round) {
        int result = readline(fds[0], got.data(), max);
        int expected = reference.line(want.data(), max);
        if (result != expected)
            std::abort();
        if (expected <= 0 || max == 1)
            break;
        std::size_t stored = want.data()[expected - 1] == '\n' ? static_cast<std::size_t>(expected)
                                                               : static_cast<std::size_t>(expected) - 1;
        if (std::memcmp(got.data(), want.data(), stored + 1) != 0)
            std::abort();
    }
    close(fds[0]);
    return 0;
}
