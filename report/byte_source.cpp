/*
 * Both sources hand over bytes in order and give 0 at the end; the file's place is kept by its
 * descriptor, the memory's by shrinking the view.
 */
#include "byte_source.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

namespace tablegen {

FileSource::~FileSource()
{
    if (fd_ >= 0)
        ::close(fd_);
}

int FileSource::open(const std::string &path)
{
    // O_LARGEFILE: the 32-bit build must read logs beyond 2 GB too.
    fd_ = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_LARGEFILE);
    if (fd_ < 0)
        return errno;
    ::posix_fadvise(fd_, 0, 0, POSIX_FADV_SEQUENTIAL);
    return 0;
}

std::ptrdiff_t FileSource::read(char *dst, std::size_t capacity)
{
    for (;;) {
        ssize_t got = ::read(fd_, dst, capacity);
        // A signal that came before any byte is no failure: read again.
        if (got >= 0 || errno != EINTR)
            return got;
    }
}

std::ptrdiff_t MemorySource::read(char *dst, std::size_t capacity)
{
    // Given enough room, ten bytes in chunks of 4 come out as 4, 4, 2, then 0.
    std::size_t n = std::min({capacity, max_chunk_, data_.size()});
    if (n > 0)
        std::memcpy(dst, data_.data(), n);
    data_.remove_prefix(n);
    return static_cast<std::ptrdiff_t>(n);
}

} // namespace tablegen
