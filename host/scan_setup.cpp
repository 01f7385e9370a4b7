/*
 * Both entry points first ask the same predicate whether scanning is configured, and do nothing
 * when it is not. One changes the file system until the scan directory exists; the other only
 * looks, collecting text about the directory and about each scanner in use, whose Unix socket it
 * probes by connecting and hanging up at once. They share no state but the configuration globals,
 * so these must be set before either is called.
 */
#include "scan_setup.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

#include "state_root.h"
#include "vetrel/globals.h"
#include "vetrel/paths.h"

namespace vetreld {

namespace {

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
    // A directory that is already there is accepted with the mode it has. When stat fails for
    // whatever reason, creation is tried and reports the error.
    if (stat(dir.c_str(), &status) == 0)
        return S_ISDIR(status.st_mode) ? std::string()
                                       : "VIRFILE_DIR " + dir + " exists and is not a directory";
    std::error_code error;
    std::filesystem::create_directories(dir, error);
    if (error)
        return "cannot create VIRFILE_DIR " + dir + ": " + error.message();
    // The umask may have taken bits from the new directory, so its mode is set outright; parents
    // created on the way keep what the umask left them.
    if (chmod(dir.c_str(), 0755) != 0)
        return "cannot make VIRFILE_DIR " + dir + " readable: " + std::strerror(errno);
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
