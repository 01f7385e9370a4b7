#include "scan_setup.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string_view>

#include "state_root.h"
#include "util/safe_files.h"
#include "vetrel/globals.h"
#include "vetrel/paths.h"

namespace vetreld {

namespace {

// The scan files hold what clients downloaded: besides the daemon, only the members of the scan
// directory's group (the anti-virus daemon's, when the administrator gives it) may read them. The
// directories above it hold nothing else and must be passable to that daemon.
constexpr mode_t scan_dir_mode = 0750;
constexpr mode_t scan_parent_mode = 0755;

bool scanning() { return virusscan != 0 && VIRFILE_DIR[0] != '\0'; }

// Whether something accepts a connection on the Unix socket at path; otherwise why not.
std::string socket_answers(const std::string &path)
{
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // The copy below includes the terminating NUL, so a path exactly as long as the array is
    // refused too: with the 108 bytes of Linux, 107 characters still fit.
    if (path.size() >= sizeof address.sun_path)
        return "its path is too long";
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return std::strerror(errno);
    int connected = connect(fd, reinterpret_cast<const sockaddr *>(&address), sizeof address);
    // Kept before close, which may overwrite errno.
    int error = errno;
    close(fd);
    return connected == 0 ? std::string() : std::strerror(error);
}

}  // namespace

std::string prepare_scan_dir()
{
    if (!scanning())
        return {};
    const std::string dir = VIRFILE_DIR;
    struct stat status {};
    if (stat(dir.c_str(), &status) == 0)
        return S_ISDIR(status.st_mode) ? std::string()
                                       : "VIRFILE_DIR " + dir + " exists and is not a directory";
    std::string_view parent = dir;
    while (!parent.empty() && parent.back() == '/')
        parent.remove_suffix(1);
    parent = parent.substr(0, parent.empty() ? 0 : parent.rfind('/') + 1);
    int error = parent.empty() ? 0 : vetrel::make_directories(parent, scan_parent_mode);
    if (error == 0)
        error = vetrel::make_directories(dir, scan_dir_mode);
    if (error != 0)
        return "cannot create VIRFILE_DIR " + dir + ": " + std::strerror(error);
    return {};
}

std::vector<std::string> scan_warnings()
{
    std::vector<std::string> warnings;
    if (!scanning())
        return warnings;
    struct stat status {};
    if (stat(VIRFILE_DIR, &status) != 0)
        warnings.push_back(std::string("VIRFILE_DIR ") + VIRFILE_DIR +
                           " does not exist yet; vetreld creates it when it starts");
    else if (!S_ISDIR(status.st_mode))
        warnings.push_back(std::string("VIRFILE_DIR ") + VIRFILE_DIR + " is not a directory");
    struct Daemon {
        bool used;
        const char *name;
        const char *socket;
    };
    for (const Daemon &daemon : {Daemon{DoClamScan != 0, "clamd-protocol (DoClamScan)", VETREL_TOVAC_SOCKET},
                                 Daemon{DoTovaScan != 0, "TOVA (DoTovaScan)", VETREL_TOVA_SOCKET}}) {
        if (!daemon.used)
            continue;
        const std::string path = rooted(daemon.socket);
        std::string why = socket_answers(path);
        if (!why.empty())
            warnings.push_back(std::string("no ") + daemon.name + " anti-virus daemon answers at " +
                               path + " (" + why + "); every scanned response fails until one does");
    }
    return warnings;
}

}  // namespace vetreld
