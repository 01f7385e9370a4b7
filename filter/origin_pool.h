// Origin connections that a connection process keeps open from one client connection to the
// next one it serves, so that a browser opening a new connection to the proxy does not cost the
// site a new connection too.
#pragma once

#include <string>

namespace vetrel {

// How many a process keeps, and how long one may stay unused before it is closed (origins close
// idle connections after a few seconds themselves).
constexpr int kept_origin_limit = 4;
constexpr int kept_origin_idle_seconds = 4;

// Takes ownership of fd, an origin connection to host:port with no request outstanding. The
// oldest kept one is closed when all places are taken.
void keep_origin(int fd, const std::string &host, int port);

// A kept connection to host:port that is still usable (not idle too long, nothing waiting in
// it), handed over to the caller; -1 when there is none. Spent ones are closed on the way.
int take_kept_origin(const std::string &host, int port);

// An idle kept connection has nothing to read: bytes there are its close, or bytes that belong to
// no request of ours.
bool nothing_waits(int sock);

}  // namespace vetrel
