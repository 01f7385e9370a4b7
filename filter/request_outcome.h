// What became of the current request: refused, and why (the text the block page shows and a kind
// that the access log's readers sort by), or delivered, with its content type and the bytes
// relayed to the client. The block reason is written here and nowhere else; the record goes to
// the access log when the cycle ends.
#pragma once

#include <string_view>

namespace vetrel {

enum class Refusal {
    none,
    black_list,
    ad_server,
    ip_url,
    port,
    content_type,
    offensive_content,
    rating,
    content_coding,
    partial_content,   // a part of a judged page: the page cannot be judged from a part
    upload,
    infected,
    scan_failed,       // the anti-virus daemon failed or is not running
    upstream_failed,   // no usable answer from the upstream proxy or the origin
    tls_unnamed,       // a tunnel whose client named no server where one is required
    tls_untrusted,     // an inspected site whose certificate does not verify
};

// A client connection begins (the access log numbers them per process).
void count_client_connection();

// Forgets the previous request's outcome.
void begin_request_outcome();

// The request's target as its request line names it, and its host and port, once the line is
// read. The access log shows the target; a path-only one gets "http://", the host and a port
// other than 80 in front (for a request inside an inspected tunnel "https://" and other than 443).
void note_request_target(std::string_view target, const char *host, int port, bool tls = false);

// The response's content type (its media type is kept, without parameters; null: none).
void note_content_type(const char *type);

// Body bytes that reached the client.
void note_delivered(long long bytes);

// Sets `reason` from format (the block page shows it) and records kind and detail.
void set_block_reason(Refusal kind, std::string_view detail, const char *format, ...)
    __attribute__((format(printf, 3, 4)));

// Appends the request's record to the access log, when one is configured and the request named
// its target, and forgets the outcome.
void finish_request_outcome();

}  // namespace vetrel
