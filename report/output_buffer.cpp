#include "output_buffer.h"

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
    fd_ = -1;
    return fd >= 0 && ::close(fd) != 0 ? errno : 0;
}

OutputBuffer::OutputBuffer(int fd, std::size_t capacity) : fd_(fd), capacity_(capacity)
{
    if (fd_ >= 0)
        pending_.reserve(capacity_);
}

bool OutputBuffer::flush()
{
    if (fd_ >= 0 && !pending_.empty()) {
        write_all(pending_);
        pending_.clear();
    }
    return error_ == 0;
}

void OutputBuffer::append_large(std::string_view text)
{
    flush();
    if (text.size() >= capacity_)
        write_all(text);
    else
        pending_.append(text);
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
        if (put == 0) {
            error_ = EIO;
            break;
        }
        text.remove_prefix(static_cast<std::size_t>(put));
    }
}

} // namespace tablegen
