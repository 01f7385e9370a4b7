// What virus scanning needs outside the daemon: the directory of the scan files, and an
// anti-virus daemon answering on its socket.
#pragma once

#include <string>
#include <vector>

namespace vetreld {

// With scanning on, creates VIRFILE_DIR when it is missing, mode 0750 whatever the umask (the
// missing directories above it 0755); an existing one is left as the administrator made it. The
// scan files in it are 0640: an anti-virus daemon running as another user reads them as a member
// of the directory's group (with the set-group-ID bit on the directory, the files take its group).
// Empty when the directory is ready (or scanning is off); otherwise why it is not.
std::string prepare_scan_dir();

// For -t: what keeps scanning from working at this moment (a missing scan directory, which the
// daemon creates at start; no anti-virus daemon answering on a socket that scanning uses, which
// may start later). Nothing when scanning is off.
std::vector<std::string> scan_warnings();

}  // namespace vetreld
