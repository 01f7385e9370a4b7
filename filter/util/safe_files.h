// Files and directories that the daemon and the library make for themselves: each gets exactly
// the mode asked for, whatever the umask of whoever started the process, and a symbolic link
// where the file goes is never followed.
#pragma once

#include <sys/types.h>

#include <string_view>

namespace vetrel {

// Opens the file at path for appending (close-on-exec). A missing file is made with exactly mode;
// an existing plain file of this user that group or others may write stops being writable by
// them (an older release may have made it under umask 000), and keeps the rest of its mode.
// A symbolic link at path is never followed: -1 with errno ELOOP. Other failures: -1 with the
// errno of open.
int open_append_only(const char *path, mode_t mode);

// Opens the file at path for writing it anew (emptied, close-on-exec), with the rules of
// open_append_only for a missing file, an existing one and a symbolic link.
int open_to_rewrite(const char *path, mode_t mode);

// Makes a new file at path for reading and writing (gdbm reads what it writes), with exactly
// mode (close-on-exec); whatever holds the name already, a symbolic link included, is left alone:
// -1 with errno EEXIST.
int create_new_file(const char *path, mode_t mode);

// Makes the directory dir and every missing directory above it, each with exactly mode; the
// directories that exist (through symbolic links too) are left as they are. 0 when dir is a
// directory afterwards, else the errno of the step that failed (ENOTDIR when a part of the path
// is something else).
int make_directories(std::string_view dir, mode_t mode);

}  // namespace vetrel
