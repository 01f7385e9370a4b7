// What virus scanning needs outside the daemon: the directory of the scan files, and an
// anti-virus daemon answering on its socket.
#pragma once

#include <string>
#include <vector>

namespace vetreld {

// With scanning on, creates VIRFILE_DIR (and the directories above it) when it is missing, with
// mode 0755 so that an anti-virus daemon running as another user can read the scan files in it.
// Empty when the directory is ready (or scanning is off); otherwise why it is not.
std::string prepare_scan_dir();

// For -t: what keeps scanning from working at this moment (a missing scan directory, which the
// daemon creates at start; no anti-virus daemon answering on a socket that scanning uses, which
// may start later). Nothing when scanning is off.
std::vector<std::string> scan_warnings();

}  // namespace vetreld
