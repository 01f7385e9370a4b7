// The daemon's end of the parent channel: a UNIX-domain socket on which the connection processes
// report to the parent, one message per connection, complete when the sender closes. Messages:
// "URL:" index " " url NUL (offensive page), "ADD:" url NUL and "DEL:" with 12 zero bytes (the
// URL cache count).
#pragma once

#include <poll.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace vetreld {

struct ParentMessage {
    enum class Kind { Url, Add, Del, Unknown } kind = Kind::Unknown;
    int index = 0;    // Url: the 0-based content category
    std::string url;  // Url, Add
};

ParentMessage parse_parent_message(std::string_view bytes);

class ParentChannel {
public:
    using Clock = std::chrono::steady_clock;

    ParentChannel() = default;
    ~ParentChannel();
    ParentChannel(const ParentChannel &) = delete;
    ParentChannel &operator=(const ParentChannel &) = delete;

    // Listens at path; a stale socket file left by a daemon that is gone is replaced. The socket
    // file is made 0600 whatever the umask, and a sender that is neither root nor the daemon's
    // effective user is closed unread (one level-1 line names its uid). "" when listening, else
    // why not.
    std::string open(const std::string &path);
    // Stops listening, drops unfinished messages and removes the socket file.
    void close_and_remove();
    // In a forked connection process: closes the descriptors, leaves the socket file.
    void close_in_child();

    void add_poll_fds(std::vector<pollfd> &fds) const;
    // Serves a polled descriptor if it is one of the channel's.
    void handle(const pollfd &ready);
    // Drops senders that have been silent too long; returns the milliseconds until the next such
    // deadline (-1: none).
    int expire(Clock::time_point now);

private:
    struct Sender {
        int fd;
        std::string bytes;
        Clock::time_point deadline;
    };

    void accept_senders();
    // False when the sender is finished with (message complete, broken or too long).
    bool read_sender(Sender &sender);
    void drop(Sender &sender);

    int listen_fd_ = -1;
    std::string path_;
    std::vector<Sender> senders_;
};

// What the daemon does with a complete message.
void apply_parent_message(std::string_view bytes);

}  // namespace vetreld
