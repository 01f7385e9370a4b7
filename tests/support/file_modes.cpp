/*
 * Looks up a path's mode bits; any lstat failure, not just absence, gives -1.
 */
#include "file_modes.h"

namespace vetrel::test {

int mode_of(const std::string &path)
{
    struct stat status;
    if (lstat(path.c_str(), &status) != 0)
        return -1;
    return static_cast<int>(status.st_mode & 07777);
}

}  // namespace vetrel::test
