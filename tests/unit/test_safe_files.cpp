// The makers of the system's own files and directories: the exact mode whatever the umask, an
// existing file closed to other writers, and no symbolic link ever followed.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "file_modes.h"
#include "test_support.h"
#include "util/safe_files.h"

namespace {

namespace fs = std::filesystem;
using vetrel::test::mode_of;
using vetrel::test::read_file;
using vetrel::test::TempRoot;
using vetrel::test::UmaskScope;
using vetrel::test::write_file;

void append(int fd, const std::string &text)
{
    ASSERT_GE(fd, 0) << std::strerror(errno);
    EXPECT_EQ(write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
    EXPECT_NE(fcntl(fd, F_GETFD) & FD_CLOEXEC, 0);
    close(fd);
}

TEST(SafeFiles, AMissingFileGetsExactlyItsModeWhateverTheUmask)
{
    const struct {
        mode_t umask;
        mode_t mode;
    } cases[] = {{0, 0640}, {0, 0600}, {077, 0640}, {022, 0644}, {0777, 0600}};
    TempRoot root;
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::Message() << std::oct << "umask " << c.umask << ", mode " << c.mode);
        const std::string log = root.path() + "/appended.log";
        const std::string made = root.path() + "/made";
        fs::remove(log);
        fs::remove(made);
        {
            UmaskScope mask(c.umask);
            append(vetrel::open_append_only(log.c_str(), c.mode), "line\n");
            append(vetrel::create_new_file(made.c_str(), c.mode), "made\n");
        }
        EXPECT_EQ(mode_of(log), static_cast<int>(c.mode));
        EXPECT_EQ(mode_of(made), static_cast<int>(c.mode));
        EXPECT_EQ(read_file(log), "line\n");
    }
}

TEST(SafeFiles, AnExistingFileIsAppendedToAndClosedToOtherWriters)
{
    const struct {
        const char *what;
        mode_t before;
        mode_t after;
    } cases[] = {
        {"made under umask 000 by an older release", 0666, 0644},
        {"writable by its group", 0660, 0640},
        {"kept narrower than asked", 0600, 0600},
        {"readable by all, as its administrator chose", 0644, 0644},
    };
    TempRoot root;
    UmaskScope open_umask(0);
    const std::string log = root.path() + "/old.log";
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        write_file(log, "old\n");
        ASSERT_EQ(chmod(log.c_str(), c.before), 0);
        append(vetrel::open_append_only(log.c_str(), 0640), "new\n");
        EXPECT_EQ(mode_of(log), static_cast<int>(c.after));
        EXPECT_EQ(read_file(log), "old\nnew\n");
    }
}

TEST(SafeFiles, ASymbolicLinkIsNeverFollowed)
{
    TempRoot root;
    UmaskScope open_umask(0);
    const std::string existing = root.path() + "/precious";
    const std::string missing = root.path() + "/made-through-the-link";
    write_file(existing, "precious\n");
    ASSERT_EQ(chmod(existing.c_str(), 0600), 0);
    const std::string name = root.path() + "/planted";
    for (const std::string &target : {existing, missing}) {
        SCOPED_TRACE(target);
        fs::remove(name);
        fs::create_symlink(target, name);
        errno = 0;
        EXPECT_EQ(vetrel::open_append_only(name.c_str(), 0640), -1);
        EXPECT_EQ(errno, ELOOP);
        errno = 0;
        EXPECT_EQ(vetrel::create_new_file(name.c_str(), 0640), -1);
        EXPECT_EQ(errno, EEXIST);
        EXPECT_TRUE(fs::is_symlink(name));
    }
    EXPECT_EQ(read_file(existing), "precious\n");
    EXPECT_EQ(mode_of(existing), 0600);
    EXPECT_FALSE(fs::exists(missing));

    // Nor is a file that exists replaced by a new one.
    errno = 0;
    EXPECT_EQ(vetrel::create_new_file(existing.c_str(), 0640), -1);
    EXPECT_EQ(errno, EEXIST);
    EXPECT_EQ(read_file(existing), "precious\n");
}

TEST(SafeFiles, EachMissingDirectoryGetsTheModeAndTheOthersStayAsTheyAre)
{
    TempRoot root;
    UmaskScope open_umask(0);
    const std::string top = root.path() + "/top";
    fs::create_directory(top);
    ASSERT_EQ(chmod(top.c_str(), 0777), 0);
    const std::string elsewhere = root.path() + "/elsewhere";
    fs::create_directory(elsewhere);
    ASSERT_EQ(chmod(elsewhere.c_str(), 0777), 0);
    fs::create_directory_symlink(elsewhere, top + "/linked");

    EXPECT_EQ(vetrel::make_directories(top + "/a//b/c/", 0750), 0);
    EXPECT_EQ(vetrel::make_directories(top + "/linked/d", 0700), 0);
    EXPECT_EQ(vetrel::make_directories(top + "/a/b", 0700), 0);
    EXPECT_EQ(mode_of(top), 0777);
    for (const char *dir : {"/a", "/a/b", "/a/b/c"})
        EXPECT_EQ(mode_of(top + dir), 0750) << dir;
    EXPECT_TRUE(fs::is_symlink(top + "/linked"));
    EXPECT_EQ(mode_of(elsewhere), 0777);
    EXPECT_EQ(mode_of(elsewhere + "/d"), 0700);

    write_file(top + "/file", "");
    EXPECT_EQ(vetrel::make_directories(top + "/file/e", 0750), ENOTDIR);
    EXPECT_EQ(vetrel::make_directories(top + "/file", 0750), ENOTDIR);
    EXPECT_EQ(vetrel::make_directories("", 0750), ENOENT);
}

}  // namespace
