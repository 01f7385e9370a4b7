#include "daemon.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "config_table.h"
#include "host_log.h"
#include "listener.h"
#include "lists.h"
#include "parent_channel.h"
#include "popup.h"
#include "scan_setup.h"
#include "signals.h"
#include "state_root.h"
#include "worker_pool.h"
#include "util/safe_files.h"
#include "vetrel/debug_log.h"
#include "vetrel/globals.h"
#include "vetrel/paths.h"

namespace vetreld {

namespace {

// After a failed fork, the loop waits this long before the next try instead of spinning on a
// listening socket that stays readable.
constexpr int spawn_pause_ms = 100;

// Opens the debug log as configured. In the foreground on a terminal its lines go to standard
// error as well (only there when no log file is named); otherwise only to the file: a copy that
// nobody watches would cost a write per line. own_stream gets the stream opened here, if any, for
// the caller to close.
bool start_debug_log(bool foreground, FILE *&own_stream)
{
    const HostSettings &settings = host_settings;
    const char *path = settings.debug_log[0] != '\0' ? settings.debug_log : nullptr;
    const char *text = settings.debug_string[0] != '\0' ? settings.debug_string : nullptr;
    const auto threshold = static_cast<signed char>(settings.debug_level);
    own_stream = nullptr;
    if (!foreground || (path && !isatty(STDERR_FILENO))) {
        if (dInitialise(path, threshold, text, 1, 1))
            return true;
        std::fprintf(stderr, "vetreld: cannot open the debug log %s: %s\n", path,
                     std::strerror(errno));
        return false;
    }
    FILE *stream = stderr;
    if (path) {
        stream = own_stream = open_log_tee(path);
        if (!stream) {
            std::fprintf(stderr, "vetreld: cannot open the debug log %s: %s\n", path,
                         std::strerror(errno));
            return false;
        }
    }
    dInitialise(nullptr, threshold, text, 1, 1);
    dFileStreamSet(stream);
    set_stderr_log_threshold(settings.debug_level);
    return true;
}

// Leaves the terminal: the daemon goes on in a new session, its starter returns at once.
bool detach()
{
    pid_t pid = fork();
    if (pid < 0) {
        complain("cannot detach: %s\n", std::strerror(errno));
        return false;
    }
    if (pid > 0)
        _exit(0);
    setsid();
    // Every configured path is absolute by now; the daemon keeps no directory busy.
    if (chdir("/") != 0)
        note(2, "cannot change to /: %s\n", std::strerror(errno));
    int null_fd = open("/dev/null", O_RDWR);
    if (null_fd >= 0) {
        dup2(null_fd, STDIN_FILENO);
        dup2(null_fd, STDOUT_FILENO);
        dup2(null_fd, STDERR_FILENO);
        if (null_fd > STDERR_FILENO)
            close(null_fd);
    }
    set_stderr_log_threshold(0);
    isadaemon = 1;
    return true;
}

// The pid file names the running daemon for scripts, which read it (mode 0644); it is written
// whole under another name and renamed, so that a reader never sees half of it. Its directory may
// be one under /run, which does not outlive a reboot: a missing one is made (0755).
bool write_pid_file(const char *path)
{
    if (path[0] == '\0')
        return true;
    const std::string directory = std::filesystem::path(path).parent_path().string();
    if (int error = directory.empty() ? 0 : vetrel::make_directories(directory, 0755)) {
        complain("cannot make the directory of the pid file %s: %s\n", path, std::strerror(error));
        return false;
    }
    const std::string temporary = std::string(path) + ".new";
    char text[32];
    const int length = std::snprintf(text, sizeof text, "%ld\n", static_cast<long>(getpid()));
    // What a run that died left at the temporary name goes; so does a link planted there.
    int fd = unlink(temporary.c_str()) == 0 || errno == ENOENT
                 ? vetrel::create_new_file(temporary.c_str(), 0644)
                 : -1;
    bool written = fd >= 0 && write(fd, text, static_cast<size_t>(length)) == length;
    if (fd >= 0 && close(fd) != 0)
        written = false;
    if (!written || std::rename(temporary.c_str(), path) != 0) {
        complain("cannot write the pid file %s: %s\n", path, std::strerror(errno));
        std::remove(temporary.c_str());
        return false;
    }
    return true;
}

class Daemon {
public:
    explicit Daemon(const DaemonOptions &options) : options_(options) {}
    ~Daemon()
    {
        if (listen_fd_ >= 0)
            close(listen_fd_);
    }
    Daemon(const Daemon &) = delete;
    Daemon &operator=(const Daemon &) = delete;

    bool start();
    void serve();
    void stop();
    void close_debug_log();
    void reopen_debug_log();
    void forget_verdicts();

private:
    void close_inherited();

    DaemonOptions options_;
    FILE *log_stream_ = nullptr;  // the foreground's copy-to-stderr stream
    int listen_fd_ = -1;
    bool spawn_paused_ = false;
    bool at_bound_noted_ = false;
    ParentChannel channel_;
    WorkerPool processes_{host_settings.child_connections};
    unsigned lists_seen_ = 0;
};

bool Daemon::start()
{
    if (!install_signal_events()) {
        std::fprintf(stderr, "vetreld: cannot create the signal pipe: %s\n", std::strerror(errno));
        return false;
    }
    std::vector<std::string> state_changes;
    std::string error = prepare_state_root(state_changes);
    if (error.empty())
        error = prepare_scan_dir();
    if (!error.empty()) {
        std::fprintf(stderr, "vetreld: %s\n", error.c_str());
        return false;
    }
    if (!start_debug_log(options_.foreground, log_stream_))
        return false;
    for (const std::string &change : state_changes)
        complain("state tree: %s\n", change.c_str());

    error = load_popup_script(host_settings.popup_script, options_.popup_buffer,
                              *options_.popup_length);
    if (!error.empty()) {
        complain("popup_script: %s\n", error.c_str());
        return false;
    }

    // Storage the library keeps for the host: what this daemon runs with.
    std::snprintf(hostip, sizeof hostip, "%s", host_settings.listen_address);
    bindingport = host_settings.listen_port;
    clientlen = sizeof clientaddr;
    numchild = 0;

    if (!disableCache) {
        error = renew_verdict_cache();
        if (!error.empty()) {
            complain("%s\n", error.c_str());
            return false;
        }
    }
    if (!load_lists())
        complain("some lists did not load; the proxy runs without them\n");

    error = channel_.open(rooted(VETREL_PARENT_SOCKET));
    if (!error.empty()) {
        complain("%s\n", error.c_str());
        return false;
    }
    listen_fd_ = open_listener(host_settings.listen_address, host_settings.listen_port, error);
    if (listen_fd_ < 0) {
        complain("%s\n", error.c_str());
        channel_.close_and_remove();
        return false;
    }
    serversock = listen_fd_;
    lists_seen_ = lists_generation();
    // In the foreground the pid file is there before the line that says the daemon listens, so that
    // whoever waits for that line finds it; a detached daemon's pid is known only after detaching.
    if (options_.foreground && !write_pid_file(host_settings.pid_file))
        return false;
    note(1, "listening on %s:%d (at most %d connections), parent channel %s\n",
         host_settings.listen_address, host_settings.listen_port, maxchild,
         rooted(VETREL_PARENT_SOCKET).c_str());
    if (options_.foreground)
        return true;
    return detach() && write_pid_file(host_settings.pid_file);
}

void Daemon::serve()
{
    std::vector<pollfd> fds;
    while (true) {
        int timeout = channel_.expire(ParentChannel::Clock::now());
        if (lists_generation() != lists_seen_) {
            lists_seen_ = lists_generation();
            processes_.new_generation("lists changed");
        }
        bool at_bound = processes_.idle() == 0 && !processes_.needs_process();
        if (at_bound && !at_bound_noted_)
            note(2, "%d connections being served, the maxchild bound; accepting again when one "
                    "ends\n",
                 processes_.live());
        at_bound_noted_ = at_bound;

        fds.clear();
        fds.push_back({signal_events_fd(), POLLIN, 0});
        // The processes' reports come before the listener: one that is free again takes the
        // waiting client instead of a new fork.
        processes_.add_poll_fds(fds);
        // The processes accept the clients; the daemon watches the listener only while none of
        // them is free, to fork one more.
        if (processes_.needs_process() && !spawn_paused_)
            fds.push_back({listen_fd_, POLLIN, 0});
        channel_.add_poll_fds(fds);
        if (spawn_paused_)
            timeout = timeout < 0 ? spawn_pause_ms : std::min(timeout, spawn_pause_ms);
        spawn_paused_ = false;

        if (poll(fds.data(), fds.size(), timeout) < 0) {
            if (errno != EINTR)
                note(1, "poll failed: %s\n", std::strerror(errno));
            continue;
        }
        for (const pollfd &ready : fds) {
            if (ready.revents == 0)
                continue;
            if (ready.fd == signal_events_fd()) {
                SignalEvents events = take_signal_events();
                if (events.child_ended)
                    processes_.reap();
                if (events.stop)
                    return;
                if (events.reload) {
                    note(1, "SIGHUP: reloading the lists\n");
                    if (!reload_lists())
                        note(1, "some lists did not load again\n");
                    forget_verdicts();
                }
                if (events.reopen_logs)
                    reopen_debug_log();
            } else if (ready.fd == listen_fd_) {
                if (processes_.needs_process() &&
                    !processes_.spawn(listen_fd_, [this] { close_inherited(); }))
                    spawn_paused_ = true;
            } else if (!processes_.handle(ready)) {
                channel_.handle(ready);
            }
        }
    }
}

void Daemon::close_inherited()
{
    // The connection process keeps the listening socket: it accepts its clients itself.
    channel_.close_in_child();
    forget_signal_events();
}

void Daemon::stop()
{
    note(1, "stopping: no more connections accepted, %d being served are ended\n",
         processes_.live());
    close(listen_fd_);
    listen_fd_ = -1;
    serversock = -1;
    channel_.close_and_remove();
    processes_.stop_all();
    free_lists();
    if (host_settings.pid_file[0] != '\0')
        std::remove(host_settings.pid_file);
    note(1, "stopped\n");
}

// After the log files were moved away (log rotation): the daemon writes to a new debug log, and
// the connection processes, which hold the old one, are replaced by processes that inherit the new
// one. (The access log and the violation log are opened for each record already.)
// After a reload, a page that was clean under the old lists is judged by the new ones.
void Daemon::forget_verdicts()
{
    if (disableCache)
        return;
    std::string error = renew_verdict_cache();
    if (error.empty())
        note(1, "verdict cache emptied for the new lists\n");
    else
        note(1, "%s\n", error.c_str());
}

void Daemon::reopen_debug_log()
{
    close_debug_log();
    if (!start_debug_log(options_.foreground, log_stream_))
        return;
    processes_.new_generation("logs reopened");
    note(1, "SIGUSR1: the debug log was opened again\n");
}

void Daemon::close_debug_log()
{
    if (!options_.foreground) {
        dFileClose();
        return;
    }
    dFileStreamSet(nullptr);
    if (log_stream_)
        std::fclose(log_stream_);
    log_stream_ = nullptr;
}

}  // namespace

int run_daemon(const DaemonOptions &options)
{
    Daemon daemon(options);
    if (!daemon.start())
        return 1;
    daemon.serve();
    daemon.stop();
    daemon.close_debug_log();
    return 0;
}

}  // namespace vetreld
