// vetreld --make-ca and the TLS inspection check of vetreld -t.
#include "tls_setup.h"

#include <fcntl.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509_vfy.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <memory>
#include <optional>

#include "tls_authority.h"
#include "util/safe_files.h"
#include "vetrel/globals.h"

namespace vetreld {

namespace {

namespace fs = std::filesystem;

constexpr const char *key_file_name = "vetrel-ca.key";
constexpr const char *certificate_file_name = "vetrel-ca.crt";

struct BioFree {
    void operator()(BIO *bio) const noexcept { BIO_free_all(bio); }
};
struct StoreFree {
    void operator()(X509_STORE *store) const noexcept { X509_STORE_free(store); }
};

// A word the shell takes as it stands: quoted unless it is made of the harmless characters.
std::string shell_word(const std::string &text)
{
    bool plain = !text.empty();
    for (char c : text)
        plain = plain &&
                (std::isalnum(static_cast<unsigned char>(c)) || std::strchr("/._-+:,=@", c));
    if (plain)
        return text;
    std::string quoted = "'";
    for (char c : text)
        quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return quoted + "'";
}

std::string prepare_directory(const fs::path &dir)
{
    std::error_code error;
    if (fs::exists(dir, error))
        return fs::is_directory(dir, error) ? std::string() : dir.string() + " is not a directory";
    // Only the authority's own directory is closed; the ones above it are made passable, whatever
    // the umask, so that the certificate can be handed out from there.
    const std::string parent = dir.parent_path().string();
    if (int failed = parent.empty() ? 0 : vetrel::make_directories(parent, 0755))
        return "cannot create " + parent + ": " + std::strerror(failed);
    if (int failed = vetrel::make_directories(dir.string(), 0700))
        return "cannot create " + dir.string() + ": " + std::strerror(failed);
    return {};
}

// Creates path for writing; O_EXCL, so that an authority's key is never replaced.
std::string create_new_file(const std::string &path, mode_t mode, int &fd_out)
{
    fd_out = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
    if (fd_out < 0 && errno == EEXIST)
        return path + " exists already: an authority's files are never replaced (move them "
                      "away to make a new one)";
    if (fd_out < 0)
        return "cannot create " + path + ": " + std::strerror(errno);
    if (fchmod(fd_out, mode) != 0)
        return "cannot set the mode of " + path + ": " + std::strerror(errno);
    return {};
}

// PEM into the open file, on the disk before the file is called made.
template <class Write>
bool write_pem(int fd, Write write)
{
    std::unique_ptr<BIO, BioFree> out(BIO_new_fd(fd, BIO_NOCLOSE));
    bool written = out && write(out.get()) == 1 && BIO_flush(out.get()) == 1 && fsync(fd) == 0;
    ERR_clear_error();
    return written;
}

std::string write_authority(const vetrel::NewAuthority &authority, const std::string &key_path,
                            const std::string &certificate_path)
{
    int key_fd = -1;
    int certificate_fd = -1;
    std::string error = create_new_file(key_path, 0600, key_fd);
    bool key_made = key_fd >= 0;
    if (error.empty())
        error = create_new_file(certificate_path, 0644, certificate_fd);
    bool certificate_made = certificate_fd >= 0;
    if (error.empty() && !write_pem(key_fd, [&](BIO *out) {
            return PEM_write_bio_PrivateKey(out, authority.key.get(), nullptr, nullptr, 0,
                                            nullptr, nullptr);
        }))
        error = "cannot write " + key_path;
    if (error.empty() && !write_pem(certificate_fd, [&](BIO *out) {
            return PEM_write_bio_X509(out, authority.certificate.get());
        }))
        error = "cannot write " + certificate_path;
    if (key_fd >= 0)
        close(key_fd);
    if (certificate_fd >= 0)
        close(certificate_fd);
    if (!error.empty()) {
        if (key_made)
            unlink(key_path.c_str());
        if (certificate_made)
            unlink(certificate_path.c_str());
    }
    return error;
}

void print_instructions(FILE *out, const vetrel::TlsAuthority &authority,
                        const std::string &key_path, const std::string &certificate_path)
{
    const std::string certificate = shell_word(certificate_path);
    const std::string nickname = shell_word(tls_ca_name);
    std::fprintf(out,
                 "certificate authority: %s, valid until %s\n"
                 "certificate: %s\n"
                 "key:         %s (mode 0600; whoever holds it can impersonate any site to the "
                 "browsers that trust the certificate)\n"
                 "SHA-256 fingerprint: %s\n"
                 "\n"
                 "Settings for the configuration file (then check them with vetreld -t):\n"
                 "    tls_ca_cert = %s\n"
                 "    tls_ca_key = %s\n"
                 "    tls_inspect = 1\n"
                 "\n"
                 "Install the certificate (never the key) on every client of the proxy:\n"
                 "  Debian's trust store (curl, wget and most programs), as root:\n"
                 "    cp %s /usr/local/share/ca-certificates/vetrel-ca.crt && "
                 "update-ca-certificates\n"
                 "  Chromium or Chrome on Linux, for each user (certutil is in the package "
                 "libnss3-tools):\n"
                 "    certutil -d sql:$HOME/.pki/nssdb -A -t \"C,,\" -n %s -i %s\n"
                 "  Firefox: Settings > Privacy & Security > Certificates > View Certificates > "
                 "Authorities > Import, choose %s and tick \"Trust this CA to identify "
                 "websites\".\n",
                 authority.subject().c_str(), authority.not_after().c_str(),
                 certificate_path.c_str(), key_path.c_str(),
                 vetrel::certificate_fingerprint(authority.certificate()).c_str(),
                 certificate_path.c_str(), key_path.c_str(), certificate.c_str(), nickname.c_str(),
                 certificate.c_str(), certificate_path.c_str());
}

std::string check_trust_file()
{
    if (tls_trust_file[0] == '\0')
        return {};
    if (access(tls_trust_file, R_OK) != 0)
        return std::string("cannot read tls_trust_file ") + tls_trust_file + ": " +
               std::strerror(errno);
    std::unique_ptr<X509_STORE, StoreFree> store(X509_STORE_new());
    bool loaded = store && X509_STORE_load_file(store.get(), tls_trust_file) == 1;
    ERR_clear_error();
    if (!loaded)
        return std::string("tls_trust_file ") + tls_trust_file + " holds no PEM certificate";
    return {};
}

}  // namespace

std::string make_ca(const std::string &dir, FILE *out)
{
    std::string error;
    std::optional<vetrel::NewAuthority> made = vetrel::make_authority(tls_ca_name, error);
    if (!made)
        return "tls_ca_name: " + error;
    std::error_code ignored;
    fs::path absolute = fs::absolute(dir, ignored).lexically_normal();
    if (!absolute.has_filename())
        absolute = absolute.parent_path();
    error = prepare_directory(absolute);
    if (!error.empty())
        return error;
    const std::string key_path = (absolute / key_file_name).string();
    const std::string certificate_path = (absolute / certificate_file_name).string();
    error = write_authority(*made, key_path, certificate_path);
    if (!error.empty())
        return error;
    // Read back with the checks the proxy makes, so that what was written is known to load.
    std::unique_ptr<vetrel::TlsAuthority> authority =
        vetrel::TlsAuthority::load(certificate_path, key_path, error);
    if (!authority) {
        unlink(key_path.c_str());
        unlink(certificate_path.c_str());
        return error;
    }
    print_instructions(out, *authority, key_path, certificate_path);
    return {};
}

std::string check_tls_inspection(std::string &error)
{
    error.clear();
    if (tls_inspect != 1)
        return {};
    std::unique_ptr<vetrel::TlsAuthority> authority =
        vetrel::TlsAuthority::load(tls_ca_cert, tls_ca_key, error);
    if (!authority)
        return {};
    error = check_trust_file();
    if (!error.empty())
        return {};
    return "TLS inspection: CA " + authority->subject() + " valid until " +
           authority->not_after();
}

}  // namespace vetreld
