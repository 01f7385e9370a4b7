// The daemon's life: set the state tree, the debug log, the pop-up blocker and the lists up in the
// host contract's order, listen, then serve until SIGTERM or SIGINT. Needs the configuration
// already loaded.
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
