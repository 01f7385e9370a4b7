// The TLS inspection authority: what it refuses to load, the leaves it mints (checked by
// OpenSSL's own verifier and a real handshake), their cache, and a leaf key per process.
#include <arpa/inet.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "test_support.h"
#include "tls_authority.h"

namespace {

using vetrel::LeafCredentials;
using vetrel::TlsAuthority;
using vetrel::UniquePkey;
using vetrel::UniqueX509;

struct StoreFree {
    void operator()(X509_STORE *store) const { X509_STORE_free(store); }
};
struct StoreContextFree {
    void operator()(X509_STORE_CTX *context) const { X509_STORE_CTX_free(context); }
};
struct SslFree {
    void operator()(SSL *ssl) const { SSL_free(ssl); }
};

UniquePkey ec_key() { return UniquePkey(EVP_EC_gen("P-256")); }

// How a test's own CA certificate differs from a good one.
struct Shape {
    const char *basic_constraints = "critical,CA:TRUE";
    const char *key_usage = "critical,keyCertSign,cRLSign";  // null: no keyUsage at all
    long from_days = -1;
    long to_days = 3650;
};

void add_extension(X509 *certificate, int nid, const char *value)
{
    X509V3_CTX context;
    X509V3_set_ctx_nodb(&context);
    X509V3_set_ctx(&context, certificate, certificate, nullptr, nullptr, 0);
    X509_EXTENSION *extension = X509V3_EXT_conf_nid(nullptr, &context, nid, value);
    ASSERT_NE(extension, nullptr) << value;
    X509_add_ext(certificate, extension, -1);
    X509_EXTENSION_free(extension);
}

UniqueX509 self_signed(EVP_PKEY *key, const Shape &shape = {})
{
    UniqueX509 certificate(X509_new());
    X509 *made = certificate.get();
    X509_set_version(made, X509_VERSION_3);
    ASN1_INTEGER_set(X509_get_serialNumber(made), 1);
    X509_NAME_add_entry_by_txt(X509_get_subject_name(made), "CN", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char *>("Test CA"), -1, -1, 0);
    X509_set_issuer_name(made, X509_get_subject_name(made));
    X509_time_adj_ex(X509_getm_notBefore(made), static_cast<int>(shape.from_days), 0, nullptr);
    X509_time_adj_ex(X509_getm_notAfter(made), static_cast<int>(shape.to_days), 0, nullptr);
    X509_set_pubkey(made, key);
    add_extension(made, NID_basic_constraints, shape.basic_constraints);
    if (shape.key_usage)
        add_extension(made, NID_key_usage, shape.key_usage);
    add_extension(made, NID_subject_key_identifier, "hash");
    X509_sign(made, key, EVP_sha256());
    return certificate;
}

void write_pem_file(const std::string &path, const std::function<int(FILE *)> &write,
                    mode_t mode)
{
    FILE *file = std::fopen(path.c_str(), "w");
    ASSERT_NE(file, nullptr) << path;
    EXPECT_EQ(write(file), 1) << path;
    std::fclose(file);
    ASSERT_EQ(chmod(path.c_str(), mode), 0);
}

void write_key(const std::string &path, EVP_PKEY *key, mode_t mode = 0600)
{
    write_pem_file(path, [key](FILE *file) {
        return PEM_write_PrivateKey(file, key, nullptr, nullptr, 0, nullptr, nullptr);
    }, mode);
}

void write_certificate(const std::string &path, X509 *certificate)
{
    write_pem_file(path, [certificate](FILE *file) { return PEM_write_X509(file, certificate); },
                   0644);
}

// A CA in files, as an administrator leaves it: a certificate and its key, mode 0600.
struct CaFiles {
    vetrel::test::TempRoot dir;
    UniquePkey key = ec_key();
    std::string certificate_path = dir.path() + "/ca.crt";
    std::string key_path = dir.path() + "/ca.key";

    explicit CaFiles(const Shape &shape = {})
    {
        write_certificate(certificate_path, self_signed(key.get(), shape).get());
        write_key(key_path, key.get());
    }
    std::unique_ptr<TlsAuthority> load(std::string &error) const
    {
        return TlsAuthority::load(certificate_path, key_path, error);
    }
};

std::unique_ptr<TlsAuthority> authority_from(EVP_PKEY *key, X509 *certificate)
{
    EVP_PKEY_up_ref(key);
    X509_up_ref(certificate);
    return std::make_unique<TlsAuthority>(UniqueX509(certificate), UniquePkey(key));
}

struct Refusal {
    const char *what;
    std::function<void(CaFiles &)> spoil;
    std::string expected;
};

TEST(TlsAuthorityLoad, RefusesAnExposedKeyAndACertificateThatCannotSignLeaves)
{
    const Refusal refusals[] = {
        {"key readable by all", [](CaFiles &ca) { chmod(ca.key_path.c_str(), 0644); },
         "is open to group or others (mode 0644): chmod 600 it"},
        {"key writable by the group", [](CaFiles &ca) { chmod(ca.key_path.c_str(), 0620); },
         "(mode 0620)"},
        {"key of another CA", [](CaFiles &ca) { write_key(ca.key_path, ec_key().get()); },
         "does not belong to the certificate"},
        {"encrypted key",
         [](CaFiles &ca) {
             write_pem_file(ca.key_path, [&ca](FILE *file) {
                 return PEM_write_PrivateKey(file, ca.key.get(), EVP_aes_128_cbc(),
                                             reinterpret_cast<const unsigned char *>("secret"),
                                             6, nullptr, nullptr);
             }, 0600);
         },
         "holds no unencrypted PEM private key"},
        {"missing key", [](CaFiles &ca) { unlink(ca.key_path.c_str()); },
         "cannot read the CA key"},
        {"no CA",
         [](CaFiles &ca) {
             Shape leaf_like;
             leaf_like.basic_constraints = "critical,CA:FALSE";
             write_certificate(ca.certificate_path, self_signed(ca.key.get(), leaf_like).get());
         },
         "is not a CA certificate (no basicConstraints CA:TRUE)"},
        {"CA that may not sign certificates",
         [](CaFiles &ca) {
             Shape signer;
             signer.key_usage = "critical,digitalSignature,cRLSign";
             write_certificate(ca.certificate_path, self_signed(ca.key.get(), signer).get());
         },
         "its keyUsage lacks keyCertSign"},
        {"expired CA",
         [](CaFiles &ca) {
             Shape expired;
             expired.from_days = -30;
             expired.to_days = -1;
             write_certificate(ca.certificate_path, self_signed(ca.key.get(), expired).get());
         },
         "expired on "},
        {"CA of the future",
         [](CaFiles &ca) {
             Shape future;
             future.from_days = 2;
             write_certificate(ca.certificate_path, self_signed(ca.key.get(), future).get());
         },
         "is not valid before "},
        {"no certificate in the file",
         [](CaFiles &ca) { vetrel::test::write_file(ca.certificate_path, "not PEM\n"); },
         "holds no PEM certificate"},
    };
    for (const Refusal &refusal : refusals) {
        SCOPED_TRACE(refusal.what);
        CaFiles ca;
        refusal.spoil(ca);
        std::string error;
        EXPECT_EQ(ca.load(error), nullptr);
        EXPECT_NE(error.find(refusal.expected), std::string::npos) << error;
        EXPECT_EQ(error.find("PRIVATE KEY"), std::string::npos) << error;
        EXPECT_EQ(ERR_peek_error(), 0u) << "errors left in OpenSSL's queue";
    }
}

TEST(TlsAuthorityLoad, RefusesAKeyOfAnotherUser)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "giving a file to another user needs root";
    CaFiles ca;
    ASSERT_EQ(chown(ca.key_path.c_str(), 65534, 65534), 0);
    std::string error;
    EXPECT_EQ(ca.load(error), nullptr);
    EXPECT_NE(error.find("belongs to user 65534, neither this user (0) nor root"),
              std::string::npos) << error;
}

// A CA without keyUsage may sign anything (what `openssl req -x509` makes by default).
TEST(TlsAuthorityLoad, TakesAGoodCaAndOneWithoutKeyUsage)
{
    Shape plain;
    plain.key_usage = nullptr;
    for (const Shape &shape : {Shape{}, plain}) {
        CaFiles ca(shape);
        std::string error;
        std::unique_ptr<TlsAuthority> authority = ca.load(error);
        ASSERT_NE(authority, nullptr) << error;
        EXPECT_EQ(authority->subject(), "CN=Test CA");
        EXPECT_TRUE(authority->not_after().ends_with(" UTC")) << authority->not_after();
    }
}

// What --make-ca writes loads, and is the CA the browsers are told about.
TEST(TlsAuthorityMake, MakesAPathLengthZeroCaThatLoads)
{
    std::string error;
    std::optional<vetrel::NewAuthority> made = vetrel::make_authority("Vetrel filtering CA", error);
    ASSERT_TRUE(made) << error;
    X509 *certificate = made->certificate.get();
    EXPECT_EQ(X509_check_ca(certificate), 1);
    EXPECT_EQ(X509_get_pathlen(certificate), 0);
    EXPECT_EQ(X509_get_key_usage(certificate),
              static_cast<uint32_t>(KU_KEY_CERT_SIGN | KU_CRL_SIGN));
    EXPECT_NE(X509_get0_subject_key_id(certificate), nullptr);
    EXPECT_EQ(X509_get_signature_nid(certificate), NID_ecdsa_with_SHA256);
    int days = 0;
    int seconds = 0;
    ASSERT_EQ(ASN1_TIME_diff(&days, &seconds, X509_get0_notBefore(certificate),
                             X509_get0_notAfter(certificate)), 1);
    EXPECT_GE(days, 3650);
    EXPECT_LE(days, 3653);

    vetrel::test::TempRoot dir;
    write_certificate(dir.path() + "/ca.crt", certificate);
    write_key(dir.path() + "/ca.key", made->key.get());
    std::unique_ptr<TlsAuthority> loaded =
        TlsAuthority::load(dir.path() + "/ca.crt", dir.path() + "/ca.key", error);
    ASSERT_NE(loaded, nullptr) << error;
    EXPECT_EQ(loaded->subject(), "CN=Vetrel filtering CA");

    for (const std::string &name : {std::string(), std::string(65, 'n')}) {
        EXPECT_FALSE(vetrel::make_authority(name, error)) << name;
        EXPECT_NE(error.find("1 to 64 characters"), std::string::npos) << error;
    }
}

// OpenSSL's verifier, as a client that trusts the CA and asked for host: X509_V_OK or its error.
int verify_leaf(X509 *authority, X509 *leaf, const std::string &host)
{
    std::unique_ptr<X509_STORE, StoreFree> store(X509_STORE_new());
    X509_STORE_add_cert(store.get(), authority);
    std::unique_ptr<X509_STORE_CTX, StoreContextFree> context(X509_STORE_CTX_new());
    X509_STORE_CTX_init(context.get(), store.get(), leaf, nullptr);
    X509_VERIFY_PARAM *param = X509_STORE_CTX_get0_param(context.get());
    X509_VERIFY_PARAM_set_purpose(param, X509_PURPOSE_SSL_SERVER);
    if (X509_VERIFY_PARAM_set1_ip_asc(param, host.c_str()) != 1) {
        ERR_clear_error();
        X509_VERIFY_PARAM_set1_host(param, host.c_str(), 0);
    }
    X509_verify_cert(context.get());
    return X509_STORE_CTX_get_error(context.get());
}

// The one subjectAltName entry as "DNS:name" or "IP:address", and whether it is critical.
std::string alt_name(X509 *leaf, int &critical)
{
    auto *names = static_cast<GENERAL_NAMES *>(
        X509_get_ext_d2i(leaf, NID_subject_alt_name, &critical, nullptr));
    if (!names)
        return "none";
    std::string text;
    for (int i = 0; i < sk_GENERAL_NAME_num(names); ++i) {
        GENERAL_NAME *name = sk_GENERAL_NAME_value(names, i);
        int type = 0;
        auto *value = static_cast<ASN1_STRING *>(GENERAL_NAME_get0_value(name, &type));
        if (type == GEN_DNS) {
            const auto *bytes = reinterpret_cast<const char *>(ASN1_STRING_get0_data(value));
            text += "DNS:" + std::string(bytes, static_cast<std::size_t>(
                                                    ASN1_STRING_length(value)));
        } else if (type == GEN_IPADD) {
            char printed[INET6_ADDRSTRLEN] = "";
            inet_ntop(ASN1_STRING_length(value) == 4 ? AF_INET : AF_INET6,
                      ASN1_STRING_get0_data(value), printed, sizeof printed);
            text += std::string("IP:") + printed;
        }
    }
    GENERAL_NAMES_free(names);
    return text;
}

std::string common_name(X509 *leaf)
{
    char text[256] = "";
    X509_NAME_get_text_by_NID(X509_get_subject_name(leaf), NID_commonName, text, sizeof text);
    return text;
}

struct Minted {
    std::string host;
    std::string verified_as;  // what a client checks the leaf against
    std::string alt_name;
    std::string common_name;  // empty: the subject has none, and the alt name is critical
};

void expect_valid_leaf(TlsAuthority &authority, const Minted &minted)
{
    SCOPED_TRACE(minted.host);
    std::string error;
    std::optional<LeafCredentials> leaf = authority.leaf_for(minted.host, error);
    ASSERT_TRUE(leaf) << error;
    X509 *certificate = leaf->certificate.get();
    EXPECT_EQ(verify_leaf(authority.certificate(), certificate, minted.verified_as), X509_V_OK);
    int critical = -1;
    EXPECT_EQ(alt_name(certificate, critical), minted.alt_name);
    EXPECT_EQ(critical, minted.common_name.empty() ? 1 : 0);
    EXPECT_EQ(common_name(certificate), minted.common_name);
    EXPECT_EQ(X509_check_ca(certificate), 0);
    EXPECT_EQ(X509_check_private_key(certificate, leaf->key.get()), 1);
    EXPECT_EQ(X509_cmp(leaf->issuer.get(), authority.certificate()), 0);
    EXPECT_TRUE(EVP_PKEY_is_a(leaf->key.get(), "EC"));
    EXPECT_EQ(X509_get_key_usage(certificate), static_cast<uint32_t>(KU_DIGITAL_SIGNATURE));
    EXPECT_NE(X509_get0_subject_key_id(certificate), nullptr);
    const ASN1_OCTET_STRING *authority_key = X509_get0_authority_key_id(certificate);
    ASSERT_NE(authority_key, nullptr);
    EXPECT_EQ(ASN1_OCTET_STRING_cmp(authority_key,
                                    X509_get0_subject_key_id(authority.certificate())), 0);
    const ASN1_INTEGER *serial = X509_get0_serialNumber(certificate);
    EXPECT_EQ(ASN1_STRING_type(serial), V_ASN1_INTEGER) << "the serial is negative";
    EXPECT_EQ(i2d_ASN1_INTEGER(serial, nullptr), 2 + 16) << "16 bytes, no padding byte";
    // From about an hour ago, for at most 397 days.
    int days = 0;
    int seconds = 0;
    ASSERT_EQ(ASN1_TIME_diff(&days, &seconds, nullptr, X509_get0_notBefore(certificate)), 1);
    EXPECT_EQ(days, 0);
    EXPECT_LE(seconds, -3590);
    EXPECT_GE(seconds, -3700);
    ASSERT_EQ(ASN1_TIME_diff(&days, &seconds, X509_get0_notBefore(certificate),
                             X509_get0_notAfter(certificate)), 1);
    EXPECT_LT(days * 86400LL + seconds, vetrel::leaf_lifetime_days * 86400LL);
}

TEST(TlsAuthorityMint, LeavesVerifyForNamesAndAddresses)
{
    std::string error;
    std::optional<vetrel::NewAuthority> made = vetrel::make_authority("Mint CA", error);
    ASSERT_TRUE(made) << error;
    std::unique_ptr<TlsAuthority> authority =
        authority_from(made->key.get(), made->certificate.get());
    const std::string long_name = std::string(60, 'a') + "." + std::string(60, 'b') + ".example";
    const Minted cases[] = {
        {"www.Example.COM.", "www.example.com", "DNS:www.example.com", "www.example.com"},
        {"under_score-host.example", "under_score-host.example", "DNS:under_score-host.example",
         "under_score-host.example"},
        {"192.0.2.7", "192.0.2.7", "IP:192.0.2.7", "192.0.2.7"},
        {"[2001:DB8:0::1]", "2001:db8::1", "IP:2001:db8::1", "2001:db8::1"},
        {"::1", "::1", "IP:::1", "::1"},
        // Longer than a common name can be: the alt name alone names it, and is critical.
        {long_name, long_name, "DNS:" + long_name, ""},
    };
    for (const Minted &minted : cases)
        expect_valid_leaf(*authority, minted);

    std::optional<LeafCredentials> leaf = authority->leaf_for("www.example.com", error);
    ASSERT_TRUE(leaf) << error;
    EXPECT_EQ(verify_leaf(authority->certificate(), leaf->certificate.get(), "other.example.com"),
              X509_V_ERR_HOSTNAME_MISMATCH);
}

// An administrator's RSA CA signs with SHA-256 and RSA; the leaf key is still EC.
TEST(TlsAuthorityMint, AnRsaCaSignsLeavesThatVerify)
{
    UniquePkey rsa(EVP_RSA_gen(2048));
    ASSERT_NE(rsa, nullptr);
    UniqueX509 certificate = self_signed(rsa.get());
    std::unique_ptr<TlsAuthority> authority = authority_from(rsa.get(), certificate.get());
    std::string error;
    std::optional<LeafCredentials> leaf = authority->leaf_for("rsa.example", error);
    ASSERT_TRUE(leaf) << error;
    EXPECT_EQ(X509_get_signature_nid(leaf->certificate.get()), NID_sha256WithRSAEncryption);
    EXPECT_EQ(verify_leaf(certificate.get(), leaf->certificate.get(), "rsa.example"), X509_V_OK);
}

TEST(TlsAuthorityMint, RefusesWhatIsNeitherANameNorAnAddress)
{
    std::string error;
    std::optional<vetrel::NewAuthority> made = vetrel::make_authority("Mint CA", error);
    ASSERT_TRUE(made) << error;
    std::unique_ptr<TlsAuthority> authority =
        authority_from(made->key.get(), made->certificate.get());
    const std::string refused[] = {
        "",
        ".",
        "a..b",
        ".example.com",
        "exa mple.com",
        "*.example.com",
        "example.com,DNS:bank.example",
        std::string("192.0.2.7\0.evil", 15),
        "[192.0.2.7]",
        "[not-an-address]",
        "fe80::1%eth0",
        std::string(64, 'l') + ".example",
        std::string(250, 'a') + ".com",
    };
    for (const std::string &host : refused) {
        SCOPED_TRACE(host);
        EXPECT_FALSE(authority->leaf_for(host, error));
        EXPECT_NE(error.find("is neither a host name nor an IP address"), std::string::npos)
            << error;
    }
}

TEST(TlsAuthorityMint, LeavesNeverOutliveTheCa)
{
    UniquePkey key = ec_key();
    Shape short_lived;
    short_lived.to_days = 30;
    UniqueX509 certificate = self_signed(key.get(), short_lived);
    std::unique_ptr<TlsAuthority> authority = authority_from(key.get(), certificate.get());
    std::string error;
    std::optional<LeafCredentials> leaf = authority->leaf_for("short.example", error);
    ASSERT_TRUE(leaf) << error;
    EXPECT_EQ(ASN1_TIME_compare(X509_get0_notAfter(leaf->certificate.get()),
                                X509_get0_notAfter(certificate.get())), 0);
    // Nor begin before it: a CA made this minute gets no leaf from an hour ago.
    EXPECT_GE(ASN1_TIME_compare(X509_get0_notBefore(leaf->certificate.get()),
                                X509_get0_notBefore(certificate.get())), 0);
}

std::string serial_of(X509 *certificate)
{
    BIGNUM *number = ASN1_INTEGER_to_BN(X509_get0_serialNumber(certificate), nullptr);
    char *hex = BN_bn2hex(number);
    std::string text(hex);
    OPENSSL_free(hex);
    BN_free(number);
    return text;
}

TEST(TlsAuthorityCache, OneLeafPerCanonicalNameUntilItIsTheLeastRecentlyUsed)
{
    std::string error;
    std::optional<vetrel::NewAuthority> made = vetrel::make_authority("Cache CA", error);
    ASSERT_TRUE(made) << error;
    std::unique_ptr<TlsAuthority> authority =
        authority_from(made->key.get(), made->certificate.get());
    // A leaf by its serial: a new one is a new random serial.
    auto leaf = [&](const std::string &host) {
        std::optional<LeafCredentials> minted = authority->leaf_for(host, error);
        EXPECT_TRUE(minted) << host << ": " << error;
        return minted ? serial_of(minted->certificate.get()) : std::string();
    };
    const std::string shop = leaf("Shop.Example.com");
    EXPECT_EQ(leaf("shop.example.COM"), shop);
    EXPECT_EQ(leaf("shop.example.com."), shop);
    const std::string other = leaf("other.example.com");
    EXPECT_NE(other, shop);
    const std::string loopback = leaf("[::1]");
    EXPECT_EQ(leaf("0:0::1"), loopback);

    // Three leaves and fillers fill the cache; the address, used least recently, is the one that
    // one leaf more pushes out.
    for (std::size_t i = 3; i < vetrel::leaf_cache_capacity; ++i)
        leaf("filler" + std::to_string(i) + ".example");
    EXPECT_EQ(leaf("other.example.com"), other) << "evicted before the cache was full";
    EXPECT_EQ(leaf("shop.example.com"), shop);
    leaf("one-more.example");
    EXPECT_EQ(leaf("shop.example.com"), shop);
    EXPECT_EQ(leaf("other.example.com"), other);
    EXPECT_NE(leaf("::1"), loopback);
}

std::string public_key_of(X509 *certificate)
{
    unsigned char *bytes = nullptr;
    int length = i2d_PUBKEY(X509_get0_pubkey(certificate), &bytes);
    std::string der(reinterpret_cast<char *>(bytes), static_cast<std::size_t>(length));
    OPENSSL_free(bytes);
    return der;
}

// The daemon may load the CA, or even mint, before it forks: a connection process still makes a
// leaf key of its own.
TEST(TlsAuthorityProcess, AForkedProcessMintsWithItsOwnKey)
{
    std::string error;
    std::optional<vetrel::NewAuthority> made = vetrel::make_authority("Fork CA", error);
    ASSERT_TRUE(made) << error;
    std::unique_ptr<TlsAuthority> authority =
        authority_from(made->key.get(), made->certificate.get());
    std::optional<LeafCredentials> parent_leaf = authority->leaf_for("fork.example", error);
    ASSERT_TRUE(parent_leaf) << error;

    int pipe_fds[2];
    ASSERT_EQ(pipe(pipe_fds), 0);
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        close(pipe_fds[0]);
        std::string child_error;
        std::optional<LeafCredentials> leaf = authority->leaf_for("fork.example", child_error);
        std::string key = leaf ? public_key_of(leaf->certificate.get()) : std::string();
        bool written = write(pipe_fds[1], key.data(), key.size()) ==
                       static_cast<ssize_t>(key.size());
        _exit(leaf && written ? 0 : 1);
    }
    close(pipe_fds[1]);
    std::string child_key;
    char buffer[512];
    for (ssize_t got; (got = read(pipe_fds[0], buffer, sizeof buffer)) > 0;)
        child_key.append(buffer, static_cast<std::size_t>(got));
    close(pipe_fds[0]);
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    ASSERT_FALSE(child_key.empty());
    EXPECT_NE(child_key, public_key_of(parent_leaf->certificate.get()));
}

// The server side the connection cycle builds on: a client that trusts the CA and checks the host
// name completes a handshake with a connection that got its leaf from use_leaf.
TEST(TlsAuthorityServer, AClientThatTrustsTheCaAcceptsTheHandshake)
{
    std::string error;
    std::optional<vetrel::NewAuthority> made = vetrel::make_authority("Handshake CA", error);
    ASSERT_TRUE(made) << error;
    std::unique_ptr<TlsAuthority> authority =
        authority_from(made->key.get(), made->certificate.get());

    vetrel::UniqueSslCtx server_context = vetrel::make_inspection_context(error);
    ASSERT_NE(server_context, nullptr) << error;
    std::unique_ptr<SSL, SslFree> server(SSL_new(server_context.get()));
    ASSERT_EQ(authority->use_leaf(server.get(), "Secure.Example"), "");

    vetrel::UniqueSslCtx client_context(SSL_CTX_new(TLS_client_method()));
    X509_STORE_add_cert(SSL_CTX_get_cert_store(client_context.get()), authority->certificate());
    SSL_CTX_set_verify(client_context.get(), SSL_VERIFY_PEER, nullptr);
    std::unique_ptr<SSL, SslFree> client(SSL_new(client_context.get()));
    SSL_set_tlsext_host_name(client.get(), "secure.example");
    SSL_set1_host(client.get(), "secure.example");

    BIO *client_end = nullptr;
    BIO *server_end = nullptr;
    ASSERT_EQ(BIO_new_bio_pair(&client_end, 0, &server_end, 0), 1);
    SSL_set_bio(client.get(), client_end, client_end);
    SSL_set_bio(server.get(), server_end, server_end);
    SSL_set_connect_state(client.get());
    SSL_set_accept_state(server.get());
    int client_done = 0;
    int server_done = 0;
    for (int round = 0; round < 20 && (client_done != 1 || server_done != 1); ++round) {
        client_done = SSL_do_handshake(client.get());
        server_done = SSL_do_handshake(server.get());
    }
    EXPECT_EQ(client_done, 1);
    EXPECT_EQ(server_done, 1);
    EXPECT_EQ(SSL_get_verify_result(client.get()), X509_V_OK);
    STACK_OF(X509) *chain = SSL_get_peer_cert_chain(client.get());
    ASSERT_NE(chain, nullptr);
    EXPECT_EQ(sk_X509_num(chain), 2) << "the leaf and the CA";
    ERR_clear_error();
}

}  // namespace
