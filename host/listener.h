// The proxy's listening socket and its connection processes: one forked process per accepted
// client sets clientsock and clientaddr and runs connectionHandle; the daemon counts the live
// processes (against maxchild), reaps them and ends them when it stops.
#pragma once

#include <netinet/in.h>
#include <sys/types.h>

#include <functional>
#include <set>
#include <string>

namespace vetreld {

// A listening IPv4 stream socket (SO_REUSEADDR, non-blocking, close-on-exec); -1 and error set
// when it cannot be made.
int open_listener(const char *address, int port, std::string &error);

struct Accepted {
    int fd = -1;
    sockaddr_in address{};
};

enum class AcceptResult { Client, NoneWaiting, Failed };

// One waiting client. Failures are logged; the caller goes on (after a pause when descriptors
// ran out).
AcceptResult accept_client(int listen_fd, Accepted &client);

class ConnectionProcesses {
public:
    // Forks the process that serves client; it runs close_inherited first (the daemon's own
    // descriptors and signal handling), then connectionHandle, then closes the client and
    // upstream sockets and ends. The daemon's copy of the client socket is closed either way.
    // False when fork failed: the client then gets the empty answer and is closed.
    bool start(const Accepted &client, const std::function<void()> &close_inherited);
    // Reaps every ended process without waiting; returns how many ended.
    int reap();
    // Ends every live process (SIGTERM) and waits for each.
    void stop_all();
    int live() const { return static_cast<int>(live_.size()); }

private:
    std::set<pid_t> live_;
};

}  // namespace vetreld
