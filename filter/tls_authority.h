// The local certificate authority of TLS inspection: the administrator's CA certificate and key,
// loaded only when the key is private to this user and belongs to the certificate, and the leaf
// certificates minted from it for the hosts that clients open tunnels to, one key per process.
#pragma once

#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <sys/types.h>

#include <cstddef>
#include <list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>

namespace vetrel {

struct X509Free {
    void operator()(X509 *certificate) const noexcept { X509_free(certificate); }
};
struct EvpPkeyFree {
    void operator()(EVP_PKEY *key) const noexcept { EVP_PKEY_free(key); }
};
struct SslCtxFree {
    void operator()(SSL_CTX *context) const noexcept { SSL_CTX_free(context); }
};
using UniqueX509 = std::unique_ptr<X509, X509Free>;
using UniquePkey = std::unique_ptr<EVP_PKEY, EvpPkeyFree>;
using UniqueSslCtx = std::unique_ptr<SSL_CTX, SslCtxFree>;

// Leaves live at most this long (what browsers accept of a server certificate) and never past
// the CA's own end.
inline constexpr int leaf_lifetime_days = 397;
// Minted leaves a process keeps; the least recently used one goes first.
inline constexpr std::size_t leaf_cache_capacity = 256;

// What a TLS server presents for one host. Each member holds its own reference, so it stays good
// after the cache lets the leaf go.
struct LeafCredentials {
    UniqueX509 certificate;
    UniquePkey key;     // the process's leaf key
    UniqueX509 issuer;  // the CA certificate, sent after the leaf
};

class TlsAuthority {
public:
    // Reads the CA certificate and its key. Refused, with the reason in error (paths, modes and
    // owners, never a byte of the key): a key file that group or others may read or write, or
    // that neither the effective user nor root owns; an encrypted key, or one neither RSA nor
    // EC; a certificate without basicConstraints CA:TRUE, or whose keyUsage leaves out
    // keyCertSign; a key that is not the certificate's; a certificate not valid at this moment.
    static std::unique_ptr<TlsAuthority> load(const std::string &certificate_path,
                                              const std::string &key_path, std::string &error);

    TlsAuthority(UniqueX509 certificate, UniquePkey key);

    X509 *certificate() const { return certificate_.get(); }
    // The CA's subject in one line ("CN=Vetrel filtering CA").
    std::string subject() const;
    // The end of the CA's validity, "2036-12-15 10:00:00 UTC".
    std::string not_after() const;

    // The leaf for a host name or an IP address literal (an IPv6 one with or without brackets),
    // minted on first use and then served from the cache, keyed by canonical_leaf_name. The leaf
    // key is made on the first call in each process: a key or leaves inherited across fork() are
    // dropped, so no two connection processes share a leaf key. Nothing, with the reason in error,
    // for a host that is neither a name nor an address, or once the CA has expired.
    std::optional<LeafCredentials> leaf_for(std::string_view host, std::string &error);

    // Puts host's leaf, its key and the CA certificate as its chain on ssl: before SSL_accept(),
    // or from the context's certificate callback (SSL_CTX_set_cert_cb) once the client's
    // server name is known. "" when done, else why not.
    std::string use_leaf(SSL *ssl, std::string_view host);

private:
    using CacheEntry = std::pair<std::string, UniqueX509>;

    std::string make_leaf_key();
    UniqueX509 mint(const std::string &name, std::string &error) const;

    UniqueX509 certificate_;
    UniquePkey key_;
    UniquePkey leaf_key_;
    pid_t leaf_key_owner_ = 0;
    std::list<CacheEntry> recent_;  // most recently used first
    std::unordered_map<std::string, std::list<CacheEntry>::iterator> cached_;
};

// The form of a host that its leaf is minted for and cached under: a DNS name in lower case
// without a final dot, or an address as inet_ntop writes it. Nothing for anything else (empty
// labels, bytes other than letters, digits, '-' and '_', over 253 characters).
std::optional<std::string> canonical_leaf_name(std::string_view host);

// A server-side context for inspected connections: TLS 1.2 at least, no certificate of its own
// (each connection gets its host's leaf from use_leaf). Null, with the reason in error, when
// OpenSSL cannot make one.
UniqueSslCtx make_inspection_context(std::string &error);

// A new CA for vetreld --make-ca: an EC P-256 key and a self-signed certificate for common_name,
// valid for ten years from an hour ago, basicConstraints critical CA:TRUE pathlen:0, keyUsage
// critical keyCertSign and cRLSign, a subjectKeyIdentifier. Nothing, with the reason in error,
// for a name that no certificate can carry (empty or over 64 characters).
struct NewAuthority {
    UniquePkey key;
    UniqueX509 certificate;
};
std::optional<NewAuthority> make_authority(std::string_view common_name, std::string &error);

// The SHA-256 fingerprint of a certificate's DER form, as "AB:01:...".
std::string certificate_fingerprint(X509 *certificate);

}  // namespace vetrel
