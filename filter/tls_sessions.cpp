#include "tls_sessions.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <poll.h>

#include <openssl/err.h>
#include <openssl/x509v3.h>

#include <chrono>
#include <string>

#include "peek_wait.h"
#include "tls_authority.h"
#include "vetrel/globals.h"

namespace vetrel {

namespace {

// The ALPN protocol list of the one protocol the cycle speaks.
constexpr unsigned char http11_protocol[] = {8, 'h', 't', 't', 'p', '/', '1', '.', '1'};

std::string last_ssl_error(const char *fallback)
{
    unsigned long code = ERR_get_error();
    if (code == 0)
        return fallback;
    char text[256];
    ERR_error_string_n(code, text, sizeof text);
    ERR_clear_error();
    return text;
}

// The descriptor is non-blocking while the handshake runs, so that the deadline holds across its
// round trips; its own mode comes back afterwards.
class NonBlocking {
public:
    explicit NonBlocking(int fd) : fd_(fd), flags_(fcntl(fd, F_GETFL))
    {
        if (flags_ >= 0)
            fcntl(fd_, F_SETFL, flags_ | O_NONBLOCK);
    }
    ~NonBlocking()
    {
        if (flags_ >= 0)
            fcntl(fd_, F_SETFL, flags_);
    }
    NonBlocking(const NonBlocking &) = delete;
    NonBlocking &operator=(const NonBlocking &) = delete;

private:
    int fd_;
    int flags_;
};

bool handshake(SSL *session, int fd, int seconds, std::string &error)
{
    NonBlocking mode(fd);
    PeekClock::time_point deadline = PeekClock::now() + std::chrono::seconds(seconds);
    ERR_clear_error();
    for (;;) {
        int done = SSL_do_handshake(session);
        if (done == 1)
            return true;
        int why = SSL_get_error(session, done);
        short events = why == SSL_ERROR_WANT_READ ? POLLIN : why == SSL_ERROR_WANT_WRITE ? POLLOUT : 0;
        if (events == 0) {
            error = last_ssl_error("the peer ended the TLS handshake");
            return false;
        }
        pollfd watched{fd, events, 0};
        int ready = poll_until(watched, deadline);
        if (ready <= 0) {
            error = ready == 0 ? "the TLS handshake timed out" : "the TLS handshake's socket failed";
            return false;
        }
    }
}

int select_http11(SSL *, const unsigned char **chosen, unsigned char *chosen_length,
                  const unsigned char *offered, unsigned int offered_length, void *)
{
    unsigned char *match = nullptr;
    if (SSL_select_next_proto(&match, chosen_length, http11_protocol, sizeof http11_protocol,
                              offered, offered_length) != OPENSSL_NPN_NEGOTIATED)
        return SSL_TLSEXT_ERR_NOACK;
    *chosen = match;
    return SSL_TLSEXT_ERR_OK;
}

// One context of each side per process, made on first use.
SSL_CTX *client_side_context(std::string &error)
{
    static UniqueSslCtx context;
    if (!context) {
        context = make_inspection_context(error);
        if (context)
            SSL_CTX_set_alpn_select_cb(context.get(), select_http11, nullptr);
    }
    return context.get();
}

SSL_CTX *origin_side_context(std::string &error)
{
    static UniqueSslCtx context;
    if (context)
        return context.get();
    UniqueSslCtx made(SSL_CTX_new(TLS_client_method()));
    if (!made || SSL_CTX_set_min_proto_version(made.get(), TLS1_2_VERSION) != 1 ||
        SSL_CTX_set_default_verify_paths(made.get()) != 1 ||
        SSL_CTX_set_alpn_protos(made.get(), http11_protocol, sizeof http11_protocol) != 0) {
        error = last_ssl_error("cannot make the origin side's TLS context");
        return nullptr;
    }
    if (tls_trust_file[0] &&
        SSL_CTX_load_verify_locations(made.get(), tls_trust_file, nullptr) != 1) {
        error = std::string("cannot read tls_trust_file ") + tls_trust_file + ": " +
                last_ssl_error("no certificates");
        return nullptr;
    }
    SSL_CTX_set_verify(made.get(), SSL_VERIFY_PEER, nullptr);
    context = std::move(made);
    return context.get();
}

OriginTrust trust_of(long verify_result)
{
    switch (verify_result) {
    case X509_V_OK:
        return OriginTrust::other_failure;
    case X509_V_ERR_CERT_HAS_EXPIRED:
        return OriginTrust::expired;
    case X509_V_ERR_CERT_NOT_YET_VALID:
        return OriginTrust::not_yet_valid;
    case X509_V_ERR_HOSTNAME_MISMATCH:
    case X509_V_ERR_IP_ADDRESS_MISMATCH:
        return OriginTrust::wrong_name;
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT:
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY:
    case X509_V_ERR_UNABLE_TO_VERIFY_LEAF_SIGNATURE:
    case X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT:
    case X509_V_ERR_SELF_SIGNED_CERT_IN_CHAIN:
        return OriginTrust::unknown_issuer;
    default:
        return OriginTrust::other_failure;
    }
}

bool is_ipv4_literal(const std::string &host)
{
    in_addr address{};
    return inet_pton(AF_INET, host.c_str(), &address) == 1;
}

}  // namespace

UniqueSsl accept_client_tls(int fd, TlsAuthority &authority, std::string_view host, int seconds,
                            std::string &error)
{
    SSL_CTX *context = client_side_context(error);
    if (!context)
        return nullptr;
    UniqueSsl session(SSL_new(context));
    if (!session || SSL_set_fd(session.get(), fd) != 1) {
        error = last_ssl_error("cannot make a TLS session");
        return nullptr;
    }
    error = authority.use_leaf(session.get(), host);
    if (!error.empty())
        return nullptr;
    SSL_set_accept_state(session.get());
    if (!handshake(session.get(), fd, seconds, error))
        return nullptr;
    return session;
}

const char *origin_trust_text(OriginTrust trust)
{
    switch (trust) {
    case OriginTrust::verified:
        return "the site's certificate is valid";
    case OriginTrust::expired:
        return "the site's certificate has expired";
    case OriginTrust::not_yet_valid:
        return "the site's certificate is not valid yet";
    case OriginTrust::wrong_name:
        return "the site's certificate is for another name";
    case OriginTrust::unknown_issuer:
        return "the site's certificate is not signed by an authority this proxy trusts";
    case OriginTrust::other_failure:
        break;
    }
    return "the secure connection to the site failed";
}

UniqueSsl connect_origin_tls(int fd, std::string_view host, bool verify, int seconds,
                             OriginTrust &trust, std::string &error)
{
    trust = OriginTrust::other_failure;
    SSL_CTX *context = origin_side_context(error);
    if (!context)
        return nullptr;
    UniqueSsl session(SSL_new(context));
    const std::string name(host);
    if (!session || SSL_set_fd(session.get(), fd) != 1) {
        error = last_ssl_error("cannot make a TLS session");
        return nullptr;
    }
    bool names_set = is_ipv4_literal(name)
                         ? X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(session.get()), name.c_str()) == 1
                         : SSL_set_tlsext_host_name(session.get(), name.c_str()) == 1 &&
                               SSL_set1_host(session.get(), name.c_str()) == 1;
    if (!names_set) {
        error = last_ssl_error("cannot name the site for its TLS session");
        return nullptr;
    }
    if (!verify)
        SSL_set_verify(session.get(), SSL_VERIFY_NONE, nullptr);
    SSL_set_connect_state(session.get());
    if (!handshake(session.get(), fd, seconds, error)) {
        trust = trust_of(SSL_get_verify_result(session.get()));
        return nullptr;
    }
    trust = OriginTrust::verified;
    return session;
}

}  // namespace vetrel
