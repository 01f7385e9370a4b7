/*
 * Runs the vetreld program for tests, either once to its end or as a daemon in a temporary
 * directory. The daemon's constructor copies the templates into the state root; each start attempt
 * then picks a port, writes the configuration, deletes the old output files and launches the
 * process. Readiness and later events are found by reading the whole debug log again and again
 * until a text turns up. The port is chosen anew for each attempt, so callers must ask for it
 * after the start.
 */
#include "vetreld_harness.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "test_support.h"
#include "vetrel/paths.h"

namespace vetrel::e2e {

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// How long a loop that waits for the process looks again.
constexpr auto poll_interval = 10ms;

std::vector<std::string> command_line(const std::vector<std::string> &args)
{
    return emulated_command(VETRELD_PROGRAM, args);
}

// The word "sh" after the script becomes $0 and the given words become $1 onwards, so "$@" passes
// them on unchanged, even with blanks or quotes in them.
std::vector<std::string> under_umask(mode_t mask, const std::vector<std::string> &words)
{
    char mask_text[8];
    // Masking to 0777 leaves at most three octal digits, which fit the buffer: 7 becomes "007".
    std::snprintf(mask_text, sizeof mask_text, "%03o", static_cast<unsigned>(mask & 0777));
    const std::string script = std::string("umask ") + mask_text + " && exec \"$@\"";
    std::vector<std::string> wrapped = {"/bin/sh", "-c", script, "sh"};
    wrapped.insert(wrapped.end(), words.begin(), words.end());
    return wrapped;
}

// True only when a blank or a '=' ends the name: for debug_log, the line "debug_logger = x" leaves
// "ger = x", which does not begin with '=', and so does not count.
bool sets_key(const std::vector<std::string> &lines, std::string_view key)
{
    for (std::string_view line : lines) {
        // On a line of blanks the search gives npos; the minimum cuts that to the line's length,
        // since removing more than is there is undefined.
        line.remove_prefix(std::min(line.find_first_not_of(" \t"), line.size()));
        if (line.substr(0, key.size()) != key)
            continue;
        line.remove_prefix(key.size());
        line.remove_prefix(std::min(line.find_first_not_of(" \t"), line.size()));
        if (!line.empty() && line.front() == '=')
            return true;
    }
    return false;
}

}  // namespace

std::vector<std::string> emulated_command(const std::string &program, const std::vector<std::string> &args)
{
    std::vector<std::string> words;
    // Splitting at blanks turns an emulator with options into separate words; a text without words
    // leaves the program first.
    std::istringstream emulator(VETREL_EMULATOR);
    for (std::string word; emulator >> word;)
        words.push_back(word);
    words.push_back(program);
    words.insert(words.end(), args.begin(), args.end());
    return words;
}

RunResult run_vetreld(const std::vector<std::string> &args, std::chrono::milliseconds time_limit)
{
    return run_to_end(command_line(args), time_limit);
}

std::string etc_dir() { return VETREL_ETC_DIR; }

// Returns 0 when a socket call fails. The port is given up again before the return, so it is only
// likely to be free.
int free_loopback_port()
{
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    int port = 0;
    // The address still has port 0, which makes the kernel choose one at bind; getsockname then
    // tells which.
    if (fd >= 0 && bind(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) == 0 &&
        getsockname(fd, reinterpret_cast<sockaddr *>(&address), &length) == 0)
        port = ntohs(address.sin_port);
    if (fd >= 0)
        close(fd);
    return port;
}

// The caller owns the descriptor and must close it. Close-on-exec keeps programs started later
// from holding the connection open after that.
int connect_loopback(int port)
{
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<uint16_t>(port));
    if (fd >= 0 && connect(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) == 0)
        return fd;
    if (fd >= 0)
        close(fd);
    return -1;
}

// Counts without overlap: "aa" occurs once in "aaa", as the search resumes behind each hit. The
// needle must not be empty, or the search would never advance.
int count_of(const std::string &text, const std::string &needle)
{
    int count = 0;
    for (std::size_t at = text.find(needle); at != std::string::npos;
         at = text.find(needle, at + needle.size()))
        ++count;
    return count;
}

Vetreld::Vetreld(std::vector<std::string> extra_config_lines)
    : extra_lines_(std::move(extra_config_lines)), dir_("vetreld-e2e")
{
    std::error_code error;
    const fs::path templates = root() + VETREL_CONFIG_DIR;
    fs::create_directories(templates, error);
    fs::copy(etc_dir() + "/vetrel", templates, fs::copy_options::recursive, error);
    // Recorded without ending the test, because fatal assertions return from their function and
    // cannot be used in a constructor.
    if (error)
        ADD_FAILURE() << "cannot copy the templates: " << error.message();
}

// Runs before the members are destroyed, so the process is stopped before dir_ goes.
Vetreld::~Vetreld() { process_.stop(); }

std::string Vetreld::parent_socket_path() const { return root() + VETREL_PARENT_SOCKET; }

void Vetreld::write_config()
{
    std::ostringstream config;
    config << "listen_port = " << port_ << "\n";
    const std::pair<const char *, const char *> replaceable[] = {
        {"listen_address", "127.0.0.1"}, {"vetrel_root", "root"},
        {"debug_log", "vetreld.log"},    {"debug_level", "7"},
    };
    for (const auto &[key, value] : replaceable)
        if (!sets_key(extra_lines_, key))
            config << key << " = " << value << "\n";
    // An extra line that moves debug_log to another file leaves start() waiting for text that
    // debug_log() does not read.
    for (const std::string &line : extra_lines_)
        config << line << "\n";
    vetrel::test::write_file(config_path(), config.str());
}

// The time limit holds for each attempt, not for all three together.
bool Vetreld::start(std::chrono::milliseconds time_limit)
{
    // Another program may take the free port between the look-up and the bind; try a new one.
    for (int attempt = 0; attempt < 3; ++attempt) {
        if (start_once(time_limit))
            return true;
        // Only a taken port is worth another attempt; other failures would come back on a new port
        // too.
        if (stderr_text().find("Address already in use") == std::string::npos)
            return false;
    }
    return false;
}

bool Vetreld::start_once(std::chrono::milliseconds time_limit)
{
    port_ = free_loopback_port();
    write_config();
    // A new start keeps nothing of an earlier run's log or streams.
    for (const char *file : {"/stdout", "/stderr", "/vetreld.log"})
        unlink((dir() + file).c_str());
    std::vector<std::string> words = command_line({"-f", "-c", config_path()});
    if (umask_)
        words = under_umask(*umask_, words);
    if (!process_.start(words, dir() + "/stdout", dir() + "/stderr", failure_))
        return false;
    // This works only because the old log was unlinked before the launch: a line left by an
    // earlier run would pass for readiness at once.
    const std::string ready = "listening on ";
    const auto deadline = Clock::now() + time_limit;
    while (Clock::now() < deadline) {
        if (debug_log().find(ready) != std::string::npos)
            return true;
        if (!process_.running()) {
            failure_ = "vetreld ended before it listened: " + stderr_text();
            return false;
        }
        std::this_thread::sleep_for(poll_interval);
    }
    // Unlike the early exit above, this leaves the process running.
    failure_ = "vetreld did not listen in time: " + stderr_text();
    return false;
}

int Vetreld::stop(std::chrono::milliseconds time_limit) { return process_.stop(time_limit); }

void Vetreld::signal(int number) const { process_.signal(number); }

bool Vetreld::running() { return process_.running(); }

std::string Vetreld::debug_log() const { return vetrel::test::read_file(dir() + "/vetreld.log"); }

std::string Vetreld::stderr_text() const { return vetrel::test::read_file(dir() + "/stderr"); }

// Counts over the whole log of the current run, so a caller waiting for a repeated event must
// raise count each time. The log is read before the clock, so even a zero limit looks once.
bool Vetreld::wait_for_log(const std::string &needle, int count,
                           std::chrono::milliseconds time_limit) const
{
    const auto deadline = Clock::now() + time_limit;
    while (true) {
        if (count_of(debug_log(), needle) >= count)
            return true;
        if (Clock::now() >= deadline)
            return false;
        std::this_thread::sleep_for(poll_interval);
    }
}

}  // namespace vetrel::e2e
