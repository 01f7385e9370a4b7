// A parent daemon's end of the parent channel for tests: listens on a UNIX socket path and reads
// what the library's connection processes send.
#pragma once

#include <string>

namespace vetrel::test {

class ParentListener {
public:
    explicit ParentListener(const std::string &path);
    ~ParentListener();
    ParentListener(const ParentListener &) = delete;
    ParentListener &operator=(const ParentListener &) = delete;

    // Accepts the next sender (waiting at most 1 s) and reads until it closes; "-" when nobody
    // connected.
    std::string receive() const;
    // Accepts the next sender (waiting at most 1 s) and closes its connection unread.
    void accept_and_close() const;

private:
    int fd_;
};

}  // namespace vetrel::test
