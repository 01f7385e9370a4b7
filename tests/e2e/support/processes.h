// Programs started by the end-to-end tests: a temporary directory that cleans up after itself, a
// child process in the foreground with its output in files, and a program run to its end. No
// descriptor of the test is inherited, so a socket the test closes is really closed.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <string>
#include <vector>

namespace vetrel::e2e {

using namespace std::chrono_literals;

// A fresh directory below the system's temporary directory, removed with its contents at the end.
class TempDir {
public:
    explicit TempDir(const char *prefix = "vetrel-peer");
    ~TempDir();
    TempDir(const TempDir &) = delete;
    TempDir &operator=(const TempDir &) = delete;
    const std::string &path() const { return path_; }

private:
    std::string path_;
};

// A program running in the foreground as a child of the test; stopped by the destructor.
class ChildProcess {
public:
    ChildProcess() = default;
    ~ChildProcess() { stop(); }
    ChildProcess(const ChildProcess &) = delete;
    ChildProcess &operator=(const ChildProcess &) = delete;

    // Starts args[0] (a path) with standard input from /dev/null, standard output appended to
    // out_path and standard error to err_path (the same file when err_path is empty); false, with
    // the reason in error, when it cannot be started.
    bool start(const std::vector<std::string> &args, const std::string &out_path,
               const std::string &err_path, std::string &error);
    // SIGTERM, then SIGKILL when it has not ended within grace. Its exit status, or -1 when it
    // had to be killed, ended by a signal, or was not running.
    int stop(std::chrono::milliseconds grace = 10s);
    // Waits up to time_limit for it to end by itself: its exit status, or -1 when it ended by a
    // signal or had to be killed at the limit.
    int wait(std::chrono::milliseconds time_limit);
    void signal(int number) const;
    // Not ended (reaps it when it has).
    bool running();
    pid_t pid() const { return pid_; }

private:
    pid_t pid_ = -1;
};

// Output of a program that ran to its end.
struct RunResult {
    int status = -1;  // exit status, or -1 when it did not exit normally in time
    std::string out;
    std::string err;
};

// Runs args (args[0] a path) to its end, killing it at time_limit.
RunResult run_to_end(const std::vector<std::string> &args, std::chrono::milliseconds time_limit);

// The installed program's path, looked up in PATH and the sbin directories; empty when missing.
std::string find_program(const std::string &name);

}  // namespace vetrel::e2e
