/*
 * One thread accepts sockets and a worker thread serves each: it gathers bytes, cuts complete
 * requests off the front, records them and sends the answer chosen by path. The lock guards the
 * records, the answers and the two descriptor sets. A worker erases and closes its own descriptor
 * under that lock, so other threads only shut a socket down and leave the rest to the worker. The
 * generation number grows at a reset and ties a connection to the period it was accepted in. The
 * waiting methods look at this shared state every 10 ms until their deadline.
 */
#include "recording_origin.h"

#include <arpa/inet.h>
#include <linux/sockios.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include <gtest/gtest.h>

#include "test_support.h"

namespace vetrel::e2e {

namespace {

using Clock = std::chrono::steady_clock;
constexpr std::size_t npos = std::string::npos;

std::string lower(std::string text)
{
    // std::tolower is undefined for negative values other than EOF, and a plain char from the
    // network can be negative, hence the cast.
    for (char &c : text)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

std::string trimmed(const std::string &text)
{
    std::size_t start = text.find_first_not_of(" \t");
    if (start == npos)
        return {};
    std::size_t end = text.find_last_not_of(" \t\r\n");
    return text.substr(start, end - start + 1);
}

// The header's fields as (lower-case name, value), folded continuation lines joined to the field
// before them, as a permissive server reads them.
std::vector<std::pair<std::string, std::string>> header_fields(const std::string &header)
{
    std::vector<std::string> lines;
    // The search starts at the end of the request line, so that line is never taken for a field.
    // The loop stops at the empty line, where one line end directly follows another.
    std::size_t at = header.find("\r\n");
    while (at != npos) {
        std::size_t end = header.find("\r\n", at + 2);
        if (end == npos || end == at + 2)
            break;
        std::string line = header.substr(at + 2, end - at - 2);
        if (!lines.empty() && !line.empty() && (line[0] == ' ' || line[0] == '\t'))
            lines.back() += " " + trimmed(line);
        else
            lines.push_back(line);
        at = end;
    }
    std::vector<std::pair<std::string, std::string>> fields;
    for (const std::string &line : lines) {
        // Only the first colon splits, so "Host: a:80" gives ("host", "a:80"); a line without a
        // colon is dropped.
        std::size_t colon = line.find(':');
        if (colon != npos)
            fields.emplace_back(lower(trimmed(line.substr(0, colon))),
                                trimmed(line.substr(colon + 1)));
    }
    return fields;
}

// The size of a chunked body at the start of bytes (chunk sizes read as loosely as strtoul reads
// them), or npos while it is incomplete.
std::size_t chunked_body(const std::string &bytes, std::size_t at, std::string &body)
{
    // Both at and the result are offsets into bytes. For "5\r\nhello\r\n0\r\n\r\n" read from 0,
    // the data starts at 3, the next size line at 10, the trailer at 13, and 15 is returned.
    for (;;) {
        std::size_t line_end = bytes.find("\r\n", at);
        if (line_end == npos)
            return npos;
        // Reading stops at the first character that is no hex digit, so "5;x" is 5; a line without
        // a number reads as 0 and ends the body.
        unsigned long size = std::strtoul(bytes.c_str() + at, nullptr, 16);
        at = line_end + 2;
        if (size == 0)
            break;
        if (bytes.size() < at + size + 2)
            return npos;
        body += bytes.substr(at, size);
        at += size + 2;
    }
    // Trailer lines are passed over up to the empty line and are not kept.
    for (;;) {
        std::size_t line_end = bytes.find("\r\n", at);
        if (line_end == npos)
            return npos;
        bool empty = line_end == at;
        at = line_end + 2;
        if (empty)
            return at;
    }
}

// The request at the start of bytes as a permissive server frames it: its size when it is
// complete, 0 while more bytes are needed.
std::size_t frame_request(const std::string &bytes, OriginRequest &request)
{
    // Line ends before a request are skipped, yet the returned size covers them, because it is
    // measured from the start of bytes; the caller erases them with the request.
    std::size_t start = bytes.find_first_not_of("\r\n");
    if (start == npos)
        return 0;
    std::size_t header_end = bytes.find("\r\n\r\n", start);
    if (header_end == npos)
        return 0;
    // An incomplete request is parsed from its beginning again when more bytes arrive, so chunks
    // decoded by an earlier call must be cleared or they would be appended twice.
    request = {};
    request.header = bytes.substr(start, header_end + 4 - start);
    std::size_t method_end = request.header.find(' ');
    request.method = request.header.substr(0, std::min(method_end, request.header.find("\r\n")));
    if (method_end != npos) {
        std::size_t target_end = request.header.find_first_of(" \r", method_end + 1);
        request.target = request.header.substr(method_end + 1, target_end - method_end - 1);
    }
    bool chunked = false;
    long length = -1;
    for (const auto &[name, value] : header_fields(request.header)) {
        if (name == "transfer-encoding" && lower(value).find("chunked") != npos)
            chunked = true;
        // The first Content-Length wins: a negative number is raised to 0, so length is no longer
        // below 0 and later fields are ignored.
        if (name == "content-length" && length < 0)
            length = std::max(0L, std::strtol(value.c_str(), nullptr, 10));
    }
    std::size_t body_start = header_end + 4;
    if (chunked) {
        std::size_t end = chunked_body(bytes, body_start, request.body);
        return end == npos ? 0 : end;
    }
    std::size_t size = length > 0 ? static_cast<std::size_t>(length) : 0;
    if (bytes.size() < body_start + size)
        return 0;
    request.body = bytes.substr(body_start, size);
    return body_start + size;
}

bool accepts_gzip(const OriginRequest &request)
{
    for (const auto &[name, value] : header_fields(request.header))
        if (name == "accept-encoding" && lower(value).find("gzip") != npos)
            return true;
    return false;
}

std::string path_of(const std::string &target)
{
    std::size_t scheme = target.find("://");
    if (scheme == npos || scheme > 8)
        return target;
    std::size_t path = target.find('/', scheme + 3);
    return path == npos ? "/" : target.substr(path);
}

int listen_on_loopback(int &port)
{
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // The port stays 0, so the system picks a free one, and getsockname reads it back.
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

}  // namespace

RecordingOrigin::RecordingOrigin(std::chrono::milliseconds idle_limit) : idle_limit_(idle_limit)
{
    // The socket listens before the thread starts, so clients can connect as soon as the
    // constructor returns. On failure no thread exists, and the negative descriptor tells the
    // destructor so.
    listen_fd_ = listen_on_loopback(port_);
    if (listen_fd_ < 0) {
        ADD_FAILURE() << "cannot listen on loopback: " << std::strerror(errno);
        return;
    }
    acceptor_ = std::thread([this] { accept_loop(); });
}

RecordingOrigin::~RecordingOrigin()
{
    if (listen_fd_ < 0)
        return;
    // This wakes accept4 with an error, which ends the accept loop. The acceptor is joined first
    // because it alone adds to workers_, which is then walked without the lock.
    shutdown(listen_fd_, SHUT_RDWR);
    acceptor_.join();
    {
        // Released before the joins below, since a worker needs the lock to finish.
        std::lock_guard hold(lock_);
        for (const auto &[fd, generation] : open_fds_)
            shutdown(fd, SHUT_RDWR);
    }
    for (std::thread &worker : workers_)
        worker.join();
    close(listen_fd_);
}

void RecordingOrigin::accept_loop()
{
    for (;;) {
        int fd = accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) {
            if (errno == EINTR || errno == ECONNABORTED)
                continue;
            return;
        }
        // Counting, registering and taking the generation happen in one hold, so a reset falls
        // wholly before or wholly after a new connection.
        std::lock_guard hold(lock_);
        ++connections_;
        open_fds_[fd] = generation_;
        workers_.emplace_back([this, fd, generation = generation_] { serve(fd, generation); });
    }
}

void RecordingOrigin::serve(int fd, int generation)
{
    std::string pending;
    char buffer[65536];
    bool open = true;
    while (open) {
        pollfd waiting{fd, POLLIN, 0};
        int ready = poll(&waiting, 1, static_cast<int>(idle_limit_.count()));
        if (ready < 0 && errno == EINTR)
            continue;
        if (ready <= 0)
            break;
        {
            // Marked busy before the bytes leave the socket's queue; otherwise wait_until_idle
            // could see an empty queue and an idle connection while a request is in hand.
            std::lock_guard hold(lock_);
            busy_fds_.insert(fd);
        }
        ssize_t got = recv(fd, buffer, sizeof buffer, 0);
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0)
            break;
        {
            // Bytes still queued when a reset shuts the socket down can be read afterwards; the
            // older generation keeps them out of the new records.
            std::lock_guard hold(lock_);
            if (generation == generation_)
                received_.append(buffer, static_cast<std::size_t>(got));
        }
        pending.append(buffer, static_cast<std::size_t>(got));
        OriginRequest request;
        // One read can bring several requests, or only a part of one; the rest stays in pending
        // for the next read.
        while (open) {
            std::size_t size = frame_request(pending, request);
            if (size == 0)
                break;
            pending.erase(0, size);
            std::string answer;
            {
                std::lock_guard hold(lock_);
                if (generation == generation_)
                    requests_.push_back(request);
                answer = answer_for(request);
            }
            // Only the answer's header is searched, so the same words in a body do not end the
            // connection.
            open = vetrel::test::send_all(fd, answer) &&
                   lower(answer.substr(0, answer.find("\r\n\r\n"))).find("\r\nconnection: close") ==
                       npos;
        }
        // With part of a request left over, the connection stays busy.
        std::lock_guard hold(lock_);
        if (pending.empty())
            busy_fds_.erase(fd);
    }
    // Erased and closed in one hold, so no other thread shuts down or queries a descriptor that is
    // closed or whose number has been reused.
    std::lock_guard hold(lock_);
    open_fds_.erase(fd);
    busy_fds_.erase(fd);
    close(fd);
}

// Called with the lock held. The first pass tries the "gzip:" keys when the request accepts gzip,
// the second the plain ones, so a matching gzip key wins even over a longer plain key. Within a
// pass, "/page" beats "/" for "/page.html"; a key with an empty path never matches.
std::string RecordingOrigin::answer_for(const OriginRequest &request) const
{
    const std::string path = path_of(request.target);
    const std::string prefix = accepts_gzip(request) ? "gzip:" : "";
    const std::string *best = nullptr;
    std::size_t best_length = 0;
    for (const std::string &kind : {prefix, std::string()}) {
        for (const auto &[key, answer] : answers_) {
            if (!kind.empty() && key.rfind(kind, 0) != 0)
                continue;
            if (kind.empty() && key.rfind("gzip:", 0) == 0)
                continue;
            std::string key_path = key.substr(kind.size());
            if (path.rfind(key_path, 0) == 0 && key_path.size() > best_length) {
                best = &answer;
                best_length = key_path.size();
            }
        }
        if (best)
            return *best;
    }
    return "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n";
}

void RecordingOrigin::reset(std::map<std::string, std::string> answers)
{
    std::lock_guard hold(lock_);
    answers_ = std::move(answers);
    received_.clear();
    requests_.clear();
    connections_ = 0;
    ++generation_;
    // No connection carries requests from before the reset into the records after it.
    for (const auto &[fd, generation] : open_fds_)
        shutdown(fd, SHUT_RDWR);
}

std::string RecordingOrigin::received() const
{
    std::lock_guard hold(lock_);
    return received_;
}

std::vector<OriginRequest> RecordingOrigin::requests() const
{
    std::lock_guard hold(lock_);
    return requests_;
}

bool RecordingOrigin::wait_until_idle(std::chrono::milliseconds time_limit) const
{
    const auto deadline = Clock::now() + time_limit;
    for (;;) {
        {
            std::lock_guard hold(lock_);
            bool working = false;
            for (const auto &[fd, generation] : open_fds_) {
                // FIONREAD finds bytes that arrived but that the worker has not yet picked up; a
                // failing query counts as still working.
                int unread = 0;
                working = working || (generation == generation_ &&
                                      (busy_fds_.count(fd) != 0 || ioctl(fd, FIONREAD, &unread) != 0 ||
                                       unread > 0));
            }
            if (!working)
                return true;
        }
        if (Clock::now() >= deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

bool RecordingOrigin::close_connections(std::chrono::milliseconds time_limit)
{
    {
        std::lock_guard hold(lock_);
        for (const auto &[fd, generation] : open_fds_)
            shutdown(fd, SHUT_RDWR);
    }
    const auto deadline = Clock::now() + time_limit;
    for (;;) {
        {
            std::lock_guard hold(lock_);
            // Only workers remove entries, so an empty map means they have closed their sockets. A
            // connection accepted during the wait must end too.
            if (open_fds_.empty())
                return true;
        }
        if (Clock::now() >= deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

int RecordingOrigin::send_unsolicited(const std::string &bytes,
                                      std::chrono::milliseconds time_limit)
{
    // An answer is out before its connection counts as waiting again.
    if (!wait_until_idle(time_limit))
        return -1;
    std::set<int> written;
    {
        // Idleness is checked again because a request may have come in since the wait. Holding the
        // lock while sending keeps a worker from marking itself busy and mixing an answer into
        // these bytes.
        std::lock_guard hold(lock_);
        for (const auto &[fd, generation] : open_fds_)
            if (generation == generation_ && busy_fds_.count(fd) == 0 &&
                vetrel::test::send_all(fd, bytes))
                written.insert(fd);
    }
    // A new deadline, so the whole call can take about twice time_limit.
    const auto deadline = Clock::now() + time_limit;
    for (;;) {
        bool taken = true;
        {
            // Nothing left unacknowledged: the bytes are in the peer's receive queue.
            std::lock_guard hold(lock_);
            for (int fd : written) {
                int unacknowledged = 0;
                // A connection that its worker has closed meanwhile has nothing left to wait for,
                // but still counts in the result.
                bool gone = open_fds_.count(fd) == 0;
                taken = taken && (gone || (ioctl(fd, SIOCOUTQ, &unacknowledged) == 0 &&
                                           unacknowledged == 0));
            }
        }
        if (taken)
            return static_cast<int>(written.size());
        if (Clock::now() >= deadline)
            return -1;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

}  // namespace vetrel::e2e
