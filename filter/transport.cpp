// The transport layer under the connection cycle: a small registry of TLS sessions by descriptor,
// each with the decrypted bytes read ahead of its readers, over a socket that the session only
// ever uses without waiting. A descriptor without a session costs one test before its syscall.
#include "transport.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <optional>

namespace vetrel {

namespace {

constexpr int no_fd = INT_MIN;  // never a descriptor, not even the -1 of a closed one
constexpr std::size_t full_record = 16384;  // the largest plaintext a TLS record carries
constexpr nfds_t poll_cap = 16;

// Decrypted bytes taken from the session before a reader asked for them.
class ReadAhead {
public:
    std::size_t size() const { return end_ - begin_; }
    const char *data() const { return bytes_.get() + begin_; }
    void consume(std::size_t count)
    {
        begin_ += count;
        if (begin_ == end_)
            begin_ = end_ = 0;
    }
    // Room for count more bytes after the waiting ones; null when memory runs out.
    char *room(std::size_t count)
    {
        std::size_t waiting = size();
        if (capacity_ - end_ >= count)
            return bytes_.get() + end_;
        if (capacity_ - waiting >= count) {
            std::memmove(bytes_.get(), data(), waiting);
        } else {
            std::size_t wanted = std::max(capacity_ * 2, waiting + count);
            std::unique_ptr<char[]> grown(new (std::nothrow) char[wanted]);
            if (!grown)
                return nullptr;
            if (waiting > 0)
                std::memcpy(grown.get(), data(), waiting);
            bytes_ = std::move(grown);
            capacity_ = wanted;
        }
        begin_ = 0;
        end_ = waiting;
        return bytes_.get() + end_;
    }
    void commit(std::size_t count) { end_ += count; }

private:
    std::unique_ptr<char[]> bytes_;
    std::size_t capacity_ = 0;
    std::size_t begin_ = 0;
    std::size_t end_ = 0;
};

// A record that OpenSSL made from a writer's bytes but could send only in part. OpenSSL sends the
// rest when SSL_write is called again with at least as many bytes; the writer, told EAGAIN, offers
// the same bytes again and they count as sent then.
enum class Unsent { none, held, delivered };

struct Session {
    int fd = -1;
    SSL *ssl = nullptr;
    dev_t device = 0;  // the socket bound, told apart from a later one with the same number
    ino_t inode = 0;
    ReadAhead ahead;
    std::size_t low_water = 1;
    std::size_t record_limit = full_record;
    bool ended = false;    // close_notify, or the TCP end without one
    int failure = 0;       // errno of a failed read, reported once the bytes before it are taken
    bool broken = false;   // a fatal error: the session may send nothing more
    bool goodbye = false;  // close_notify sent or the writing side shut
    bool read_needs_write = false;
    bool write_needs_read = false;
    int write_error = 0;
    int socket_error = 0;  // errno of the last socket call under the session, 0 at the TCP end
    Unsent unsent = Unsent::none;
    std::unique_ptr<char[]> unsent_bytes;
    std::size_t unsent_size = 0;
};

// The session's transport: the socket, each call without waiting and without SIGPIPE, so that
// the socket's own flags (which the host set) are never changed.
int socket_write(BIO *bio, const char *data, int length)
{
    auto *session = static_cast<Session *>(BIO_get_data(bio));
    BIO_clear_retry_flags(bio);
    ssize_t sent = ::send(session->fd, data, static_cast<std::size_t>(length),
                          MSG_NOSIGNAL | MSG_DONTWAIT);
    if (sent < 0) {
        session->socket_error = errno;
        if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)
            BIO_set_retry_write(bio);
    }
    return static_cast<int>(sent);
}

int socket_read(BIO *bio, char *data, int length)
{
    auto *session = static_cast<Session *>(BIO_get_data(bio));
    BIO_clear_retry_flags(bio);
    ssize_t got = ::recv(session->fd, data, static_cast<std::size_t>(length), MSG_DONTWAIT);
    if (got < 0) {
        session->socket_error = errno;
        if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)
            BIO_set_retry_read(bio);
    } else if (got == 0) {
        session->socket_error = 0;
    }
    return static_cast<int>(got);
}

long socket_control(BIO *, int command, long, void *)
{
    return command == BIO_CTRL_FLUSH ? 1 : 0;
}

int socket_create(BIO *bio)
{
    BIO_set_init(bio, 1);
    return 1;
}

BIO_METHOD *make_socket_method()
{
    BIO_METHOD *method = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK,
                                      "vetrel transport");
    if (method && (!BIO_meth_set_write(method, socket_write) ||
                   !BIO_meth_set_read(method, socket_read) ||
                   !BIO_meth_set_ctrl(method, socket_control) ||
                   !BIO_meth_set_create(method, socket_create))) {
        BIO_meth_free(method);
        method = nullptr;
    }
    return method;
}

BIO_METHOD *socket_method()
{
    static BIO_METHOD *method = make_socket_method();
    return method;
}

// The registry: a slot's descriptor is read without the lock, so that a descriptor without a
// session is told apart by comparisons alone; sessions change hands under the lock.
struct Registry {
    std::atomic<int> bound{0};
    std::atomic<int> fds[max_tls_descriptors]{no_fd, no_fd, no_fd, no_fd,
                                              no_fd, no_fd, no_fd, no_fd};
    Session *sessions[max_tls_descriptors] = {};
    std::mutex lock;
};
static_assert(max_tls_descriptors == 8, "the slots' initialiser lists every slot");

constinit Registry registry;

int slot_of(int fd)
{
    for (int slot = 0; slot < max_tls_descriptors; ++slot)
        if (registry.fds[slot].load(std::memory_order_acquire) == fd)
            return slot;
    return -1;
}

Session *take_out(int fd)
{
    std::lock_guard guard(registry.lock);
    int slot = slot_of(fd);
    if (slot < 0)
        return nullptr;
    Session *session = registry.sessions[slot];
    registry.sessions[slot] = nullptr;
    registry.fds[slot].store(no_fd, std::memory_order_release);
    registry.bound.fetch_sub(1, std::memory_order_release);
    return session;
}

void say_goodbye(Session &session);

void release(Session *session, bool notify)
{
    if (notify)
        say_goodbye(*session);
    SSL_free(session->ssl);
    ERR_clear_error();
    delete session;
}

bool same_socket(int fd, const Session &session)
{
    struct stat status;
    return fstat(fd, &status) == 0 && status.st_dev == session.device &&
           status.st_ino == session.inode;
}

// The one test that a call on a plain descriptor pays while the process holds no session.
inline bool no_sessions()
{
    return registry.bound.load(std::memory_order_acquire) == 0;
}

// The session on fd. Whether fd is still the socket it was bound to is checked as each client
// connection begins (forget_stale_sessions), not on every call: a system call per read and write
// cost more than the rest of the lookup.
Session *session_of(int fd)
{
    if (no_sessions() || slot_of(fd) < 0)
        return nullptr;
    std::lock_guard guard(registry.lock);
    int slot = slot_of(fd);
    return slot < 0 ? nullptr : registry.sessions[slot];
}

std::size_t record_limit(const SSL *ssl)
{
    const SSL_SESSION *negotiated = SSL_get_session(ssl);
    unsigned code = negotiated ? SSL_SESSION_get_max_fragment_length(negotiated) : 0;
    if (code >= TLSEXT_max_fragment_length_512 && code <= TLSEXT_max_fragment_length_4096)
        return std::size_t{256} << code;
    return full_record;
}

// ---- writing ----

enum class Write { done, blocked, failed };

Write write_trouble(Session &session, int result)
{
    session.write_needs_read = false;
    switch (SSL_get_error(session.ssl, result)) {
    case SSL_ERROR_WANT_WRITE:
        return Write::blocked;
    case SSL_ERROR_WANT_READ:
        session.write_needs_read = true;
        return Write::blocked;
    case SSL_ERROR_SYSCALL:
        session.write_error = session.socket_error ? session.socket_error : EPIPE;
        break;
    default:
        session.write_error = EPIPE;
        break;
    }
    session.broken = true;
    ERR_clear_error();
    return Write::failed;
}

// Sends the rest of the held record.
Write flush_unsent(Session &session)
{
    ERR_clear_error();
    session.socket_error = 0;
    int wrote = SSL_write(session.ssl, session.unsent_bytes.get(),
                          static_cast<int>(session.unsent_size));
    if (wrote <= 0)
        return write_trouble(session, wrote);
    session.unsent = Unsent::delivered;
    return Write::done;
}

// The held record's bytes count for a writer that offers them again; a writer that offers other
// bytes has given them up, and they went all the same (OpenSSL cannot take a record back).
std::size_t settle_unsent(Session &session, const char *data, std::size_t length)
{
    bool same = length >= session.unsent_size &&
                std::memcmp(data, session.unsent_bytes.get(), session.unsent_size) == 0;
    session.unsent = Unsent::none;
    return same ? session.unsent_size : 0;
}

bool hold_unsent(Session &session, const char *data, std::size_t length)
{
    if (!session.unsent_bytes) {
        session.unsent_bytes.reset(new (std::nothrow) char[full_record]);
        if (!session.unsent_bytes)
            return false;
    }
    std::memcpy(session.unsent_bytes.get(), data, length);
    session.unsent_size = length;
    session.unsent = Unsent::held;
    return true;
}

// One record of data (at most one, so that a record held in part is known to the byte).
Write write_record(Session &session, const char *data, std::size_t length, std::size_t &count)
{
    std::size_t record = std::min(length, session.record_limit);
    ERR_clear_error();
    session.socket_error = 0;
    int wrote = SSL_write(session.ssl, data, static_cast<int>(record));
    if (wrote > 0) {
        count = static_cast<std::size_t>(wrote);
        return Write::done;
    }
    Write trouble = write_trouble(session, wrote);
    if (trouble == Write::blocked && !hold_unsent(session, data, record)) {
        session.write_error = ENOMEM;
        session.broken = true;
        return Write::failed;
    }
    return trouble;
}

void say_goodbye(Session &session)
{
    if (session.broken || session.goodbye)
        return;
    session.goodbye = true;
    if (session.unsent == Unsent::held && flush_unsent(session) != Write::done)
        return;
    ERR_clear_error();
    SSL_shutdown(session.ssl);
    ERR_clear_error();
}

// ---- reading ----

// Decrypts what has arrived, without waiting, until at least want bytes wait or nothing more can
// be had now. Post-handshake messages (session tickets, key updates) are handled on the way.
void read_ahead(Session &session, std::size_t want)
{
    session.read_needs_write = false;
    // A key update answered while a record is held would break the session: the record goes first.
    if (session.unsent == Unsent::held)
        flush_unsent(session);
    while (session.ahead.size() < want && !session.ended && session.failure == 0) {
        char *room = session.ahead.room(full_record);
        if (!room) {
            session.failure = ENOMEM;
            return;
        }
        ERR_clear_error();
        session.socket_error = 0;
        int got = SSL_read(session.ssl, room, static_cast<int>(full_record));
        if (got > 0) {
            session.ahead.commit(static_cast<std::size_t>(got));
            continue;
        }
        switch (SSL_get_error(session.ssl, got)) {
        case SSL_ERROR_WANT_READ:
            return;
        case SSL_ERROR_WANT_WRITE:
            session.read_needs_write = true;
            return;
        case SSL_ERROR_ZERO_RETURN:
            session.ended = true;
            return;
        case SSL_ERROR_SYSCALL:
            session.broken = true;
            if (session.socket_error == 0)
                session.ended = true;
            else
                session.failure = session.socket_error;
            break;
        default:
            session.broken = true;
            session.failure = EPROTO;
            break;
        }
        ERR_clear_error();
        return;
    }
}

bool readable(const Session &session)
{
    return session.ahead.size() >= session.low_water || session.ended || session.failure != 0;
}

// Waits without limit for the socket under the session, as a blocking call of the socket would.
bool wait_for_socket(const Session &session, short events)
{
    pollfd watched{session.fd, events, 0};
    return ::poll(&watched, 1, -1) >= 0;
}

ssize_t session_recv(Session &session, char *buffer, std::size_t length, int flags)
{
    if (length == 0)
        return 0;
    for (;;) {
        if (session.ahead.size() < length)
            read_ahead(session, length);
        if (std::size_t waiting = session.ahead.size()) {
            std::size_t count = std::min(waiting, length);
            std::memcpy(buffer, session.ahead.data(), count);
            if (!(flags & MSG_PEEK))
                session.ahead.consume(count);
            return static_cast<ssize_t>(count);
        }
        if (session.failure != 0) {
            // As a TCP socket reports a reset once and its end after that, to a peek too.
            errno = session.failure;
            session.failure = 0;
            session.ended = true;
            return -1;
        }
        if (session.ended)
            return 0;
        if (flags & MSG_DONTWAIT) {
            errno = EAGAIN;
            return -1;
        }
        if (!wait_for_socket(session, session.read_needs_write ? POLLOUT : POLLIN))
            return -1;
    }
}

ssize_t session_send(Session &session, const char *data, std::size_t length, int flags)
{
    if (length == 0)
        return 0;
    std::size_t sent = 0;
    for (;;) {
        Write step = Write::done;
        if (session.broken || session.goodbye) {
            session.write_error = session.write_error ? session.write_error : EPIPE;
            step = Write::failed;
        } else if (session.unsent == Unsent::held) {
            step = flush_unsent(session);
        }
        if (step == Write::done && session.unsent == Unsent::delivered)
            sent += settle_unsent(session, data + sent, length - sent);
        if (step == Write::done && sent < length) {
            std::size_t count = 0;
            step = write_record(session, data + sent, length - sent, count);
            sent += count;
        }
        if (step == Write::done) {
            if (sent == length)
                return static_cast<ssize_t>(sent);
            continue;
        }
        // A blocking send returns early only when the socket fails or a signal comes.
        if (step == Write::failed || (flags & MSG_DONTWAIT)) {
            if (sent > 0)
                return static_cast<ssize_t>(sent);
            errno = step == Write::failed ? session.write_error : EAGAIN;
            return -1;
        }
        if (!wait_for_socket(session, session.write_needs_read ? POLLIN : POLLOUT))
            return sent > 0 ? static_cast<ssize_t>(sent) : -1;
    }
}

// ---- waiting ----

short session_events(const Session &session, short asked)
{
    short events = 0;
    if ((asked & POLLIN) && readable(session))
        events |= POLLIN;
    if ((asked & POLLRDHUP) && session.ended)
        events |= POLLRDHUP;
    return events;
}

using WaitClock = std::chrono::steady_clock;

std::optional<WaitClock::time_point> deadline_of(const timespec *timeout)
{
    if (!timeout)
        return std::nullopt;
    return WaitClock::now() + std::chrono::seconds(timeout->tv_sec) +
           std::chrono::nanoseconds(timeout->tv_nsec);
}

timespec time_left(WaitClock::time_point deadline)
{
    auto left = std::max(WaitClock::duration::zero(), deadline - WaitClock::now());
    auto seconds = std::chrono::duration_cast<std::chrono::seconds>(left);
    auto nanoseconds = std::chrono::duration_cast<std::chrono::nanoseconds>(left - seconds);
    return {static_cast<time_t>(seconds.count()), static_cast<long>(nanoseconds.count())};
}

int poll_with_sessions(pollfd *fds, nfds_t count, Session *const *sessions,
                       std::optional<WaitClock::time_point> deadline)
{
    pollfd raw[poll_cap];
    for (;;) {
        bool settled = false;
        for (nfds_t i = 0; i < count; ++i) {
            raw[i] = fds[i];
            raw[i].revents = 0;
            Session *session = sessions[i];
            if (!session)
                continue;
            bool wants_bytes = fds[i].events & POLLIN;
            if (wants_bytes && !readable(*session) && SSL_has_pending(session->ssl))
                read_ahead(*session, session->low_water);
            if (session_events(*session, fds[i].events))
                settled = true;
            if (wants_bytes && session->read_needs_write)
                raw[i].events |= POLLOUT;
        }
        timespec zero{0, 0};
        timespec left{};
        const timespec *wait = &zero;
        if (!settled && deadline) {
            left = time_left(*deadline);
            wait = &left;
        } else if (!settled) {
            wait = nullptr;
        }
        int result = ::ppoll(raw, count, wait, nullptr);
        if (result < 0)
            return -1;
        int ready = 0;
        for (nfds_t i = 0; i < count; ++i) {
            short revents = raw[i].revents;
            if (Session *session = sessions[i]) {
                bool stirred = (revents & (POLLIN | POLLRDHUP | POLLHUP | POLLERR)) ||
                               (session->read_needs_write && (revents & POLLOUT));
                if ((fds[i].events & POLLIN) && stirred && !readable(*session))
                    read_ahead(*session, session->low_water);
                // Raw bytes are readable only once they decrypt to enough.
                revents = static_cast<short>((revents & ~(POLLIN | POLLOUT)) |
                                             (revents & fds[i].events & POLLOUT) |
                                             session_events(*session, fds[i].events));
            }
            fds[i].revents = revents;
            if (revents)
                ++ready;
        }
        if (ready > 0 || settled || (deadline && WaitClock::now() >= *deadline))
            return ready;
    }
}

}  // namespace

bool bind_tls(int fd, SSL *ssl) noexcept
{
    struct stat status;
    if (!ssl || fd < 0 || fstat(fd, &status) != 0 || !S_ISSOCK(status.st_mode) || session_of(fd))
        return false;
    BIO_METHOD *method = socket_method();
    std::unique_ptr<Session> session(method ? new (std::nothrow) Session : nullptr);
    if (!session)
        return false;
    session->fd = fd;
    session->ssl = ssl;
    session->device = status.st_dev;
    session->inode = status.st_ino;
    BIO *transport = BIO_new(method);
    if (!transport)
        return false;
    BIO_set_data(transport, session.get());

    std::lock_guard guard(registry.lock);
    int slot = slot_of(no_fd);
    if (slot < 0) {
        BIO_free(transport);
        return false;
    }
    // The old transport is freed below; whatever it was, the descriptor must survive it.
    for (BIO *old : {SSL_get_rbio(ssl), SSL_get_wbio(ssl)})
        for (BIO *link = old; link; link = BIO_next(link))
            BIO_set_close(link, BIO_NOCLOSE);
    SSL_set_bio(ssl, transport, transport);
    SSL_set_mode(ssl, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
    // Raw bytes are taken as many at a time as have arrived, not a record header and then its
    // body: the poll above counts what OpenSSL holds unprocessed (SSL_has_pending).
    SSL_set_read_ahead(ssl, 1);
    SSL_set_options(ssl, SSL_OP_IGNORE_UNEXPECTED_EOF);
    SSL_set_max_send_fragment(ssl, full_record);
    session->record_limit = record_limit(ssl);
    registry.sessions[slot] = session.release();
    registry.fds[slot].store(fd, std::memory_order_release);
    registry.bound.fetch_add(1, std::memory_order_release);
    return true;
}

void unbind(int fd) noexcept
{
    if (!session_of(fd))
        return;
    if (Session *session = take_out(fd))
        release(session, true);
}

bool is_tls(int fd) noexcept { return session_of(fd) != nullptr; }

void forget_stale_sessions() noexcept
{
    if (no_sessions())
        return;
    for (int slot = 0; slot < max_tls_descriptors; ++slot) {
        int fd = registry.fds[slot].load(std::memory_order_acquire);
        Session *session = fd == no_fd ? nullptr : session_of(fd);
        if (session && !same_socket(fd, *session))
            if (Session *stale = take_out(fd))
                release(stale, false);
    }
}

int transport_close(int fd) noexcept
{
    unbind(fd);
    return ::close(fd);
}

int transport_shutdown(int fd, int how) noexcept
{
    if (how != SHUT_RD)
        if (Session *session = session_of(fd))
            say_goodbye(*session);
    return ::shutdown(fd, how);
}

bool transport_renumber(int from, int to) noexcept
{
    Session *session = session_of(from);
    if (!session)
        return true;
    if (to < 0 || session_of(to) || !same_socket(to, *session))
        return false;
    std::lock_guard guard(registry.lock);
    int slot = slot_of(from);
    if (slot < 0)
        return false;
    session->fd = to;
    registry.fds[slot].store(to, std::memory_order_release);
    return true;
}

ssize_t transport_recv(int fd, void *buffer, std::size_t length, int flags) noexcept
{
    if (no_sessions()) [[likely]]
        return ::recv(fd, buffer, length, flags);
    if (Session *session = session_of(fd))
        return session_recv(*session, static_cast<char *>(buffer), length, flags);
    return ::recv(fd, buffer, length, flags);
}

ssize_t transport_read(int fd, void *buffer, std::size_t length) noexcept
{
    if (no_sessions()) [[likely]]
        return ::read(fd, buffer, length);
    if (Session *session = session_of(fd))
        return session_recv(*session, static_cast<char *>(buffer), length, 0);
    return ::read(fd, buffer, length);
}

ssize_t transport_send(int fd, const void *data, std::size_t length, int flags) noexcept
{
    if (no_sessions()) [[likely]]
        return ::send(fd, data, length, flags | MSG_NOSIGNAL);
    if (Session *session = session_of(fd))
        return session_send(*session, static_cast<const char *>(data), length, flags);
    return ::send(fd, data, length, flags | MSG_NOSIGNAL);
}

namespace {

// The sessions among fds, or false when there are none (the caller then polls as it is).
bool find_sessions(const pollfd *fds, nfds_t count, Session **sessions)
{
    if (no_sessions()) [[likely]]
        return false;
    bool any = false;
    for (nfds_t i = 0; i < count; ++i) {
        Session *session = session_of(fds[i].fd);
        if (i < poll_cap)
            sessions[i] = session;
        any = any || session;
    }
    return any;
}

}  // namespace

int transport_poll(pollfd *fds, nfds_t count, int timeout_ms) noexcept
{
    Session *sessions[poll_cap];
    if (!find_sessions(fds, count, sessions)) [[likely]]
        return ::poll(fds, count, timeout_ms);
    if (count > poll_cap) {
        errno = EINVAL;
        return -1;
    }
    timespec limit{timeout_ms / 1000, (timeout_ms % 1000) * 1000000L};
    return poll_with_sessions(fds, count, sessions, deadline_of(timeout_ms < 0 ? nullptr : &limit));
}

int transport_ppoll(pollfd *fds, nfds_t count, const timespec *timeout) noexcept
{
    Session *sessions[poll_cap];
    if (!find_sessions(fds, count, sessions)) [[likely]]
        return ::ppoll(fds, count, timeout, nullptr);
    if (count > poll_cap) {
        errno = EINVAL;
        return -1;
    }
    return poll_with_sessions(fds, count, sessions, deadline_of(timeout));
}

int transport_set_low_water(int fd, int bytes) noexcept
{
    if (Session *session = session_of(fd)) {
        session->low_water = bytes > 1 ? static_cast<std::size_t>(bytes) : 1;
        return 0;
    }
    return setsockopt(fd, SOL_SOCKET, SO_RCVLOWAT, &bytes, sizeof bytes);
}

}  // namespace vetrel
