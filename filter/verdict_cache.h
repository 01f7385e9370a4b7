// The filter's own use of the verdict cache: a verdict is kept under the response's whole URL
// (scheme, host, port, path and query), and a clean verdict is honoured only for the very response
// that was judged, which its digest proves. The records share the cache file, and the record form
// that the exported cache operations read, with the records of hosts and older builds.
#pragma once

#include <array>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "connection_state.h"

struct evp_md_ctx_st;

namespace vetrel {

// "scheme://host:port" and the path and query ("/" when there is none), the scheme in lower case
// and the port always written. A key longer than the exported cache operations take (256
// characters) is "sha256:" and the hexadecimal SHA-256 of the whole key instead: no URL key starts
// so, and every key stays one that a host's tools can look up and delete.
std::string verdict_cache_key(std::string_view scheme, std::string_view canonical_host, int port,
                              std::string_view path_and_query);

// The key of the current response, from the request's URL in the library's form (canonical host,
// then path and query): "https" with the tunnel's port on an inspected connection, else "http"
// with the request's port. Nothing when the URL was cut short (it ends in "..."): the cut form
// no longer names one URL.
std::optional<std::string> response_verdict_cache_key(const ConnectionState &connection,
                                                       const CycleState &cycle,
                                                       std::string_view library_url);

struct BodyDigest {
    std::array<unsigned char, 32> bytes{};

    bool operator==(const BodyDigest &) const = default;
};

// SHA-256 of a response as the filter judged it: its Content-Type and Content-Encoding values
// (an absent field counts as empty), each framed by its length, then the body's bytes as the origin
// sent them, with the chunked framing taken off and any content coding still on. The same bytes
// under another type or coding are read otherwise (by the filter and by the browser), so they make
// another digest.
class BodyDigester {
public:
    BodyDigester(std::string_view content_type, std::string_view content_coding);
    ~BodyDigester();
    BodyDigester(const BodyDigester &) = delete;
    BodyDigester &operator=(const BodyDigester &) = delete;

    void update(std::string_view bytes);
    // The digest; nothing when the digest could not be computed (no memory). Once only.
    std::optional<BodyDigest> finish();

private:
    void add_framed(std::string_view field);

    evp_md_ctx_st *context_ = nullptr;
    bool failed_ = false;
};

enum class Verdict { miss = -1, clean = 0, infected = 1, offensive = 2 };

struct CachedVerdict {
    Verdict verdict = Verdict::miss;
    std::optional<BodyDigest> digest;  // set for every clean verdict
    long stored_at = 0;                // when the record was stored (its second field)
};

// The verdict stored under key for a response whose Last-Modified value is last_modified. A miss:
// no record, another date, no date, a record of another shape, and a clean verdict without a
// digest (stored by a host or an older build, which a later body cannot be held to).
CachedVerdict look_up_verdict(const std::string &key, const char *last_modified);

// Stores verdict under key for the date last_modified, replacing the record there; a clean
// verdict needs the digest of the response judged, the others take none. False: no date, a clean
// verdict without a digest, or the store failed (the file cannot be opened as a writer).
bool store_verdict(const std::string &key, const char *last_modified, Verdict verdict,
                   const BodyDigest *digest);

// Stores the verdict just found again, with the time of now, after the cycle acted on it (for a
// clean one: after the response's digest matched). A record stored less than an hour ago is left
// as it is: every store syncs the file to the disk, which on every hit of a busy page costs more
// than the page. False when found is a miss or the store failed.
bool renew_verdict(const std::string &key, const char *last_modified, const CachedVerdict &found);

}  // namespace vetrel
