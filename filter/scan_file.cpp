#include "scan_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "unique_fd.h"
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

// The daemons open the file by its name under their own user, so it gets the mode a plain fopen
// would give it.
ScanFileWrite append_to_scan_file(const char *bytes, std::size_t count, bool start_over)
{
    if (virfilename[0] == '\0')
        return ScanFileWrite::not_opened;
    int flags = O_WRONLY | O_CREAT | O_CLOEXEC | (start_over ? O_TRUNC : O_APPEND);
    UniqueFd file(open(virfilename, flags, 0666));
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
    UniqueFd file(open(virfilename, O_RDONLY | O_CLOEXEC));
    if (file.get() < 0)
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
