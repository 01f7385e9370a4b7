#include "state_root.h"

#include <gdbm.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

#include "vetrel/globals.h"
#include "vetrel/paths.h"

namespace vetreld {

std::string rooted(const char *documented_path)
{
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

std::string create_verdict_cache()
{
    std::string path = rooted(VETREL_CACHE_FILE);
    if (access(path.c_str(), F_OK) == 0)
        return {};
    GDBM_FILE cache = gdbm_open(path.c_str(), 0, GDBM_WRCREAT, 0666, nullptr);
    if (!cache)
        return "cannot create the verdict cache " + path + ": " + gdbm_strerror(gdbm_errno);
    gdbm_close(cache);
    return {};
}

}  // namespace vetreld
