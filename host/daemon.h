// The daemon's life: set the state tree, the debug log, the pop-up blocker and the lists up in the
// host contract's order, listen, then serve until SIGTERM or SIGINT. Needs the configuration
// already loaded. Stopping does not wait for connections to finish on their own (a tunnel may
// idle for 100 seconds): the daemon stops accepting, removes the parent socket, sends SIGTERM to
// every connection process, waits for them and exits 0.
#pragma once

#include <span>

namespace vetreld {

struct DaemonOptions {
    bool foreground = false;
    std::span<char> popup_buffer;  // the daemon's popupblocker
    int *popup_length = nullptr;   // and its popuplen
};

// Exit status: 0 after a clean stop, 1 when the daemon could not start.
int run_daemon(const DaemonOptions &options);

}  // namespace vetreld
