// The real programs around vetreld in end-to-end tests: nginx as an origin, Squid and tinyproxy as
// upstream proxies, openssl s_server as a TLS origin, each a foreground child of the test on a free
// loopback port with its configuration, pid file, logs and cache in a private temporary directory;
// a scripted loopback origin for exact bytes; and the clients that talk to the proxy (curl and a
// raw socket). A peer whose program is not installed fails to start: it is never skipped.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "processes.h"
#include "test_support.h"
#include "vetreld_harness.h"

namespace vetrel::e2e {

// Runs a native program (never through the emulator) to its end, its output captured.
RunResult run_program(const std::vector<std::string> &args,
                      std::chrono::milliseconds time_limit = 60s);

// A network peer: a program, its private directory, and the loopback port it serves.
class Peer {
public:
    Peer(std::string program_name, const char *dir_prefix);
    virtual ~Peer() = default;
    Peer(const Peer &) = delete;
    Peer &operator=(const Peer &) = delete;

    // Writes the configuration for a free port, starts the program and waits until the port
    // accepts connections; false (with the reason in failure()) when the program is missing,
    // ends, or is not reachable in time.
    bool start(std::chrono::milliseconds time_limit = 60s);
    void stop() { process_.stop(); }

    int port() const { return port_; }
    const std::string &dir() const { return dir_.path(); }
    const std::string &failure() const { return failure_; }
    // What the program wrote on its standard streams.
    std::string output() const;

protected:
    // The command line (after the program) for port(), with any files it needs written.
    virtual std::vector<std::string> arguments() = 0;
    // Called by arguments() when the peer cannot be set up.
    void fail(std::string reason) { failure_ = std::move(reason); }
    std::string program_path_;

private:
    bool start_once(std::chrono::milliseconds time_limit);

    std::string program_name_;
    TempDir dir_;
    ChildProcess process_;
    std::string failure_;
    int port_ = 0;
};

// nginx serving the files of docroot() on 127.0.0.1:port(), one process, no daemon.
class Nginx : public Peer {
public:
    Nginx();
    std::string docroot() const { return dir() + "/www"; }
    // Writes a file to serve at /name.
    void add_file(const std::string &name, const std::string &bytes) const;
    std::string url(const std::string &path) const;
    // Before start: serve HTTPS with this certificate (chain) and key, PEM files.
    void serve_tls(std::string certificate_path, std::string key_path);

protected:
    std::vector<std::string> arguments() override;

private:
    std::string certificate_path_;
    std::string key_path_;
};

// Squid as a plain forwarding proxy: no caching, every client on loopback allowed; the extra
// configuration lines follow the generated ones. Its access log is access_log().
class Squid : public Peer {
public:
    explicit Squid(std::vector<std::string> extra_config_lines = {});
    std::string access_log() const { return dir() + "/access.log"; }

protected:
    std::vector<std::string> arguments() override;

private:
    std::vector<std::string> extra_lines_;
};

// tinyproxy as a plain forwarding proxy for loopback clients, no upstream of its own.
class Tinyproxy : public Peer {
public:
    Tinyproxy();

protected:
    std::vector<std::string> arguments() override;
};

// openssl s_server with a throwaway self-signed certificate for localhost; with -www it answers
// a GET with a status page.
class TlsServer : public Peer {
public:
    TlsServer();

protected:
    std::vector<std::string> arguments() override;
};

// A loopback origin whose connections, one after another, are served by handler on a thread.
class ScriptedOrigin {
public:
    explicit ScriptedOrigin(std::function<void(int fd)> handler);
    ~ScriptedOrigin();
    ScriptedOrigin(const ScriptedOrigin &) = delete;
    ScriptedOrigin &operator=(const ScriptedOrigin &) = delete;

    int port() const { return port_; }
    int connections() const { return connections_; }

private:
    int listen_fd_ = -1;
    int port_ = 0;
    std::atomic<int> connections_{0};
    std::thread thread_;
};

// curl with the given arguments after -sS and an empty no-proxy list (so that the environment
// cannot send loopback requests around the proxy). The caller bounds it with --max-time too.
RunResult curl(const std::vector<std::string> &args, std::chrono::milliseconds time_limit = 90s);
// "-x" "http://127.0.0.1:port": the arguments that send curl through a proxy.
std::vector<std::string> through_proxy(int proxy_port, std::vector<std::string> args);

using vetrel::test::send_all;

// What a raw client read until the other side closed or time_limit passed.
struct Received {
    std::string bytes;
    bool closed = false;  // end of stream or reset, rather than the time limit
};
Received read_until_closed(int fd, std::chrono::milliseconds time_limit);
// Reads until bytes hold the empty line that ends a header (or the peer closes, or time runs out).
Received read_header(int fd, std::chrono::milliseconds time_limit);
// Reads until at least count bytes arrived (or the peer closes, or time runs out).
Received read_bytes(int fd, std::size_t count, std::chrono::milliseconds time_limit);

// Bytes that compress badly, the same for the same seed.
std::string pseudo_random_bytes(std::size_t size, uint32_t seed = 1);
// CRC-32 and size of bytes, in a form that reads well in a failure message.
std::string checksum(const std::string &bytes);

}  // namespace vetrel::e2e
