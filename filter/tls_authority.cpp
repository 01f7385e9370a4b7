// The local certificate authority of TLS inspection: loading it with its checks, minting and
// caching the leaves, and making a new CA.
#include "tls_authority.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509v3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "ownership.h"

namespace vetrel {

namespace {

template <auto Free>
struct OpensslFree {
    template <class T>
    void operator()(T *object) const noexcept
    {
        Free(object);
    }
};
template <class T, auto Free>
using Owned = std::unique_ptr<T, OpensslFree<Free>>;

using UniqueBio = Owned<BIO, BIO_free_all>;
using UniqueExtension = Owned<X509_EXTENSION, X509_EXTENSION_free>;
using UniqueNames = Owned<GENERAL_NAMES, GENERAL_NAMES_free>;
using UniqueOctets = Owned<ASN1_OCTET_STRING, ASN1_OCTET_STRING_free>;

// A certificate's common name holds at most 64 characters (X.520's upper bound, which OpenSSL
// enforces).
constexpr std::size_t common_name_limit = 64;
constexpr std::size_t dns_name_limit = 253;
constexpr std::size_t dns_label_limit = 63;
constexpr long hour_seconds = 3600;
constexpr int authority_lifetime_days = 3652;

// Whatever went wrong left entries in OpenSSL's error queue; the caller says what it was, and a
// later TLS call must not find them and blame itself.
std::string failed(std::string reason)
{
    ERR_clear_error();
    return reason;
}

UniqueX509 share(X509 *certificate)
{
    X509_up_ref(certificate);
    return UniqueX509(certificate);
}

UniquePkey share(EVP_PKEY *key)
{
    EVP_PKEY_up_ref(key);
    return UniquePkey(key);
}

// A key file is never decrypted here: without this callback OpenSSL would ask for a passphrase
// on the terminal, and a daemon would wait for it.
int no_passphrase(char *, int, int, void *) { return 0; }

std::string time_text(const ASN1_TIME *time)
{
    std::tm parts{};
    char text[40];
    if (ASN1_TIME_to_tm(time, &parts) != 1 ||
        std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S UTC", &parts) == 0)
        return "an unreadable date";
    return text;
}

bool is_rsa_or_ec(EVP_PKEY *key) { return EVP_PKEY_is_a(key, "RSA") || EVP_PKEY_is_a(key, "EC"); }

// 16 random bytes, the first with its high bit clear (the serial is positive) and the next one set
// (it keeps all 16 bytes in its encoding).
bool set_random_serial(X509 *certificate)
{
    unsigned char bytes[16];
    if (RAND_bytes(bytes, sizeof bytes) != 1)
        return false;
    bytes[0] = static_cast<unsigned char>((bytes[0] & 0x7f) | 0x40);
    Owned<BIGNUM, BN_free> number(BN_bin2bn(bytes, sizeof bytes, nullptr));
    return number && BN_to_ASN1_INTEGER(number.get(), X509_get_serialNumber(certificate));
}

bool add_extension(X509 *certificate, int nid, const char *value)
{
    UniqueExtension extension(X509V3_EXT_conf_nid(nullptr, nullptr, nid, value));
    return extension && X509_add_ext(certificate, extension.get(), -1) == 1;
}

// The SHA-1 hash of the public key, the usual key identifier.
UniqueOctets key_identifier(X509 *certificate)
{
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (X509_pubkey_digest(certificate, EVP_sha1(), digest, &length) != 1)
        return nullptr;
    UniqueOctets identifier(ASN1_OCTET_STRING_new());
    if (!identifier ||
        ASN1_OCTET_STRING_set(identifier.get(), digest, static_cast<int>(length)) != 1)
        return nullptr;
    return identifier;
}

bool add_subject_key_identifier(X509 *certificate)
{
    UniqueOctets identifier = key_identifier(certificate);
    return identifier && X509_add1_ext_i2d(certificate, NID_subject_key_identifier,
                                           identifier.get(), 0, X509V3_ADD_DEFAULT) == 1;
}

// The CA's own subjectKeyIdentifier when it has one (clients match the two); the hash of its key
// otherwise.
bool add_authority_key_identifier(X509 *leaf, X509 *authority)
{
    Owned<AUTHORITY_KEYID, AUTHORITY_KEYID_free> identifier(AUTHORITY_KEYID_new());
    if (!identifier)
        return false;
    const ASN1_OCTET_STRING *own = X509_get0_subject_key_id(authority);
    identifier->keyid = own ? ASN1_OCTET_STRING_dup(own) : key_identifier(authority).release();
    return identifier->keyid && X509_add1_ext_i2d(leaf, NID_authority_key_identifier,
                                                  identifier.get(), 0, X509V3_ADD_DEFAULT) == 1;
}

bool is_address(const std::string &name)
{
    unsigned char bytes[16];
    return inet_pton(AF_INET, name.c_str(), bytes) == 1 ||
           inet_pton(AF_INET6, name.c_str(), bytes) == 1;
}

// The one subjectAltName entry: DNS:name or IP:address. Critical when the subject is empty, as a
// certificate whose only name is there must mark it.
bool add_subject_alt_name(X509 *leaf, const std::string &name, bool subject_empty)
{
    UniqueNames names(sk_GENERAL_NAME_new_null());
    GENERAL_NAME *entry = GENERAL_NAME_new();
    if (!names || !entry || sk_GENERAL_NAME_push(names.get(), entry) == 0) {
        GENERAL_NAME_free(entry);
        return false;
    }
    if (is_address(name)) {
        ASN1_OCTET_STRING *address = a2i_IPADDRESS(name.c_str());
        if (!address)
            return false;
        GENERAL_NAME_set0_value(entry, GEN_IPADD, address);
    } else {
        ASN1_IA5STRING *dns = ASN1_IA5STRING_new();
        if (!dns)
            return false;
        GENERAL_NAME_set0_value(entry, GEN_DNS, dns);
        if (ASN1_STRING_set(dns, name.data(), static_cast<int>(name.size())) != 1)
            return false;
    }
    return X509_add1_ext_i2d(leaf, NID_subject_alt_name, names.get(), subject_empty ? 1 : 0,
                             X509V3_ADD_DEFAULT) == 1;
}

bool set_common_name(X509 *certificate, std::string_view name)
{
    return X509_NAME_add_entry_by_NID(X509_get_subject_name(certificate), NID_commonName,
                                      MBSTRING_UTF8,
                                      reinterpret_cast<const unsigned char *>(name.data()),
                                      static_cast<int>(name.size()), -1, 0) == 1;
}

// From an hour ago (clients whose clocks run late accept it too), but never before the CA's own
// beginning; at most leaf_lifetime_days long, and never past the CA's end. The validity period
// counts both its ends, hence the second less.
bool set_leaf_validity(X509 *leaf, X509 *authority)
{
    if (!X509_gmtime_adj(X509_getm_notBefore(leaf), -hour_seconds) ||
        !X509_time_adj_ex(X509_getm_notAfter(leaf), leaf_lifetime_days, -hour_seconds - 1, nullptr))
        return false;
    const ASN1_TIME *authority_start = X509_get0_notBefore(authority);
    const ASN1_TIME *authority_end = X509_get0_notAfter(authority);
    if (ASN1_TIME_compare(X509_get0_notBefore(leaf), authority_start) < 0 &&
        X509_set1_notBefore(leaf, authority_start) != 1)
        return false;
    if (ASN1_TIME_compare(X509_get0_notAfter(leaf), authority_end) > 0 &&
        X509_set1_notAfter(leaf, authority_end) != 1)
        return false;
    return true;
}

bool is_dns_character(char c)
{
    return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
}

std::optional<std::string> canonical_dns_name(std::string_view host)
{
    std::string name;
    for (char c : host)
        name += (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
    if (!name.empty() && name.back() == '.')
        name.pop_back();
    if (name.empty() || name.size() > dns_name_limit)
        return std::nullopt;
    std::size_t label = 0;
    for (char c : name) {
        if (c == '.') {
            if (label == 0)
                return std::nullopt;
            label = 0;
        } else if (!is_dns_character(c) || ++label > dns_label_limit) {
            return std::nullopt;
        }
    }
    if (label == 0)
        return std::nullopt;
    return name;
}

std::optional<std::string> canonical_address(const std::string &text, int family)
{
    unsigned char bytes[16];
    char printed[INET6_ADDRSTRLEN];
    if (inet_pton(family, text.c_str(), bytes) != 1 ||
        !inet_ntop(family, bytes, printed, sizeof printed))
        return std::nullopt;
    return std::string(printed);
}

// The rules are held to the opened file itself, so that the file checked is the file read.
std::string check_private_key_file(const std::string &path, int fd)
{
    struct stat status {};
    if (fstat(fd, &status) != 0)
        return failed("cannot read the CA key " + path + ": " + std::strerror(errno));
    if (!S_ISREG(status.st_mode))
        return failed("the CA key " + path + " is not a regular file");
    if ((status.st_mode & 077) != 0) {
        char mode[8];
        std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(status.st_mode & 07777));
        return failed("the CA key " + path + " is open to group or others (mode " + mode +
                      "): chmod 600 it");
    }
    if (status.st_uid != geteuid() && status.st_uid != 0)
        return failed("the CA key " + path + " belongs to user " + std::to_string(status.st_uid) +
                      ", neither this user (" + std::to_string(geteuid()) + ") nor root");
    return {};
}

std::string read_private_key(const std::string &path, UniquePkey &key_out)
{
    UniqueFd fd(open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (fd.get() < 0)
        return failed("cannot read the CA key " + path + ": " + std::strerror(errno));
    std::string error = check_private_key_file(path, fd.get());
    if (!error.empty())
        return error;
    UniqueBio in(BIO_new_fd(fd.get(), BIO_NOCLOSE));
    if (!in)
        return failed("out of memory reading the CA key " + path);
    UniquePkey key(PEM_read_bio_PrivateKey(in.get(), nullptr, no_passphrase, nullptr));
    if (!key)
        return failed("the CA key " + path + " holds no unencrypted PEM private key");
    if (!is_rsa_or_ec(key.get()))
        return failed("the CA key " + path + " is neither an RSA nor an EC key");
    key_out = std::move(key);
    return {};
}

std::string read_authority_certificate(const std::string &path, UniqueX509 &certificate_out)
{
    UniqueFile file(std::fopen(path.c_str(), "re"));
    if (!file)
        return failed("cannot read the CA certificate " + path + ": " + std::strerror(errno));
    UniqueX509 certificate(PEM_read_X509(file.get(), nullptr, no_passphrase, nullptr));
    if (!certificate)
        return failed("the CA certificate " + path + " holds no PEM certificate");
    if ((X509_get_extension_flags(certificate.get()) & EXFLAG_CA) == 0)
        return failed("the certificate " + path +
                      " is not a CA certificate (no basicConstraints CA:TRUE)");
    // A certificate without keyUsage may sign anything; one with it must name keyCertSign.
    if ((X509_get_key_usage(certificate.get()) & KU_KEY_CERT_SIGN) == 0)
        return failed("the certificate " + path +
                      " may not sign certificates (its keyUsage lacks keyCertSign)");
    const ASN1_TIME *start = X509_get0_notBefore(certificate.get());
    const ASN1_TIME *end = X509_get0_notAfter(certificate.get());
    if (X509_cmp_current_time(start) >= 0)
        return failed("the CA certificate " + path + " is not valid before " + time_text(start));
    if (X509_cmp_current_time(end) <= 0)
        return failed("the CA certificate " + path + " expired on " + time_text(end));
    certificate_out = std::move(certificate);
    return {};
}

}  // namespace

std::optional<std::string> canonical_leaf_name(std::string_view host)
{
    if (host.find('\0') != std::string_view::npos)
        return std::nullopt;
    if (host.size() > 2 && host.front() == '[' && host.back() == ']')
        return canonical_address(std::string(host.substr(1, host.size() - 2)), AF_INET6);
    const std::string text(host);
    if (std::optional<std::string> address = canonical_address(text, AF_INET))
        return address;
    if (std::optional<std::string> address = canonical_address(text, AF_INET6))
        return address;
    return canonical_dns_name(host);
}

std::unique_ptr<TlsAuthority> TlsAuthority::load(const std::string &certificate_path,
                                                 const std::string &key_path, std::string &error)
{
    UniquePkey key;
    UniqueX509 certificate;
    error = read_private_key(key_path, key);
    if (error.empty())
        error = read_authority_certificate(certificate_path, certificate);
    if (error.empty() && X509_check_private_key(certificate.get(), key.get()) != 1)
        error = failed("the CA key " + key_path + " does not belong to the certificate " +
                       certificate_path);
    if (!error.empty())
        return nullptr;
    return std::make_unique<TlsAuthority>(std::move(certificate), std::move(key));
}

TlsAuthority::TlsAuthority(UniqueX509 certificate, UniquePkey key)
    : certificate_(std::move(certificate)), key_(std::move(key))
{
}

std::string TlsAuthority::subject() const
{
    UniqueBio out(BIO_new(BIO_s_mem()));
    if (!out || X509_NAME_print_ex(out.get(), X509_get_subject_name(certificate_.get()), 0,
                                   XN_FLAG_RFC2253 & ~ASN1_STRFLGS_ESC_MSB) < 0)
        return failed("(unprintable subject)");
    char *text = nullptr;
    long length = BIO_get_mem_data(out.get(), &text);
    return std::string(text, static_cast<std::size_t>(length));
}

std::string TlsAuthority::not_after() const
{
    return time_text(X509_get0_notAfter(certificate_.get()));
}

std::string TlsAuthority::make_leaf_key()
{
    UniquePkey key(EVP_EC_gen("P-256"));
    if (!key)
        return failed("cannot make the leaf key");
    leaf_key_ = std::move(key);
    leaf_key_owner_ = getpid();
    recent_.clear();
    cached_.clear();
    return {};
}

UniqueX509 TlsAuthority::mint(const std::string &name, std::string &error) const
{
    X509 *authority = certificate_.get();
    if (X509_cmp_current_time(X509_get0_notAfter(authority)) <= 0) {
        error = failed("the CA certificate expired on " + not_after());
        return nullptr;
    }
    UniqueX509 leaf(X509_new());
    const bool named = name.size() <= common_name_limit;
    const bool built =
        leaf && X509_set_version(leaf.get(), X509_VERSION_3) == 1 &&
        set_random_serial(leaf.get()) &&
        X509_set_issuer_name(leaf.get(), X509_get_subject_name(authority)) == 1 &&
        (!named || set_common_name(leaf.get(), name)) && set_leaf_validity(leaf.get(), authority) &&
        X509_set_pubkey(leaf.get(), leaf_key_.get()) == 1 &&
        add_extension(leaf.get(), NID_basic_constraints, "critical,CA:FALSE") &&
        add_extension(leaf.get(), NID_key_usage,
                      EVP_PKEY_is_a(leaf_key_.get(), "RSA")
                          ? "critical,digitalSignature,keyEncipherment"
                          : "critical,digitalSignature") &&
        add_extension(leaf.get(), NID_ext_key_usage, "serverAuth") &&
        add_subject_alt_name(leaf.get(), name, !named) &&
        add_subject_key_identifier(leaf.get()) &&
        add_authority_key_identifier(leaf.get(), authority) &&
        X509_sign(leaf.get(), key_.get(), EVP_sha256()) > 0;
    if (!built) {
        error = failed("cannot mint a certificate for " + name);
        return nullptr;
    }
    return leaf;
}

std::optional<LeafCredentials> TlsAuthority::leaf_for(std::string_view host, std::string &error)
{
    std::optional<std::string> name = canonical_leaf_name(host);
    if (!name) {
        error = "\"" + std::string(host) + "\" is neither a host name nor an IP address";
        return std::nullopt;
    }
    if (!leaf_key_ || leaf_key_owner_ != getpid()) {
        error = make_leaf_key();
        if (!error.empty())
            return std::nullopt;
    }
    auto found = cached_.find(*name);
    if (found != cached_.end() &&
        X509_cmp_current_time(X509_get0_notAfter(found->second->second.get())) <= 0) {
        recent_.erase(found->second);
        cached_.erase(found);
        found = cached_.end();
    }
    if (found != cached_.end()) {
        recent_.splice(recent_.begin(), recent_, found->second);
    } else {
        UniqueX509 leaf = mint(*name, error);
        if (!leaf)
            return std::nullopt;
        if (recent_.size() >= leaf_cache_capacity) {
            cached_.erase(recent_.back().first);
            recent_.pop_back();
        }
        recent_.emplace_front(*name, std::move(leaf));
        cached_[*name] = recent_.begin();
    }
    return LeafCredentials{share(recent_.front().second.get()), share(leaf_key_.get()),
                           share(certificate_.get())};
}

std::string TlsAuthority::use_leaf(SSL *ssl, std::string_view host)
{
    std::string error;
    std::optional<LeafCredentials> leaf = leaf_for(host, error);
    if (!leaf)
        return error;
    if (SSL_use_certificate(ssl, leaf->certificate.get()) != 1 ||
        SSL_use_PrivateKey(ssl, leaf->key.get()) != 1 || SSL_clear_chain_certs(ssl) != 1 ||
        SSL_add1_chain_cert(ssl, leaf->issuer.get()) != 1)
        return failed("cannot give the TLS connection the certificate for " + std::string(host));
    return {};
}

UniqueSslCtx make_inspection_context(std::string &error)
{
    UniqueSslCtx context(SSL_CTX_new(TLS_server_method()));
    if (!context || SSL_CTX_set_min_proto_version(context.get(), TLS1_2_VERSION) != 1) {
        error = failed("cannot make a TLS server context");
        return nullptr;
    }
    // A client may not make the proxy redo handshakes at will.
    SSL_CTX_set_options(context.get(), SSL_OP_NO_RENEGOTIATION);
    return context;
}

std::optional<NewAuthority> make_authority(std::string_view common_name, std::string &error)
{
    if (common_name.empty() || common_name.size() > common_name_limit) {
        error = "the CA's name must have 1 to " + std::to_string(common_name_limit) +
                " characters";
        return std::nullopt;
    }
    UniquePkey key(EVP_EC_gen("P-256"));
    UniqueX509 certificate(X509_new());
    X509 *made = certificate.get();
    const bool built =
        key && made && X509_set_version(made, X509_VERSION_3) == 1 && set_random_serial(made) &&
        set_common_name(made, common_name) &&
        X509_set_issuer_name(made, X509_get_subject_name(made)) == 1 &&
        X509_gmtime_adj(X509_getm_notBefore(made), -hour_seconds) &&
        X509_time_adj_ex(X509_getm_notAfter(made), authority_lifetime_days, -hour_seconds,
                         nullptr) &&
        X509_set_pubkey(made, key.get()) == 1 &&
        add_extension(made, NID_basic_constraints, "critical,CA:TRUE,pathlen:0") &&
        add_extension(made, NID_key_usage, "critical,keyCertSign,cRLSign") &&
        add_subject_key_identifier(made) && X509_sign(made, key.get(), EVP_sha256()) > 0;
    if (!built) {
        error = failed("cannot make the CA key and certificate");
        return std::nullopt;
    }
    return NewAuthority{std::move(key), std::move(certificate)};
}

std::string certificate_fingerprint(X509 *certificate)
{
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (X509_digest(certificate, EVP_sha256(), digest, &length) != 1)
        return failed("(no fingerprint)");
    std::string text;
    char pair[4];
    for (unsigned int i = 0; i < length; ++i) {
        std::snprintf(pair, sizeof pair, i == 0 ? "%02X" : ":%02X", digest[i]);
        text += pair;
    }
    return text;
}

}  // namespace vetrel
