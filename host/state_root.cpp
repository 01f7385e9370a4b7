/*
 * Paths are formed by putting the root directly in front of a documented path, so an empty root
 * leaves that path as it is. The directories have to be prepared before the cache is renewed,
 * because creating the database does not create its directory. The first failure ends the work and
 * comes back as text.
 */
#include "state_root.h"

#include <gdbm.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>

#include "vetrel/globals.h"
#include "vetrel/paths.h"

namespace vetreld {

std::string rooted(const char *documented_path)
{
    // The length is bounded by the array, so a root that fills it without a NUL is not read past
    // its end.
    return std::string(vetrel_root, strnlen(vetrel_root, sizeof vetrel_root)) + documented_path;
}

std::string prepare_state_root()
{
    namespace fs = std::filesystem;
    const fs::path dirs[] = {rooted(VETREL_CONFIG_DIR), rooted(VETREL_LOG_DIR),
                             fs::path(rooted(VETREL_PARENT_SOCKET)).parent_path(),
                             fs::path(rooted(VETREL_CACHE_FILE)).parent_path()};
    for (const fs::path &dir : dirs) {
        std::error_code error;
        fs::create_directories(dir, error);
        if (error)
            return "cannot create " + dir.string() + ": " + error.message();
    }
    return {};
}

std::string renew_verdict_cache()
{
    std::string path = rooted(VETREL_CACHE_FILE);
    std::string fresh = path + ".new";
    std::remove(fresh.c_str());
    GDBM_FILE cache = gdbm_open(fresh.c_str(), 0, GDBM_NEWDB, 0666, nullptr);
    if (!cache)
        return "cannot create the verdict cache " + fresh + ": " + gdbm_strerror(gdbm_errno);
    // Closed before the rename, so that the file is complete once it has its final name.
    gdbm_close(cache);
    if (std::rename(fresh.c_str(), path.c_str()) != 0) {
        std::string why = std::strerror(errno);
        std::remove(fresh.c_str());
        return "cannot put the new verdict cache in place at " + path + ": " + why;
    }
    return {};
}

}  // namespace vetreld
