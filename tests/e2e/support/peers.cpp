#include "peers.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <sstream>

#include <gtest/gtest.h>

#include "test_support.h"

extern char **environ;

namespace vetrel::e2e {

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using vetrel::test::read_file;
using vetrel::test::write_file;

constexpr auto poll_interval = 10ms;

// Starts args with standard input from /dev/null, standard output to out_path and standard error
// to err_path (the same file when they are equal); no descriptor of the test is inherited, so a
// socket the test closes is really closed. -1 on failure, with errno's text in error.
pid_t spawn_native(const std::vector<std::string> &args, const std::string &out_path,
                   const std::string &err_path, std::string &error)
{
    std::vector<std::string> words = args;
    std::vector<char *> argv;
    for (std::string &word : words)
        argv.push_back(word.data());
    argv.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, out_path.c_str(),
                                     O_WRONLY | O_CREAT | O_APPEND, 0644);
    if (err_path == out_path)
        posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
    else
        posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, err_path.c_str(),
                                         O_WRONLY | O_CREAT | O_APPEND, 0644);
    posix_spawn_file_actions_addclosefrom_np(&actions, STDERR_FILENO + 1);
    pid_t pid = -1;
    int status = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (status != 0) {
        error = std::string("cannot start ") + args[0] + ": " + std::strerror(status);
        return -1;
    }
    return pid;
}

bool wait_for_exit(pid_t pid, std::chrono::milliseconds time_limit, int &status)
{
    const auto deadline = Clock::now() + time_limit;
    for (;;) {
        pid_t got = waitpid(pid, &status, WNOHANG);
        if (got == pid || (got < 0 && errno != EINTR))
            return got == pid;
        if (Clock::now() >= deadline)
            return false;
        std::this_thread::sleep_for(poll_interval);
    }
}

std::string make_temp_dir(const char *prefix)
{
    std::string pattern = (fs::temp_directory_path() / prefix).string() + "-XXXXXX";
    if (!mkdtemp(pattern.data()))
        return {};
    return pattern;
}

int listen_loopback(int &port)
{
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (fd < 0 || bind(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0 ||
        listen(fd, 64) != 0 ||
        getsockname(fd, reinterpret_cast<sockaddr *>(&address), &length) != 0) {
        if (fd >= 0)
            close(fd);
        return -1;
    }
    port = ntohs(address.sin_port);
    return fd;
}

// Reads from fd until done(bytes) holds, the peer closes, or time_limit passes.
template <typename Done>
Received read_while(int fd, std::chrono::milliseconds time_limit, Done done)
{
    Received received;
    const auto deadline = Clock::now() + time_limit;
    char buffer[65536];
    while (!done(received.bytes)) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        if (left.count() <= 0)
            break;
        pollfd waiting{fd, POLLIN, 0};
        int ready = poll(&waiting, 1, static_cast<int>(left.count()));
        if (ready < 0 && errno == EINTR)
            continue;
        if (ready <= 0)
            break;
        ssize_t got = recv(fd, buffer, sizeof buffer, 0);
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0) {
            received.closed = true;
            break;
        }
        received.bytes.append(buffer, static_cast<std::size_t>(got));
    }
    return received;
}

}  // namespace

std::string find_program(const std::string &name)
{
    const char *path = std::getenv("PATH");
    std::string directories = std::string(path ? path : "") + ":/usr/local/sbin:/usr/sbin:/sbin";
    std::istringstream list(directories);
    for (std::string directory; std::getline(list, directory, ':');) {
        if (directory.empty())
            continue;
        std::string candidate = directory + "/" + name;
        if (access(candidate.c_str(), X_OK) == 0)
            return candidate;
    }
    return {};
}

RunResult run_program(const std::vector<std::string> &args, std::chrono::milliseconds time_limit)
{
    RunResult result;
    std::string program = args.empty() ? std::string() : find_program(args[0]);
    if (program.empty()) {
        result.err = (args.empty() ? std::string("nothing") : args[0]) + " is not installed";
        return result;
    }
    TempDir dir("vetrel-run");
    std::vector<std::string> words = args;
    words[0] = program;
    std::string error;
    pid_t pid = spawn_native(words, dir.path() + "/stdout", dir.path() + "/stderr", error);
    if (pid < 0) {
        result.err = error;
        return result;
    }
    int status = 0;
    if (wait_for_exit(pid, time_limit, status)) {
        result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    } else {
        kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
        error = args[0] + " did not end within its time limit\n";
    }
    result.out = read_file(dir.path() + "/stdout");
    result.err = read_file(dir.path() + "/stderr") + error;
    return result;
}

TempDir::TempDir(const char *prefix) : path_(make_temp_dir(prefix)) {}

TempDir::~TempDir()
{
    std::error_code ignored;
    if (!path_.empty())
        fs::remove_all(path_, ignored);
}

bool ChildProcess::start(const std::vector<std::string> &args, const std::string &output_path)
{
    stop();
    std::string error;
    pid_ = spawn_native(args, output_path, output_path, error);
    if (pid_ < 0)
        write_file(output_path, error);
    return pid_ > 0;
}

void ChildProcess::stop(std::chrono::milliseconds grace)
{
    if (pid_ <= 0)
        return;
    kill(pid_, SIGTERM);
    int status = 0;
    if (!wait_for_exit(pid_, grace, status)) {
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
    }
    pid_ = -1;
}

bool ChildProcess::running()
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

Peer::Peer(std::string program_name, const char *dir_prefix)
    : program_name_(std::move(program_name)), dir_(dir_prefix)
{
    // Squid drops to its own user and must reach and write its logs here.
    if (!dir_.path().empty())
        chmod(dir_.path().c_str(), 0777);
}

std::string Peer::output() const { return read_file(dir() + "/output.log"); }

bool Peer::start(std::chrono::milliseconds time_limit)
{
    program_path_ = find_program(program_name_);
    if (program_path_.empty()) {
        failure_ = program_name_ + " is not installed (scripts/setup installs it)";
        return false;
    }
    if (dir().empty()) {
        failure_ = "no temporary directory for " + program_name_;
        return false;
    }
    // Another program may take the free port between the look-up and the bind; try a new one.
    for (int attempt = 0; attempt < 3; ++attempt) {
        if (start_once(time_limit))
            return true;
        if (output().find("in use") == std::string::npos)
            return false;
    }
    return false;
}

bool Peer::start_once(std::chrono::milliseconds time_limit)
{
    port_ = free_loopback_port();
    failure_.clear();
    unlink((dir() + "/output.log").c_str());
    std::vector<std::string> args = arguments();
    if (!failure_.empty())
        return false;
    args.insert(args.begin(), program_path_);
    if (!process_.start(args, dir() + "/output.log")) {
        failure_ = "cannot start " + program_path_ + ": " + output();
        return false;
    }
    const auto deadline = Clock::now() + time_limit;
    while (Clock::now() < deadline) {
        int probe = connect_loopback(port_);
        if (probe >= 0) {
            close(probe);
            return true;
        }
        if (!process_.running()) {
            failure_ = program_name_ + " ended before it listened: " + output();
            return false;
        }
        std::this_thread::sleep_for(poll_interval);
    }
    failure_ = program_name_ + " did not listen in time: " + output();
    process_.stop();
    return false;
}

Nginx::Nginx() : Peer("nginx", "vetrel-nginx") { fs::create_directories(docroot()); }

void Nginx::add_file(const std::string &name, const std::string &bytes) const
{
    write_file(docroot() + "/" + name, bytes);
}

std::string Nginx::url(const std::string &path) const
{
    return "http://127.0.0.1:" + std::to_string(port()) + path;
}

std::vector<std::string> Nginx::arguments()
{
    const std::string d = dir();
    fs::create_directories(d + "/temp");
    std::ostringstream config;
    // One process in the foreground: no master to drop privileges, nothing left behind.
    config << "daemon off;\nmaster_process off;\nworker_processes 1;\n"
           << "pid " << d << "/nginx.pid;\n"
           << "error_log " << d << "/error.log;\n"
           << "events { worker_connections 1024; }\n"
           << "http {\n"
           << "  access_log " << d << "/access.log;\n"
           << "  client_body_temp_path " << d << "/temp/body;\n"
           << "  proxy_temp_path " << d << "/temp/proxy;\n"
           << "  fastcgi_temp_path " << d << "/temp/fastcgi;\n"
           << "  uwsgi_temp_path " << d << "/temp/uwsgi;\n"
           << "  scgi_temp_path " << d << "/temp/scgi;\n"
           << "  types { text/html html; text/plain txt; }\n"
           << "  default_type application/octet-stream;\n"
           << "  server {\n"
           << "    listen 127.0.0.1:" << port() << ";\n"
           << "    root " << docroot() << ";\n"
           << "  }\n"
           << "}\n";
    write_file(d + "/nginx.conf", config.str());
    return {"-p", d + "/", "-e", d + "/error.log", "-c", d + "/nginx.conf"};
}

Squid::Squid() : Peer("squid", "vetrel-squid") {}

std::vector<std::string> Squid::arguments()
{
    const std::string d = dir();
    std::ostringstream config;
    config << "http_port 127.0.0.1:" << port() << "\n"
           << "http_access allow all\n"
           << "cache deny all\n"
           << "cache_mem 8 MB\n"
           << "visible_hostname vetrel-e2e\n"
           << "pid_filename " << d << "/squid.pid\n"
           << "access_log stdio:" << d << "/access.log\n"
           << "cache_log " << d << "/cache.log\n"
           << "cache_store_log none\n"
           << "coredump_dir " << d << "\n"
           << "netdb_filename none\n"
           << "pinger_enable off\n"
           // Every name the tests use is an address or in /etc/hosts; no query leaves loopback.
           << "dns_nameservers 127.0.0.1\n"
           << "shutdown_lifetime 0 seconds\n";
    write_file(d + "/squid.conf", config.str());
    return {"-N", "-f", d + "/squid.conf"};
}

Tinyproxy::Tinyproxy() : Peer("tinyproxy", "vetrel-tinyproxy") {}

std::vector<std::string> Tinyproxy::arguments()
{
    const std::string d = dir();
    std::ostringstream config;
    config << "Port " << port() << "\n"
           << "Listen 127.0.0.1\n"
           << "Timeout 60\n"
           << "MaxClients 64\n"
           << "Allow 127.0.0.1\n"
           << "LogLevel Info\n"
           << "LogFile \"" << d << "/tinyproxy.log\"\n"
           << "PidFile \"" << d << "/tinyproxy.pid\"\n";
    write_file(d + "/tinyproxy.conf", config.str());
    return {"-d", "-c", d + "/tinyproxy.conf"};
}

TlsServer::TlsServer() : Peer("openssl", "vetrel-tls") {}

std::vector<std::string> TlsServer::arguments()
{
    const std::string key = dir() + "/key.pem";
    const std::string certificate = dir() + "/cert.pem";
    if (access(certificate.c_str(), R_OK) != 0) {
        RunResult made = run_program({"openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes",
                                      "-subj", "/CN=localhost", "-days", "1", "-keyout", key,
                                      "-out", certificate});
        if (made.status != 0)
            fail("cannot make a certificate: " + made.err);
    }
    return {"s_server", "-accept", "127.0.0.1:" + std::to_string(port()), "-key", key,
            "-cert", certificate, "-www"};
}

ScriptedOrigin::ScriptedOrigin(std::function<void(int fd)> handler)
{
    listen_fd_ = listen_loopback(port_);
    if (listen_fd_ < 0) {
        ADD_FAILURE() << "cannot listen on loopback: " << std::strerror(errno);
        return;
    }
    thread_ = std::thread([this, handler = std::move(handler)] {
        for (;;) {
            int fd = accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0)
                return;
            ++connections_;
            handler(fd);
            close(fd);
        }
    });
}

ScriptedOrigin::~ScriptedOrigin()
{
    if (listen_fd_ < 0)
        return;
    shutdown(listen_fd_, SHUT_RDWR);
    thread_.join();
    close(listen_fd_);
}

RunResult curl(const std::vector<std::string> &args, std::chrono::milliseconds time_limit)
{
    std::vector<std::string> words = {"curl", "-sS", "--noproxy", ""};
    words.insert(words.end(), args.begin(), args.end());
    return run_program(words, time_limit);
}

std::vector<std::string> through_proxy(int proxy_port, std::vector<std::string> args)
{
    args.insert(args.begin(), {"-x", "http://127.0.0.1:" + std::to_string(proxy_port)});
    return args;
}

bool send_all(int fd, const std::string &bytes)
{
    std::size_t sent = 0;
    while (sent < bytes.size()) {
        ssize_t n = send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        sent += static_cast<std::size_t>(n);
    }
    return true;
}

Received read_until_closed(int fd, std::chrono::milliseconds time_limit)
{
    return read_while(fd, time_limit, [](const std::string &) { return false; });
}

Received read_header(int fd, std::chrono::milliseconds time_limit)
{
    return read_while(fd, time_limit, [](const std::string &bytes) {
        return bytes.find("\r\n\r\n") != std::string::npos;
    });
}

Received read_bytes(int fd, std::size_t count, std::chrono::milliseconds time_limit)
{
    return read_while(fd, time_limit,
                      [count](const std::string &bytes) { return bytes.size() >= count; });
}

std::string pseudo_random_bytes(std::size_t size, uint32_t seed)
{
    std::string bytes(size, '\0');
    uint32_t state = seed ? seed : 1;
    for (char &byte : bytes) {
        state ^= state << 13;
        state ^= state >> 17;
        state ^= state << 5;
        byte = static_cast<char>(state >> 24);
    }
    return bytes;
}

std::string checksum(const std::string &bytes)
{
    uLong crc = crc32(0L, Z_NULL, 0);
    const auto *data = reinterpret_cast<const Bytef *>(bytes.data());
    for (std::size_t at = 0; at < bytes.size();) {
        uInt piece = static_cast<uInt>(std::min<std::size_t>(bytes.size() - at, 1u << 30));
        crc = crc32(crc, data + at, piece);
        at += piece;
    }
    char text[64];
    std::snprintf(text, sizeof text, "crc32 %08lx, %zu bytes", static_cast<unsigned long>(crc),
                  bytes.size());
    return text;
}

}  // namespace vetrel::e2e
