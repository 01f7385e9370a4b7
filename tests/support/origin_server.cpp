/*
 * Runs a scripted HTTP server on one background thread, which serves its connections one after
 * another. It records a request before sending the reply, so a client that has its reply already
 * finds the request in requests(). The mutex guards the reply queue, the request list and the
 * connection count, which the test's thread and the server thread share.
 */
#include "origin_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <strings.h>

#include "test_support.h"

namespace vetrel::test {

namespace {

// The zeroed address asks for port 0, so the kernel picks a free port and getsockname reads it
// back.
int listen_on_loopback(uint16_t &port)
{
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (fd < 0 || bind(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0 ||
        listen(fd, 16) != 0 || getsockname(fd, reinterpret_cast<sockaddr *>(&address), &length) != 0)
        std::abort();
    port = ntohs(address.sin_port);
    return fd;
}

bool wait_readable(int fd, int timeout_ms)
{
    pollfd waiting{fd, POLLIN, 0};
    return poll(&waiting, 1, timeout_ms) > 0;
}

// The announced Content-Length, or -1 when the header has none.
long announced_length(const std::string &header)
{
    // Names are compared only right after a newline, so the request line is skipped and the same
    // words inside another header's value do not match.
    std::size_t at = 0;
    while ((at = header.find('\n', at)) != std::string::npos) {
        ++at;
        if (strncasecmp(header.c_str() + at, "Content-Length:", 15) == 0)
            return std::strtol(header.c_str() + at + 15, nullptr, 10);
    }
    return -1;
}

// One request: the header up to its empty line and the announced body. A POST without a length
// takes whatever follows until the peer is quiet for a quarter of a second. Empty when the peer
// closed or stayed silent for two seconds.
std::string read_request(int fd)
{
    std::string request;
    char buffer[65536];
    std::size_t header_end = std::string::npos;
    std::size_t wanted = 0;
    bool body_until_quiet = false;
    for (;;) {
        bool header_done = header_end != std::string::npos;
        // With a header of 80 bytes and a length of 20 the request is complete at 100 bytes;
        // without a body, wanted is 0 and the header alone suffices.
        if (header_done && !body_until_quiet && request.size() >= header_end + wanted)
            return request;
        if (!wait_readable(fd, header_done && body_until_quiet ? 250 : 2000))
            return request;
        ssize_t n = recv(fd, buffer, sizeof buffer, 0);
        if (n <= 0)
            return request;
        request.append(buffer, static_cast<std::size_t>(n));
        if (header_end == std::string::npos) {
            std::size_t blank = request.find("\r\n\r\n");
            if (blank != std::string::npos) {
                header_end = blank + 4;
                long length = announced_length(request.substr(0, header_end));
                wanted = length > 0 ? static_cast<std::size_t>(length) : 0;
                // Only a missing length gives -1, so a POST that announces 0 bytes ends at once
                // instead of waiting for quiet.
                body_until_quiet = length < 0 && request.compare(0, 5, "POST ") == 0;
            }
        }
    }
}

}  // namespace

OriginServer::OriginServer()
{
    listen_fd_ = listen_on_loopback(port_);
    thread_ = std::thread([this] { serve(); });
}

OriginServer::~OriginServer()
{
    // The shutdown makes a blocked accept fail, which ends serve(). The descriptor is closed only
    // after the join, so the thread cannot call accept on a number that has been reused.
    shutdown(listen_fd_, SHUT_RDWR);
    thread_.join();
    close(listen_fd_);
}

void OriginServer::add_reply(OriginReply reply)
{
    std::lock_guard lock(mutex_);
    replies_.push_back(std::move(reply));
}

std::vector<std::string> OriginServer::requests() const
{
    std::lock_guard lock(mutex_);
    return requests_;
}

int OriginServer::connections() const
{
    std::lock_guard lock(mutex_);
    return connections_;
}

OriginReply OriginServer::next_reply()
{
    std::lock_guard lock(mutex_);
    if (replies_.empty())
        return {"HTTP/1.0 200 OK\r\nContent-Length: 2\r\n\r\nok", false};
    OriginReply reply = replies_.front();
    // The last reply stays queued: with replies A and B, three requests get A, B and B.
    if (replies_.size() > 1)
        replies_.pop_front();
    return reply;
}

void OriginServer::serve()
{
    for (;;) {
        int fd = accept(listen_fd_, nullptr, nullptr);
        if (fd < 0)
            return;
        {
            // The lock must end before serve_connection, which takes the same non-recursive mutex.
            std::lock_guard lock(mutex_);
            ++connections_;
        }
        serve_connection(fd);
        close(fd);
    }
}

void OriginServer::serve_connection(int fd)
{
    for (;;) {
        std::string request = read_request(fd);
        if (request.empty())
            return;
        {
            std::lock_guard lock(mutex_);
            requests_.push_back(request);
        }
        OriginReply reply = next_reply();
        send_all(fd, reply.bytes);
        if (!reply.keep_alive)
            return;
    }
}

uint16_t unused_loopback_port()
{
    uint16_t port = 0;
    int fd = listen_on_loopback(port);
    close(fd);
    return port;
}

}  // namespace vetrel::test
