// Owners of what the C library hands out (malloc'ed memory, stdio and directory streams, file
// descriptors), each released when its owner goes out of scope.
#pragma once

#include <dirent.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <memory>

namespace vetrel {

struct FreeDeleter {
    void operator()(void *memory) const noexcept { std::free(memory); }
};

struct FileCloser {
    void operator()(FILE *file) const noexcept { std::fclose(file); }
};

struct DirCloser {
    void operator()(DIR *dir) const noexcept { closedir(dir); }
};

using MallocText = std::unique_ptr<char, FreeDeleter>;
using UniqueFile = std::unique_ptr<FILE, FileCloser>;
using UniqueDir = std::unique_ptr<DIR, DirCloser>;

class UniqueFd {
public:
    explicit UniqueFd(int fd = -1) noexcept : fd_(fd) {}
    ~UniqueFd()
    {
        if (fd_ >= 0)
            close(fd_);
    }
    UniqueFd(const UniqueFd &) = delete;
    UniqueFd &operator=(const UniqueFd &) = delete;
    int get() const noexcept { return fd_; }

private:
    int fd_;
};

}  // namespace vetrel
