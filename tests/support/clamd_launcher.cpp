/*
 * Runs a private clamd process for as long as the launcher object lives. The constructor writes
 * the signatures and the configuration under the work directory, spawns the daemon and polls its
 * socket until a connection succeeds, the process exits or the tries run out. Failures are not
 * thrown but left as text in error_, which ready() goes by. pid_ is -1 whenever there is no child
 * to wait for; running() resets it on reaping, and the destructor relies on that before it sends
 * signals.
 */
#include "clamd_launcher.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

extern char **environ;

namespace vetrel::test {

namespace {

constexpr const char *clamd_program = "/usr/sbin/clamd";

// tv_nsec must stay below one second: 1500 ms becomes 1 s and 500000000 ns.
void pause_ms(long ms)
{
    timespec delay{ms / 1000, (ms % 1000) * 1000000};
    nanosleep(&delay, nullptr);
}

std::string hex_of(const std::string &bytes)
{
    static const char digits[] = "0123456789abcdef";
    std::string hex;
    // unsigned char keeps bytes from 0x80 up from becoming negative indexes.
    for (unsigned char c : bytes) {
        hex += digits[c >> 4];
        hex += digits[c & 15];
    }
    return hex;
}

bool write_text(const std::string &path, const std::string &text)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
    return static_cast<bool>(out);
}

std::string tail_of(const std::string &path)
{
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    std::string all = text.str();
    return all.size() > 2000 ? all.substr(all.size() - 2000) : all;
}

// The MD5 sum of a file in hex, by the system's md5sum ("" when it fails).
std::string md5_of(const std::string &path)
{
    std::string command = "md5sum '" + path + "'";
    FILE *pipe = popen(command.c_str(), "r");
    if (!pipe)
        return "";
    char sum[33] = "";
    bool read = std::fscanf(pipe, "%32s", sum) == 1;
    pclose(pipe);
    return read ? sum : "";
}

}  // namespace

std::string eicar_text()
{
    std::string first = "X5O!P%@AP[4\\PZX54(P^)7CC)7}$EI";
    std::string second = "CAR-STANDARD-ANTIVIRUS-TEST-FILE!$H+H*";
    return first + second;
}

std::string marked_file_text()
{
    return "this harmless file is listed by its MD5 sum in the test database\n";
}

bool ClamdLauncher::write_database(const std::string &db_dir)
{
    std::string marked = work_dir_ + "/marked-sample";
    if (!write_text(marked, marked_file_text()))
        return false;
    std::string sum = md5_of(marked);
    if (sum.empty())
        return false;
    // Sum and size both come from marked_file_text(), so its wording can change without the entry
    // going out of step.
    return write_text(db_dir + "/vetrel-test.ndb", "VetrelTest.Eicar:0:*:" + hex_of(eicar_text()) + "\n") &&
           write_text(db_dir + "/vetrel-test.hdb", sum + ":" + std::to_string(marked_file_text().size()) +
                                                       ":VetrelTest.Marked\n");
}

ClamdLauncher::ClamdLauncher(const std::string &work_dir, const std::string &socket_path)
    : work_dir_(work_dir), socket_path_(socket_path)
{
    std::string db_dir = work_dir_ + "/clamd-db";
    std::string config = work_dir_ + "/clamd.conf";
    std::string log = work_dir_ + "/clamd.log";
    std::error_code ignored;
    std::filesystem::create_directories(db_dir, ignored);
    // Foreground keeps clamd in the spawned process, so pid_ is the daemon's own and waitpid sees
    // it exit.
    if (!write_database(db_dir) ||
        !write_text(config, "Foreground yes\nLocalSocket " + socket_path_ + "\nDatabaseDirectory " +
                                db_dir + "\nLogFile " + log + "\nUser root\n")) {
        error_ = "cannot write the clamd database or configuration under " + work_dir_;
        return;
    }

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    std::string output = work_dir_ + "/clamd.out";
    // The open comes before the dup2, which would otherwise copy the caller's standard output to
    // 2.
    posix_spawn_file_actions_addopen(&actions, 1, output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    std::string config_arg = "--config-file=" + config;
    char *argv[] = {const_cast<char *>(clamd_program), const_cast<char *>(config_arg.c_str()), nullptr};
    int failed = posix_spawn(&pid_, clamd_program, &actions, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    // posix_spawn returns the error number instead of setting errno.
    if (failed) {
        pid_ = -1;
        error_ = std::string("cannot start clamd: ") + std::strerror(failed);
        return;
    }
    // At most 2000 pauses of 5 ms, about 10 s. running() is asked each time so that a clamd that
    // exits ends the wait at once.
    for (int tries = 0; tries < 2000; ++tries) {
        if (accepts())
            return;
        if (!running()) {
            error_ = "clamd exited: " + tail_of(output) + tail_of(log);
            return;
        }
        pause_ms(5);
    }
    error_ = "clamd does not accept on " + socket_path_ + ": " + tail_of(log);
}

ClamdLauncher::~ClamdLauncher()
{
    if (!running())
        return;
    kill(pid_, SIGTERM);
    // Up to 2 s for an orderly stop; running() also reaps the child, so none is left as a zombie.
    for (int tries = 0; tries < 400 && running(); ++tries)
        pause_ms(5);
    if (running()) {
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
    }
}

bool ClamdLauncher::running()
{
    if (pid_ < 0)
        return false;
    // waitpid gives 0 while the child lives and its pid once it has ended. The pid may then be
    // reused, so it is forgotten and not signalled or waited for again.
    if (waitpid(pid_, nullptr, WNOHANG) == pid_) {
        pid_ = -1;
        return false;
    }
    return true;
}

bool ClamdLauncher::accepts() const
{
    // A socket file that nobody listens on refuses connect, so only a completed connection counts,
    // not the file's existence.
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return false;
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::snprintf(address.sun_path, sizeof address.sun_path, "%s", socket_path_.c_str());
    bool connected = connect(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) == 0;
    close(fd);
    return connected;
}

}  // namespace vetrel::test
