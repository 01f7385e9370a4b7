#include "cache_file.h"

#include <fcntl.h>
#include <pthread.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <ctime>

namespace vetrel {

namespace {

// The file is a regular file reached by its own name. O_NONBLOCK keeps a FIFO put in its place
// from holding the open; on a regular file it changes nothing.
int open_regular_file(const char *path, int access)
{
    int fd = open(path, access | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0)
        return -1;
    struct stat status {};
    if (fstat(fd, &status) != 0 || !S_ISREG(status.st_mode)) {
        close(fd);
        return -1;
    }
    return fd;
}

datum key_datum(std::string_view key)
{
    return datum{const_cast<char *>(key.data()), static_cast<int>(key.size())};
}

RecordBytes adopt(datum fetched)
{
    RecordBytes record;
    record.bytes.reset(fetched.dptr);
    record.size = fetched.dptr && fetched.dsize > 0 ? static_cast<std::size_t>(fetched.dsize) : 0;
    return record;
}

// The verdict cache's reader, kept open across the lookups of a process: opening the file for
// every request cost more than the lookup. gdbm's own lock would keep a kept reader's shared lock
// for as long as it is open and shut every writer out, so the reader is opened without it and takes
// the same lock itself (gdbm locks with flock where the system has it, as Linux does), shared and
// without waiting, around each lookup only; a writer holds its exclusive lock from its open to its
// close. Under the shared lock no writer is inside the file, and the file's identity, size and
// modification time, compared with those of the reader's open, tell whether anything was written
// since then (gdbm's reader caches the directory and buckets it read): a changed file is opened
// again before the lookup. A lock that is refused is a miss, as an open refused by a writer's lock
// was before. The lock is taken on the very open file that gdbm reads (a duplicate of its
// descriptor), so the name cannot be swapped between the two.
//
// A process forked while the reader is open shares its lock with the parent (flock belongs to the
// open file, which both hold): the child opens a reader of its own instead.
class KeptReader {
public:
    KeptReader() { pthread_atfork(nullptr, nullptr, [] { forked = true; }); }
    ~KeptReader() { close_all(); }

    RecordBytes fetch(const std::string &path, std::string_view key)
    {
        if (forked) {
            forked = false;
            if (lock_fd_ >= 0) {
                // The parent's: closed here without touching the lock, which stays the parent's.
                file_.reset();
                close(lock_fd_);
                lock_fd_ = -1;
                path_.clear();
            }
        }
        if (path != path_ || lock_fd_ < 0) {
            close_all();
            if (!open_locked(path))
                return {};
        } else if (flock(lock_fd_, LOCK_SH | LOCK_NB) != 0) {
            return {};
        } else if (changed(path)) {
            close_all();
            if (!open_locked(path))
                return {};
        }
        datum fetched = gdbm_fetch(file_.get(), key_datum(key));
        flock(lock_fd_, LOCK_UN);
        return adopt(fetched);
    }

private:
    // Opens the file and leaves it share-locked; false (nothing open) when it cannot. The path is
    // kept first: without memory for it, nothing is open yet, and no lock is left behind to shut
    // out the stores (this process's own included).
    bool open_locked(const std::string &path)
    {
        path_ = path;
        lock_fd_ = open_regular_file(path.c_str(), O_RDONLY);
        if (lock_fd_ < 0)
            return false;
        if (flock(lock_fd_, LOCK_SH | LOCK_NB) != 0 || fstat(lock_fd_, &opened_) != 0) {
            close_all();
            return false;
        }
        int gdbm_fd = fcntl(lock_fd_, F_DUPFD_CLOEXEC, 0);
        if (gdbm_fd >= 0)
            file_.reset(gdbm_fd_open(gdbm_fd, path.c_str(), 0,
                                     GDBM_READER | GDBM_NOLOCK | GDBM_FAST | GDBM_CLOERROR, nullptr));
        if (!file_) {
            close_all();
            return false;
        }
        return true;
    }

    bool changed(const std::string &path) const
    {
        struct stat now {};
        return lstat(path.c_str(), &now) != 0 || now.st_dev != opened_.st_dev ||
               now.st_ino != opened_.st_ino || now.st_size != opened_.st_size ||
               now.st_mtim.tv_sec != opened_.st_mtim.tv_sec ||
               now.st_mtim.tv_nsec != opened_.st_mtim.tv_nsec;
    }

    void close_all()
    {
        file_.reset();
        if (lock_fd_ >= 0)
            close(lock_fd_);
        lock_fd_ = -1;
        path_.clear();
    }

    static inline volatile bool forked = false;

    Gdbm file_;
    int lock_fd_ = -1;
    struct stat opened_ {};
    std::string path_;
};

// Set while a store of this process has the cache open as a writer.
std::atomic<bool> writer_busy{false};

// Only a store that interrupts another one of the same process (from a signal handler or a second
// thread) finds the flag set. The one interrupted may not run again until this one returns, so
// spinning on the flag could last for ever: the wait is a few short sleeps, then the store fails
// as one refused by another process's lock does. Other processes' locks are never waited for.
constexpr long first_pause_ns = 1'000'000;
constexpr long longest_pause_ns = 16'000'000;
constexpr long writer_wait_limit_ns = 200'000'000;

}  // namespace

Gdbm open_existing_database(const char *path, int gdbm_flags, int block_size)
{
    if (!path)
        return nullptr;
    int access = (gdbm_flags & GDBM_OPENMASK) == GDBM_READER ? O_RDONLY : O_RDWR;
    int fd = open_regular_file(path, access);
    if (fd < 0)
        return nullptr;
    return Gdbm(gdbm_fd_open(fd, path, block_size, gdbm_flags | GDBM_CLOERROR | GDBM_CLOEXEC, nullptr));
}

RecordBytes fetch_with_kept_reader(const std::string &path, std::string_view key)
{
    static KeptReader reader;
    return reader.fetch(path, key);
}

bool WriterTurn::take()
{
    long pause_ns = first_pause_ns;
    long waited_ns = 0;
    for (;;) {
        bool expected = false;
        if (writer_busy.compare_exchange_strong(expected, true))
            return held_ = true;
        if (waited_ns >= writer_wait_limit_ns)
            return false;
        // An interrupted sleep counts whole, so the number of tries stays bounded.
        timespec pause{0, pause_ns};
        nanosleep(&pause, nullptr);
        waited_ns += pause_ns;
        pause_ns = std::min(2 * pause_ns, longest_pause_ns);
    }
}

WriterTurn::~WriterTurn()
{
    if (held_)
        writer_busy.store(false);
}

}  // namespace vetrel
