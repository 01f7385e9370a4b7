#include "request_outcome.h"

#include <cstdarg>
#include <cstdio>
#include <string>

#include <unistd.h>

#include "access_log.h"
#include "vetrel/globals.h"

namespace vetrel {

namespace {

struct Outcome {
    // Decides whether finish_request_outcome writes an entry; set only once the whole URL is
    // stored.
    bool target_known = false;
    std::string url;
    std::string host;
    std::string content_type;
    long long delivered = 0;
    Refusal refusal = Refusal::none;
    std::string detail;
};

Outcome &current()
{
    static Outcome outcome;
    return outcome;
}

// The status and the kind of verdict of a refusal as the report tables select them: violations
// begin with "Black", "black" or "offensive" or contain "block"; infections begin with "infected".
struct Classification {
    const char *status;
    const char *kind;
};

Classification classify(Refusal refusal)
{
    switch (refusal) {
    case Refusal::none:
        return {"passed", ""};
    case Refusal::black_list:
        return {"blocked", "Black listed"};
    case Refusal::ad_server:
        return {"blocked", "blocked ad server"};
    case Refusal::ip_url:
        return {"blocked", "blocked IP address URL"};
    case Refusal::port:
        return {"blocked", "blocked port"};
    case Refusal::content_type:
        return {"blocked", "blocked content type"};
    case Refusal::offensive_content:
        return {"blocked", "offensive content"};
    case Refusal::rating:
        return {"blocked", "blocked rating"};
    case Refusal::content_coding:
        return {"blocked", "blocked content coding"};
    case Refusal::partial_content:
        return {"blocked", "blocked partial content"};
    case Refusal::upload:
        return {"blocked", "blocked upload"};
    case Refusal::infected:
        return {"blocked", "infected"};
    case Refusal::scan_failed:
        return {"error", "scan failed"};
    case Refusal::upstream_failed:
        return {"error", "upstream failed"};
    case Refusal::tls_unnamed:
        return {"blocked", "TLS without server name"};
    case Refusal::tls_untrusted:
        return {"blocked", "untrusted certificate"};
    }
    return {"error", ""};
}

// Not part of Outcome, so the reset between requests leaves it alone; requests finished between
// two counts share one number.
long long connections_served = 0;

// Nothing of the outcome is kept without an access log to write it to.
bool logging() { return vetrel_access_log[0] != '\0'; }

}  // namespace

void count_client_connection()
{
    ++connections_served;
}

void begin_request_outcome()
{
    current() = Outcome{};
}

void note_request_target(std::string_view target, const char *host, int port, bool tls)
{
    if (!logging())
        return;
    Outcome &outcome = current();
    try {
        outcome.host = host ? host : "";
        outcome.url.clear();
        if (!target.empty() && target.front() == '/') {
            outcome.url = (tls ? "https://" : "http://") + outcome.host;
            if (port != 0 && port != (tls ? 443 : 80)) {
                outcome.url += ':';
                outcome.url += std::to_string(port);
            }
        }
        outcome.url.append(target.data(), target.size());
        outcome.target_known = true;
    } catch (...) {
        outcome.target_known = false;
    }
}

void note_content_type(const char *type)
{
    // The media type alone: the report tables select "text/html" as a whole value, and a page
    // that names its charset is an HTML page all the same.
    if (!logging())
        return;
    std::string_view media = type ? type : "";
    // Without a ';' find gives npos and substr keeps the whole text; "text/html ; charset=utf-8"
    // leaves "text/html ", trimmed below.
    media = media.substr(0, media.find(';'));
    while (!media.empty() && (media.back() == ' ' || media.back() == '\t'))
        media.remove_suffix(1);
    while (!media.empty() && (media.front() == ' ' || media.front() == '\t'))
        media.remove_prefix(1);
    try {
        current().content_type.assign(media.data(), media.size());
    } catch (...) {
    }
}

void note_delivered(long long bytes)
{
    // Adds up over several calls; a zero or negative count leaves the total as it was.
    if (bytes > 0)
        current().delivered += bytes;
}

void set_block_reason(Refusal kind, std::string_view detail, const char *format, ...)
{
    va_list arguments;
    va_start(arguments, format);
    // Written before the logging test, since reason is needed without an access log too; text too
    // long for the buffer is cut and still terminated.
    std::vsnprintf(reason, sizeof reason, format, arguments);
    va_end(arguments);
    if (!logging())
        return;
    Outcome &outcome = current();
    outcome.refusal = kind;
    try {
        outcome.detail.assign(detail.data(), detail.size());
    } catch (...) {
        // The refusal kind set above stays, so the entry still shows the block, only without its
        // detail.
        outcome.detail.clear();
    }
}

void finish_request_outcome()
{
    Outcome &outcome = current();
    if (outcome.target_known && logging()) {
        Classification what = classify(outcome.refusal);
        AccessRecord record{};
        record.connection = connections_served;
        record.pid = static_cast<long long>(getpid());
        // A refused request is logged with size 0, even if bytes were counted for it.
        record.size = outcome.refusal == Refusal::none ? outcome.delivered : 0;
        record.client = clientip;
        record.content_type = outcome.content_type;
        record.status = what.status;
        record.kind = what.kind;
        record.detail = outcome.detail;
        record.host = outcome.host;
        record.url = outcome.url;
        append_access_record(vetrel_access_log, record);
    }
    // Cleared even when nothing was written, so a second call before a new target adds no
    // duplicate entry.
    outcome.target_known = false;
}

}  // namespace vetrel
