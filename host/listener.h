// The proxy's listening socket and the accepting of its clients.
#pragma once

#include <netinet/in.h>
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

}  // namespace vetreld
