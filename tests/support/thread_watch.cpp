#include "thread_watch.h"

#include <sys/syscall.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>
#include <thread>

namespace vetrel::test {

namespace {

// The state letter of /proc's stat line for the thread (R running, S sleeping, ...); 0 when the
// thread is gone.
char thread_state(pid_t tid)
{
    std::ifstream stat("/proc/self/task/" + std::to_string(tid) + "/stat");
    std::string line;
    if (!std::getline(stat, line))
        return 0;
    // The command name in parentheses may hold blanks and parentheses: the state follows the
    // last ')'.
    std::size_t name_end = line.rfind(')');
    if (name_end == std::string::npos || name_end + 2 >= line.size())
        return 0;
    return line[name_end + 2];
}

}  // namespace

pid_t current_thread_id()
{
    return static_cast<pid_t>(syscall(SYS_gettid));
}

bool wait_until_asleep(const std::atomic<pid_t> &tid, const std::function<bool()> &given_up,
                       std::chrono::milliseconds time_limit)
{
    const auto deadline = std::chrono::steady_clock::now() + time_limit;
    while (!given_up()) {
        if (tid > 0 && thread_state(tid) == 'S')
            return true;
        if (std::chrono::steady_clock::now() >= deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return false;
}

}  // namespace vetrel::test
