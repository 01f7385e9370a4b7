#include "worker_pool.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "client_access.h"
#include "host_log.h"
#include "listener.h"
#include "signals.h"
#include "vetrel/connection_trickle.h"
#include "vetrel/globals.h"

namespace vetreld {

namespace {

// What a process tells the daemon.
constexpr char took_client = 't';
constexpr char free_again = 'f';

// After a failed accept for want of descriptors, a process waits this long before the next try.
constexpr int accept_pause_ms = 100;

// The lowest descriptor number not in use. After a connection every descriptor it opened should
// be closed again, so this number comes back to where it was.
int lowest_free_descriptor()
{
    int probe = fcntl(STDIN_FILENO, F_DUPFD, 0);
    if (probe >= 0)
        close(probe);
    return probe;
}

void serve_connection(const Accepted &client)
{
    if (!admit_client(client.fd, client.address)) {
        close(client.fd);
        return;
    }
    clientsock = client.fd;
    clientaddr = client.address;
    proxysock = -1;
    int result = connectionHandle();
    note(7, "connection process: connectionHandle returned %d\n", result);
    // The scan file is named after this process; nobody else would ever remove it.
    if (virfilename[0] != '\0')
        unlink(virfilename);
    if (proxysock >= 0 && proxysock != clientsock)
        close(proxysock);
    close(clientsock);
    proxysock = -1;
    clientsock = -1;
}

bool tell(int control_fd, char what) { return send(control_fd, &what, 1, MSG_NOSIGNAL) == 1; }

// Waits for the next client; false when the daemon closed the channel (end this process).
bool next_client(int control_fd, int listen_fd, Accepted &client)
{
    for (;;) {
        pollfd waiting[2] = {{control_fd, POLLIN, 0}, {listen_fd, POLLIN, 0}};
        if (poll(waiting, 2, -1) < 0) {
            if (errno == EINTR)
                continue;
            return false;
        }
        // The daemon sends nothing on the channel: anything readable there is its end closing.
        if (waiting[0].revents != 0)
            return false;
        if (waiting[1].revents == 0)
            continue;
        // The listening socket does not block: another process may have taken the client.
        AcceptResult result = accept_client(listen_fd, client);
        if (result == AcceptResult::Client)
            return true;
        if (result == AcceptResult::Failed)
            poll(nullptr, 0, accept_pause_ms);
    }
}

// The lists changed while this process serves a kept connection: no further request of it may be
// served with the old ones.
void on_lists_changed(int)
{
    DoNotKeepConnectionAlive = 1;
}

[[noreturn]] void run_worker(int control_fd, int listen_fd, int connections)
{
    // Installed before the first client is reported: the daemon signals only busy processes.
    struct sigaction action {};
    action.sa_handler = on_lists_changed;
    action.sa_flags = SA_RESTART;
    sigemptyset(&action.sa_mask);
    sigaction(lists_changed_signal, &action, nullptr);
    // A connection that leaves a descriptor open makes this process end instead of serving more
    // (measured against the end of the first connection).
    int baseline = -1;
    Accepted client;
    for (int served = 1; next_client(control_fd, listen_fd, client); ++served) {
        if (!tell(control_fd, took_client)) {
            // The lists changed a moment ago; this client is served with them all the same, as
            // one accepted just before the change would have been.
            serve_connection(client);
            break;
        }
        serve_connection(client);
        if (served >= connections)
            break;
        int lowest_free = lowest_free_descriptor();
        if (baseline < 0)
            baseline = lowest_free;
        if (lowest_free != baseline) {
            note(2, "connection process: a connection left descriptors open; ending\n");
            break;
        }
        if (!tell(control_fd, free_again))
            break;
    }
    _exit(0);
}

}  // namespace

WorkerPool::~WorkerPool()
{
    for (auto &[pid, worker] : workers_)
        retire(worker);
}

int WorkerPool::maxchild_bound() { return maxchild; }

int WorkerPool::idle() const
{
    int count = 0;
    for (const auto &[pid, worker] : workers_)
        if (!worker.busy && worker.control_fd >= 0)
            ++count;
    return count;
}

bool WorkerPool::spawn(int listen_fd, const std::function<void()> &close_inherited)
{
    int ends[2];
    if (socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, ends) != 0) {
        note(1, "cannot make a connection process's channel: %s\n", std::strerror(errno));
        return false;
    }
    block_signal_events();
    pid_t pid = fork();
    if (pid == 0) {
        close(ends[0]);
        // Another process's channel held open here would keep it from seeing its end.
        for (auto &[other, worker] : workers_)
            if (worker.control_fd >= 0)
                close(worker.control_fd);
        close_inherited();
        unblock_signal_events();
        run_worker(ends[1], listen_fd, connections_per_process_);
    }
    int fork_error = errno;
    unblock_signal_events();
    close(ends[1]);
    if (pid < 0) {
        close(ends[0]);
        note(1, "fork failed: %s\n", std::strerror(fork_error));
        return false;
    }
    workers_[pid] = Worker{ends[0], false};
    update_count();
    note(7, "connection process %d started, %d live\n", static_cast<int>(pid), live());
    return true;
}

void WorkerPool::add_poll_fds(std::vector<pollfd> &fds) const
{
    for (const auto &[pid, worker] : workers_)
        if (worker.control_fd >= 0)
            fds.push_back({worker.control_fd, POLLIN, 0});
}

bool WorkerPool::handle(const pollfd &ready)
{
    for (auto &[pid, worker] : workers_) {
        if (worker.control_fd != ready.fd)
            continue;
        char reports[64];
        ssize_t got = recv(worker.control_fd, reports, sizeof reports, MSG_DONTWAIT);
        if (got > 0) {
            // Each report is a message of its own; the last one read is the state now.
            worker.busy = reports[got - 1] == took_client;
        } else if (got == 0 || (errno != EAGAIN && errno != EINTR)) {
            // The process is ending; reap() removes it.
            retire(worker);
        }
        return true;
    }
    return false;
}

void WorkerPool::new_generation(const char *why)
{
    int ending = 0;
    for (auto &[pid, worker] : workers_) {
        if (worker.control_fd >= 0) {
            ++ending;
            // A busy process may hold a kept client connection: it serves no further request
            // of it (the client sends that one again on a new connection).
            if (worker.busy)
                kill(pid, lists_changed_signal);
        }
        retire(worker);
    }
    note(7, "%s: %d connection processes end when free\n", why, ending);
}

void WorkerPool::retire(Worker &worker)
{
    if (worker.control_fd >= 0)
        close(worker.control_fd);
    worker.control_fd = -1;
    worker.busy = true;
}

int WorkerPool::reap()
{
    int ended = 0;
    int status = 0;
    pid_t pid;
    while ((pid = waitpid(-1, &status, WNOHANG)) > 0) {
        auto found = workers_.find(pid);
        if (found != workers_.end()) {
            retire(found->second);
            workers_.erase(found);
        }
        ++ended;
        if (WIFSIGNALED(status))
            note(2, "connection process %d ended by signal %d\n", static_cast<int>(pid),
                 WTERMSIG(status));
        else
            note(7, "connection process %d ended, %d live\n", static_cast<int>(pid), live());
    }
    update_count();
    return ended;
}

void WorkerPool::stop_all()
{
    for (auto &[pid, worker] : workers_) {
        retire(worker);
        kill(pid, SIGTERM);
    }
    for (const auto &[pid, worker] : workers_) {
        while (waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
        }
    }
    workers_.clear();
    update_count();
}

void WorkerPool::update_count() const { numchild = live(); }

}  // namespace vetreld
