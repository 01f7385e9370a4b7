/*
 * Signals become bytes in a pipe, and draining it folds them into flags, so several signals of one
 * kind count once. The handler, the polled descriptor and the draining share this one pipe, so
 * installing comes first. A forked child has to forget the handlers before it unblocks the
 * signals; otherwise one held back would write into the pipe it still shares with its parent.
 */
#include "signals.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>

namespace vetreld {

namespace {

int event_pipe[2] = {-1, -1};
constexpr int handled_signals[] = {SIGCHLD, SIGHUP, SIGTERM, SIGINT, SIGUSR1};

void on_signal(int number)
{
    // The handler may interrupt code that has yet to read errno after a failed call, and write can
    // change it.
    int saved_errno = errno;
    unsigned char byte = static_cast<unsigned char>(number);
    // A full pipe already holds a wake-up; the loop reaps and re-reads everything anyway.
    ssize_t ignored = write(event_pipe[1], &byte, 1);
    (void)ignored;
    errno = saved_errno;
}

}  // namespace

bool install_signal_events()
{
    // Non-blocking matters at both ends: the handler cannot hang on a full pipe, and draining
    // stops at an empty one instead of waiting.
    if (pipe2(event_pipe, O_CLOEXEC | O_NONBLOCK) != 0)
        return false;
    struct sigaction action {};
    action.sa_handler = on_signal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    for (int number : handled_signals) {
        struct sigaction chosen = action;
        if (number == SIGCHLD)
            chosen.sa_flags |= SA_NOCLDSTOP;
        sigaction(number, &chosen, nullptr);
    }
    signal(SIGPIPE, SIG_IGN);
    return true;
}

int signal_events_fd() { return event_pipe[0]; }

SignalEvents take_signal_events()
{
    SignalEvents events;
    unsigned char bytes[64];
    ssize_t got;
    // With 70 bytes waiting, the reads return 64, then 6, then -1, which ends the loop.
    while ((got = read(event_pipe[0], bytes, sizeof bytes)) > 0) {
        for (ssize_t i = 0; i < got; ++i) {
            switch (bytes[i]) {
            case SIGCHLD:
                events.child_ended = true;
                break;
            case SIGHUP:
                events.reload = true;
                break;
            case SIGUSR1:
                events.reopen_logs = true;
                break;
            // SIGTERM and SIGINT, the handled signals without a case of their own.
            default:
                events.stop = true;
                break;
            }
        }
    }
    return events;
}

namespace {

void mask_handled_signals(int how)
{
    sigset_t set;
    sigemptyset(&set);
    for (int number : handled_signals)
        sigaddset(&set, number);
    sigprocmask(how, &set, nullptr);
}

}  // namespace

void block_signal_events() { mask_handled_signals(SIG_BLOCK); }

void unblock_signal_events() { mask_handled_signals(SIG_UNBLOCK); }

void forget_signal_events()
{
    for (int number : handled_signals)
        signal(number, number == SIGUSR1 ? SIG_IGN : SIG_DFL);
    for (int &fd : event_pipe) {
        if (fd >= 0)
            close(fd);
        fd = -1;
    }
}

}  // namespace vetreld
