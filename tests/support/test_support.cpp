/*
 * Supplies the set-up and clean-up that tests share: socket pairs, a temporary root, two kinds of
 * output capture, file access and compression. The classes acquire on construction and undo it on
 * destruction. TempRoot and LogCapture change state that the whole process shares, so the end of
 * one also resets what another live one has set. LogCapture hands the library a stream of its own,
 * while StreamCapture redirects the descriptor beneath an existing stream.
 */
#include "test_support.h"

#include <zlib.h>

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "vetrel/debug_log.h"
#include "vetrel/globals.h"
#include "vetrel/paths.h"

namespace vetrel::test {

SocketPair::SocketPair()
{
    if (socketpair(AF_UNIX, SOCK_STREAM, 0, fds_) != 0) {
        ADD_FAILURE() << "socketpair: " << std::strerror(errno);
        fds_[0] = fds_[1] = -1;
    }
}

SocketPair::~SocketPair()
{
    close_peer();
    close_ours();
}

void SocketPair::close_peer()
{
    if (fds_[1] >= 0)
        close(fds_[1]);
    // The -1 marks this end as closed, so the destructor does not close a number that may since
    // belong to another descriptor.
    fds_[1] = -1;
}

void SocketPair::close_ours()
{
    if (fds_[0] >= 0)
        close(fds_[0]);
    fds_[0] = -1;
}

void SocketPair::peer_send(const std::string &bytes) const
{
    std::size_t sent = 0;
    while (sent < bytes.size()) {
        ssize_t n = send(fds_[1], bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
        if (n <= 0) {
            ADD_FAILURE() << "peer send: " << std::strerror(errno);
            return;
        }
        sent += static_cast<std::size_t>(n);
    }
}

std::string SocketPair::peer_receive(int timeout_ms) const
{
    std::string received;
    char buffer[65536];
    pollfd waiting{fds_[1], POLLIN, 0};
    // The timeout starts afresh after each chunk, so the whole call can take longer than
    // timeout_ms. When the other end is closed, poll reports the socket ready and recv returns 0,
    // which ends the loop without a wait.
    while (poll(&waiting, 1, timeout_ms) > 0) {
        ssize_t n = recv(fds_[1], buffer, sizeof buffer, MSG_DONTWAIT);
        if (n <= 0)
            break;
        received.append(buffer, static_cast<std::size_t>(n));
    }
    return received;
}

std::string SocketPair::peek_ours() const
{
    char buffer[65536];
    ssize_t n = recv(fds_[0], buffer, sizeof buffer, MSG_PEEK | MSG_DONTWAIT);
    return n > 0 ? std::string(buffer, static_cast<std::size_t>(n)) : std::string();
}

TempRoot::TempRoot()
{
    std::string pattern = (std::filesystem::temp_directory_path() / "vetrel-test-XXXXXX").string();
    // mkdtemp writes the generated name into pattern itself. On failure path_ stays empty, which
    // tells the destructor that there is nothing to remove.
    if (!mkdtemp(pattern.data())) {
        ADD_FAILURE() << "mkdtemp: " << std::strerror(errno);
        return;
    }
    path_ = pattern;
    for (const char *dir : {VETREL_CONFIG_DIR, VETREL_LOG_DIR, "/opt/Korvane/var/run/"})
        std::filesystem::create_directories(path_ + dir);
    std::snprintf(vetrel_root, sizeof vetrel_root, "%s", path_.c_str());
}

TempRoot::~TempRoot()
{
    vetrel_root[0] = '\0';
    std::error_code ignored;
    if (!path_.empty())
        std::filesystem::remove_all(path_, ignored);
}

LogCapture::LogCapture(int threshold) : stream_(std::tmpfile())
{
    dFileStreamSet(stream_);
    setDebugLevel(threshold);
    setDebugString(nullptr);
    printPID();
}

LogCapture::~LogCapture()
{
    dFileStreamSet(nullptr);
    setDebugLevel(0);
    skipPID();
    if (stream_)
        std::fclose(stream_);
}

std::string LogCapture::text() const
{
    std::fflush(stream_);
    std::string contents;
    // The stream stands at its end after writing, so its position is the number of bytes to read
    // back.
    long end = std::ftell(stream_);
    std::rewind(stream_);
    contents.resize(static_cast<std::size_t>(end));
    std::size_t got = std::fread(contents.data(), 1, contents.size(), stream_);
    contents.resize(got);
    // Going back to the end lets later log lines append, and C requires a repositioning between
    // reading and writing unless the read hit the end of the file.
    std::fseek(stream_, 0, SEEK_END);
    return contents;
}

std::string logged_text(const std::string &text)
{
    static constexpr char hex_digits[] = "0123456789ABCDEF";
    std::string logged;
    for (char c : text) {
        // Where char is signed, bytes from 0x80 up would be negative and count as control bytes
        // without this conversion. A newline, 0x0A, is split into its halves 0 and A and becomes
        // %0A.
        auto byte = static_cast<unsigned char>(c);
        if ((byte < 0x20 && c != '\t') || byte == 0x7f) {
            logged += '%';
            logged += hex_digits[byte >> 4];
            logged += hex_digits[byte & 0xf];
        } else {
            logged += c;
        }
    }
    return logged;
}

std::string read_file(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream contents;
    contents << in.rdbuf();
    return contents.str();
}

void write_file(const std::string &path, const std::string &contents)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << contents;
}

StreamCapture::StreamCapture(FILE *stream) : stream_(stream), file_(std::tmpfile())
{
    // Text buffered before the capture has to go to the original target first, or it would end up
    // in the file.
    std::fflush(stream_);
    saved_ = dup(fileno(stream_));
    dup2(fileno(file_), fileno(stream_));
}

StreamCapture::~StreamCapture()
{
    restore();
    std::fclose(file_);
}

std::string StreamCapture::text()
{
    restore();
    std::string out;
    std::rewind(file_);
    char block[512];
    for (std::size_t got; (got = std::fread(block, 1, sizeof block, file_)) > 0;)
        out.append(block, got);
    return out;
}

void StreamCapture::restore()
{
    if (saved_ < 0)
        return;
    // Text still buffered belongs to the capture, so it is flushed before the descriptor is
    // switched back. Afterwards saved_ is -1, which makes the destructor's call after text() do
    // nothing.
    std::fflush(stream_);
    dup2(saved_, fileno(stream_));
    close(saved_);
    saved_ = -1;
}

bool send_all(int fd, const std::string &bytes)
{
    std::size_t sent = 0;
    while (sent < bytes.size()) {
        ssize_t n = send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
        // A signal that interrupts send before any byte is taken is no failure, so the same bytes
        // are tried again.
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        sent += static_cast<std::size_t>(n);
    }
    return true;
}

std::string compressed(const std::string &text, int window_bits)
{
    z_stream stream{};
    deflateInit2(&stream, Z_BEST_COMPRESSION, Z_DEFLATED, window_bits, 8, Z_DEFAULT_STRATEGY);
    // The buffer covers the worst case for this input, so a single deflate call with Z_FINISH can
    // write the whole stream; total_out then gives the length to keep.
    std::string out(deflateBound(&stream, static_cast<uLong>(text.size())) + 32, '\0');
    stream.next_in = reinterpret_cast<Bytef *>(const_cast<char *>(text.data()));
    stream.avail_in = static_cast<uInt>(text.size());
    stream.next_out = reinterpret_cast<Bytef *>(out.data());
    stream.avail_out = static_cast<uInt>(out.size());
    deflate(&stream, Z_FINISH);
    out.resize(stream.total_out);
    deflateEnd(&stream);
    return out;
}

}  // namespace vetrel::test
