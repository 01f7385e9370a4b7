// Regeneration of a black-list category's URL file before it is loaded: the administrator's master
// list, then URL patterns made from the phrases of the category's phrase file, then one more line
// feed; afterwards the configuration directory and its files are handed to the configuration user.
#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <string_view>

#include "ownership.h"
#include "paths.h"
#include "util/safe_files.h"
#include "vetrel/globals.h"
#include "vetrel/url_lists.h"

namespace {

constexpr std::string_view white_space = " \t\n\v\f\r";
constexpr std::string_view angle_brackets = "<>";
constexpr const char *config_owner = "kvconf";

using File = vetrel::UniqueFile;

// The phrase that one read of the phrase file yields: none for a read holding a space; otherwise
// the first run of characters without '<' and '>' (the phrase of a "<phrase>weight" record), with
// the white space around it removed. An empty result is skipped by the caller: written out it
// would be a pattern that matches every URL.
std::string_view phrase_of(std::string_view read)
{
    if (read.find(' ') != std::string_view::npos)
        return {};
    std::size_t start = read.find_first_not_of(angle_brackets);
    if (start == std::string_view::npos)
        return {};
    std::size_t end = read.find_first_of(angle_brackets, start);
    std::string_view run = read.substr(start, end == std::string_view::npos ? end : end - start);
    std::size_t first = run.find_first_not_of(white_space);
    if (first == std::string_view::npos)
        return {};
    std::size_t last = run.find_last_not_of(white_space);
    return run.substr(first, last - first + 1);
}

void write_text(FILE *file, std::string_view text)
{
    std::fwrite(text.data(), 1, text.size(), file);
}

void write_patterns(FILE *file, std::string_view phrase, bool phrase_anywhere)
{
    if (phrase_anywhere) {
        write_text(file, "*");
        write_text(file, phrase);
        write_text(file, "*\n");
        return;
    }
    write_text(file, phrase);
    write_text(file, "*\nwww.");
    write_text(file, phrase);
    write_text(file, "*\n");
}

void copy_bytes(FILE *from, FILE *to)
{
    char block[64 * 1024];
    for (std::size_t got; (got = std::fread(block, 1, sizeof block, from)) > 0;)
        std::fwrite(block, 1, got, to);
}

// Gives the configuration directory and every regular file in it (as a shell's '*' lists them:
// no hidden names) to the user and group kvconf, directly and without following symbolic links.
// Without that user or group nothing changes, as a chown command would fail.
void hand_config_files_to_owner()
{
    const passwd *user = getpwnam(config_owner);
    const group *owner_group = getgrnam(config_owner);
    if (!user || !owner_group)
        return;
    uid_t uid = user->pw_uid;
    gid_t gid = owner_group->gr_gid;
    std::string dir = vetrel::config_file_path("");
    while (dir.size() > 1 && dir.back() == '/')
        dir.pop_back();
    (void)fchownat(AT_FDCWD, dir.c_str(), uid, gid, AT_SYMLINK_NOFOLLOW);
    int dir_fd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir_fd < 0)
        return;
    vetrel::UniqueDir listing(fdopendir(dir_fd));
    if (!listing) {
        close(dir_fd);
        return;
    }
    while (const dirent *entry = readdir(listing.get())) {
        if (entry->d_name[0] == '.')
            continue;
        struct stat status;
        if (fstatat(dir_fd, entry->d_name, &status, AT_SYMLINK_NOFOLLOW) == 0 &&
            S_ISREG(status.st_mode))
            (void)fchownat(dir_fd, entry->d_name, uid, gid, AT_SYMLINK_NOFOLLOW);
    }
}

}  // namespace

extern "C" int readPhrase1(const char *phrasefile, const char *urlfile,
                           const char *origfile) noexcept
{
    if (!phrasefile || !urlfile || !origfile)
        return -1;
    File phrases(std::fopen(phrasefile, "r+"));
    File master(std::fopen(origfile, "r+"));
    if (!phrases || !master)
        return -1;
    // Written anew for every load, with the mode of the list files, never through a link.
    int fd = vetrel::open_to_rewrite(urlfile, 0644);
    File urls(fd >= 0 ? fdopen(fd, "w") : nullptr);
    if (!urls) {
        if (fd >= 0)
            close(fd);
        return -1;
    }
    copy_bytes(master.get(), urls.get());
    // One read is at most 999 bytes up to and including a line feed; what a read holds after a
    // NUL byte is not seen, as with a C string.
    char read[1000];
    bool phrase_anywhere = phraseinurl != 0;
    while (std::fgets(read, sizeof read, phrases.get())) {
        std::string_view phrase = phrase_of(read);
        if (!phrase.empty())
            write_patterns(urls.get(), phrase, phrase_anywhere);
    }
    write_text(urls.get(), "\n");
    urls.reset();
    master.reset();
    phrases.reset();
    try {
        hand_config_files_to_owner();
    } catch (const std::bad_alloc &) {
        // Without memory for the directory's path the files keep their owner, as a failed
        // command would leave them.
    }
    return 0;
}
