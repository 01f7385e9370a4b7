/*
 * Receives short reports over a Unix stream socket and applies them to the daemon's lists and
 * cache count. A connection carries one message, which ends when the sender closes. The caller
 * polls the descriptors from add_poll_fds, passes each result to handle and takes its next timeout
 * from expire; handle accepts new senders or gathers bytes until end of stream, then has the
 * message parsed and applied. Senders are non-blocking and limited in number, size and time, so a
 * stalled one does not hold up the others.
 */
#include "parent_channel.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <optional>

#include "config_values.h"
#include "host_log.h"
#include "lists.h"
#include "vetrel/globals.h"

namespace vetreld {

namespace {

// A URL is at most 503 characters; anything far longer is not a message of ours.
constexpr std::size_t message_limit = 65536;
// Senders write their message at once and close; one that stalls is dropped.
constexpr auto sender_time_limit = std::chrono::seconds(10);
constexpr std::size_t sender_limit = 64;

// A path that fills sun_path exactly is refused too, because the zeroed address must keep a NUL
// after it. With the 108 bytes of Linux, 107 characters fit and 108 do not.
bool fill_address(const std::string &path, sockaddr_un &address)
{
    address = {};
    address.sun_family = AF_UNIX;
    if (path.size() >= sizeof address.sun_path)
        return false;
    std::memcpy(address.sun_path, path.data(), path.size());
    return true;
}

bool someone_listens(const sockaddr_un &address)
{
    int probe = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (probe < 0)
        return false;
    bool listening =
        connect(probe, reinterpret_cast<const sockaddr *>(&address), sizeof address) == 0;
    close(probe);
    return listening;
}

// Whoever may connect to the socket may black-list any URL, so the file is made 0600 whatever
// the daemon's umask: bind creates it under a umask that leaves nothing else, and it is never
// wider for a moment.
bool bind_owner_only(int fd, const sockaddr_un &address)
{
    mode_t old_mask = umask(0177);
    int bound = bind(fd, reinterpret_cast<const sockaddr *>(&address), sizeof address);
    // The umask is put back on failure as well, and errno is kept across that call for the
    // caller's message.
    int bind_error = errno;
    umask(old_mask);
    errno = bind_error;
    return bound == 0;
}

// Only the daemon's own processes may report: root and the daemon's effective user. The file
// mode keeps others out already; this holds when a directory or the file was opened up later.
bool may_report(const ucred &sender)
{
    return sender.uid == 0 || sender.uid == geteuid();
}

// The text up to its NUL, when the NUL is the message's last byte.
bool take_terminated(std::string_view bytes, std::string &text)
{
    // For "abc" plus a NUL, the first NUL is at index 3 of 4 bytes, and the text is "abc". An
    // earlier NUL would cut the URL short wherever it is used as a C string. A lone NUL gives an
    // empty text, which the callers reject.
    if (bytes.empty() || bytes.back() != '\0' || bytes.find('\0') != bytes.size() - 1)
        return false;
    text = bytes.substr(0, bytes.size() - 1);
    return true;
}

}  // namespace

// Accepts "URL:" with an index, a blank and a URL, or "ADD:" with a URL, both ending in a NUL, and
// "DEL:" followed by exactly 12 NUL bytes. Everything else returns with kind as it was
// constructed.
ParentMessage parse_parent_message(std::string_view bytes)
{
    ParentMessage message;
    std::string_view prefix = bytes.substr(0, 4);
    // Fewer than 4 bytes make a shorter prefix; using its real size keeps this substr in range.
    std::string_view rest = bytes.substr(prefix.size());
    if (prefix == "URL:") {
        std::size_t blank = rest.find(' ');
        if (blank == std::string_view::npos)
            return message;
        std::optional<long long> index = parse_integer(rest.substr(0, blank));
        std::string url;
        // The range is checked before narrowing to int. A negative index passes here and is turned
        // away by add_reported_url.
        if (!index || *index < INT32_MIN || *index > INT32_MAX ||
            !take_terminated(rest.substr(blank + 1), url) || url.empty())
            return message;
        message.kind = ParentMessage::Kind::Url;
        message.index = static_cast<int>(*index);
        message.url = std::move(url);
    } else if (prefix == "ADD:") {
        if (take_terminated(rest, message.url) && !message.url.empty())
            message.kind = ParentMessage::Kind::Add;
    } else if (prefix == "DEL:") {
        // The explicit length matters: built from the literal alone, the view would stop at the
        // first NUL and be empty.
        if (rest == std::string_view("\0\0\0\0\0\0\0\0\0\0\0\0", 12))
            message.kind = ParentMessage::Kind::Del;
    }
    return message;
}

void apply_parent_message(std::string_view bytes)
{
    ParentMessage message = parse_parent_message(bytes);
    switch (message.kind) {
    case ParentMessage::Kind::Url:
        note(4, "parent channel: received URL:%d %s\n", message.index, message.url.c_str());
        add_reported_url(message.index, message.url.c_str());
        break;
    case ParentMessage::Kind::Add:
        ++URL_CACHESIZE;
        note(7, "parent channel: received ADD:%s, URL cache count %d\n", message.url.c_str(),
             URL_CACHESIZE);
        break;
    case ParentMessage::Kind::Del:
        if (URL_CACHESIZE > 0)
            --URL_CACHESIZE;
        note(7, "parent channel: received DEL:, URL cache count %d\n", URL_CACHESIZE);
        break;
    case ParentMessage::Kind::Unknown:
        note(2, "parent channel: unreadable message of %zu bytes dropped\n", bytes.size());
        break;
    }
}

ParentChannel::~ParentChannel() { close_in_child(); }

// Returns an empty text on success, otherwise the reason.
std::string ParentChannel::open(const std::string &path)
{
    sockaddr_un address;
    if (!fill_address(path, address))
        return "the parent socket path " + path + " is longer than " +
               std::to_string(sizeof address.sun_path - 1) + " characters";
    // bind refuses a path that exists, so a leftover socket file has to go first, but not while a
    // daemon answers on it.
    if (access(path.c_str(), F_OK) == 0) {
        if (someone_listens(address))
            return "another daemon listens on " + path;
        unlink(path.c_str());
    }
    listen_fd_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (listen_fd_ < 0)
        return std::string("cannot create the parent socket: ") + std::strerror(errno);
    if (!bind_owner_only(listen_fd_, address) || listen(listen_fd_, 64) != 0) {
        std::string error = "cannot listen on " + path + ": " + std::strerror(errno);
        close(listen_fd_);
        listen_fd_ = -1;
        return error;
    }
    path_ = path;
    return {};
}

void ParentChannel::close_and_remove()
{
    // Read before close_in_child resets the descriptor. Without this test, a daemon whose open
    // failed because another one listens could remove a socket file that is not its own.
    bool was_open = listen_fd_ >= 0;
    close_in_child();
    if (was_open)
        unlink(path_.c_str());
}

// Leaves the socket file in place, since the parent still listens on it. Repeating the call is
// harmless: the senders are cleared and the descriptor is set to -1.
void ParentChannel::close_in_child()
{
    for (Sender &sender : senders_)
        close(sender.fd);
    senders_.clear();
    if (listen_fd_ >= 0)
        close(listen_fd_);
    listen_fd_ = -1;
}

void ParentChannel::add_poll_fds(std::vector<pollfd> &fds) const
{
    if (listen_fd_ >= 0)
        fds.push_back({listen_fd_, POLLIN, 0});
    for (const Sender &sender : senders_)
        fds.push_back({sender.fd, POLLIN, 0});
}

void ParentChannel::handle(const pollfd &ready)
{
    if (ready.revents == 0)
        return;
    if (ready.fd == listen_fd_) {
        accept_senders();
        return;
    }
    auto sender = std::find_if(senders_.begin(), senders_.end(),
                               [&ready](const Sender &s) { return s.fd == ready.fd; });
    if (sender != senders_.end() && !read_sender(*sender)) {
        drop(*sender);
        senders_.erase(sender);
    }
}

// Returns a poll timeout in milliseconds, or -1 (no limit) when no sender is waiting. A deadline
// is set at accept, and incoming bytes do not extend it.
int ParentChannel::expire(Clock::time_point now)
{
    auto silent = [now](const Sender &sender) { return sender.deadline <= now; };
    for (Sender &sender : senders_) {
        if (silent(sender)) {
            note(2, "parent channel: a sender sent no complete message in time; dropped\n");
            drop(sender);
        }
    }
    // drop marks a closed sender with -1, so the loop above need not change the vector it walks.
    std::erase_if(senders_, [](const Sender &sender) { return sender.fd < 0; });
    if (senders_.empty())
        return -1;
    auto next = std::min_element(senders_.begin(), senders_.end(),
                                 [](const Sender &a, const Sender &b) {
                                     return a.deadline < b.deadline;
                                 })->deadline;
    auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(next - now).count();
    // The cast rounds down, so one is added to wake after the deadline: 2.7 ms left gives 2, then
    // 3. Waking after 2 would find nobody expired.
    return static_cast<int>(std::max<long long>(wait, 0) + 1);
}

// Empties the queue in one go, which relies on the listening socket being non-blocking: EAGAIN
// ends the loop. Credentials are checked before a sender is stored, so a refused one is never
// read.
void ParentChannel::accept_senders()
{
    while (true) {
        int fd = accept4(listen_fd_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd < 0) {
            if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)
                note(2, "parent channel: accept failed: %s\n", std::strerror(errno));
            return;
        }
        ucred sender{};
        socklen_t length = sizeof sender;
        if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &sender, &length) != 0) {
            note(1, "parent channel: cannot tell who connected (%s); closed unread\n",
                 std::strerror(errno));
            close(fd);
            continue;
        }
        if (!may_report(sender)) {
            note(1, "parent channel: refused a sender of uid %u (pid %d): only root and uid %u "
                    "may report; closed unread\n",
                 static_cast<unsigned>(sender.uid), static_cast<int>(sender.pid),
                 static_cast<unsigned>(geteuid()));
            close(fd);
            continue;
        }
        if (senders_.size() >= sender_limit) {
            note(2, "parent channel: %zu senders already waiting; one more dropped\n",
                 senders_.size());
            close(fd);
            continue;
        }
        senders_.push_back({fd, {}, Clock::now() + sender_time_limit});
    }
}

// Returns true to keep the sender for more bytes, and false when it is finished, whether its
// message was applied or dropped; the caller then closes and removes it.
bool ParentChannel::read_sender(Sender &sender)
{
    char buffer[4096];
    while (true) {
        ssize_t got = read(sender.fd, buffer, sizeof buffer);
        if (got > 0) {
            sender.bytes.append(buffer, static_cast<std::size_t>(got));
            // Tested after each chunk, so the text exceeds the limit by at most one 4096-byte read
            // before the sender is dropped.
            if (sender.bytes.size() > message_limit) {
                note(2, "parent channel: message longer than %zu bytes dropped\n", message_limit);
                return false;
            }
            continue;
        }
        // Only end of stream completes a message; until then the bytes stay with the sender and
        // nothing is parsed.
        if (got == 0) {
            apply_parent_message(sender.bytes);
            return false;
        }
        if (errno == EINTR)
            continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK)
            return true;
        note(2, "parent channel: read failed: %s\n", std::strerror(errno));
        return false;
    }
}

void ParentChannel::drop(Sender &sender)
{
    if (sender.fd >= 0)
        close(sender.fd);
    sender.fd = -1;
}

}  // namespace vetreld
