// Pieces shared by the two-way relays (the tunnel and the scanning relay): waiting on both
// sockets, counting the bursts of reads from each side for the closing trace, and the texts their
// trace lines print.
#pragma once

#include <poll.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <memory>

#include "ownership.h"
#include "transport.h"
#include "vetrel/globals.h"

namespace vetrel {

// clientip is a fixed array that a host may have filled to the brim: a terminated copy.
struct ClientIp {
    char text[sizeof clientip + 1];
    ClientIp()
    {
        std::memcpy(text, clientip, sizeof clientip);
        text[sizeof clientip] = '\0';
    }
};

inline const char *url_text() { return url ? url : "(null)"; }

// The side whose successful read was counted last: a read from the other side starts a burst.
enum class Side { none, client, upstream };

struct Bursts {
    int client = 0;
    int upstream = 0;
    Side last = Side::none;

    void count(Side side)
    {
        if (last != side)
            ++(side == Side::client ? client : upstream);
        last = side;
    }
};

struct Readiness {
    int result;  // as select's: >0 ready, 0 timed out, -1 failed
    int error;   // errno of a failed wait, kept before any trace can change it
    bool client;
    bool upstream;

    bool ends_tunnel() const { return result == 0 || (result < 0 && error != EINTR); }
};

// Waits until either socket is readable (timeout < 0: no limit). poll instead of select keeps
// descriptors above FD_SETSIZE safe; hang-up and error count as readable, as select has it.
inline Readiness wait_either(int client_sock, int upstream_sock, int timeout)
{
    if (client_sock < 0 || upstream_sock < 0)
        return {-1, EBADF, false, false};
    pollfd watched[2] = {{client_sock, POLLIN, 0}, {upstream_sock, POLLIN, 0}};
    timespec limit{timeout, 0};
    int result = transport_ppoll(watched, 2, timeout < 0 ? nullptr : &limit);
    int error = result < 0 ? errno : 0;
    if (result > 0 && ((watched[0].revents | watched[1].revents) & POLLNVAL)) {
        result = -1;
        error = EBADF;
    }
    return {result, error, result > 0 && watched[0].revents != 0,
            result > 0 && watched[1].revents != 0};
}

}  // namespace vetrel
