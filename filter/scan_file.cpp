#include "scan_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "ownership.h"
#include "util/safe_files.h"
#include "vetrel/debug_log.h"
#include "vetrel/globals.h"

namespace vetrel {

bool set_scan_file_name()
{
    childpid = static_cast<int>(getpid());
    char path[sizeof VIRFILE_DIR + 32];
    int length = std::snprintf(path, sizeof path, "%.*sscanfile.%d",
                               static_cast<int>(strnlen(VIRFILE_DIR, sizeof VIRFILE_DIR)),
                               VIRFILE_DIR, childpid);
    if (length < 0 || static_cast<std::size_t>(length) >= sizeof virfilename) {
        virfilename[0] = '\0';
        dprintf(1, "scan file path %s does not fit in %zu bytes\n", path, sizeof virfilename);
        return false;
    }
    std::memcpy(virfilename, path, static_cast<std::size_t>(length) + 1);
    return true;
}

namespace {

constexpr mode_t scan_file_mode = 0640;

// The name is predictable, so another local user may have put an entry there first: a symlink to
// a file of ours, a file of theirs that they would read or rewrite between our write and the scan,
// or a hard link to one of our files. Only a plain file of our own with no other name is used.
bool is_own_plain_file(int fd)
{
    struct stat status;
    return fstat(fd, &status) == 0 && S_ISREG(status.st_mode) && status.st_uid == geteuid() &&
           status.st_nlink == 1;
}

// Removes whatever holds the name, unless it is a directory (that is never ours to remove).
bool remove_planted_entry(const char *path)
{
    struct stat status;
    if (lstat(path, &status) != 0)
        return errno == ENOENT;
    if (S_ISDIR(status.st_mode))
        return false;
    return unlink(path) == 0 || errno == ENOENT;
}

// A new, empty file that this call made itself. It holds the bodies that clients downloaded, so
// only the anti-virus daemons may read it besides us: they open it by its name as members of its
// group, the scan directory's group when that directory has the set-group-ID bit.
int create_fresh_scan_file(const char *path)
{
    int fd = create_new_file(path, scan_file_mode);
    if (fd >= 0 || errno != EEXIST || !remove_planted_entry(path))
        return fd;
    return create_new_file(path, scan_file_mode);
}

// The scan file as this response left it, for appending; -1 when the name holds nothing of ours.
// O_NONBLOCK: a planted FIFO must not hold the process until someone reads it.
int open_own_scan_file(const char *path)
{
    int fd = open(path, O_WRONLY | O_APPEND | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd >= 0 && !is_own_plain_file(fd)) {
        close(fd);
        return -1;
    }
    return fd;
}

}  // namespace

ScanFileWrite append_to_scan_file(const char *bytes, std::size_t count, bool start_over)
{
    if (virfilename[0] == '\0')
        return ScanFileWrite::not_opened;
    int fd = start_over ? -1 : open_own_scan_file(virfilename);
    UniqueFd file(fd >= 0 ? fd : create_fresh_scan_file(virfilename));
    if (file.get() < 0)
        return ScanFileWrite::not_opened;
    std::size_t done = 0;
    while (done < count) {
        ssize_t wrote = write(file.get(), bytes + done, count - done);
        if (wrote < 0 && errno == EINTR)
            continue;
        if (wrote <= 0)
            return ScanFileWrite::short_write;
        done += static_cast<std::size_t>(wrote);
    }
    return ScanFileWrite::written;
}

long read_scan_file(char *buffer, std::size_t capacity, long offset)
{
    UniqueFd file(open(virfilename, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (file.get() < 0 || !is_own_plain_file(file.get()))
        return -1;
    std::size_t done = 0;
    while (done < capacity) {
        ssize_t got = pread(file.get(), buffer + done, capacity - done,
                            static_cast<off_t>(offset) + static_cast<off_t>(done));
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0)
            return -1;
        if (got == 0)
            break;
        done += static_cast<std::size_t>(got);
    }
    return static_cast<long>(done);
}

}  // namespace vetrel
