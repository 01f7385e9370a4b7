#include "safe_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

namespace vetrel {

namespace {

constexpr mode_t written_by_others = S_IWGRP | S_IWOTH;

// The umask has taken its bits from what open or mkdir made; the mode is set again on the
// descriptor, so that no name is looked up twice.
int with_exact_mode(int fd, mode_t mode)
{
    if (fd >= 0 && fchmod(fd, mode) != 0) {
        int error = errno;
        close(fd);
        errno = error;
        return -1;
    }
    return fd;
}

void stop_others_writing(int fd)
{
    struct stat status;
    if (fstat(fd, &status) == 0 && S_ISREG(status.st_mode) && status.st_uid == geteuid() &&
        (status.st_mode & written_by_others) != 0)
        (void)fchmod(fd, status.st_mode & 07777 & ~written_by_others);
}

int make_directory(const std::string &path, mode_t mode)
{
    if (mkdir(path.c_str(), mode) == 0) {
        int fd = open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (fd < 0)
            return errno;
        int error = fchmod(fd, mode) == 0 ? 0 : errno;
        close(fd);
        return error;
    }
    if (errno != EEXIST)
        return errno;
    struct stat status;
    if (stat(path.c_str(), &status) != 0)
        return errno;
    return S_ISDIR(status.st_mode) ? 0 : ENOTDIR;
}

// Opens path with flags (never through a link). The file is there nearly always, so it is opened
// first; a missing one is made with exactly mode. Between the open that finds it missing and the
// one that makes it, another process may make it or remove it again; a few rounds settle that.
int open_existing_or_new(const char *path, int flags, mode_t mode)
{
    flags |= O_NOFOLLOW | O_CLOEXEC;
    for (int round = 0; round < 3; ++round) {
        int fd = open(path, flags);
        if (fd >= 0) {
            stop_others_writing(fd);
            return fd;
        }
        if (errno != ENOENT)
            return -1;
        fd = open(path, flags | O_CREAT | O_EXCL, mode);
        if (fd >= 0 || errno != EEXIST)
            return with_exact_mode(fd, mode);
    }
    return -1;
}

}  // namespace

int open_append_only(const char *path, mode_t mode)
{
    return open_existing_or_new(path, O_WRONLY | O_APPEND, mode);
}

int open_to_rewrite(const char *path, mode_t mode)
{
    return open_existing_or_new(path, O_WRONLY | O_TRUNC, mode);
}

int create_new_file(const char *path, mode_t mode)
{
    constexpr int flags = O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC;
    return with_exact_mode(open(path, flags, mode), mode);
}

int make_directories(std::string_view dir, mode_t mode)
{
    if (dir.empty())
        return ENOENT;
    for (std::size_t end = dir.find('/', 1);; end = dir.find('/', end + 1)) {
        std::string path(dir.substr(0, end));
        bool repeated_slash = !path.empty() && path.back() == '/';
        if (!repeated_slash) {
            if (int error = make_directory(path, mode); error != 0)
                return error;
        }
        if (end == std::string_view::npos || end + 1 >= dir.size())
            return 0;
    }
}

}  // namespace vetrel
