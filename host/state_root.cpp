#include "state_root.h"

#include <fcntl.h>
#include <gdbm.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string_view>

#include "util/safe_files.h"
#include "vetrel/globals.h"
#include "vetrel/paths.h"

namespace vetreld {

namespace {

constexpr mode_t own_dir_mode = 0750;
constexpr mode_t shared_dir_mode = 0755;
constexpr mode_t cache_file_mode = 0600;

// A documented directory, and where the daemon's own part of it begins: "/opt/Korvane" of
// "/opt/Korvane/etc/vetrel".
struct StateDir {
    std::string_view documented;
    std::size_t own_from;
};

StateDir state_dir(std::string_view documented)
{
    while (documented.size() > 1 && documented.back() == '/')
        documented.remove_suffix(1);
    constexpr auto npos = std::string_view::npos;
    std::size_t second = documented.find('/', 1);
    std::size_t third = second == npos ? npos : documented.find('/', second + 1);
    return {documented, third == npos ? documented.size() : third};
}

std::string_view parent_of(std::string_view path)
{
    std::size_t slash = path.rfind('/');
    return slash == std::string_view::npos ? std::string_view() : path.substr(0, slash);
}

std::string mode_text(mode_t mode)
{
    char text[8];
    std::snprintf(text, sizeof text, "%04o", static_cast<unsigned>(mode & 07777));
    return text;
}

enum class Walk { go_on, stop };

// Opened without following a link, so that the mode changed is the one of the directory looked at.
Walk close_to_others(const std::string &dir, std::vector<std::string> &changed)
{
    int fd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0)
        return Walk::stop;
    struct stat status;
    Walk walk = Walk::go_on;
    if (fstat(fd, &status) != 0) {
        walk = Walk::stop;
    } else if (status.st_uid == geteuid() && (status.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
        mode_t closed = status.st_mode & 07777 & ~static_cast<mode_t>(S_IWGRP | S_IWOTH);
        if (fchmod(fd, closed) == 0)
            changed.push_back(dir + " was writable by others (mode " + mode_text(status.st_mode) +
                              "): now " + mode_text(closed));
        else
            changed.push_back(dir + " is writable by others (mode " + mode_text(status.st_mode) +
                              ") and stays so: " + std::strerror(errno));
    }
    close(fd);
    return walk;
}

std::string make(const std::string &path, mode_t mode)
{
    int error = path.empty() ? 0 : vetrel::make_directories(path, mode);
    return error == 0 ? std::string() : "cannot create " + path + ": " + std::strerror(error);
}

std::string prepare(const StateDir &dir, const std::string &root, std::vector<std::string> &changed)
{
    const std::string full = root + std::string(dir.documented);
    const std::string_view own_top = dir.documented.substr(0, dir.own_from);
    std::string error = make(root + std::string(parent_of(own_top)), shared_dir_mode);
    if (error.empty())
        error = make(full, own_dir_mode);
    if (!error.empty())
        return error;
    // From the top of the daemon's own part down, each directory before those below it.
    std::size_t end = root.size() + own_top.size();
    while (close_to_others(full.substr(0, end), changed) == Walk::go_on && end < full.size()) {
        end = full.find('/', end + 1);
        if (end == std::string::npos)
            end = full.size();
    }
    return {};
}

}  // namespace

std::string rooted(const char *documented_path)
{
    // The length is bounded by the array, so a root that fills it without a NUL is not read past
    // its end.
    return std::string(vetrel_root, strnlen(vetrel_root, sizeof vetrel_root)) + documented_path;
}

std::string prepare_state_root(std::vector<std::string> &changed)
{
    const std::string root = rooted("");
    const std::string_view socket_file = VETREL_PARENT_SOCKET;
    const std::string_view cache_file = VETREL_CACHE_FILE;
    const StateDir dirs[] = {state_dir(VETREL_CONFIG_DIR), state_dir(VETREL_LOG_DIR),
                             state_dir(parent_of(socket_file)), state_dir(parent_of(cache_file))};
    for (const StateDir &dir : dirs) {
        if (std::string error = prepare(dir, root, changed); !error.empty())
            return error;
    }
    return {};
}

std::string renew_verdict_cache()
{
    std::string path = rooted(VETREL_CACHE_FILE);
    std::string fresh = path + ".new";
    if (unlink(fresh.c_str()) != 0 && errno != ENOENT)
        return "cannot remove the unfinished verdict cache " + fresh + ": " + std::strerror(errno);
    int fd = vetrel::create_new_file(fresh.c_str(), cache_file_mode);
    if (fd < 0)
        return "cannot create the verdict cache " + fresh + ": " + std::strerror(errno);
    GDBM_FILE cache = gdbm_fd_open(fd, fresh.c_str(), 0, GDBM_NEWDB | GDBM_CLOERROR, nullptr);
    if (!cache) {
        std::string why = gdbm_strerror(gdbm_errno);
        unlink(fresh.c_str());
        return "cannot create the verdict cache " + fresh + ": " + why;
    }
    gdbm_close(cache);
    if (std::rename(fresh.c_str(), path.c_str()) != 0) {
        std::string why = std::strerror(errno);
        std::remove(fresh.c_str());
        return "cannot put the new verdict cache in place at " + path + ": " + why;
    }
    return {};
}

}  // namespace vetreld
