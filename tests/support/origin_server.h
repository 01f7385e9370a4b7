// A scripted HTTP origin on a loopback port, served from a thread: for each connection it reads
// one request (header, plus a body of the announced Content-Length), records it, and answers with
// the next canned reply. Enough to check what a proxy forwards and relays, byte for byte.
#pragma once

#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace vetrel::test {

struct OriginReply {
    std::string bytes;        // written as they are after the request was read
    bool keep_alive = false;  // wait for another request on the connection instead of closing
};

class OriginServer {
public:
    OriginServer();
    ~OriginServer();
    OriginServer(const OriginServer &) = delete;
    OriginServer &operator=(const OriginServer &) = delete;

    uint16_t port() const { return port_; }
    // Replies are used in order, one per request; the last one repeats.
    void add_reply(OriginReply reply);
    // Every request received so far, in order (header and body as they arrived).
    std::vector<std::string> requests() const;
    int connections() const;

private:
    void serve();
    void serve_connection(int fd);
    OriginReply next_reply();

    int listen_fd_ = -1;
    uint16_t port_ = 0;
    mutable std::mutex mutex_;
    std::deque<OriginReply> replies_;
    std::vector<std::string> requests_;
    int connections_ = 0;
    std::thread thread_;
};

// A loopback port with nothing listening on it.
uint16_t unused_loopback_port();

}  // namespace vetrel::test
