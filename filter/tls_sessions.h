// The two TLS sessions of an inspected tunnel: the client's, answered with the leaf minted for the
// server it named, and the origin's, whose certificate chain and name are verified against the
// system's trust store (and tls_trust_file). Handshakes only: the transport carries the bytes.
#pragma once

#include <openssl/ssl.h>

#include <memory>
#include <string>
#include <string_view>

namespace vetrel {

class TlsAuthority;

struct SslFree {
    void operator()(SSL *session) const noexcept { SSL_free(session); }
};
using UniqueSsl = std::unique_ptr<SSL, SslFree>;

// Completes the server side of a handshake on fd within seconds, presenting host's leaf. TLS 1.2
// or 1.3; of the client's ALPN protocols only http/1.1 is ever chosen. Null, with the reason in
// error, when the CA cannot mint the leaf or the handshake fails or times out.
UniqueSsl accept_client_tls(int fd, TlsAuthority &authority, std::string_view host, int seconds,
                            std::string &error);

// Why an origin's certificate was not accepted, in words a block page can show.
enum class OriginTrust { verified, expired, not_yet_valid, wrong_name, unknown_issuer, other_failure };
const char *origin_trust_text(OriginTrust trust);

// Completes the client side of a handshake on fd within seconds: server name and verified name
// host (a name or an IPv4 address), ALPN http/1.1 only, TLS 1.2 or 1.3, the chain verified
// against the system's trust store and tls_trust_file unless verify is false. Null, with trust
// saying why (and error the details for the log), when it fails.
UniqueSsl connect_origin_tls(int fd, std::string_view host, bool verify, int seconds,
                             OriginTrust &trust, std::string &error);

}  // namespace vetrel
