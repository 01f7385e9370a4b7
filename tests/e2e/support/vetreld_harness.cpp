#include "vetreld_harness.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "test_support.h"
#include "vetrel/paths.h"

extern char **environ;

namespace vetrel::e2e {

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// How long a loop that waits for the process looks again.
constexpr auto poll_interval = 10ms;

std::vector<std::string> command_line(const std::vector<std::string> &args)
{
    std::vector<std::string> words;
    std::istringstream emulator(VETREL_EMULATOR);
    for (std::string word; emulator >> word;)
        words.push_back(word);
    words.push_back(VETRELD_PROGRAM);
    words.insert(words.end(), args.begin(), args.end());
    return words;
}

// Starts the program with stdout and stderr going to the given files; -1 on failure.
pid_t spawn(const std::vector<std::string> &args, const std::string &out_path,
            const std::string &err_path)
{
    std::vector<std::string> words = command_line(args);
    std::vector<char *> argv;
    for (std::string &word : words)
        argv.push_back(word.data());
    argv.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, out_path.c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, err_path.c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0644);
    pid_t pid = -1;
    int error = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (error != 0) {
        ADD_FAILURE() << "cannot start " << argv[0] << ": " << std::strerror(error);
        return -1;
    }
    return pid;
}

// Waits for pid to end within time_limit; its wait status, or nothing when it still runs.
bool wait_for_exit(pid_t pid, std::chrono::milliseconds time_limit, int &status)
{
    const auto deadline = Clock::now() + time_limit;
    while (true) {
        pid_t got = waitpid(pid, &status, WNOHANG);
        if (got == pid || (got < 0 && errno != EINTR))
            return got == pid;
        if (Clock::now() >= deadline)
            return false;
        std::this_thread::sleep_for(poll_interval);
    }
}

int exit_status(int wait_status)
{
    return WIFEXITED(wait_status) ? WEXITSTATUS(wait_status) : -1;
}

std::string make_temp_dir(const char *prefix)
{
    std::string pattern = (fs::temp_directory_path() / prefix).string() + "-XXXXXX";
    if (!mkdtemp(pattern.data())) {
        ADD_FAILURE() << "mkdtemp: " << std::strerror(errno);
        return {};
    }
    return pattern;
}

bool sets_key(const std::vector<std::string> &lines, std::string_view key)
{
    for (std::string_view line : lines) {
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

RunResult run_vetreld(const std::vector<std::string> &args, std::chrono::milliseconds time_limit)
{
    RunResult result;
    std::string dir = make_temp_dir("vetreld-run");
    pid_t pid = spawn(args, dir + "/stdout", dir + "/stderr");
    if (pid > 0) {
        int status = 0;
        if (wait_for_exit(pid, time_limit, status)) {
            result.status = exit_status(status);
        } else {
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
        }
    }
    result.out = vetrel::test::read_file(dir + "/stdout");
    result.err = vetrel::test::read_file(dir + "/stderr");
    std::error_code ignored;
    fs::remove_all(dir, ignored);
    return result;
}

std::string etc_dir() { return VETREL_ETC_DIR; }

int free_loopback_port()
{
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    int port = 0;
    if (fd >= 0 && bind(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) == 0 &&
        getsockname(fd, reinterpret_cast<sockaddr *>(&address), &length) == 0)
        port = ntohs(address.sin_port);
    if (fd >= 0)
        close(fd);
    return port;
}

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

int count_of(const std::string &text, const std::string &needle)
{
    int count = 0;
    for (std::size_t at = text.find(needle); at != std::string::npos;
         at = text.find(needle, at + needle.size()))
        ++count;
    return count;
}

Vetreld::Vetreld(std::vector<std::string> extra_config_lines)
    : extra_lines_(std::move(extra_config_lines)), dir_(make_temp_dir("vetreld-e2e"))
{
    std::error_code error;
    const fs::path templates = root() + VETREL_CONFIG_DIR;
    fs::create_directories(templates, error);
    fs::copy(etc_dir() + "/vetrel", templates, fs::copy_options::recursive, error);
    if (error)
        ADD_FAILURE() << "cannot copy the templates: " << error.message();
}

Vetreld::~Vetreld()
{
    if (pid_ > 0 && running())
        stop();
    std::error_code ignored;
    if (!dir_.empty())
        fs::remove_all(dir_, ignored);
}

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
    for (const std::string &line : extra_lines_)
        config << line << "\n";
    vetrel::test::write_file(config_path(), config.str());
}

bool Vetreld::start(std::chrono::milliseconds time_limit)
{
    // Another program may take the free port between the look-up and the bind; try a new one.
    for (int attempt = 0; attempt < 3; ++attempt) {
        if (start_once(time_limit))
            return true;
        if (stderr_text().find("Address already in use") == std::string::npos)
            return false;
    }
    return false;
}

bool Vetreld::start_once(std::chrono::milliseconds time_limit)
{
    port_ = free_loopback_port();
    write_config();
    pid_ = spawn({"-f", "-c", config_path()}, dir_ + "/stdout", dir_ + "/stderr");
    if (pid_ < 0) {
        failure_ = "cannot start vetreld";
        return false;
    }
    const std::string ready = "listening on ";
    const auto deadline = Clock::now() + time_limit;
    while (Clock::now() < deadline) {
        if (debug_log().find(ready) != std::string::npos)
            return true;
        if (!running()) {
            failure_ = "vetreld ended before it listened: " + stderr_text();
            return false;
        }
        std::this_thread::sleep_for(poll_interval);
    }
    failure_ = "vetreld did not listen in time: " + stderr_text();
    return false;
}

int Vetreld::stop(std::chrono::milliseconds time_limit)
{
    if (pid_ <= 0)
        return -1;
    kill(pid_, SIGTERM);
    int status = 0;
    bool ended = wait_for_exit(pid_, time_limit, status);
    if (!ended) {
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
    }
    pid_ = -1;
    return ended ? exit_status(status) : -1;
}

void Vetreld::signal(int number) const
{
    if (pid_ > 0)
        kill(pid_, number);
}

bool Vetreld::running()
{
    if (pid_ <= 0)
        return false;
    int status = 0;
    if (waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        return false;
    }
    return true;
}

std::string Vetreld::debug_log() const { return vetrel::test::read_file(dir_ + "/vetreld.log"); }

std::string Vetreld::stderr_text() const { return vetrel::test::read_file(dir_ + "/stderr"); }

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
