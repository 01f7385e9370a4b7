// An origin for replaying attacks: it reads every request that arrives on a connection, one after
// another, with the lenient framing of a permissive server (chunked wins over a length, a length
// is read as loosely as strtol reads it, folded lines are joined), answers each, and records what
// reached it, so that a test can tell whether anything was smuggled past the proxy in front.
#pragma once

#include <atomic>
#include <chrono>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace vetrel::e2e {

// One request as the origin framed it.
struct OriginRequest {
    std::string method;
    std::string target;  // as sent: origin form or absolute form
    std::string header;  // up to and with the empty line
    std::string body;    // without chunked coding
};

// Serves each connection on its own thread. A connection stays open after an answer (for
// whatever the peer sends next) unless the answer holds "Connection: close", the peer closes, or
// it stays idle for the idle limit.
class RecordingOrigin {
public:
    explicit RecordingOrigin(std::chrono::milliseconds idle_limit = std::chrono::seconds(30));
    ~RecordingOrigin();
    RecordingOrigin(const RecordingOrigin &) = delete;
    RecordingOrigin &operator=(const RecordingOrigin &) = delete;

    int port() const { return port_; }

    // Replaces the answers, forgets everything recorded so far and closes the connections that
    // are open (a peer that kept one sees its close). The answer of a request is
    // the one whose key is the longest prefix of the request's path (its target without scheme
    // and host); a key "gzip:" + path names the answer for requests that accept gzip. A request
    // that matches no key gets an empty 404.
    void reset(std::map<std::string, std::string> answers);

    // Every byte received since the last reset on connections accepted since then.
    std::string received() const;
    std::vector<OriginRequest> requests() const;
    // Connections accepted since the last reset.
    int connections() const { return connections_; }
    // Waits until every connection accepted since the last reset is closed or waits for a next
    // request, with every byte that arrived read and answered (no request half received); false
    // when one is still at work at the limit.
    bool wait_until_idle(std::chrono::milliseconds time_limit) const;
    // Closes the connections that are open, as an origin ends the ones it no longer wants to
    // keep, and waits until they are closed (the records stay); false when one is still open at
    // the limit.
    bool close_connections(std::chrono::milliseconds time_limit);
    // Once every connection accepted since the last reset is idle (as wait_until_idle), writes
    // bytes that answer no request (a stray response, as a faulty origin or someone on the path
    // sends one) onto each that is open, and waits until the peer's end holds them, so that the
    // proxy's next look at that connection finds them; the number of connections written to, -1
    // when the origin was not idle or the peer did not take them by the limit.
    int send_unsolicited(const std::string &bytes, std::chrono::milliseconds time_limit);

private:
    void accept_loop();
    void serve(int fd, int generation);
    std::string answer_for(const OriginRequest &request) const;

    std::chrono::milliseconds idle_limit_;
    int listen_fd_ = -1;
    int port_ = 0;
    mutable std::mutex lock_;
    std::map<std::string, std::string> answers_;
    std::string received_;
    std::vector<OriginRequest> requests_;
    std::map<int, int> open_fds_;  // descriptor, generation
    std::set<int> busy_fds_;       // reading, answering, or holding part of a request
    int generation_ = 0;
    std::atomic<int> connections_{0};
    std::vector<std::thread> workers_;
    std::thread acceptor_;
};

}  // namespace vetrel::e2e
