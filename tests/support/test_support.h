// Helpers shared by the unit tests: connected socket pairs, a private state root, and a capture
// of the debug log.
#pragma once

#include <cstdio>
#include <string>

namespace vetrel::test {

// A connected pair of stream sockets; both ends are closed on destruction unless released.
class SocketPair {
public:
    SocketPair();
    ~SocketPair();
    SocketPair(const SocketPair &) = delete;
    SocketPair &operator=(const SocketPair &) = delete;

    int ours() const { return fds_[0]; }    // the library's side
    int peer() const { return fds_[1]; }    // the other side, driven by the test
    void close_peer();
    void close_ours();
    // Writes all bytes on the peer side (fails the test otherwise).
    void peer_send(const std::string &bytes) const;
    // Bytes waiting on the peer side within timeout_ms (stops at the first quiet period).
    std::string peer_receive(int timeout_ms = 200) const;
    // Bytes waiting on our side, without consuming them.
    std::string peek_ours() const;

private:
    int fds_[2];
};

// A fresh temporary directory made the library's root (vetrel_root) for the test's lifetime,
// with the documented directory tree below it; removed with everything in it afterwards.
class TempRoot {
public:
    TempRoot();
    ~TempRoot();
    TempRoot(const TempRoot &) = delete;
    TempRoot &operator=(const TempRoot &) = delete;

    const std::string &path() const { return path_; }
    // path() followed by a documented absolute path.
    std::string under(const std::string &documented) const { return path_ + documented; }

private:
    std::string path_;
};

// Sends the library's debug log to a temporary stream at the given threshold; text() reads what
// was written so far. Restores the unconfigured logger on destruction.
class LogCapture {
public:
    explicit LogCapture(int threshold = 7);
    ~LogCapture();
    LogCapture(const LogCapture &) = delete;
    LogCapture &operator=(const LogCapture &) = delete;

    std::string text() const;
    bool contains(const std::string &needle) const { return text().find(needle) != std::string::npos; }

private:
    FILE *stream_;
};

// Everything written to stream (stdout or stderr) while the capture lives, at the descriptor
// level, so that writes of the code under test land here too.
class StreamCapture {
public:
    explicit StreamCapture(FILE *stream);
    ~StreamCapture();
    StreamCapture(const StreamCapture &) = delete;
    StreamCapture &operator=(const StreamCapture &) = delete;

    // Ends the capture (the stream is restored) and returns what it caught.
    std::string text();

private:
    void restore();
    FILE *stream_;
    FILE *file_;
    int saved_ = -1;
};

// Writes all of bytes to fd (a socket; no SIGPIPE); false when the peer stopped taking them.
bool send_all(int fd, const std::string &bytes);

// A text as the debug log writes it inside a line: control bytes other than tab (and DEL) as
// %0A-style escapes. For the reference models that predict log lines.
std::string logged_text(const std::string &text);

// Whole contents of a file ("" when it cannot be read).
std::string read_file(const std::string &path);
void write_file(const std::string &path, const std::string &contents);

// text compressed at the best level with the window bits of deflateInit2: 16 + MAX_WBITS for a
// gzip stream, MAX_WBITS for a zlib stream, -MAX_WBITS for raw deflate.
std::string compressed(const std::string &text, int window_bits);

}  // namespace vetrel::test
