// Starting vetreld as a real process for end-to-end tests: a fresh state root with the sample
// templates, a generated configuration on a free loopback port, waiting until it listens,
// stopping it and reading its debug log. In the i386 build the program runs through the
// emulator that ctest uses.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "processes.h"

namespace vetrel::e2e {

// Runs vetreld with args (the emulator in front when there is one) and waits for it to end.
// A program of this build with its arguments, as ctest runs it (the emulator in front when there
// is one).
std::vector<std::string> emulated_command(const std::string &program,
                                          const std::vector<std::string> &args);

RunResult run_vetreld(const std::vector<std::string> &args,
                      std::chrono::milliseconds time_limit = 60s);

// The source tree's etc/ (sample configuration, templates, pop-up script).
std::string etc_dir();

// A loopback TCP port that nothing listened on a moment ago.
int free_loopback_port();

// Connects a TCP client to 127.0.0.1:port; -1 on failure.
int connect_loopback(int port);

// One vetreld process with its own temporary directory:
//   DIR/vetreld.conf  the configuration: listen_port (always the harness's), listen_address =
//                     127.0.0.1, vetrel_root = root, debug_log = vetreld.log, debug_level = 7,
//                     then the extra lines (an extra line that sets one of the keys after
//                     listen_port replaces the generated one)
//   DIR/root/         the state root, with etc/vetrel/* in opt/Korvane/etc/vetrel/
//   DIR/vetreld.log   the debug log; DIR/stdout, DIR/stderr its standard streams
// The destructor stops a process still running and removes the directory.
class Vetreld {
public:
    explicit Vetreld(std::vector<std::string> extra_config_lines = {});
    ~Vetreld();
    Vetreld(const Vetreld &) = delete;
    Vetreld &operator=(const Vetreld &) = delete;

    // Starts vetreld -f and waits until it logs that it listens; false (with the reason in
    // failure()) when it exits or does not get there in time.
    bool start(std::chrono::milliseconds time_limit = 60s);
    // SIGTERM, then waits for the exit: the exit status, or -1 when it had to be killed or ended
    // by a signal.
    int stop(std::chrono::milliseconds time_limit = 30s);
    void signal(int number) const;
    // Later starts run the daemon under this umask (set by a shell that then execs it, so the pid
    // is the daemon's).
    void set_umask(mode_t mask) { umask_ = mask; }
    // Not exited (reaps it when it has).
    bool running();

    int port() const { return port_; }
    pid_t pid() const { return process_.pid(); }
    const std::string &dir() const { return dir_.path(); }
    std::string root() const { return dir() + "/root"; }
    std::string config_path() const { return dir() + "/vetreld.conf"; }
    std::string parent_socket_path() const;
    const std::string &failure() const { return failure_; }

    std::string debug_log() const;
    std::string stderr_text() const;
    // Waits until the debug log holds needle at least count times.
    bool wait_for_log(const std::string &needle, int count = 1,
                      std::chrono::milliseconds time_limit = 30s) const;

private:
    bool start_once(std::chrono::milliseconds time_limit);
    void write_config();

    std::vector<std::string> extra_lines_;
    TempDir dir_;
    std::string failure_;
    int port_ = 0;
    std::optional<mode_t> umask_;
    ChildProcess process_;
};

// How often needle occurs in text.
int count_of(const std::string &text, const std::string &needle);

}  // namespace vetrel::e2e
