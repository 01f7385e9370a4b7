// HTTPS load client for bench/https_load.sh: N connections, a process each, each through an HTTP
// proxy's CONNECT (or straight to the server), a verified TLS handshake with SNI, then keep-alive
// GETs for a fixed time, or a new connection and handshake for every request. Prints one RESULT
// line of counts and latency percentiles; it judges nothing.
//
//   https_load_client --server ADDR:PORT --host NAME --port PORT --path PATH --cafile FILE
//                     [--proxy] [--connections N] [--seconds S] [--new-connection] [--resume]
//                     [--headers browser|keep-alive] [--timeout S]
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <openssl/err.h>
#include <openssl/ssl.h>

#include <algorithm>
#include <cctype>
#include <csignal>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

struct Options {
    std::string server_address = "127.0.0.1";
    int server_port = 0;
    std::string host;
    int port = 0;
    std::string path = "/";
    std::string cafile;
    bool proxy = false;
    int connections = 1;
    double seconds = 10;
    bool new_connection = false;
    bool resume = false;
    bool browser_headers = true;
    int timeout = 10;
};

struct SslCtxFree {
    void operator()(SSL_CTX *context) const { SSL_CTX_free(context); }
};
struct SslFree {
    void operator()(SSL *session) const { SSL_free(session); }
};
struct SessionFree {
    void operator()(SSL_SESSION *session) const { SSL_SESSION_free(session); }
};
using UniqueCtx = std::unique_ptr<SSL_CTX, SslCtxFree>;
using UniqueSsl = std::unique_ptr<SSL, SslFree>;
using UniqueSession = std::unique_ptr<SSL_SESSION, SessionFree>;

class Fd {
public:
    explicit Fd(int fd = -1) : fd_(fd) {}
    ~Fd() { reset(); }
    Fd(const Fd &) = delete;
    Fd &operator=(const Fd &) = delete;
    int get() const { return fd_; }
    void reset(int fd = -1)
    {
        if (fd_ >= 0)
            close(fd_);
        fd_ = fd;
    }

private:
    int fd_;
};

// What one connection's thread counts; the threads' figures are added up at the end.
struct Tally {
    uint64_t responses = 0;
    uint64_t bytes = 0;
    uint64_t not_ok = 0;
    uint64_t errors = 0;
    uint64_t handshakes = 0;
    uint64_t resumed = 0;
    uint64_t closed = 0;
    std::vector<uint32_t> latencies;
    std::vector<uint32_t> handshake_latencies;
    std::string first_error;

    void fail(std::string what)
    {
        ++errors;
        if (first_error.empty())
            first_error = std::move(what);
    }
};

bool parse_address(const std::string &text, std::string &address, int &port)
{
    auto colon = text.rfind(':');
    if (colon == std::string::npos)
        return false;
    address = text.substr(0, colon);
    port = std::atoi(text.c_str() + colon + 1);
    return port > 0 && port < 65536;
}

std::optional<Options> parse_options(int argc, char **argv)
{
    Options options;
    for (int i = 1; i < argc; ++i) {
        std::string_view name = argv[i];
        auto value = [&]() -> const char * { return i + 1 < argc ? argv[++i] : nullptr; };
        const char *given = nullptr;
        if (name == "--proxy") {
            options.proxy = true;
        } else if (name == "--new-connection") {
            options.new_connection = true;
        } else if (name == "--resume") {
            options.resume = true;
        } else if ((given = value()) == nullptr) {
            std::fprintf(stderr, "%s needs a value\n", argv[i]);
            return std::nullopt;
        } else if (name == "--server") {
            if (!parse_address(given, options.server_address, options.server_port))
                return std::nullopt;
        } else if (name == "--host") {
            options.host = given;
        } else if (name == "--port") {
            options.port = std::atoi(given);
        } else if (name == "--path") {
            options.path = given;
        } else if (name == "--cafile") {
            options.cafile = given;
        } else if (name == "--connections") {
            options.connections = std::max(1, std::atoi(given));
        } else if (name == "--seconds") {
            options.seconds = std::atof(given);
        } else if (name == "--timeout") {
            options.timeout = std::max(1, std::atoi(given));
        } else if (name == "--headers") {
            options.browser_headers = std::string_view(given) != "keep-alive";
        } else {
            std::fprintf(stderr, "unknown option %s\n", argv[i]);
            return std::nullopt;
        }
    }
    if (options.server_port == 0 || options.host.empty() || options.port == 0 ||
        options.cafile.empty()) {
        std::fprintf(stderr, "--server, --host, --port and --cafile are needed\n");
        return std::nullopt;
    }
    return options;
}

// The fields Chromium sends to a site (inside a tunnel it speaks to the site, not the proxy).
std::string request_text(const Options &options)
{
    std::string text = "GET " + options.path + " HTTP/1.1\r\nHost: " + options.host + ":" +
                       std::to_string(options.port) + "\r\n";
    text += "Connection: keep-alive\r\n";
    if (options.browser_headers) {
        text += "Upgrade-Insecure-Requests: 1\r\n"
                "User-Agent: Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/537.36 (KHTML, like "
                "Gecko) Chrome/156.0.0.0 Safari/537.36\r\n"
                "Accept: text/html,application/xhtml+xml,application/xml;q=0.9,image/avif,"
                "image/webp,*/*;q=0.8\r\n"
                "Accept-Encoding: gzip, deflate\r\n"
                "Accept-Language: en-US,en;q=0.9\r\n";
    }
    return text + "\r\n";
}

std::string connect_text(const Options &options)
{
    const std::string authority = options.host + ":" + std::to_string(options.port);
    std::string text = "CONNECT " + authority + " HTTP/1.1\r\nHost: " + authority + "\r\n";
    if (options.browser_headers) {
        text += "Proxy-Connection: keep-alive\r\n"
                "User-Agent: Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/537.36 (KHTML, like "
                "Gecko) Chrome/156.0.0.0 Safari/537.36\r\n";
    }
    return text + "\r\n";
}

int open_socket(const Options &options, std::string &error)
{
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(options.server_port));
    if (inet_pton(AF_INET, options.server_address.c_str(), &address.sin_addr) != 1) {
        error = "bad server address";
        return -1;
    }
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        error = std::string("socket: ") + std::strerror(errno);
        return -1;
    }
    timeval limit{options.timeout, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
    int on = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    if (connect(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0) {
        error = std::string("connect: ") + std::strerror(errno);
        close(fd);
        return -1;
    }
    return fd;
}

bool send_all(int fd, const std::string &text)
{
    size_t sent = 0;
    while (sent < text.size()) {
        ssize_t wrote = send(fd, text.data() + sent, text.size() - sent, MSG_NOSIGNAL);
        if (wrote <= 0)
            return false;
        sent += static_cast<size_t>(wrote);
    }
    return true;
}

// The proxy's answer to CONNECT is read a byte at a time so that nothing of the TLS that follows
// is taken from the socket.
bool open_tunnel(int fd, const Options &options, std::string &error)
{
    if (!send_all(fd, connect_text(options))) {
        error = "cannot send CONNECT";
        return false;
    }
    std::string answer;
    char byte;
    while (answer.size() < 16384 && answer.find("\r\n\r\n") == std::string::npos) {
        if (recv(fd, &byte, 1, 0) != 1) {
            error = "the proxy closed before answering CONNECT";
            return false;
        }
        answer += byte;
    }
    if (answer.compare(0, 12, "HTTP/1.1 200") != 0 && answer.compare(0, 12, "HTTP/1.0 200") != 0) {
        error = "CONNECT answered: " + answer.substr(0, answer.find('\r'));
        return false;
    }
    return true;
}

// A connection's TLS and what it has read past the current response.
class Link {
public:
    explicit Link(SSL *session) : session_(session) {}

    // Reads at least one more byte into the buffer; false when the peer closed or failed.
    bool fill()
    {
        char chunk[65536];
        int got = SSL_read(session_, chunk, sizeof chunk);
        if (got <= 0)
            return false;
        buffer_.append(chunk, static_cast<size_t>(got));
        return true;
    }
    std::string &buffer() { return buffer_; }

private:
    SSL *session_;
    std::string buffer_;
};

struct Response {
    int status = 0;
    uint64_t bytes = 0;
    bool close = false;
};

bool iequals_prefix(std::string_view line, std::string_view name)
{
    if (line.size() < name.size())
        return false;
    for (size_t i = 0; i < name.size(); ++i) {
        if (std::tolower(static_cast<unsigned char>(line[i])) !=
            std::tolower(static_cast<unsigned char>(name[i])))
            return false;
    }
    return true;
}

std::string lower(std::string_view text)
{
    std::string out(text);
    for (char &c : out)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

// Takes `count` body bytes out of the link, reading as it must.
bool consume(Link &link, uint64_t count, Response &response)
{
    while (count > 0) {
        std::string &buffer = link.buffer();
        if (buffer.empty() && !link.fill())
            return false;
        uint64_t taken = std::min<uint64_t>(count, link.buffer().size());
        link.buffer().erase(0, taken);
        response.bytes += taken;
        count -= taken;
    }
    return true;
}

// One line (without its CRLF) out of the link.
bool take_line(Link &link, std::string &line, Response &response)
{
    for (;;) {
        auto end = link.buffer().find("\r\n");
        if (end != std::string::npos) {
            line = link.buffer().substr(0, end);
            link.buffer().erase(0, end + 2);
            response.bytes += end + 2;
            return true;
        }
        if (link.buffer().size() > 65536 || !link.fill())
            return false;
    }
}

bool read_chunked(Link &link, Response &response)
{
    std::string line;
    for (;;) {
        if (!take_line(link, line, response))
            return false;
        char *end = nullptr;
        unsigned long long size = std::strtoull(line.c_str(), &end, 16);
        if (end == line.c_str())
            return false;
        if (size == 0)
            break;
        if (!consume(link, size, response) || !take_line(link, line, response) || !line.empty())
            return false;
    }
    // The trailer section ends with an empty line.
    do {
        if (!take_line(link, line, response))
            return false;
    } while (!line.empty());
    return true;
}

// Reads one whole response; its bytes count the header too.
bool read_response(Link &link, Response &response, std::string &error)
{
    size_t header_end;
    while ((header_end = link.buffer().find("\r\n\r\n")) == std::string::npos) {
        if (link.buffer().size() > 65536 || !link.fill()) {
            error = link.buffer().empty() ? "closed before a response"
                                          : "incomplete response header";
            return false;
        }
    }
    const std::string header = link.buffer().substr(0, header_end + 2);
    link.buffer().erase(0, header_end + 4);
    response.bytes += header_end + 4;
    if (header.compare(0, 5, "HTTP/") != 0 || header.size() < 12) {
        error = "not an HTTP response";
        return false;
    }
    response.status = std::atoi(header.c_str() + 9);
    std::optional<uint64_t> length;
    bool chunked = false;
    size_t at = header.find("\r\n") + 2;
    while (at < header.size()) {
        size_t end = header.find("\r\n", at);
        std::string_view line(header.data() + at, end - at);
        at = end + 2;
        auto colon = line.find(':');
        if (colon == std::string_view::npos)
            continue;
        std::string_view value = line.substr(colon + 1);
        while (!value.empty() && value.front() == ' ')
            value.remove_prefix(1);
        if (iequals_prefix(line, "content-length:"))
            length = std::strtoull(std::string(value).c_str(), nullptr, 10);
        else if (iequals_prefix(line, "transfer-encoding:"))
            chunked = lower(value).find("chunked") != std::string::npos;
        else if (iequals_prefix(line, "connection:"))
            response.close = lower(value).find("close") != std::string::npos;
    }
    if (header.compare(0, 8, "HTTP/1.0") == 0)
        response.close = true;
    bool whole;
    if (chunked) {
        whole = read_chunked(link, response);
    } else if (length) {
        whole = consume(link, *length, response);
    } else {
        // Without a length the body ends with the connection.
        response.close = true;
        while (link.fill()) {
            response.bytes += link.buffer().size();
            link.buffer().clear();
        }
        whole = true;
    }
    if (!whole)
        error = "the body ended early";
    return whole;
}

uint32_t micros_since(Clock::time_point start)
{
    auto taken = std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - start);
    return static_cast<uint32_t>(std::min<int64_t>(taken.count(), UINT32_MAX));
}

// One TCP connection with its verified TLS session, ready for requests.
struct Connection {
    Fd fd;
    UniqueSsl session;
};

bool open_connection(const Options &options, SSL_CTX *context, UniqueSession &previous,
                     Connection &connection, Tally &tally)
{
    Clock::time_point start = Clock::now();
    std::string error;
    connection.session.reset();
    connection.fd.reset(open_socket(options, error));
    if (connection.fd.get() < 0 ||
        (options.proxy && !open_tunnel(connection.fd.get(), options, error))) {
        tally.fail(error);
        return false;
    }
    connection.session.reset(SSL_new(context));
    SSL *session = connection.session.get();
    if (!session || SSL_set_fd(session, connection.fd.get()) != 1 ||
        SSL_set_tlsext_host_name(session, options.host.c_str()) != 1 ||
        SSL_set1_host(session, options.host.c_str()) != 1) {
        tally.fail("cannot set up the TLS session");
        return false;
    }
    if (options.resume && previous)
        SSL_set_session(session, previous.get());
    ERR_clear_error();
    if (SSL_connect(session) != 1) {
        char text[256] = "the TLS handshake failed";
        if (unsigned long code = ERR_get_error())
            ERR_error_string_n(code, text, sizeof text);
        long verified = SSL_get_verify_result(session);
        std::string why = text;
        if (verified != X509_V_OK)
            why += std::string(" (") + X509_verify_cert_error_string(verified) + ")";
        tally.fail(why);
        return false;
    }
    ++tally.handshakes;
    if (SSL_session_reused(session))
        ++tally.resumed;
    tally.handshake_latencies.push_back(micros_since(start));
    return true;
}

void run_connection(const Options &options, SSL_CTX *context, Clock::time_point end, Tally &tally)
{
    const std::string request = request_text(options);
    UniqueSession previous;
    Connection connection;
    std::optional<Link> link;
    while (Clock::now() < end) {
        // A request's latency includes its handshake only where each request has one.
        Clock::time_point start = Clock::now();
        if (!link) {
            if (!open_connection(options, context, previous, connection, tally)) {
                // A refused or failed connection is counted; a pause keeps a dead target from
                // turning the run into a busy loop of failures.
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
                continue;
            }
            link.emplace(connection.session.get());
            if (!options.new_connection)
                start = Clock::now();
        }
        Response response;
        std::string error;
        if (SSL_write(connection.session.get(), request.data(), static_cast<int>(request.size())) !=
                static_cast<int>(request.size()) ||
            !read_response(*link, response, error)) {
            // A keep-alive connection that the server ends between responses is taken again;
            // anything else is an error.
            if (!options.new_connection && error == "closed before a response" &&
                link->buffer().empty())
                ++tally.closed;
            else
                tally.fail(error.empty() ? "cannot send the request" : error);
            link.reset();
            continue;
        }
        tally.latencies.push_back(micros_since(start));
        ++tally.responses;
        tally.bytes += response.bytes;
        if (response.status != 200)
            ++tally.not_ok;
        if (options.new_connection || response.close) {
            if (options.resume) {
                // TLS 1.3 sends its tickets after the handshake: the session to offer next is
                // the one the server's last ticket made.
                previous.reset(SSL_get1_session(connection.session.get()));
            }
            SSL_shutdown(connection.session.get());
            link.reset();
        }
    }
}

uint32_t percentile(std::vector<uint32_t> &values, double share)
{
    if (values.empty())
        return 0;
    size_t at = std::min(values.size() - 1, static_cast<size_t>(share * values.size()));
    std::nth_element(values.begin(), values.begin() + static_cast<long>(at), values.end());
    return values[at];
}

// Each connection runs in a process of its own: OpenSSL 3.0's handshakes in threads of one
// process contend on its library-wide locks, so that the client, not the server, would set the
// handshake rate.
UniqueCtx make_context(const Options &options)
{
    UniqueCtx context(SSL_CTX_new(TLS_client_method()));
    static const unsigned char http11[] = {8, 'h', 't', 't', 'p', '/', '1', '.', '1'};
    if (!context ||
        SSL_CTX_load_verify_locations(context.get(), options.cafile.c_str(), nullptr) != 1 ||
        SSL_CTX_set_alpn_protos(context.get(), http11, sizeof http11) != 0)
        return nullptr;
    SSL_CTX_set_verify(context.get(), SSL_VERIFY_PEER, nullptr);
    // The client keeps the session to offer itself (SSL_get1_session), only when asked to resume.
    SSL_CTX_set_session_cache_mode(context.get(), SSL_SESS_CACHE_OFF);
    return context;
}

// What a connection's process hands its parent through a pipe, then its latencies.
struct Report {
    uint64_t responses, bytes, not_ok, errors, handshakes, resumed, closed;
    uint64_t latencies, handshake_latencies;
    int64_t finished_micros;
    char first_error[256];
};

bool write_all(int fd, const void *data, size_t length)
{
    const char *at = static_cast<const char *>(data);
    while (length > 0) {
        ssize_t wrote = write(fd, at, length);
        if (wrote <= 0 && errno != EINTR)
            return false;
        if (wrote > 0) {
            at += wrote;
            length -= static_cast<size_t>(wrote);
        }
    }
    return true;
}

bool read_all(int fd, void *data, size_t length)
{
    char *at = static_cast<char *>(data);
    while (length > 0) {
        ssize_t got = read(fd, at, length);
        if (got == 0 || (got < 0 && errno != EINTR))
            return false;
        if (got > 0) {
            at += got;
            length -= static_cast<size_t>(got);
        }
    }
    return true;
}

[[noreturn]] void connection_process(const Options &options, Clock::time_point start,
                                     Clock::time_point end, int out)
{
    Tally tally;
    UniqueCtx context = make_context(options);
    if (context)
        run_connection(options, context.get(), end, tally);
    else
        tally.fail("cannot load the CA file " + options.cafile);
    Report report{};
    report.responses = tally.responses;
    report.bytes = tally.bytes;
    report.not_ok = tally.not_ok;
    report.errors = tally.errors;
    report.handshakes = tally.handshakes;
    report.resumed = tally.resumed;
    report.closed = tally.closed;
    report.latencies = tally.latencies.size();
    report.handshake_latencies = tally.handshake_latencies.size();
    report.finished_micros =
        std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - start).count();
    std::snprintf(report.first_error, sizeof report.first_error, "%s", tally.first_error.c_str());
    bool sent = write_all(out, &report, sizeof report) &&
                write_all(out, tally.latencies.data(), tally.latencies.size() * sizeof(uint32_t)) &&
                write_all(out, tally.handshake_latencies.data(),
                          tally.handshake_latencies.size() * sizeof(uint32_t));
    _exit(sent ? 0 : 1);
}

}  // namespace

int main(int argc, char **argv)
{
    std::optional<Options> parsed = parse_options(argc, argv);
    if (!parsed)
        return 2;
    const Options options = *parsed;
    if (!make_context(options)) {
        std::fprintf(stderr, "cannot load the CA file %s\n", options.cafile.c_str());
        return 2;
    }
    Clock::time_point start = Clock::now();
    Clock::time_point end =
        start + std::chrono::microseconds(static_cast<int64_t>(options.seconds * 1e6));
    std::vector<int> pipes;
    std::vector<pid_t> children;
    for (int i = 0; i < options.connections; ++i) {
        int ends[2];
        if (pipe(ends) != 0) {
            std::perror("pipe");
            return 1;
        }
        pid_t child = fork();
        if (child < 0) {
            std::perror("fork");
            return 1;
        }
        if (child == 0) {
            // A client stopped early (the script's Ctrl-C) takes its connections with it.
            prctl(PR_SET_PDEATHSIG, SIGTERM);
            close(ends[0]);
            for (int earlier : pipes)
                close(earlier);
            connection_process(options, start, end, ends[1]);
        }
        close(ends[1]);
        pipes.push_back(ends[0]);
        children.push_back(child);
    }

    Tally total;
    int64_t micros = 0;
    bool complete = true;
    for (int fd : pipes) {
        Report report{};
        std::vector<uint32_t> latencies, handshake_latencies;
        if (!read_all(fd, &report, sizeof report)) {
            complete = false;
            close(fd);
            continue;
        }
        latencies.resize(report.latencies);
        handshake_latencies.resize(report.handshake_latencies);
        complete = read_all(fd, latencies.data(), latencies.size() * sizeof(uint32_t)) &&
                   read_all(fd, handshake_latencies.data(),
                            handshake_latencies.size() * sizeof(uint32_t)) &&
                   complete;
        close(fd);
        total.responses += report.responses;
        total.bytes += report.bytes;
        total.not_ok += report.not_ok;
        total.errors += report.errors;
        total.handshakes += report.handshakes;
        total.resumed += report.resumed;
        total.closed += report.closed;
        total.latencies.insert(total.latencies.end(), latencies.begin(), latencies.end());
        total.handshake_latencies.insert(total.handshake_latencies.end(),
                                         handshake_latencies.begin(), handshake_latencies.end());
        micros = std::max(micros, report.finished_micros);
        if (total.first_error.empty())
            total.first_error = report.first_error;
    }
    for (pid_t child : children)
        waitpid(child, nullptr, 0);
    if (!complete) {
        std::fprintf(stderr, "a connection's process ended without its figures\n");
        return 1;
    }
    if (!total.first_error.empty())
        std::fprintf(stderr, "first error: %s\n", total.first_error.c_str());
    // responses bytes micros p50 p99 (microseconds) not-200 errors closed handshakes resumed
    // handshake-p50 handshake-p99
    std::printf("RESULT %llu %llu %lld %u %u %llu %llu %llu %llu %llu %u %u\n",
                static_cast<unsigned long long>(total.responses),
                static_cast<unsigned long long>(total.bytes), static_cast<long long>(micros),
                percentile(total.latencies, 0.50), percentile(total.latencies, 0.99),
                static_cast<unsigned long long>(total.not_ok),
                static_cast<unsigned long long>(total.errors),
                static_cast<unsigned long long>(total.closed),
                static_cast<unsigned long long>(total.handshakes),
                static_cast<unsigned long long>(total.resumed),
                percentile(total.handshake_latencies, 0.50),
                percentile(total.handshake_latencies, 0.99));
    return 0;
}
