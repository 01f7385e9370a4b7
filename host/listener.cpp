#include "listener.h"

#include <arpa/inet.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "host_log.h"
#include "signals.h"
#include "vetrel/connection_trickle.h"
#include "vetrel/globals.h"
#include "vetrel/htmlTemplate.h"

namespace vetreld {

namespace {

[[noreturn]] void serve_client(const Accepted &client)
{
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
    _exit(0);
}

void update_count(const std::set<pid_t> &live) { numchild = static_cast<int>(live.size()); }

}  // namespace

int open_listener(const char *address, int port, std::string &error)
{
    sockaddr_in where{};
    where.sin_family = AF_INET;
    where.sin_port = htons(static_cast<uint16_t>(port));
    if (inet_pton(AF_INET, address, &where.sin_addr) != 1) {
        error = std::string(address) + " is not an IPv4 address";
        return -1;
    }
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        error = std::string("cannot create the listening socket: ") + std::strerror(errno);
        return -1;
    }
    int on = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    if (bind(fd, reinterpret_cast<const sockaddr *>(&where), sizeof where) != 0 ||
        listen(fd, 128) != 0) {
        error = "cannot listen on " + std::string(address) + ":" + std::to_string(port) + ": " +
                std::strerror(errno);
        close(fd);
        return -1;
    }
    return fd;
}

AcceptResult accept_client(int listen_fd, Accepted &client)
{
    socklen_t length = sizeof client.address;
    // Blocking descriptor: the library bounds every wait on it with select.
    client.fd = accept4(listen_fd, reinterpret_cast<sockaddr *>(&client.address), &length, 0);
    if (client.fd >= 0)
        return AcceptResult::Client;
    switch (errno) {
    case EAGAIN:
#if EWOULDBLOCK != EAGAIN
    case EWOULDBLOCK:
#endif
    case EINTR:
    case ECONNABORTED:
        return AcceptResult::NoneWaiting;
    default:
        note(1, "accept failed: %s\n", std::strerror(errno));
        return AcceptResult::Failed;
    }
}

bool ConnectionProcesses::start(const Accepted &client,
                                const std::function<void()> &close_inherited)
{
    block_signal_events();
    pid_t pid = fork();
    if (pid == 0) {
        close_inherited();
        unblock_signal_events();
        serve_client(client);
    }
    int fork_error = errno;
    unblock_signal_events();
    if (pid < 0) {
        note(1, "fork failed: %s; client dropped\n", std::strerror(fork_error));
        closeConnection(client.fd, -1, "");
        close(client.fd);
        return false;
    }
    close(client.fd);
    live_.insert(pid);
    update_count(live_);
    note(7, "connection process %d started, %d live\n", static_cast<int>(pid), live());
    return true;
}

int ConnectionProcesses::reap()
{
    int ended = 0;
    int status = 0;
    pid_t pid;
    while ((pid = waitpid(-1, &status, WNOHANG)) > 0) {
        live_.erase(pid);
        ++ended;
        if (WIFSIGNALED(status))
            note(2, "connection process %d ended by signal %d\n", static_cast<int>(pid),
                 WTERMSIG(status));
        else
            note(7, "connection process %d ended, %d live\n", static_cast<int>(pid),
                 static_cast<int>(live_.size()));
    }
    update_count(live_);
    return ended;
}

void ConnectionProcesses::stop_all()
{
    for (pid_t pid : live_)
        kill(pid, SIGTERM);
    for (pid_t pid : live_) {
        while (waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
        }
    }
    live_.clear();
    update_count(live_);
}

}  // namespace vetreld
