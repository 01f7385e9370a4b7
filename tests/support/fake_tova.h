// A scripted stand-in for the TOVA anti-virus daemon, serving one UNIX socket from a thread.
// Native protocol: it reads the request and answers the scripted reply bytes, then closes (the
// same one-request, one-reply shape serves as a clamd-protocol peer that misbehaves on purpose).
// Line protocol: greeting, request line, scripted reply lines, then "QUIT" and a closing line.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace vetrel::test {

struct FakeTovaScript {
    enum class Protocol { native, line };
    Protocol protocol = Protocol::native;
    std::string greeting = "220 TOVA ready\r\n";  // line protocol only
    std::string reply;                            // bytes sent after the request
    int delay_ms = 0;                             // a slow scan: the pause before the reply
    bool silent = false;                          // accept, read, never answer until release()
    // Native: close right after the reply (false: first record what the client sends until it
    // closes). Line: close right after the reply lines (false: wait for QUIT and answer it).
    bool close_after_reply = true;
};

class FakeTova {
public:
    FakeTova(std::string socket_path, FakeTovaScript script);
    ~FakeTova();
    FakeTova(const FakeTova &) = delete;
    FakeTova &operator=(const FakeTova &) = delete;

    bool listening() const { return listen_fd_ >= 0; }
    // What each connection sent, in order: the request, and what followed the reply (the QUIT).
    struct Exchange {
        std::string request;
        std::string after_reply;
    };
    // The exchanges finished so far, once at least `expected` have (or after 5 s without).
    std::vector<Exchange> exchanges(std::size_t expected = 1) const;
    // Lets a silent daemon close the connections it holds.
    void release() { released_ = true; }
    // Waits until the daemon holds a connection and has read its request (silent mode), at most
    // time_limit; false when it does not come to that.
    bool wait_until_holding(std::chrono::milliseconds time_limit) const;

private:
    void serve();
    void serve_connection(int fd);
    void record(const Exchange &exchange);
    void set_holding(bool holding);
    bool wait_readable(int fd, int timeout_ms) const;
    std::string read_request(int fd, bool up_to_line_end) const;
    std::string read_until_close(int fd, const std::string &stop_after) const;

    std::string path_;
    FakeTovaScript script_;
    int listen_fd_ = -1;
    int stop_pipe_[2] = {-1, -1};
    std::atomic<bool> released_{false};
    mutable std::mutex mutex_;
    bool holding_ = false;  // guarded by mutex_
    mutable std::condition_variable finished_;  // an exchange recorded, or holding_ changed
    std::vector<Exchange> exchanges_;
    std::thread thread_;
};

}  // namespace vetrel::test
