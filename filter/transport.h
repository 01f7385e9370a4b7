// The one way the connection cycle reads, peeks, writes and waits on the client and upstream
// sockets: a descriptor is plain, or carries a TLS session whose decrypted bytes every reader sees
// as if they were the socket's own, so no module needs to know which.
#pragma once

#include <poll.h>
#include <sys/types.h>

#include <cstddef>
#include <ctime>

typedef struct ssl_st SSL;

namespace vetrel {

// How many descriptors of one process may carry a session at once: the client, the upstream and
// the kept origin connections.
constexpr int max_tls_descriptors = 8;

// Hands the session on fd (a connected socket; the handshake done) to the layer, which owns it
// from then on and reads and writes fd through it without blocking underneath. The session's own
// transport is replaced; a transport that would close fd when freed is told not to. False (the
// caller keeps ssl) when fd is no socket, already carries a live session, or every place is taken.
bool bind_tls(int fd, SSL *ssl) noexcept;

// Ends the session on fd, if any: a close_notify is sent if it can go without waiting, then the
// session is freed; fd stays open and is plain from then on.
void unbind(int fd) noexcept;

bool is_tls(int fd) noexcept;

// Drops, without a word to its peer, every session whose descriptor no longer names the socket it
// was bound to: closed behind the layer's back and perhaps reused, as by a host that closes a
// connection's sockets itself. connectionHandle calls it as each client connection begins, so a
// session never reaches a later socket with the same number; within a connection the cycle closes
// its sockets through transport_close.
void forget_stale_sessions() noexcept;

// unbind, then close(2). Every place of the cycle that closes the client or upstream socket uses
// it, so that no session outlives its socket (for one closed some other way, see
// forget_stale_sessions).
int transport_close(int fd) noexcept;

// shutdown(2); a session sends its close_notify first when the writing side is shut.
int transport_shutdown(int fd, int how) noexcept;

// The session on from now belongs to to, a duplicate of from (fcntl F_DUPFD), before from is
// closed. True when from had none (nothing to move) or it moved.
bool transport_renumber(int from, int to) noexcept;

// recv(2) with flags 0, MSG_PEEK, MSG_DONTWAIT or both. For a session the decrypted bytes that
// wait count as the socket's: a peek shows as many as length, from as many records as have
// arrived, and a read takes exactly what it returns, leaving the rest for the next reader. 0 at the
// peer's end (close_notify, or a TCP close without one); -1 with recv's errno otherwise (EAGAIN
// without waiting, EINTR, ECONNRESET; EPROTO for a broken TLS record).
ssize_t transport_recv(int fd, void *buffer, std::size_t length, int flags) noexcept;

// read(2), for readers that take bytes from a descriptor that need not be a socket.
ssize_t transport_read(int fd, void *buffer, std::size_t length) noexcept;

// send(2) with MSG_NOSIGNAL added; MSG_DONTWAIT is honoured. The count is that of the bytes that
// reached the socket, as send reports a partial write. A session whose last record went out only
// in part answers EAGAIN (or a short count) and expects the rest of the same bytes again, as a
// caller of send offers them.
ssize_t transport_send(int fd, const void *data, std::size_t length, int flags) noexcept;

// poll(2) and ppoll(2) (no signal mask). A session counts as readable at once while decrypted
// bytes wait (at least its low-water mark of them), and when its peer has ended (POLLRDHUP too,
// when asked for); raw bytes that decrypt to nothing yet (part of a record, a session ticket, a
// key update) never make it readable. Sets of more than 16 descriptors that hold a session fail
// with EINVAL.
int transport_poll(pollfd *fds, nfds_t count, int timeout_ms) noexcept;
int transport_ppoll(pollfd *fds, nfds_t count, const timespec *timeout) noexcept;

// SO_RCVLOWAT for a plain socket. For a session the layer's own mark: readable only when at least
// bytes decrypted bytes wait, or the peer has ended (a blocking read still returns what waits).
int transport_set_low_water(int fd, int bytes) noexcept;

}  // namespace vetrel
