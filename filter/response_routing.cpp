#include "response_routing.h"

#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <string>

#include "body_relay.h"
#include "connection_persistence.h"
#include "framed_relay.h"
#include "httpHeader.h"
#include "media_type.h"
#include "ownership.h"
#include "refusal_page.h"
#include "paths.h"
#include "vetrel/access_rules.h"
#include "vetrel/dbcache.h"
#include "vetrel/debug_log.h"
#include "vetrel/globals.h"
#include "vetrel/htmlTemplate.h"
#include "vetrel/httpHeader.h"
#include "vetrel/request_url.h"
#include "tls_inspection.h"
#include "verdict_cache.h"
#include "vetrel/violation_log.h"
#include "vetrel/virusScan.h"
#include "vetrel/virus_whitelist.h"
#include "request_outcome.h"

namespace vetrel {

namespace {

constexpr int tunnel_idle_timeout = 100;
constexpr int header_send_timeout = 10;
constexpr long scan_margin = 8192;

const char *text_or_null(const char *text) { return text ? text : "(null)"; }

bool send_response_header() { return sendHeader(clientsock, &respheader, header_send_timeout) > 0; }

bool has_zero_content_length()
{
    MallocText zero(getContentLength1(respheader.first));
    return zero != nullptr;
}

// A Content-Length field whose value is no usable length (signed, garbled, too large).
bool has_unusable_content_length(long length)
{
    if (length > 0)
        return false;
    MallocText value(getFieldValue(respheader.first, "Content-Length"));
    return value != nullptr;
}

// A process serves many connections: a block page must not show the reason of an earlier one.

void set_virwhite_reason(const char *text)
{
    std::snprintf(virwhite_reason, sizeof virwhite_reason, "%s", text);
}

bool ends_with_css(const char *text)
{
    std::size_t length = text ? std::strlen(text) : 0;
    return length >= 4 && std::strcmp(text + length - 4, ".css") == 0;
}

// Whether the response is exempt from the virus scan by its domain, its name or its type.
bool scan_exempt(const char *content_type)
{
    if (VirWL_Domain != 0) {
        std::string domains = config_file_path("viruswhite_dom.conf");
        if (hostname && inVirusWhiteList_hash(hostname, domains.c_str()) == 1) {
            dprintf(7, "Virus Sacnning is skipped.[Reason::The domain (%s) is whitelisted]\n",
                    hostname);
            set_virwhite_reason("Tunneling the whitelisted domain...\n");
            return true;
        }
        return false;
    }
    if (ends_with_css(url)) {
        dprintf(7, "Virus Sacnning is skipped.[Reason::The file is .css %s]\n", url);
        set_virwhite_reason("Tunneling the .css file...\n");
        return true;
    }
    if (content_type && VirWL_MimeType != 0) {
        std::string types = config_file_path("viruswhite.conf");
        if (inVirusWhiteList_hash(content_type, types.c_str()) == 1) {
            dprintf(7, "Virus scanning is skipped.[Reason::content is whitelisted]\n");
            set_virwhite_reason("Tunneling the whitelisted content type...\n");
            return true;
        }
    }
    return false;
}

std::uint64_t first_scan_threshold(long length)
{
    if (startScanSize > 0)
        return static_cast<std::uint64_t>(startScanSize) * 1024;
    if (startScanSize == 0 && length > scan_margin)
        return static_cast<std::uint64_t>(length - scan_margin);
    return 0;
}

// The response goes to the client by its own framing, and the cycle carries on with the client's
// next request, which the gate examines like the first: a response relayed unexamined never opens
// the connection to what follows it.
StepOutcome relay_whole_response(ConnectionState &connection)
{
    if (!send_response_header()) {
        connection.close_after = true;
        return StepOutcome::finish(1);
    }
    if (relay_framed_body(respheader.first, proxysock, clientsock, tunnel_idle_timeout) !=
        FramedEnd::whole)
        connection.close_after = true;
    if (isconnectionclosed(respheader.first))
        connection.close_after = true;
    return StepOutcome::next_cycle();
}

// The rest of what the upstream sends goes to the client until the upstream closes; the client's
// bytes are not passed on, so nothing it sends meanwhile escapes the gate.
StepOutcome relay_to_the_close(int timeout = tunnel_idle_timeout)
{
    relay_until_close(proxysock, clientsock, timeout);
    return StepOutcome::finish(1);
}

StepOutcome scan_only_mode(ConnectionState &connection, const CycleState &cycle,
                           const ResponsePlan &plan)
{
    if (cycle.whitelisted) {
        dprintf(4, "making tunnel (4)..\n");
        return relay_whole_response(connection);
    }
    if (!plan.skip_scan && plan.length != 0) {
        int length = plan.length > INT_MAX ? INT_MAX : static_cast<int>(plan.length);
        unsigned int threshold =
            plan.scan_threshold > UINT_MAX ? UINT_MAX : static_cast<unsigned int>(plan.scan_threshold);
        tunnel_vs(clientsock, proxysock, tunnel_idle_timeout, DoTovaScan, DoClamScan, length,
                  threshold);
        return StepOutcome::finish(1);
    }
    send_response_header();
    return relay_to_the_close();
}

void renew_from_cache(const ResponsePlan &plan, const CachedVerdict &found, const char *updated,
                      const char *failed)
{
    if (renew_verdict(plan.cache_key, plan.last_modified, found))
        dprintf(7, "%s", updated);
    else
        dprintf(7, "%s", failed);
}

// The block page for a verdict found in the cache; the trace names the URL that the page releases.
StepOutcome block_from_cache(Refusal kind, const char *why, const char *status)
{
    set_block_reason(kind, "earlier verdict", "%s", why);
    std::string shown = text_or_null(url);
    blockConnection(clientsock, 1);
    dprintf(7, "URL:%s,STATUS:BLOCKED,%s(In cache db)\n", shown.c_str(), status);
    return StepOutcome::finish(1);
}

// The verdict cache's answer for an eligible response. A refusal found there is answered at once;
// a clean verdict goes with the plan, since it holds only for the very body judged, which the
// relay compares before it lets the page through unjudged.
StepOutcome answer_from_cache(ResponsePlan &plan)
{
    CachedVerdict found = look_up_verdict(plan.cache_key, plan.last_modified);
    switch (found.verdict) {
    case Verdict::clean:
        plan.cached_clean = found;
        break;
    case Verdict::infected:
        renew_from_cache(plan, found, "URL Updated in Cache.[Infetcted]\n",
                         "Error in URL Updation in Cache.[Infected]");
        return block_from_cache(Refusal::infected, "Content is infected\n", "INFECTED");
    case Verdict::offensive:
        renew_from_cache(plan, found, "URL Updated in Cache.[bad content]\n",
                         "Error in URL Updation in Cache.[bad content]\n");
        return block_from_cache(Refusal::offensive_content, "Offensive content found on the site",
                                "Offensive content.");
    case Verdict::miss:
        break;
    }
    dprintf(4, "===>Status of ifcache_eligible =  %d\n", 1);
    return StepOutcome::proceed();
}

StepOutcome block_content_type(const char *content_type)
{
    dprintf(4, "blocking content %s\n", content_type);
    if (logmime)
        storeLog("MIME Blocked", content_type, 0);
    dprintf(1, "Client IP:%s,URL:%s,STATUS:BLOCKED,MIME Blocked:%s\n", clientip, text_or_null(url),
            content_type);
    set_block_reason(Refusal::content_type, content_type, "access to content type %s blocked",
                     content_type);
    blockConnection(clientsock, 1);
    return StepOutcome::finish(-1);
}

// The upstream proxy opened the tunnel; the server that the client names in it is judged before
// the tunnel carries a byte.
StepOutcome relay_https(ConnectionState &connection, CycleState &cycle)
{
    dprintf(1, "Client IP:%s,CONTENT TYPE:UNKNOWN,HOST NAME:UNKNOWN,REQUESTED URL:%s\n", clientip,
            text_or_null(url));
    send_response_header();
    return carry_open_tunnel(connection, cycle);
}

bool contains(const char *text, const char *part) { return text && std::strstr(text, part); }

// Types whose bytes a browser parses as markup; every other judged type is read as plain text.
VisibleText::Markup markup_of(std::string_view essence)
{
    bool markup = essence == "text/html" || essence == "text/xml" || essence.ends_with("+xml") ||
                  essence == "application/xml";
    return markup ? VisibleText::Markup::html : VisibleText::Markup::plain;
}

// Whether, and how, the body's text is judged (rated or phrase-checked): a type a browser renders
// as a page, or a body of no usable type whose first bytes a browser would render as text.
void plan_judging(const CycleState &cycle, const ResponseMediaType &media, ResponsePlan &plan)
{
    if (!(contentcheck || testforratings) || cycle.whitelisted)
        return;
    switch (rendering_of(media)) {
    case Rendering::document:
        plan.judging = ResponsePlan::Judging::page;
        plan.markup = markup_of(media.essence);
        break;
    case Rendering::sniff:
        plan.judging = ResponsePlan::Judging::when_sniffed_text;
        plan.markup = VisibleText::Markup::html;
        break;
    case Rendering::other:
        break;
    }
}

// A response whose Content-Type lines name different types: a browser and the filter could
// take different ones.
StepOutcome refuse_ambiguous_type(ConnectionState &connection)
{
    dprintf(1, "Client IP:%s,URL:%s,STATUS:REFUSED,502 %s:several content types\n", clientip,
            text_or_null(url), refusal_text(502));
    set_block_reason(Refusal::upstream_failed, "several content types", "%s",
                     "The site's answer names several content types");
    send_refusal(clientsock, 502);
    connection.upstream_spent = true;
    return StepOutcome::finish(-1);
}

// A part of a judged page (a byte range) cannot be judged: a page must not arrive as a series of
// ranges that each pass alone. Ranges of what is not judged (media, downloads) pass.
StepOutcome refuse_partial_page(const char *content_type)
{
    dprintf(1, "Client IP:%s,URL:%s,STATUS:BLOCKED,Partial content:%s\n", clientip,
            text_or_null(url), text_or_null(content_type));
    set_block_reason(Refusal::partial_content, text_or_null(content_type), "%s",
                     "a part of a page cannot be examined");
    blockConnection(clientsock, 1);
    return StepOutcome::finish(-1);
}

StepOutcome block_unexaminable_coding(const std::string &coding)
{
    dprintf(1, "Client IP:%s,URL:%s,STATUS:BLOCKED,Unexaminable content coding:%s\n", clientip,
            text_or_null(url), coding.c_str());
    set_block_reason(Refusal::content_coding, coding, "content encoded as %s cannot be examined",
                     coding.c_str());
    blockConnection(clientsock, 1);
    return StepOutcome::finish(-1);
}

}  // namespace

StepOutcome route_response(ConnectionState &connection, CycleState &cycle)
{
    std::free(dateAndTime1);
    dateAndTime1 = nullptr;

    // A successful answer to a CONNECT opens the tunnel, whatever its header says of a body, and
    // before any exemption: what follows is the tunnel's, and the server named in it is judged.
    int answer = getResponseCode(respheader.first);
    if (cycle.connect && answer >= 200 && answer <= 299)
        return relay_https(connection, cycle);

    // A 204 never has a body, whatever its header says; waiting for one would hold the connection
    // until the upstream closes it.
    if (cycle.head || has_zero_content_length() || getResponseCode(respheader.first) == 204) {
        if (send_response_header())
            return StepOutcome::next_cycle();
        dprintf(7, "Client closed connection while receiving reponse header\n");
        connection.cycle_status = -1;
        return StepOutcome::finish(-1);
    }

    // The type is the one a browser goes by: every Content-Type line read, letter case ignored.
    ResponseMediaType media = response_media_type(respheader.first);
    if (media.kind == ResponseMediaType::Kind::conflicting)
        return refuse_ambiguous_type(connection);

    ResponsePlan plan;
    plan.length = getContentLength(respheader.first);
    plan.length_unusable = has_unusable_content_length(plan.length);
    if (disableCache != 1)
        dateAndTime1 = getModificationTime(respheader.first);
    plan.last_modified = dateAndTime1;
    if (media.kind == ResponseMediaType::Kind::known)
        plan.content_type = media.essence.c_str();
    note_content_type(plan.content_type);

    if (virusscan)
        plan.skip_scan = scan_exempt(plan.content_type);

    dprintf(7, "contentlength==[%ld]\n", plan.length);
    plan.scan_threshold = first_scan_threshold(plan.length);

    dprintf(7, "IF ONLY VIRUS SCAN::vs_tunnel=%d inwhitelist=%d\n", vs_tunnel,
            cycle.whitelisted ? 1 : 0);
    if (vs_tunnel == 1)
        return scan_only_mode(connection, cycle, plan);

    int code = getResponseCode(respheader.first);
    MallocText no_cache(isPragmaNoCache(respheader.first));
    // A refusal is stored under the key whatever the rules for clean pages say.
    if (disableCache != 1) {
        if (std::optional<std::string> key = response_verdict_cache_key(connection, cycle, text_or_null(url)))
            plan.cache_key = std::move(*key);
    }
    plan.cache_eligible = code == 200 && !plan.skip_scan && !no_cache && !cycle.query &&
                          disableCache != 1 && !plan.cache_key.empty();
    if (plan.cache_eligible) {
        StepOutcome cached = answer_from_cache(plan);
        if (cached.next != StepOutcome::Next::proceed)
            return cached;
    }

    bool closing = isconnectionclosed(respheader.first) != 0;
    if (closing)
        connection.close_after = true;

    dprintf(7, "%10d %ld %s TCP_MISS/200 %d %s %s - %s %s\n", static_cast<int>(std::time(nullptr)),
            plan.length, clientip, code, request, text_or_null(url),
            text_or_null(url), text_or_null(plan.content_type));

    // Unsuccessful responses go to the client whole, by their own framing, so that the next
    // response on the connection starts where it should.
    if (code < 101 || code > 299)
        return relay_whole_response(connection);

    if (plan.skip_scan && closing) {
        dprintf(7, "%s", virwhite_reason);
        return relay_whole_response(connection);
    }

    if (has_chunked_coding(respheader.first)) {
        plan.chunked = true;
        // An HTTP/1.1 client that keeps its connection gets the decoded body in chunks again;
        // any other gets it ended by the close.
        if (cycle.client_http11 && !connection.close_after)
            plan.rechunk = announce_chunked_body(respheader.first);
        else
            removeTransferEncoding(respheader.first);
        dprintf(4, "Body is chunked\n");
    }

    if (plan.content_type)
        dprintf(4, "content type is %s\n", plan.content_type);
    dprintf(4, "code is %d\n", code);
    plan.skip_scan = false;

    if (!cycle.whitelisted) {
        if (plan.content_type && isBannedContentType(plan.content_type))
            return block_content_type(plan.content_type);
        // A value that names no type a browser reads is still held to the blocked types as
        // written: the block needs no browser to agree.
        MallocText written(getContentType(respheader.first));
        if (written && isBannedContentType(written.get()))
            return block_content_type(written.get());
    }

    plan_judging(cycle, media, plan);
    if (plan.cache_eligible && plan.judging != ResponsePlan::Judging::none)
        plan.digester = std::make_unique<BodyDigester>(header_text(respheader.first, "Content-Type:"),
                                                       content_coding(respheader.first));
    if (code == 206 && (plan.judging != ResponsePlan::Judging::none ||
                        media.essence == "multipart/byteranges"))
        return refuse_partial_page(plan.content_type);

    dprintf(1, "Client IP:%s,CONTENT TYPE:%s,HOST NAME:%s,REQUESTED URL:%s\n", clientip,
            plan.content_type ? plan.content_type : "UNKNOWN", text_or_null(hostname),
            text_or_null(url));
    destroyHeader(&reqheader);

    plan.add_popup = contains(plan.content_type, "html") && blockpopup && !cycle.popup_listed;

    // A body to be judged is judged, whatever its framing.
    if (plan.length <= 0 && TunnelPacketsWithoutContentLength == 1 &&
        DoNotKeepConnectionAlive == 0 && plan.judging == ResponsePlan::Judging::none) {
        dprintf(7, "Tunneling content length as -1\n");
        send_response_header();
        return relay_to_the_close(-1);
    }

    if (plan.judging != ResponsePlan::Judging::none) {
        // An encoded page is scored on the text that inflates from it. The blocker cannot go into
        // compressed bytes, and a coding the filter cannot read is not delivered.
        std::string coding = content_coding(respheader.first);
        if (!coding.empty()) {
            plan.coding = decodable_coding(coding);
            if (!plan.coding)
                return block_unexaminable_coding(coding);
            plan.add_popup = false;
        }
    }
    dprintf(7, "addpopup -> %d\n", plan.add_popup ? 1 : 0);

    return relay_body(connection, plan);
}

}  // namespace vetrel
