// For tests of the files and directories the system makes: a umask held for a scope, and the
// mode of what a path names.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <string>

namespace vetrel::test {

// Sets the process's umask while it lives, then puts the one before it back.
class UmaskScope {
public:
    explicit UmaskScope(mode_t mask) : previous_(umask(mask)) {}
    ~UmaskScope() { umask(previous_); }
    UmaskScope(const UmaskScope &) = delete;
    UmaskScope &operator=(const UmaskScope &) = delete;

private:
    mode_t previous_;
};

// The permission bits, with the set-ID and sticky bits, of what path names (a symbolic link
// itself, not what it points to); -1 when nothing is there.
int mode_of(const std::string &path);

}  // namespace vetrel::test
