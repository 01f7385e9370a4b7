#include "listener.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "host_log.h"

namespace vetreld {

int open_listener(const char *address, int port, std::string &error)
{
    sockaddr_in where{};
    where.sin_family = AF_INET;
    where.sin_port = htons(static_cast<uint16_t>(port));
    if (inet_pton(AF_INET, address, &where.sin_addr) != 1) {
        error = std::string(address) + " is not an IPv4 address";
        return -1;
    }
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        error = std::string("cannot create the listening socket: ") + std::strerror(errno);
        return -1;
    }
    int on = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    if (bind(fd, reinterpret_cast<const sockaddr *>(&where), sizeof where) != 0 ||
        listen(fd, 128) != 0) {
        error = "cannot listen on " + std::string(address) + ":" + std::to_string(port) + ": " +
                std::strerror(errno);
        close(fd);
        return -1;
    }
    return fd;
}

AcceptResult accept_client(int listen_fd, Accepted &client)
{
    socklen_t length = sizeof client.address;
    // Blocking descriptor: the library bounds every wait on it with select.
    client.fd = accept4(listen_fd, reinterpret_cast<sockaddr *>(&client.address), &length, 0);
    if (client.fd >= 0) {
        // The library writes a response header and its body apart: without this, on a kept
        // connection the body would wait for the client's delayed acknowledgement of the header.
        int on = 1;
        setsockopt(client.fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
        return AcceptResult::Client;
    }
    switch (errno) {
    case EAGAIN:
#if EWOULDBLOCK != EAGAIN
    case EWOULDBLOCK:
#endif
    case EINTR:
    case ECONNABORTED:
        return AcceptResult::NoneWaiting;
    default:
        note(1, "accept failed: %s\n", std::strerror(errno));
        return AcceptResult::Failed;
    }
}

}  // namespace vetreld
