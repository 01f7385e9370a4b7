#include "verdict_cache.h"

#include <gdbm.h>
#include <openssl/evp.h>

#include <charconv>
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <new>

#include "cache_file.h"
#include "canonical_target.h"
#include "paths.h"
#include "vetrel/dbcache.h"
#include "vetrel/debug_log.h"
#include "vetrel/paths.h"

namespace vetrel {

namespace {

// The longest key that the exported cache operations look up, store and delete.
constexpr std::size_t longest_plain_key = 256;
constexpr std::string_view hashed_key_prefix = "sha256:";
// What follows a clean record's text, after its NUL: the readers of texts stop before it.
constexpr std::string_view digest_tag = "sha256:";
// The store time as the library writes it: ten digits from 2001 until the 32-bit end in 2038.
constexpr std::size_t store_time_digits = 10;
constexpr long renewal_interval = 3600;
constexpr char hex_digits[] = "0123456789abcdef";

std::string hex_of(const unsigned char *bytes, std::size_t size)
{
    std::string hex;
    hex.reserve(2 * size);
    for (std::size_t at = 0; at < size; ++at) {
        hex += hex_digits[bytes[at] >> 4];
        hex += hex_digits[bytes[at] & 0x0f];
    }
    return hex;
}

int hex_value(char digit)
{
    if (digit >= '0' && digit <= '9')
        return digit - '0';
    if (digit >= 'a' && digit <= 'f')
        return digit - 'a' + 10;
    return -1;
}

std::optional<BodyDigest> digest_of_hex(std::string_view hex)
{
    BodyDigest digest;
    if (hex.size() != 2 * digest.bytes.size())
        return std::nullopt;
    for (std::size_t at = 0; at < digest.bytes.size(); ++at) {
        int high = hex_value(hex[2 * at]);
        int low = hex_value(hex[2 * at + 1]);
        if (high < 0 || low < 0)
            return std::nullopt;
        digest.bytes[at] = static_cast<unsigned char>(high << 4 | low);
    }
    return digest;
}

// The digest's implementation, fetched once as the library is loaded: OpenSSL sets its library
// context up on the first fetch, and one that runs out of memory half-way leaves that context
// unusable (the next fetch crashes), so it must not happen in the middle of a connection. Null
// when it failed: nothing is digested then.
EVP_MD *const sha256_method = EVP_MD_fetch(nullptr, "SHA256", nullptr);

std::string sha256_hex(std::string_view text)
{
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int size = 0;
    // Only a context that cannot be allocated makes the digest fail.
    if (!sha256_method ||
        EVP_Digest(text.data(), text.size(), digest, &size, sha256_method, nullptr) != 1)
        throw std::bad_alloc();
    return hex_of(digest, size);
}

bool is_decimal(std::string_view text)
{
    return !text.empty() && text.find_first_not_of("0123456789") == std::string_view::npos;
}

// The date field as the exported operations write it.
std::string date_field(const char *last_modified)
{
    return std::to_string(convertTimeToEpoch(last_modified));
}

// The same 32-bit bound that the exported operations put on the store time.
long now_as_32_bit_seconds()
{
    std::time_t now = std::time(nullptr);
    return now < INT32_MIN || now > INT32_MAX ? -1 : static_cast<long>(now);
}

// A record's value: the text of the exported record (date, store time, verdict) and its NUL,
// then for a clean verdict the tag, the digest in hexadecimal and a NUL.
std::string record_value(std::string_view date, long stored_at, Verdict verdict,
                         const BodyDigest *digest)
{
    std::string value(date);
    value += std::to_string(stored_at);
    value += static_cast<char>('0' + static_cast<int>(verdict));
    value += '\0';
    if (verdict == Verdict::clean) {
        value += digest_tag;
        value += hex_of(digest->bytes.data(), digest->bytes.size());
        value += '\0';
    }
    return value;
}

// The record's verdict for a response of date; a miss unless the text is exactly that date, a
// store time of ten digits and a verdict digit, and a clean one carries its digest.
CachedVerdict parse_record(std::string_view value, std::string_view date)
{
    std::size_t text_end = value.find('\0');
    std::string_view text = value.substr(0, text_end);
    if (text.size() != date.size() + store_time_digits + 1 || !text.starts_with(date))
        return {};
    std::string_view stored = text.substr(date.size(), store_time_digits);
    char verdict_digit = text.back();
    if (!is_decimal(stored) || verdict_digit < '0' || verdict_digit > '2')
        return {};
    CachedVerdict found;
    auto [end, error] = std::from_chars(stored.data(), stored.data() + stored.size(), found.stored_at);
    if (error != std::errc())
        return {};
    found.verdict = static_cast<Verdict>(verdict_digit - '0');
    if (found.verdict != Verdict::clean)
        return found;
    std::string_view extension =
        text_end == std::string_view::npos ? std::string_view{} : value.substr(text_end + 1);
    if (extension.ends_with('\0'))
        extension.remove_suffix(1);
    if (extension.starts_with(digest_tag))
        found.digest = digest_of_hex(extension.substr(digest_tag.size()));
    if (!found.digest)
        return {};
    return found;
}

std::string cache_path()
{
    return rooted_path(VETREL_CACHE_FILE);
}

// The key's bytes as stored: with its NUL, as the exported operations store theirs, so that they
// and a host's tools find these records too.
std::string stored_key(const std::string &key)
{
    return key + '\0';
}

datum datum_of(const std::string &bytes)
{
    return datum{const_cast<char *>(bytes.data()), static_cast<int>(bytes.size())};
}

bool store_record(const std::string &key, const std::string &value)
{
    WriterTurn turn;
    if (!turn.take())
        return false;
    std::string path = cache_path();
    Gdbm file = open_existing_database(path.c_str(), GDBM_WRITER | GDBM_FAST | GDBM_SYNC, 2048);
    if (!file) {
        dprintf(7, "Error in opening dbfile %s\n", path.c_str());
        return false;
    }
    std::string key_bytes = stored_key(key);
    if (gdbm_store(file.get(), datum_of(key_bytes), datum_of(value), GDBM_REPLACE) != 0) {
        dprintf(7, "verdict cache: the record of %s cannot be stored\n", key.c_str());
        return false;
    }
    return true;
}

}  // namespace

std::string verdict_cache_key(std::string_view scheme, std::string_view canonical_host, int port,
                              std::string_view path_and_query)
{
    std::string key;
    key.reserve(scheme.size() + canonical_host.size() + path_and_query.size() + 16);
    for (char c : scheme)
        key += c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
    key += "://";
    key += canonical_host;
    key += ':';
    key += std::to_string(port);
    if (path_and_query.empty() || path_and_query.front() != '/')
        key += '/';
    key += path_and_query;
    if (key.size() <= longest_plain_key)
        return key;
    return std::string(hashed_key_prefix) + sha256_hex(key);
}

std::optional<std::string> response_verdict_cache_key(const ConnectionState &connection,
                                                       const CycleState &cycle,
                                                       std::string_view library_url)
{
    if (library_url.ends_with("..."))
        return std::nullopt;
    std::size_t host_length = host_part_length(library_url);
    std::string_view host = library_url.substr(0, host_length);
    std::string_view path_and_query = library_url.substr(host_length);
    if (connection.inspected())
        return verdict_cache_key("https", host, connection.inspected_port, path_and_query);
    return verdict_cache_key("http", host, cycle.port, path_and_query);
}

BodyDigester::BodyDigester(std::string_view content_type, std::string_view content_coding)
    : context_(sha256_method ? EVP_MD_CTX_new() : nullptr)
{
    failed_ = !context_ || EVP_DigestInit_ex(context_, sha256_method, nullptr) != 1;
    add_framed(content_type);
    add_framed(content_coding);
}

BodyDigester::~BodyDigester()
{
    EVP_MD_CTX_free(context_);
}

void BodyDigester::add_framed(std::string_view field)
{
    // Eight bytes of length, so that no split between the fields and the body reads alike.
    unsigned char length[8];
    std::uint64_t size = field.size();
    for (int at = 7; at >= 0; --at, size >>= 8)
        length[at] = static_cast<unsigned char>(size & 0xff);
    update({reinterpret_cast<const char *>(length), sizeof length});
    update(field);
}

void BodyDigester::update(std::string_view bytes)
{
    if (!failed_ && !bytes.empty())
        failed_ = EVP_DigestUpdate(context_, bytes.data(), bytes.size()) != 1;
}

std::optional<BodyDigest> BodyDigester::finish()
{
    BodyDigest digest;
    unsigned int size = 0;
    if (failed_ || EVP_DigestFinal_ex(context_, digest.bytes.data(), &size) != 1 ||
        size != digest.bytes.size()) {
        failed_ = true;
        return std::nullopt;
    }
    failed_ = true;
    return digest;
}

CachedVerdict look_up_verdict(const std::string &key, const char *last_modified)
{
    CachedVerdict found;
    if (last_modified) {
        if (RecordBytes record = fetch_with_kept_reader(cache_path(), stored_key(key)))
            found = parse_record(record.view(), date_field(last_modified));
    }
    dprintf(7, "verdict cache: %s: %d\n", key.c_str(), static_cast<int>(found.verdict));
    return found;
}

bool store_verdict(const std::string &key, const char *last_modified, Verdict verdict,
                   const BodyDigest *digest)
{
    bool known = verdict == Verdict::clean || verdict == Verdict::infected ||
                 verdict == Verdict::offensive;
    if (!last_modified || !known || (verdict == Verdict::clean && !digest))
        return false;
    return store_record(key, record_value(date_field(last_modified), now_as_32_bit_seconds(),
                                          verdict, digest));
}

bool renew_verdict(const std::string &key, const char *last_modified, const CachedVerdict &found)
{
    if (found.verdict == Verdict::miss)
        return false;
    long age = now_as_32_bit_seconds() - found.stored_at;
    if (age >= 0 && age < renewal_interval)
        return true;
    return store_verdict(key, last_modified, found.verdict,
                         found.digest ? &*found.digest : nullptr);
}

}  // namespace vetrel
