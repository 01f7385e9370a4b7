// The verdict cache's gdbm file as the library opens it: an existing file only, never created and
// never reached through a symbolic link; the reader that a process keeps open across its lookups;
// and the turn that the stores of one process take.
#pragma once

#include <gdbm.h>

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>

#include "ownership.h"

namespace vetrel {

struct GdbmCloser {
    void operator()(GDBM_FILE file) const noexcept { gdbm_close(file); }
};
using Gdbm = std::unique_ptr<std::remove_pointer_t<GDBM_FILE>, GdbmCloser>;

// The database file at path, opened as gdbm_open would with gdbm_flags (GDBM_READER or
// GDBM_WRITER and their modifiers) and block_size, if it exists as a regular file: null when the
// path is missing, a symbolic link or not a regular file, or gdbm refuses it (its lock included).
Gdbm open_existing_database(const char *path, int gdbm_flags, int block_size);

// A record's bytes as gdbm handed them out.
struct RecordBytes {
    MallocText bytes;
    std::size_t size = 0;

    explicit operator bool() const { return bytes != nullptr; }
    std::string_view view() const { return {bytes.get(), size}; }
};

// The value stored under key (its exact bytes) through this process's kept reader of path; empty
// when there is no such record or the file cannot be read now (a writer holds it).
RecordBytes fetch_with_kept_reader(const std::string &path, std::string_view key);

// Holds this process's writer turn on the cache file; at most one exists at a time.
class WriterTurn {
public:
    // Waits briefly for another store of this process (a signal handler's, another thread's);
    // false when it keeps its turn for longer.
    [[nodiscard]] bool take();
    WriterTurn() = default;
    WriterTurn(const WriterTurn &) = delete;
    WriterTurn &operator=(const WriterTurn &) = delete;
    ~WriterTurn();

private:
    bool held_ = false;
};

}  // namespace vetrel
