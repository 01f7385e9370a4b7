// Signals as events of the main loop: the handlers only write the signal number into a pipe that
// the loop polls (so reaping, reloading and stopping run outside signal context, without races).
#pragma once

namespace vetreld {

struct SignalEvents {
    bool child_ended = false;  // SIGCHLD
    bool reload = false;       // SIGHUP
    bool stop = false;         // SIGTERM or SIGINT
    bool reopen_logs = false;  // SIGUSR1
};

// Opens the pipe and installs the handlers for SIGCHLD, SIGHUP, SIGTERM, SIGINT and SIGUSR1;
// SIGPIPE is ignored so that a client that goes away never ends the daemon. False when the pipe
// fails.
bool install_signal_events();

// The descriptor to poll for reading.
int signal_events_fd();

// Drains the pipe and says which signals arrived.
SignalEvents take_signal_events();

// Holds the handled signals back around a fork, so that a signal meant for the new process never
// runs the daemon's handler in it.
void block_signal_events();
void unblock_signal_events();

// In a forked connection process: default dispositions again (SIGPIPE stays ignored, and so is
// SIGUSR1, meant for the daemon, in case a rotation script signals every process of the name)
// and the pipe closed.
void forget_signal_events();

}  // namespace vetreld
