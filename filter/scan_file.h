// The scan file of a connection process: the body bytes of the current response as the
// anti-virus daemons are asked to scan them. One file per process (its name ends in the pid),
// emptied for every response.
#pragma once

#include <cstddef>

namespace vetrel {

// Writes VIRFILE_DIR "scanfile." pid into virfilename (and the pid into childpid); false, with an
// empty name, when the path does not fit the 50-byte global, so that no cut path is ever opened.
bool set_scan_file_name();

enum class ScanFileWrite { written, not_opened, short_write };

// Appends count bytes to the scan file named in virfilename; with start_over the file is made
// anew first, so that bytes of an earlier response never count for this one. Only a plain file of
// this process's user is ever written: a symlink is never followed, and whatever else holds the
// name (a link, another user's file) is removed and the file made anew with O_EXCL, mode 0640
// whatever the umask; a directory there, or a second entry planted in between, gives not_opened.
ScanFileWrite append_to_scan_file(const char *bytes, std::size_t count, bool start_over);

// Reads up to capacity bytes of the scan file from offset: the bytes read, 0 at its end, -1 when
// it cannot be read or the name does not hold a plain file of this process's user.
long read_scan_file(char *buffer, std::size_t capacity, long offset);

}  // namespace vetrel
