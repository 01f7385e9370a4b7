// Seeing from the test's side that a thread has come to wait in the kernel, so that a test can
// order "the code under test waits" before "what it waits for happens" without a pause.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <functional>

namespace vetrel::test {

// The kernel's id of the calling thread.
pid_t current_thread_id();

// Waits until thread tid of this process (0 until the thread has told it) sleeps in the kernel,
// in a blocking call such as poll, or until given_up() holds, for at most time_limit; true when
// the thread sleeps. A thread may also sleep briefly on a lock on its way, so a false "asleep"
// only makes a test's ordering weaker, never wrong.
bool wait_until_asleep(const std::atomic<pid_t> &tid, const std::function<bool()> &given_up,
                       std::chrono::milliseconds time_limit);

}  // namespace vetrel::test
