// The connection processes. Each is forked by the daemon, accepts clients from the listening
// socket itself and serves them one at a time: it checks the client against the access rules
// (client_access.h), then sets clientsock and clientaddr and runs connectionHandle. A process
// serves up to child_connections connections one after another, because on small pages the fork,
// the copy-on-write faults and the exit cost far more than the request. It tells the daemon over
// a private socket pair when it takes a connection and when it is free again, so that the daemon
// forks another only when none is free (and never more than maxchild). A process serves only
// connections of the lists' generation it was forked in: when the lists change (reload, a
// reported URL) the daemon closes every process's channel; an idle one ends at once, a busy one
// after its connection, which it ends before the connection's next request (lists_changed_signal).
#pragma once

#include <poll.h>
#include <signal.h>
#include <sys/types.h>

#include <functional>
#include <map>
#include <vector>

namespace vetreld {

// Sent to a busy connection process when the lists change: it serves no further request of its
// kept client connection.
constexpr int lists_changed_signal = SIGUSR2;

class WorkerPool {
public:
    // connections_per_process: how many connections one process serves before it ends (1: one
    // process per connection).
    explicit WorkerPool(int connections_per_process)
        : connections_per_process_(connections_per_process < 1 ? 1 : connections_per_process)
    {
    }
    ~WorkerPool();
    WorkerPool(const WorkerPool &) = delete;
    WorkerPool &operator=(const WorkerPool &) = delete;

    // Whether a waiting client needs a new process: none is free and fewer than maxchild live
    // (free, busy and ending ones all count: each holds one connection's worth of resources).
    bool needs_process() const { return idle() == 0 && live() < maxchild_bound(); }
    // Forks a process that accepts from listen_fd; it runs close_inherited first (the daemon's
    // own descriptors and signal handling). False when the fork failed.
    bool spawn(int listen_fd, const std::function<void()> &close_inherited);

    // The processes report on these.
    void add_poll_fds(std::vector<pollfd> &fds) const;
    // Serves a polled descriptor if it is one of the pool's; false when it is not.
    bool handle(const pollfd &ready);

    // The lists changed, or the log files were reopened (why says which, for the log): idle
    // processes end now, busy ones after their current request.
    void new_generation(const char *why);

    // Reaps every ended process without waiting; returns how many ended.
    int reap();
    // Ends every live process (SIGTERM) and waits for each.
    void stop_all();

    int live() const { return static_cast<int>(workers_.size()); }
    // Processes of the current lists waiting for a client.
    int idle() const;

private:
    struct Worker {
        int control_fd = -1;  // the daemon's end; -1 once the process was told to end
        bool busy = false;
    };

    static int maxchild_bound();
    void retire(Worker &worker);
    void update_count() const;

    int connections_per_process_;
    std::map<pid_t, Worker> workers_;
};

}  // namespace vetreld
