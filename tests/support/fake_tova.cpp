/*
 * Answers clients on a UNIX socket as a script tells it, from one thread and one connection at a
 * time, and records what each client sent. A connection runs through greeting, request and reply,
 * or is held without an answer when the script is silent. The test's threads wait on finished_ for
 * recorded exchanges or for the holding flag, both guarded by mutex_. released_ and the stop pipe
 * end the thread's waits when the object is destroyed.
 */
#include "fake_tova.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>

#include "test_support.h"

namespace vetrel::test {

FakeTova::FakeTova(std::string socket_path, FakeTovaScript script)
    : path_(std::move(socket_path)), script_(std::move(script))
{
    // bind fails on a path that still exists, such as a socket file from an earlier run.
    unlink(path_.c_str());
    if (pipe2(stop_pipe_, O_CLOEXEC) != 0)
        return;
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::snprintf(address.sun_path, sizeof address.sun_path, "%s", path_.c_str());
    if (fd < 0 || bind(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0 ||
        listen(fd, 16) != 0) {
        if (fd >= 0)
            close(fd);
        return;
    }
    listen_fd_ = fd;
    // Started last, when the socket already listens, so a client can connect as soon as the
    // constructor returns.
    thread_ = std::thread([this] { serve(); });
}

FakeTova::~FakeTova()
{
    // Set before the stop byte, as a silent connection loops until it sees this flag. The join
    // then comes before the closes, because the thread still uses the descriptors.
    released_ = true;
    if (stop_pipe_[1] >= 0 && write(stop_pipe_[1], "x", 1) < 0)
        std::perror("fake TOVA stop");
    if (thread_.joinable())
        thread_.join();
    for (int fd : {listen_fd_, stop_pipe_[0], stop_pipe_[1]})
        if (fd >= 0)
            close(fd);
    unlink(path_.c_str());
}

std::vector<FakeTova::Exchange> FakeTova::exchanges(std::size_t expected) const
{
    std::unique_lock lock(mutex_);
    // After 5 s without enough exchanges those there are get returned, so the count may fall short
    // of expected.
    finished_.wait_for(lock, std::chrono::seconds(5), [&] { return exchanges_.size() >= expected; });
    return exchanges_;
}

// Readable within timeout_ms; false as well when the daemon is being stopped.
bool FakeTova::wait_readable(int fd, int timeout_ms) const
{
    pollfd watched[2] = {{fd, POLLIN, 0}, {stop_pipe_[0], POLLIN, 0}};
    int ready = poll(watched, 2, timeout_ms);
    // The stop byte is never read, so once written it makes this and each later call return false
    // at once.
    return ready > 0 && watched[1].revents == 0 && watched[0].revents != 0;
}

void FakeTova::serve()
{
    while (wait_readable(listen_fd_, -1)) {
        int fd = accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0)
            continue;
        serve_connection(fd);
        close(fd);
    }
}

// The request: what one read brings (native), or the bytes up to the line feed (line protocol).
std::string FakeTova::read_request(int fd, bool up_to_line_end) const
{
    std::string request;
    char buffer[4096];
    while (wait_readable(fd, 5000)) {
        // One byte at a time in the line protocol, so that whatever follows the line feed is left
        // for read_until_close.
        ssize_t got = read(fd, buffer, up_to_line_end ? 1 : sizeof buffer);
        if (got <= 0)
            break;
        request.append(buffer, static_cast<std::size_t>(got));
        if (!up_to_line_end || request.back() == '\n')
            break;
    }
    return request;
}

// What the client sends until it closes, or until it has sent stop_after.
std::string FakeTova::read_until_close(int fd, const std::string &stop_after) const
{
    std::string text;
    char c;
    while (wait_readable(fd, 5000) && read(fd, &c, 1) == 1) {
        text += c;
        if (!stop_after.empty() && text.ends_with(stop_after))
            break;
    }
    return text;
}

void FakeTova::serve_connection(int fd)
{
    bool line = script_.protocol == FakeTovaScript::Protocol::line;
    Exchange exchange;
    if (line && !script_.silent) {
        send_all(fd, script_.greeting);
        // A 4 or 5 opens a refusal: no request is awaited, and whatever the client still sends is
        // kept in after_reply.
        if (script_.greeting.starts_with("4") || script_.greeting.starts_with("5")) {
            exchange.after_reply = read_until_close(fd, "");
            record(exchange);
            return;
        }
    }
    exchange.request = read_request(fd, line);
    if (script_.silent) {
        set_holding(true);
        // Ends when the client sends more or closes, or when the destructor releases it.
        while (!released_ && !wait_readable(fd, 10)) {
        }
        set_holding(false);
    } else {
        if (script_.delay_ms > 0)
            std::this_thread::sleep_for(std::chrono::milliseconds(script_.delay_ms));
        send_all(fd, script_.reply);
        if (!script_.close_after_reply) {
            exchange.after_reply = read_until_close(fd, line ? "QUIT\r\n" : "");
            if (line)
                send_all(fd, "221 TOVA closing connection\r\n");
        }
    }
    record(exchange);
}

bool FakeTova::wait_until_holding(std::chrono::milliseconds time_limit) const
{
    std::unique_lock lock(mutex_);
    return finished_.wait_for(lock, time_limit, [&] { return holding_; });
}

void FakeTova::set_holding(bool holding)
{
    std::lock_guard lock(mutex_);
    // finished_ is shared with record(); each waiter tests its own condition again, so a wake-up
    // meant for the other does no harm.
    holding_ = holding;
    finished_.notify_all();
}

void FakeTova::record(const Exchange &exchange)
{
    std::lock_guard lock(mutex_);
    exchanges_.push_back(exchange);
    finished_.notify_all();
}

}  // namespace vetrel::test
