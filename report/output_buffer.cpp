/*
 * Text gathers in the buffer and reaches the descriptor on flush or when an append does not fit.
 * The first write error is kept and later output is dropped, so a caller may append freely and
 * check flush once at the end.
 */
#include "output_buffer.h"

#include <algorithm>
#include <cerrno>
#include <fcntl.h>
#include <unistd.h>

namespace tablegen {

OutputFile::~OutputFile()
{
    if (fd_ >= 0)
        ::close(fd_);
}

int OutputFile::create(const std::string &path)
{
    // The modes of fopen(path, "w"); O_LARGEFILE lets the 32-bit build write past 2 GB.
    fd_ = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_LARGEFILE, 0666);
    return fd_ < 0 ? errno : 0;
}

int OutputFile::close()
{
    int fd = fd_;
    // Cleared before the close, so that the destructor cannot close the same number again, when it
    // may belong to another file.
    fd_ = -1;
    return fd >= 0 && ::close(fd) != 0 ? errno : 0;
}

// A buffer in memory starts small and doubles; one for a descriptor is allocated at its size.
OutputBuffer::OutputBuffer(int fd, std::size_t capacity)
    : fd_(fd), capacity_(fd >= 0 ? std::max<std::size_t>(capacity, 1) : 256),
      buffer_(new char[capacity_])
{
}

bool OutputBuffer::flush()
{
    if (fd_ >= 0 && size_ > 0) {
        write_all(pending());
        size_ = 0;
    }
    return error_ == 0;
}

void OutputBuffer::append_beyond_capacity(std::string_view text)
{
    if (fd_ < 0) {
        std::size_t bigger = capacity_;
        // With a capacity of 256, 250 bytes used and 300 to add, 512 would leave only 262, so 1024
        // is taken.
        while (bigger - size_ < text.size())
            bigger *= 2;
        std::unique_ptr<char[]> grown(new char[bigger]);
        std::memcpy(grown.get(), buffer_.get(), size_);
        buffer_ = std::move(grown);
        capacity_ = bigger;
    } else {
        flush();
        // The flush has put the pending bytes out first, so order is kept; shorter text now fits
        // the empty buffer.
        if (text.size() >= capacity_) {
            write_all(text);
            return;
        }
    }
    std::memcpy(buffer_.get() + size_, text.data(), text.size());
    size_ += text.size();
}

void OutputBuffer::write_all(std::string_view text)
{
    while (!text.empty() && error_ == 0) {
        ssize_t put = ::write(fd_, text.data(), text.size());
        if (put < 0) {
            if (errno != EINTR)
                error_ = errno;
            continue;
        }
        // Trying again after a write of 0 could loop forever, so it counts as an error.
        if (put == 0) {
            error_ = EIO;
            break;
        }
        text.remove_prefix(static_cast<std::size_t>(put));
    }
}

} // namespace tablegen
