#include "peers.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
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

namespace vetrel::e2e {

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using vetrel::test::read_file;
using vetrel::test::write_file;

constexpr auto poll_interval = 10ms;

int listen_loopback(int &port)
{
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // The zeroed port makes bind choose a free one, which getsockname then reads back into
    // address.
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    // The calls depend on one another and run in this order, stopping at the first failure. port
    // is then left as it was and the socket, if there is one, is closed.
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
    // Tested before the first wait, so a condition that already holds reads nothing.
    while (!done(received.bytes)) {
        // Worked out anew each round, so interrupted waits or data that trickles in cannot stretch
        // the limit.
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
        // A receive error such as a reset counts as closed, like an orderly end. On a time-out
        // closed stays false, which is how callers tell the two apart.
        if (got <= 0) {
            received.closed = true;
            break;
        }
        received.bytes.append(buffer, static_cast<std::size_t>(got));
    }
    return received;
}

}  // namespace

RunResult run_program(const std::vector<std::string> &args, std::chrono::milliseconds time_limit)
{
    // An empty args must be caught before args[0] is read. A missing program does not throw: the
    // message comes back in err.
    std::string program = args.empty() ? std::string() : find_program(args[0]);
    if (program.empty()) {
        RunResult missing;
        missing.err = (args.empty() ? std::string("nothing") : args[0]) + " is not installed";
        return missing;
    }
    std::vector<std::string> words = args;
    // The path that was found replaces the name; the other words are passed on as given.
    words[0] = program;
    return run_to_end(words, time_limit);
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
        // Up to three tries, each with a new port and a newly written configuration. Another try
        // is made only if the program's output says "in use"; other failures would just repeat.
        if (start_once(time_limit))
            return true;
        if (output().find("in use") == std::string::npos)
            return false;
    }
    return false;
}

bool Peer::start_once(std::chrono::milliseconds time_limit)
{
    // Must come before arguments(), which writes port() into the configuration or the command
    // line.
    port_ = free_loopback_port();
    failure_.clear();
    // Without this, start could find "in use" in the output of an earlier try.
    unlink((dir() + "/output.log").c_str());
    std::vector<std::string> args = arguments();
    // arguments() returns no error of its own, so failure_, cleared above, is what tells that it
    // went wrong.
    if (!failure_.empty())
        return false;
    args.insert(args.begin(), program_path_);
    std::string error;
    if (!process_.start(args, dir() + "/output.log", "", error)) {
        failure_ = error;
        return false;
    }
    const auto deadline = Clock::now() + time_limit;
    while (Clock::now() < deadline) {
        // An accepted connection is the sign that the program is ready. The probe is closed
        // without sending anything, so the program may see one connection without a request.
        int probe = connect_loopback(port_);
        if (probe >= 0) {
            close(probe);
            return true;
        }
        // Gives up at once on a program that has ended, for instance over its configuration,
        // instead of waiting out the limit.
        if (!process_.running()) {
            failure_ = program_name_ + " ended before it listened: " + output();
            return false;
        }
        std::this_thread::sleep_for(poll_interval);
    }
    failure_ = program_name_ + " did not listen in time: " + output();
    // On a time-out the process is still running; left alone it could hold its port during later
    // tests.
    process_.stop();
    return false;
}

// The document root is made here and not in arguments(), so files can be added before the start.
Nginx::Nginx() : Peer("nginx", "vetrel-nginx") { fs::create_directories(docroot()); }

void Nginx::add_file(const std::string &name, const std::string &bytes) const
{
    write_file(docroot() + "/" + name, bytes);
}

std::string Nginx::url(const std::string &path) const
{
    return "http://127.0.0.1:" + std::to_string(port()) + path;
}

void Nginx::serve_tls(std::string certificate_path, std::string key_path)
{
    certificate_path_ = std::move(certificate_path);
    key_path_ = std::move(key_path);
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
           << "    listen 127.0.0.1:" << port() << (key_path_.empty() ? "" : " ssl") << ";\n"
           << (key_path_.empty() ? ""
                                 : "    ssl_certificate " + certificate_path_ +
                                       ";\n    ssl_certificate_key " + key_path_ + ";\n")
           << "    root " << docroot() << ";\n"
           << "  }\n"
           << "}\n";
    write_file(d + "/nginx.conf", config.str());
    return {"-p", d + "/", "-e", d + "/error.log", "-c", d + "/nginx.conf"};
}

Squid::Squid(std::vector<std::string> extra_config_lines)
    : Peer("squid", "vetrel-squid"), extra_lines_(std::move(extra_config_lines))
{
}

std::vector<std::string> Squid::arguments()
{
    const std::string d = dir();
    std::ostringstream config;
    // Caching is denied, so a repeated request goes to the origin again and a test can count it
    // there.
    config << "http_port 127.0.0.1:" << port() << "\n"
           << "http_access allow all\n"
           << "cache deny all\n"
           << "cache_mem 8 MB\n"
           << "visible_hostname vetrel-e2e\n"
           << "pid_filename " << d << "/squid.pid\n"
           << "access_log stdio:" << access_log() << "\n"
           << "cache_log " << d << "/cache.log\n"
           << "cache_store_log none\n"
           << "coredump_dir " << d << "\n"
           << "netdb_filename none\n"
           << "pinger_enable off\n"
           // Every name the tests use is an address or in /etc/hosts; no query leaves loopback.
           << "dns_nameservers 127.0.0.1\n"
           << "shutdown_lifetime 0 seconds\n";
    // Extra lines come after the ones above. Squid applies the first http_access rule that
    // matches, so one added here has no effect behind "allow all".
    for (const std::string &line : extra_lines_)
        config << line << "\n";
    write_file(d + "/squid.conf", config.str());
    // -N keeps Squid in the foreground as a single process, so process_ watches and stops the real
    // server and not a parent that exits early.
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
    // -d keeps Tinyproxy in the foreground, for the same reason as -N for Squid.
    return {"-d", "-c", d + "/tinyproxy.conf"};
}

TlsServer::TlsServer() : Peer("openssl", "vetrel-tls") {}

std::vector<std::string> TlsServer::arguments()
{
    const std::string key = dir() + "/key.pem";
    const std::string certificate = dir() + "/cert.pem";
    // start may call this up to three times; a certificate from an earlier try is used again,
    // which saves making another key.
    if (access(certificate.c_str(), R_OK) != 0) {
        // The command is run to its end, so both files are there before the server starts. -nodes
        // leaves the key without a passphrase, which the server would otherwise ask for.
        RunResult made = run_program({"openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes",
                                      "-subj", "/CN=localhost", "-days", "1", "-keyout", key,
                                      "-out", certificate});
        if (made.status != 0)
            fail("cannot make a certificate: " + made.err);
    }
    // -www makes s_server answer HTTP requests with a status page, so a client gets a response
    // without any further setup.
    return {"s_server", "-accept", "127.0.0.1:" + std::to_string(port()), "-key", key,
            "-cert", certificate, "-www"};
}

ScriptedOrigin::ScriptedOrigin(std::function<void(int fd)> handler)
{
    listen_fd_ = listen_loopback(port_);
    // No thread is started in this case; the destructor relies on that and returns early on the
    // same test.
    if (listen_fd_ < 0) {
        ADD_FAILURE() << "cannot listen on loopback: " << std::strerror(errno);
        return;
    }
    // Started last, once listen_fd_ and port_ are set, as the thread reads the descriptor at once.
    thread_ = std::thread([this, handler = std::move(handler)] {
        for (;;) {
            int fd = accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
            // A failed accept ends the thread; this is how the destructor's shutdown stops it.
            if (fd < 0)
                return;
            // Counted before the handler runs, so a connection still being served is included.
            ++connections_;
            // Connections are served one at a time: while a handler blocks, later clients wait in
            // the listen queue. The descriptor is closed here, so a handler must not close it.
            handler(fd);
            close(fd);
        }
    });
}

ScriptedOrigin::~ScriptedOrigin()
{
    if (listen_fd_ < 0)
        return;
    // shutdown wakes the thread blocked in accept, which close alone would not do on Linux.
    // Closing after the join keeps the thread from using a descriptor number that has been given
    // out again. A handler still running is waited for.
    shutdown(listen_fd_, SHUT_RDWR);
    thread_.join();
    close(listen_fd_);
}

RunResult curl(const std::vector<std::string> &args, std::chrono::milliseconds time_limit)
{
    // -sS turns off the progress meter but keeps error messages, so err holds just those.
    std::vector<std::string> words = {"curl", "-sS", "--noproxy", ""};
    words.insert(words.end(), args.begin(), args.end());
    return run_program(words, time_limit);
}

// args is a copy, so the caller's list is unchanged. The result is meant for curl(), which puts
// its own options in front.
std::vector<std::string> through_proxy(int proxy_port, std::vector<std::string> args)
{
    args.insert(args.begin(), {"-x", "http://127.0.0.1:" + std::to_string(proxy_port)});
    return args;
}

Received read_until_closed(int fd, std::chrono::milliseconds time_limit)
{
    // The condition never holds, so closed in the result tells whether the peer ended the stream
    // or the time ran out.
    return read_while(fd, time_limit, [](const std::string &) { return false; });
}

Received read_header(int fd, std::chrono::milliseconds time_limit)
{
    // The bytes are not cut at the empty line, so the start of a body that arrived with the header
    // is in the result too.
    return read_while(fd, time_limit, [](const std::string &bytes) {
        return bytes.find("\r\n\r\n") != std::string::npos;
    });
}

Received read_bytes(int fd, std::size_t count, std::chrono::milliseconds time_limit)
{
    // count is a minimum: the last receive may bring more, and a count of 0 returns without
    // reading.
    return read_while(fd, time_limit,
                      [count](const std::string &bytes) { return bytes.size() >= count; });
}

std::string pseudo_random_bytes(std::size_t size, uint32_t seed)
{
    std::string bytes(size, '\0');
    // The xorshift steps below keep a state of 0 at 0 for good, so seed 0 is replaced and gives
    // the same bytes as seed 1.
    uint32_t state = seed ? seed : 1;
    for (char &byte : bytes) {
        // The same seed gives the same bytes, and a shorter string is the start of a longer one,
        // so a test can make the expected data again. From state 1 the three steps give 0x2001,
        // 0x2001 and 0x42021, whose top byte is 0.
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
        // zlib takes the length as a uInt, so larger data goes in pieces of at most 1 GiB with the
        // running value carried over: 2.5 GiB takes three calls. Empty data skips the loop and
        // gives "crc32 00000000, 0 bytes".
        uInt piece = static_cast<uInt>(std::min<std::size_t>(bytes.size() - at, 1u << 30));
        crc = crc32(crc, data + at, piece);
        at += piece;
    }
    char text[64];
    // With the size in the text, a failed comparison also shows whether bytes were lost or merely
    // changed.
    std::snprintf(text, sizeof text, "crc32 %08lx, %zu bytes", static_cast<unsigned long>(crc),
                  bytes.size());
    return text;
}

}  // namespace vetrel::e2e
