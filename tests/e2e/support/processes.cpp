/*
 * Starts child programs, bounds how long they may run and reaps them. A ChildProcess holds at most
 * one child in pid_, where -1 stands for none: start() first stops the previous child, and stop(),
 * wait() and running() clear pid_ once the child has been reaped. run_to_end() combines the
 * pieces, sending the output to files in a TempDir and reading them back before that directory is
 * removed.
 */
#include "processes.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <sstream>
#include <thread>

#include "test_support.h"

extern char **environ;

namespace vetrel::e2e {

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// How long a loop that waits for a process looks again.
constexpr auto poll_interval = 10ms;

std::string make_temp_dir(const char *prefix)
{
    // mkdtemp replaces the six X in place, so pattern holds the real path afterwards. An empty
    // result marks failure, and ~TempDir then removes nothing.
    std::string pattern = (fs::temp_directory_path() / prefix).string() + "-XXXXXX";
    if (!mkdtemp(pattern.data()))
        return {};
    return pattern;
}

// Waits for pid to end within time_limit; true with its wait status when it did.
bool wait_for_exit(pid_t pid, std::chrono::milliseconds time_limit, int &status)
{
    const auto deadline = Clock::now() + time_limit;
    for (;;) {
        pid_t got = waitpid(pid, &status, WNOHANG);
        // A result of 0 means the child still runs and EINTR is worth another try; any other
        // error, such as no such child, ends the wait as false.
        if (got == pid || (got < 0 && errno != EINTR))
            return got == pid;
        // Checked after waitpid, so a child that has already ended is reaped even with a time
        // limit of zero.
        if (Clock::now() >= deadline)
            return false;
        std::this_thread::sleep_for(poll_interval);
    }
}

int exit_status(int wait_status) { return WIFEXITED(wait_status) ? WEXITSTATUS(wait_status) : -1; }

}  // namespace

TempDir::TempDir(const char *prefix) : path_(make_temp_dir(prefix)) {}

TempDir::~TempDir()
{
    std::error_code ignored;
    if (!path_.empty())
        fs::remove_all(path_, ignored);
}

bool ChildProcess::start(const std::vector<std::string> &args, const std::string &out_path,
                         const std::string &err_path, std::string &error)
{
    stop();
    // argv needs writable char pointers, hence the copy. The pointers lead into the strings of
    // words, which must stay unchanged until the spawn.
    std::vector<std::string> words = args;
    std::vector<char *> argv;
    for (std::string &word : words)
        argv.push_back(word.data());
    argv.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, out_path.c_str(),
                                     O_WRONLY | O_CREAT | O_APPEND, 0644);
    // The actions run in order, so standard output is already the opened file here. Duplicating it
    // makes both streams share one file offset.
    if (err_path.empty() || err_path == out_path)
        posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
    else
        posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, err_path.c_str(),
                                         O_WRONLY | O_CREAT | O_APPEND, 0644);
    posix_spawn_file_actions_addclosefrom_np(&actions, STDERR_FILENO + 1);
    // posix_spawn returns the error number itself instead of setting errno.
    int status = posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (status != 0) {
        error = std::string("cannot start ") + args[0] + ": " + std::strerror(status);
        pid_ = -1;
        return false;
    }
    return true;
}

int ChildProcess::stop(std::chrono::milliseconds grace)
{
    if (pid_ <= 0)
        return -1;
    kill(pid_, SIGTERM);
    return wait(grace);
}

int ChildProcess::wait(std::chrono::milliseconds time_limit)
{
    if (pid_ <= 0)
        return -1;
    int status = 0;
    bool ended = wait_for_exit(pid_, time_limit, status);
    if (!ended) {
        // SIGKILL cannot be caught, so the blocking waitpid that follows collects the child and
        // leaves no zombie.
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
    }
    // Once reaped, the number may be given to another process, so it must not be signalled again.
    pid_ = -1;
    return ended ? exit_status(status) : -1;
}

void ChildProcess::signal(int number) const
{
    if (pid_ > 0)
        kill(pid_, number);
}

bool ChildProcess::running()
{
    if (pid_ <= 0)
        return false;
    int status = 0;
    if (waitpid(pid_, &status, WNOHANG) == pid_) {
        // The exit status is dropped here: a later wait() or stop() returns -1 even if the program
        // exited with 0.
        pid_ = -1;
        return false;
    }
    return true;
}

RunResult run_to_end(const std::vector<std::string> &args, std::chrono::milliseconds time_limit)
{
    RunResult result;
    TempDir dir("vetrel-run");
    ChildProcess process;
    std::string error;
    if (process.start(args, dir.path() + "/stdout", dir.path() + "/stderr", error)) {
        result.status = process.wait(time_limit);
        if (result.status < 0)
            error = args[0] + " did not end normally within its time limit\n";
    }
    result.out = vetrel::test::read_file(dir.path() + "/stdout");
    result.err = vetrel::test::read_file(dir.path() + "/stderr") + error;
    return result;
}

std::string find_program(const std::string &name)
{
    const char *path = std::getenv("PATH");
    // With PATH=/usr/bin the search order is /usr/bin, /usr/local/sbin, /usr/sbin, /sbin; the
    // first executable match wins.
    std::string directories = std::string(path ? path : "") + ":/usr/local/sbin:/usr/sbin:/sbin";
    std::istringstream list(directories);
    for (std::string directory; std::getline(list, directory, ':');) {
        if (directory.empty())
            continue;
        std::string candidate = directory + "/" + name;
        if (access(candidate.c_str(), X_OK) == 0)
            return candidate;
    }
    return {};
}

}  // namespace vetrel::e2e
