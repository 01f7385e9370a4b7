/*
 * Listens from construction on, so a sender can connect and wait in the queue before the test
 * calls receive() or accept_and_close(). Each of these calls takes at most one connection.
 */
#include "parent_listener.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <gtest/gtest.h>

namespace vetrel::test {

ParentListener::ParentListener(const std::string &path) : fd_(socket(AF_UNIX, SOCK_STREAM, 0))
{
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // The last byte of the zeroed sun_path is never written, so the path stays terminated.
    std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
    if (bind(fd_, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0 ||
        listen(fd_, 8) != 0)
        ADD_FAILURE() << "cannot listen on " << path << ": " << std::strerror(errno);
}

ParentListener::~ParentListener() { close(fd_); }

std::string ParentListener::receive() const
{
    pollfd ready{fd_, POLLIN, 0};
    if (poll(&ready, 1, 1000) != 1)
        return "-";
    int sender = accept(fd_, nullptr, nullptr);
    std::string bytes;
    char buffer[256];
    ssize_t got;
    // A sender that closes without writing gives an empty string, which differs from "-".
    while ((got = read(sender, buffer, sizeof buffer)) > 0)
        bytes.append(buffer, static_cast<std::size_t>(got));
    close(sender);
    return bytes;
}

void ParentListener::accept_and_close() const
{
    pollfd ready{fd_, POLLIN, 0};
    if (poll(&ready, 1, 1000) == 1)
        close(accept(fd_, nullptr, nullptr));
}

}  // namespace vetrel::test
