// The body relay: reads a successful response's body from the upstream piece by piece (decoding
// chunked coding), has text pieces judged by the content verdict, scans through the scan file
// when virus scanning applies, inserts the pop-up blocker into HTML pages and delivers the body.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "connection_state.h"
#include "content_decoder.h"
#include "verdict_cache.h"
#include "visible_text.h"

namespace vetrel {

// What response routing worked out for the body relay.
struct ResponsePlan {
    long length = 0;                       // Content-Length, 0 when absent
    bool length_unusable = false;          // a Content-Length field that gives no usable length
    const char *last_modified = nullptr;   // Last-Modified value, or null
    const char *content_type = nullptr;    // media type, or null
    bool skip_scan = false;                // exempt from the virus scan
    std::uint64_t scan_threshold = 0;      // stored bytes at which the first scan runs
    bool cache_eligible = false;           // a clean verdict may be stored, and one found is used
    std::string cache_key;                 // the response's key in the verdict cache; empty: none
    std::optional<CachedVerdict> cached_clean;   // a clean verdict found for the URL and its date
    std::unique_ptr<BodyDigester> digester;      // the digest of the response as the filter judges it
    bool chunked = false;                  // the body comes in chunked coding
    bool rechunk = false;                  // it goes to the client in chunks of the relay's own,
                                           // so that the connection can carry the next response
    bool add_popup = false;                // the pop-up blocker goes into this page
    std::optional<ContentCoding> coding;   // the text is judged as it inflates from this coding
    // Whether the body's text is judged: as a page of the given markup, or as one when its first
    // bytes sniff as text (the response names no type a browser would go by).
    enum class Judging { none, page, when_sniffed_text } judging = Judging::none;
    VisibleText::Markup markup = VisibleText::Markup::html;
};

// Relays the body of the response held in respheader as the plan says (routing has worked out
// from the request and the response whether and how it is judged); ends the cycle or the handler.
StepOutcome relay_body(ConnectionState &connection, ResponsePlan &plan);

}  // namespace vetrel
