#include "body_relay.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>

#include "content_refusal.h"
#include "media_type.h"
#include "ownership.h"
#include "page_judge.h"
#include "request_state.h"
#include "scan_file.h"
#include "vetrel/body_relay.h"
#include "vetrel/content_verdict.h"
#include "vetrel/dbcache.h"
#include "vetrel/debug_log.h"
#include "vetrel/globals.h"
#include "vetrel/htmlTemplate.h"
#include "vetrel/httpBody_iter.h"
#include "vetrel/httpHeader.h"
#include "vetrel/phrase_filter.h"
#include "vetrel/socket.h"
#include "vetrel/violation_log.h"
#include "vetrel/virusScan.h"
#include "request_outcome.h"

namespace vetrel {

namespace {

constexpr int max_piece = 65536;
constexpr long clean_delivery_piece = 8192;
constexpr int header_send_timeout = 10;
constexpr int client_send_timeout = 100;
// An encoded body whose text would inflate past this is not examined (nor delivered): a few
// kilobytes of gzip can unfold into gigabytes.
constexpr std::uint64_t decoded_text_limit = std::uint64_t{128} << 20;
// How much of a body a browser looks at to tell text from a download.
constexpr std::size_t sniffed_bytes = 1445;

// The body reads' transfer statuses, by what they mean to the relay.
constexpr char more_to_come = VETREL_TRANSFER_FULL;
constexpr char complete = VETREL_TRANSFER_COMPLETE;
constexpr char timed_out = VETREL_TRANSFER_TIMEOUT;
constexpr char failed = VETREL_TRANSFER_FAILED;

// Reads a chunked body as one stream of bytes: a read fills the buffer across chunk boundaries
// until it is full or the last chunk and its trailer were read, so that the pieces the filter
// judges do not depend on how the sender cut its chunks (a page sent in chunks of a few bytes
// would otherwise be scored a few bytes at a time).
class ChunkedBody {
public:
    // Up to capacity bytes of chunk data; status more_to_come (the buffer is full), complete (the
    // body ended), or timed_out or failed (framing_broken() tells a malformed chunk).
    int read(int socket, char *buffer, int capacity, char &status);
    bool ended() const { return ended_; }
    bool framing_broken() const { return framing_broken_; }

private:
    bool next_chunk(int socket);

    std::int64_t chunk_left_ = 0;  // still to read of the current chunk
    bool started_ = false;         // a chunk was read: its line end precedes the next size line
    bool ended_ = false;
    bool framing_broken_ = false;
};

// What a step of the loop decided: go on (to the next step, or to the end step when delivery
// stopped), end the cycle at once (the anti-virus daemon failed and the block page went out), or
// return from the handler.
enum class Exit { go_on, cycle_over, finish };

// Where the relay goes after a piece: on to the next read, to the end step (delivery stopped or
// the body is over), or out of the relay at once with the outcome set (a refusal was answered).
enum class Flow { go_on, stop, leave };

class BodyRelay {
public:
    BodyRelay(ConnectionState &connection, ResponsePlan &plan)
        : connection_(connection), plan_(plan), url_(url ? url : "(null)")
    {
    }

    StepOutcome run();

private:
    bool scanning() const { return virusscan && !plan_.skip_scan; }
    bool announced() const { return plan_.length > 0 && !plan_.chunked; }

    bool judging() const { return judge_.has_value(); }

    void set_up();
    StepOutcome refuse_unjudgeable();
    int read_piece(char &status);
    void note_popup_script(const char *bytes, std::size_t length);
    Flow judge_and_hold(int length, bool last, StepOutcome &outcome);
    bool hold(const char *bytes, int length);
    bool judge_bytes(const char *bytes, std::size_t length);
    bool judge_text(const char *text, std::size_t length);
    bool finish_judging();
    Flow release_held(StepOutcome &outcome);
    Flow pass_on(int length, StepOutcome &outcome);
    void record_refusal();
    Flow refuse_page(StepOutcome &outcome);
    Flow cut_off();
    Flow block_unexaminable(StepOutcome &outcome);
    Exit store_and_scan(int length, StepOutcome &outcome);
    Exit scan_now(StepOutcome &outcome);
    bool send_header_first_time(int length);
    bool deliver_directly(int length);
    bool trickle();
    bool deliver_scan_file(long piece, bool trace_pieces);
    bool send_popup();
    bool send_bytes(const char *bytes, std::int64_t count);
    bool end_chunks();
    void end_step(StepOutcome &outcome);
    void store_clean_verdict();
    std::optional<BodyDigest> body_digest();
    Flow judge_deferred(bool ended, bool whole, StepOutcome &outcome);
    Flow end_hold(bool ended, StepOutcome &outcome);
    Flow refuse_judged(StepOutcome &outcome);
    bool hold_has_room() const;
    void stop_delivery();

    ConnectionState &connection_;
    ResponsePlan &plan_;
    std::string url_;  // the block page releases url; traces and cache stores after it need it

    std::int64_t remaining_ = 0;
    std::int64_t received_ = 0;
    std::int64_t delivered_ = 0;
    std::int64_t stored_ = 0;    // bytes in the scan file
    std::int64_t scanned_ = -1;  // stored bytes the last scan covered
    bool header_not_sent_ = true;
    long popup_index_ = -1;
    bool popup_sent_ = false;
    ChunkedBody chunked_body_;
    bool verdict_stored_ = false;
    bool body_whole_ = false;
    bool delivery_stopped_ = false;
    bool scan_failed_ = false;
    char virus_name_[VETREL_VIRUS_NAME_SIZE] = "";
    std::unique_ptr<ContentDecoder> decoder_;  // for a body in a content coding
    bool chunks_ended_ = false;                // the last chunk of the relay's coding went out

    // A judged page: its bytes are held back until the page is judged or the hold is full, and
    // past the hold every piece is judged before it goes on.
    std::optional<PageJudge> judge_;
    bool sniff_pending_ = false;               // judged only if its first bytes sniff as text
    bool holding_ = true;
    std::string held_;                         // read, judged so far, not yet passed on
    std::optional<ContentDecoder::Result> unreadable_;   // why the text could not be inflated
    bool judged_clean_ = false;                // the judge saw the whole page and passed it
    bool unjudgeable_ = false;                 // no memory for the judge

    // A clean verdict in the cache holds for the body with its digest: while the page is held,
    // its judgement waits for the digest of the whole body.
    std::unique_ptr<BodyDigester> digester_;
    std::optional<BodyDigest> digest_;
    bool deferred_ = false;
    bool honoured_clean_ = false;              // the body was the one judged clean before
};

bool send_to_client(const char *bytes, std::size_t count)
{
    return count == 0 ||
           sendHTTPBody(clientsock, bytes, static_cast<int>(count), client_send_timeout) == 0;
}

// Body bytes for the client, as they are or as one chunk of the relay's own chunked coding (its
// size line, the bytes and the line end in one write, so that no small write waits behind the
// client's delayed acknowledgement).
bool send_body_bytes(const char *bytes, std::int64_t count, bool as_chunk)
{
    if (count <= 0)
        return true;
    bool sent;
    if (as_chunk) {
        char size_line[24];
        int size_length = std::snprintf(size_line, sizeof size_line, "%llx\r\n",
                                        static_cast<unsigned long long>(count));
        std::string chunk;
        try {
            chunk.reserve(static_cast<std::size_t>(size_length) + static_cast<std::size_t>(count) + 2);
            chunk.append(size_line, static_cast<std::size_t>(size_length));
            chunk.append(bytes, static_cast<std::size_t>(count));
            chunk.append("\r\n");
        } catch (const std::bad_alloc &) {
            return false;
        }
        sent = send_to_client(chunk.data(), chunk.size());
    } else {
        sent = send_to_client(bytes, static_cast<std::size_t>(count));
    }
    if (sent)
        note_delivered(count);
    return sent;
}

bool BodyRelay::send_bytes(const char *bytes, std::int64_t count)
{
    return send_body_bytes(bytes, count, plan_.rechunk);
}

void BodyRelay::set_up()
{
    if (contentcheck && categweight)
        for (int category = 0; category < numcategories1; ++category)
            categweight[category] = 0;
    bool named = set_scan_file_name();
    dprintf(4, "virus file is %s[%d][%d]\n", virfilename, virusscan, plan_.skip_scan ? 1 : 0);
    if (scanning() && !named) {
        plan_.skip_scan = true;
        scan_failed_ = true;
    }
    if (scanning() && access(virfilename, F_OK) == 0) {
        dprintf(4, "virus file exists so deleting it\n");
        if (unlink(virfilename) != 0) {
            dprintf(5, "error in removing existing virus file %s::%s\n", virfilename,
                    std::strerror(errno));
            plan_.skip_scan = true;
            scan_failed_ = true;
        }
    }
    connection_.body_relay_started = true;
    connection_.cycle_status = 1;
    remaining_ = plan_.length;
    if (plan_.judging == ResponsePlan::Judging::none)
        return;
    try {
        judge_.emplace(plan_.markup, testforratings != 0, contentcheck != 0);
        if (plan_.coding)
            decoder_ = std::make_unique<ContentDecoder>(*plan_.coding, decoded_text_limit);
    } catch (const std::bad_alloc &) {
        unjudgeable_ = true;
        return;
    }
    sniff_pending_ = plan_.judging == ResponsePlan::Judging::when_sniffed_text;
    if (plan_.cache_eligible && disableCache != 1)
        digester_ = std::move(plan_.digester);
    deferred_ = digester_ && plan_.cached_clean && plan_.cached_clean->digest;
}

// A page that is to be judged and cannot be (no memory for its judge) is not delivered.
StepOutcome BodyRelay::refuse_unjudgeable()
{
    dprintf(1, "Client IP:%s,URL:%s,STATUS:BLOCKED,the page could not be examined\n", clientip,
            url_.c_str());
    set_block_reason(Refusal::content_coding, "no memory to judge it", "%s",
                     "the page could not be examined");
    blockConnection(clientsock, 1);
    release_request_state();
    return StepOutcome::finish(-1);
}

// Reads the next chunk's size line (after the line end of the chunk before), and the trailer
// when it is the last; false when the framing is broken or the upstream failed.
bool ChunkedBody::next_chunk(int socket)
{
    if (started_ && getCRLF(socket) != 0) {
        dprintf(2, "Error in getting end of chunk\n");
        return false;
    }
    started_ = true;
    int length = 0;
    unsigned char status = 0;
    MallocText line(getSocketLine1(socket, &length, &status, PROXY_TIMEOUT));
    if (!line || status != 0)
        return false;
    dprintf(5, "Got chunk header %s\n", line.get());
    unsigned int size = getChunkSize(line.get());
    if (size == VETREL_CHUNK_SIZE_INVALID)
        return false;
    dprintf(5, "Chunk size is %ld\n", static_cast<long>(size));
    chunk_left_ = size;
    if (size != 0)
        return true;
    HttpHeader trailer{};
    int read = getHeader(socket, &trailer, PROXY_TIMEOUT);
    destroyHeader(&trailer);
    if (!read) {
        dprintf(2, "Error in getting chunk trailer\n");
        return false;
    }
    ended_ = true;
    return true;
}

int ChunkedBody::read(int socket, char *buffer, int capacity, char &status)
{
    int filled = 0;
    int chunk_start = 0;  // where the chunk being read began in this buffer
    while (filled < capacity && !ended_) {
        if (chunk_left_ == 0) {
            if (!next_chunk(socket)) {
                // The chunk whose framing broke is not delivered; the ones before it are.
                framing_broken_ = true;
                status = failed;
                return chunk_start;
            }
            chunk_start = filled;
            continue;
        }
        int wanted = static_cast<int>(std::min<std::int64_t>(chunk_left_, capacity - filled));
        int got = wanted;
        char step = getHTTPBody(socket, buffer + filled, &got, PROXY_TIMEOUT, wanted);
        filled += got;
        chunk_left_ -= got;
        if (step == timed_out || step == failed) {
            status = step;
            return filled;
        }
        if (got < wanted) {
            dprintf(2, "Error in getting end of chunk\n");
            framing_broken_ = true;
            status = failed;
            return chunk_start;
        }
    }
    status = ended_ ? complete : more_to_come;
    return filled;
}

int BodyRelay::read_piece(char &status)
{
    if (plan_.chunked)
        return chunked_body_.read(proxysock, httpbody, max_piece, status);
    int capacity = max_piece;
    int expected = max_piece;
    if (announced()) {
        // Never read past the announced end: what follows belongs to the next response.
        capacity = static_cast<int>(std::min<std::int64_t>(capacity, remaining_));
        expected = static_cast<int>(std::min<std::int64_t>(remaining_, INT_MAX));
    }
    int length = capacity;
    status = getHTTPBody(proxysock, httpbody, &length, PROXY_TIMEOUT, expected);
    if (announced() && remaining_ - length <= 0 && status == more_to_come)
        status = complete;
    return length;
}

// A page that opens windows by script is not cached, in whichever piece the call appears.
void BodyRelay::note_popup_script(const char *bytes, std::size_t length)
{
    if (plan_.cache_eligible && memmem(bytes, length, "window.open", 11)) {
        plan_.cache_eligible = false;
        dprintf(7, "POPUP caught and blocked for site %s\n", url_.c_str());
    }
}

// The judged page's bytes wait in the hold; false when memory for them runs out.
bool BodyRelay::hold(const char *bytes, int length)
{
    try {
        held_.append(bytes, static_cast<std::size_t>(std::max(length, 0)));
    } catch (const std::bad_alloc &) {
        return false;
    }
    return true;
}

// Feeds the page's text to the judge; false when the page is refused or its text cannot be read.
bool BodyRelay::judge_bytes(const char *bytes, std::size_t length)
{
    if (length == 0 || !judging())
        return true;
    if (!decoder_)
        return judge_text(bytes, length);
    ContentDecoder::Result result =
        decoder_->feed({bytes, length}, [this](const char *text, std::size_t size) {
            note_popup_script(text, size);
            return judge_text(text, size);
        });
    if (result == ContentDecoder::Result::unreadable || result == ContentDecoder::Result::too_large) {
        unreadable_ = result;
        return false;
    }
    return !judging() || !judge_->verdict().refused();
}

// One block of the page's text; false stops the decoder (refused, or no text to judge after all).
bool BodyRelay::judge_text(const char *text, std::size_t length)
{
    if (sniff_pending_) {
        sniff_pending_ = false;
        if (!sniffs_as_text({text, std::min(length, sniffed_bytes)})) {
            judge_.reset();
            return false;
        }
    }
    dprintf(4, "preprocessing body...\n");
    return !judge_->feed({text, length}).refused();
}

bool BodyRelay::finish_judging()
{
    if (!judging())
        return true;
    judged_clean_ = !judge_->finish().refused();
    return judged_clean_;
}

// The page is held whole (whole), or the hold is full, or the body broke off: a body whose digest
// is the one judged clean goes on unjudged; any other is judged now, from its first byte, to its
// end when it ended.
Flow BodyRelay::judge_deferred(bool ended, bool whole, StepOutcome &outcome)
{
    deferred_ = false;
    if (whole) {
        std::optional<BodyDigest> digest = body_digest();
        if (digest && *digest == *plan_.cached_clean->digest) {
            dprintf(4, "verdict cache: %s is the page judged clean before\n", url_.c_str());
            honoured_clean_ = true;
            judge_.reset();
            return release_held(outcome);
        }
        dprintf(4, "verdict cache: %s has changed since it was judged\n", url_.c_str());
    }
    if (!judge_bytes(held_.data(), held_.size()))
        return refuse_judged(outcome);
    return end_hold(ended, outcome);
}

// The hold ends: the page judged to its end when it ended, then refused or passed on.
Flow BodyRelay::end_hold(bool ended, StepOutcome &outcome)
{
    if (ended && !finish_judging())
        return refuse_judged(outcome);
    return release_held(outcome);
}

// A page whose judge refused it, or whose text could not be read: the block page while nothing of
// it went out, else it is cut off.
Flow BodyRelay::refuse_judged(StepOutcome &outcome)
{
    if (unreadable_)
        return block_unexaminable(outcome);
    return holding_ ? refuse_page(outcome) : cut_off();
}

bool BodyRelay::hold_has_room() const
{
    return held_.size() < static_cast<std::size_t>(std::max(max_scored_hold, 0));
}

// A judged piece waits in the hold until the page is judged whole or the hold is full; then the
// held bytes go on, and from there each piece goes on once it is judged. A page refused while it
// is held gets the block page; one refused after its first bytes went out is cut off.
Flow BodyRelay::judge_and_hold(int length, bool last, StepOutcome &outcome)
{
    std::size_t size = static_cast<std::size_t>(std::max(length, 0));
    if (!holding_) {
        if (!judge_bytes(httpbody, size) || (last && !finish_judging()))
            return refuse_judged(outcome);
        return pass_on(length, outcome);
    }
    if (!hold(httpbody, length)) {
        unreadable_ = ContentDecoder::Result::too_large;
        return block_unexaminable(outcome);
    }
    if (deferred_)
        return !last && hold_has_room() ? Flow::go_on : judge_deferred(last, last, outcome);
    if (!judge_bytes(httpbody, size))
        return refuse_judged(outcome);
    // A page found to be no text (sniffed) has nothing more to wait for.
    if (!last && judging() && hold_has_room())
        return Flow::go_on;
    return end_hold(last, outcome);
}

// The held bytes go on in pieces of the relay's size, as if they had just been read.
Flow BodyRelay::release_held(StepOutcome &outcome)
{
    holding_ = false;
    std::size_t at = 0;
    Flow flow = Flow::go_on;
    do {
        std::size_t piece = std::min(held_.size() - at, static_cast<std::size_t>(max_piece));
        std::memcpy(httpbody, held_.data() + at, piece);
        at += piece;
        flow = pass_on(static_cast<int>(piece), outcome);
    } while (flow == Flow::go_on && at < held_.size());
    held_.clear();
    held_.shrink_to_fit();
    return flow;
}

// The reason, the logs and the parent's report of a refused page, and its verdict in the cache.
void BodyRelay::record_refusal()
{
    PageVerdict verdict = judge_->verdict();
    if (verdict.kind == PageVerdict::Kind::rating)
        record_rating_refusal(verdict.answer);
    else
        record_offensive_refusal(verdict.answer);
    dprintf(1, "Client IP:%s,URL:%s,STATUS:BLOCKED,offensive content\n", clientip, url_.c_str());
    if (disableCache != 1) {
        dprintf(7, "Adding %s-%s in cache.\n", url_.c_str(),
                plan_.last_modified ? plan_.last_modified : "(null)");
        // A refusal is stored whatever the URL, even one with a query: it lets nothing through.
        if (plan_.last_modified && !plan_.cache_key.empty()) {
            if (store_verdict(plan_.cache_key, plan_.last_modified, Verdict::offensive, nullptr))
                dprintf(7, "URL Added in Cache.\n");
            else
                dprintf(7, "Error in Added URL in Cache.\n");
        }
    }
}

// Refused before any of it went out: the block page.
Flow BodyRelay::refuse_page(StepOutcome &outcome)
{
    record_refusal();
    blockConnection(clientsock, 1);
    release_request_state();
    outcome = StepOutcome::finish(-1);
    return Flow::leave;
}

// Refused after its first bytes went out: nothing more of it reaches the client, and the
// connection ends, so that the client sees the page cut short rather than ended.
Flow BodyRelay::cut_off()
{
    record_refusal();
    dprintf(1, "Client IP:%s,URL:%s,STATUS:BLOCKED,cut off after %ld bytes\n", clientip,
            url_.c_str(), static_cast<long>(delivered_));
    connection_.cycle_status = -1;
    stop_delivery();
    return Flow::stop;
}

// A body whose text could not be inflated is not delivered beyond what was examined.
Flow BodyRelay::block_unexaminable(StepOutcome &outcome)
{
    const char *coding = !plan_.coding ? "identity"
                         : *plan_.coding == ContentCoding::gzip ? "gzip" : "deflate";
    bool too_large = unreadable_ == ContentDecoder::Result::too_large;
    dprintf(1, "Client IP:%s,URL:%s,STATUS:BLOCKED,Unexaminable content coding:%s\n", clientip,
            url_.c_str(), coding);
    set_block_reason(Refusal::content_coding, coding, "content encoded as %s cannot be examined%s",
                     coding, too_large ? ": its text is too large" : "");
    if (!holding_) {
        connection_.cycle_status = -1;
        stop_delivery();
        return Flow::stop;
    }
    blockConnection(clientsock, 1);
    release_request_state();
    outcome = StepOutcome::finish(-1);
    return Flow::leave;
}

// The verdict of both engines, or of the one switched on; clean with neither.
int scan_verdict(char *virus_name)
{
    if (DoTovaScan == 1 && DoClamScan == 1) {
        int verdict = isVirusInfection(virfilename, virus_name, 1, 1);
        dprintf(7, "Scan result of %s from TOVA %d\n", virfilename, verdict);
        return verdict;
    }
    if (DoTovaScan == 1) {
        int verdict = Scan(virfilename, virus_name);
        dprintf(7, "Virus found is ------ [ %s ]\n", virus_name);
        return verdict;
    }
    if (DoClamScan == 1)
        return isInfectedclam(virfilename);
    return 0;
}

// Scans the whole scan file; end_step on a clean verdict or a virus, cycle_over when the daemon
// failed.
Exit BodyRelay::scan_now(StepOutcome &outcome)
{
    plan_.scan_threshold = plan_.scan_threshold > UINT64_MAX / 2 ? UINT64_MAX : plan_.scan_threshold * 2;
    scanned_ = stored_;
    int verdict = scan_verdict(virus_name_);
    if (verdict == -1 || verdict == -2 || verdict == -3) {
        if (verdict == -1) {
            dprintf(2, "--Anti Virus Server is not running\n");
            set_block_reason(Refusal::scan_failed, "anti-virus daemon not running", "%s",
                             "Anti Virus Server Not Running\n");
        } else {
            dprintf(2, "Error in scanning for virus\n");
            set_block_reason(Refusal::scan_failed, "", "%s", "Error In Scanning For Virus\n");
        }
        // After the header the block page lands inside this response's body, and an upstream
        // proxy still holds the rest of it: either way the connection cannot carry another
        // response.
        if (!header_not_sent_ || (ProxyPresent == 1 && !body_whole_))
            connection_.close_after = true;
        blockConnection(clientsock, 1);
        connection_.cycle_status = -1;
        outcome = StepOutcome::next_cycle();
        return Exit::cycle_over;
    }
    if (verdict == 1) {
        set_block_reason(Refusal::infected, virus_name_, "%s", "Content is infected\n");
        storeLog("Virus", "Infected Content", 0);
        dprintf(1, "Client IP:%s,URL:%s,STATUS:BLOCKED,Infected Content:Virus-%s\n", clientip,
                url_.c_str(), virus_name_);
        if (plan_.cache_eligible && disableCache != 1) {
            dprintf(7, "Adding %s-%s-%d in cache.\n", url_.c_str(),
                    plan_.last_modified ? plan_.last_modified : "(null)", 1);
            if (store_verdict(plan_.cache_key, plan_.last_modified, Verdict::infected, nullptr)) {
                verdict_stored_ = true;
                dprintf(7, "URL Added in Cache.\n");
            } else {
                dprintf(7, "Error in Added URL in Cache.\n");
            }
        }
        blockConnection(clientsock, 1);
        connection_.cycle_status = -1;
        connection_.close_after = true;
        delivery_stopped_ = true;
        return Exit::go_on;
    }
    return Exit::go_on;
}

// Stores the piece in the scan file and scans when the threshold is reached. end_step: go on
// (with delivery_stopped_ set when nothing more may reach the client).
Exit BodyRelay::store_and_scan(int length, StepOutcome &outcome)
{
    // An empty read (the end of a chunked body) adds nothing to scan; the end step scans the rest.
    if (length <= 0)
        return Exit::go_on;
    ScanFileWrite written =
        append_to_scan_file(httpbody, static_cast<std::size_t>(std::max(length, 0)), false);
    if (written != ScanFileWrite::written) {
        dprintf(1, written == ScanFileWrite::not_opened ? "error creating virus scan file\n"
                                                        : "error writing to virus file\n");
        connection_.cycle_status = -1;
        plan_.skip_scan = true;
        scan_failed_ = true;
        // This piece and the stored ones can no longer be scanned: nothing after the bytes
        // already delivered reaches the client, and the connection ends with the cycle.
        if (header_not_sent_) {
            set_block_reason(Refusal::scan_failed, "the scan file could not be written", "%s",
                             "Error In Scanning For Virus\n");
            sendError(clientsock);
        }
        stop_delivery();
        return Exit::go_on;
    }
    stored_ += length;
    // Counted in the bytes passed on, not read: a judged page reaches the scan file when it is
    // released from the hold.
    if (static_cast<std::uint64_t>(stored_) < plan_.scan_threshold && stored_ != plan_.length)
        return Exit::go_on;
    // A scan of the same bytes again could only repeat its verdict.
    if (scanned_ == stored_)
        return Exit::go_on;
    Exit exit = scan_now(outcome);
    if (exit != Exit::go_on || delivery_stopped_ || header_not_sent_)
        return exit;
    std::int64_t before = delivered_;
    if (!deliver_scan_file(clean_delivery_piece, true)) {
        outcome = StepOutcome::finish(-9);
        return Exit::finish;
    }
    dprintf(7, "---%ld bytes has been sent to the Client.\n", static_cast<long>(delivered_ - before));
    return Exit::go_on;
}

bool BodyRelay::send_header_first_time(int length)
{
    if (length > 0 && plan_.add_popup)
        popup_index_ = getPopUpIndex(httpbody, length);
    // An unusable or huge announced length gets no blocker: the Content-Length could not be
    // raised to match.
    if (popup_index_ != -1 &&
        (plan_.length_unusable || plan_.length < 0 || plan_.length > LONG_MAX - popuplen))
        popup_index_ = -1;
    if (plan_.length != 0 && popup_index_ != -1) {
        modContentLength(respheader.first, plan_.length + popuplen);
        dprintf(5, "Content length modified\n");
    }
    if (sendHeader(clientsock, &respheader, header_send_timeout) <= 0) {
        dprintf(7, "Client closed connection while receiving reponse header\n");
        connection_.cycle_status = -1;
        stop_delivery();
        return false;
    }
    dprintf(4, "header sent to client\n");
    return true;
}

bool BodyRelay::send_popup()
{
    popup_sent_ = true;
    return send_bytes(popupblocker, popuplen);
}

bool BodyRelay::deliver_directly(int length)
{
    if (length <= 0)
        return true;
    bool sent;
    if (header_not_sent_ && plan_.add_popup && popup_index_ != -1) {
        dprintf(4, "blocking popup %ld bodylength %ld\n", popup_index_, plan_.length);
        sent = send_bytes(httpbody, popup_index_) && send_popup() &&
               send_bytes(httpbody + popup_index_, length - popup_index_);
        dprintf(1, "Client IP:%s,SIZE:%ld,URL:%s,STATUS:DELIVERED\n", clientip,
                static_cast<long>(length) + popuplen, url_.c_str());
    } else {
        sent = send_bytes(httpbody, length);
    }
    delivered_ += length;
    if (!sent) {
        dprintf(7, "%d::Client closed connection while receiving body\n", 1);
        connection_.cycle_status = -1;
        stop_delivery();
    }
    return sent;
}

// One byte of the scan file keeps the client waiting while the body is stored.
bool BodyRelay::trickle()
{
    if (static_cast<std::uint64_t>(delivered_) < plan_.scan_threshold)
        return true;
    char byte;
    if (read_scan_file(&byte, 1, static_cast<long>(delivered_)) != 1)
        return true;
    const char shown[2] = {byte, '\0'};
    dprintf(7, "dataToSend=%ld. sendOneByte=%s \n", 1L, shown);
    if (!send_bytes(&byte, 1))
        dprintf(7, "%d::Client closed connection while receiving body\n", 2);
    ++delivered_;
    if (delivered_ == popup_index_ && !popup_sent_ && !send_popup()) {
        connection_.cycle_status = -1;
        stop_delivery();
        return false;
    }
    return true;
}

// Delivers the scan file from the delivered offset to its end, the blocker right before the byte
// at the pop-up index; false when the client is gone.
bool BodyRelay::deliver_scan_file(long piece, bool trace_pieces)
{
    for (;;) {
        if (delivered_ == popup_index_ && !popup_sent_ && !send_popup())
            return false;
        long want = piece;
        if (popup_index_ > delivered_ && !popup_sent_)
            want = static_cast<long>(std::min<std::int64_t>(want, popup_index_ - delivered_));
        long got = read_scan_file(httpbody, static_cast<std::size_t>(want), static_cast<long>(delivered_));
        if (got <= 0)
            return true;
        if (trace_pieces)
            dprintf(7, "dataToSend=%ld.\n", got);
        if (!send_bytes(httpbody, got))
            return false;
        delivered_ += got;
    }
}

void BodyRelay::stop_delivery()
{
    delivery_stopped_ = true;
    connection_.close_after = true;
}

// A clean verdict speaks only for a page that was judged whole, and only for its very bytes (the
// digest): a later response with the same date is judged again unless its digest is the same.
void BodyRelay::store_clean_verdict()
{
    bool eligible = plan_.cache_eligible && disableCache != 1;
    bool examined_whole = body_whole_ && !delivery_stopped_ && connection_.cycle_status != -1 &&
                          (!virusscan || (!scan_failed_ && (stored_ == 0 || scanned_ == stored_)));
    bool judged = judged_clean_ || honoured_clean_;
    if (eligible && !verdict_stored_ && examined_whole && judged) {
        dprintf(7, "%s:%d::Adding %s-%d-%s-%d in cache.\n", __FILE_NAME__, __LINE__, url_.c_str(),
                URL_CACHESIZE, plan_.last_modified ? plan_.last_modified : "(null)", 0);
        bool stored = false;
        if (honoured_clean_)
            stored = renew_verdict(plan_.cache_key, plan_.last_modified, *plan_.cached_clean);
        else if (std::optional<BodyDigest> digest = body_digest())
            stored = store_verdict(plan_.cache_key, plan_.last_modified, Verdict::clean, &*digest);
        if (stored)
            dprintf(7, "URL Added in Cache.==> %s \n", url_.c_str());
        else
            dprintf(7, "Error in Added URL in Cache.\n");
    } else if (verdict_stored_) {
        dprintf(7, "URL  have been  already cached. cacheFlag=%d\n", 1);
    } else {
        dprintf(7, "Caching Disabled. ifcache_eligible=%d\n",
                eligible && examined_whole && judged ? 1 : 0);
    }
}

std::optional<BodyDigest> BodyRelay::body_digest()
{
    if (!digest_ && digester_)
        digest_ = digester_->finish();
    digester_.reset();
    return digest_;
}

// The last chunk of the relay's own chunked coding, once the whole body went out.
bool BodyRelay::end_chunks()
{
    if (!plan_.rechunk || !body_whole_ || delivery_stopped_ || header_not_sent_ ||
        connection_.cycle_status == -1)
        return false;
    return send_to_client("0\r\n\r\n", 5);
}

void BodyRelay::end_step(StepOutcome &outcome)
{
    // Without the header nothing was announced to the client: the stored bytes stay undelivered.
    if (scanning() && connection_.cycle_status != -1 && !header_not_sent_) {
        // An empty body leaves nothing to scan: no piece was stored.
        if (stored_ > 0 && scanned_ != stored_) {
            if (scan_now(outcome) == Exit::cycle_over)
                return;
        }
        if (!delivery_stopped_) {
            dprintf(4, "--else--not infected.\n");
            if (!deliver_scan_file(max_piece, false)) {
                dprintf(7, "%d::Client closed connection while receiving body\n", 3);
                stop_delivery();
            }
            dprintf(4, "Response Body sent to client\n");
        }
    }
    chunks_ended_ = end_chunks();
    store_clean_verdict();
    release_request_state();
    // A body the client can frame neither by its Content-Length nor by the relay's chunks ends
    // with the connection, and so does one that was cut short (the upstream may still hold the
    // rest of it).
    if ((!announced() && !chunks_ended_) || !body_whole_ || (popup_index_ != -1 && !popup_sent_))
        connection_.close_after = true;
    outcome = StepOutcome::next_cycle();
}

// Passes the piece in httpbody on: into the scan file, or to the client.
Flow BodyRelay::pass_on(int length, StepOutcome &outcome)
{
    if (scanning()) {
        Exit exit = store_and_scan(length, outcome);
        if (exit == Exit::finish || exit == Exit::cycle_over) {
            release_request_state();
            return Flow::leave;
        }
        if (delivery_stopped_)
            return Flow::stop;
    }
    if (header_not_sent_ && !send_header_first_time(length))
        return Flow::stop;
    if (!scanning() && !delivery_stopped_) {
        if (!deliver_directly(length))
            return Flow::stop;
    } else if (scanning() && !trickle()) {
        return Flow::stop;
    }
    header_not_sent_ = false;
    return Flow::go_on;
}

StepOutcome BodyRelay::run()
{
    set_up();
    if (unjudgeable_)
        return refuse_unjudgeable();
    StepOutcome outcome = StepOutcome::next_cycle();
    char status = more_to_come;
    do {
        dprintf(7, "enter in the while loop (retstatus = %d)---\n", status);
        int length = read_piece(status);
        if (length > 0) {
            note_popup_script(httpbody, static_cast<std::size_t>(length));
            if (digester_)
                digester_->update({httpbody, static_cast<std::size_t>(length)});
        }
        received_ += length;
        if (announced())
            remaining_ -= length;
        dprintf(4, "Got %ld byte of http body status is %d, Total size is now : %ld\n",
                static_cast<long>(length), status, static_cast<long>(received_));
        bool framing_broken = plan_.chunked && chunked_body_.framing_broken();
        if (framing_broken && length == 0) {
            connection_.cycle_status = -1;
            stop_delivery();
            break;
        }
        if (!framing_broken && (status == timed_out || status == failed)) {
            // What arrived before the loss is still delivered; the connection ends after it.
            dprintf(2, "Error %d while recieving http body\n", status);
            connection_.close_after = true;
            break;
        }
        if (status == complete)
            body_whole_ = plan_.chunked || !announced() || remaining_ == 0;
        Flow flow = judging() ? judge_and_hold(length, status != more_to_come, outcome)
                              : pass_on(length, outcome);
        if (flow == Flow::leave)
            return outcome;
        if (flow == Flow::stop)
            break;
        if (framing_broken) {
            // The chunks before the broken one went out; nothing after them can be framed.
            connection_.cycle_status = -1;
            stop_delivery();
            break;
        }
    } while (status == more_to_come);
    // A body that ended early ends its page: what is held is judged as it stands.
    if (judging() && holding_ && !delivery_stopped_) {
        // The body is not whole: its digest is no proof, and the page is judged as it came.
        Flow flow = deferred_ ? judge_deferred(true, false, outcome) : end_hold(true, outcome);
        if (flow == Flow::leave)
            return outcome;
    }
    if (plan_.chunked && !chunked_body_.ended())
        body_whole_ = false;
    end_step(outcome);
    return outcome;
}

}  // namespace

StepOutcome relay_body(ConnectionState &connection, ResponsePlan &plan)
{
    return BodyRelay(connection, plan).run();
}

}  // namespace vetrel

extern "C" int getPopUpIndex(const char *buffer, int length) noexcept
{
    if (!buffer || length <= 0)
        return -1;
    // The tags are searched for in the first length - 1 bytes, up to a NUL byte.
    std::string_view searched(buffer, strnlen(buffer, static_cast<std::size_t>(length - 1)));
    std::size_t lower = searched.find("<html");
    std::size_t upper = searched.find("<HTML");
    std::size_t tag = std::min(lower, upper);
    if (tag == std::string_view::npos)
        return -1;
    const void *close = std::memchr(buffer + tag, '>', static_cast<std::size_t>(length) - tag);
    if (!close)
        return -1;
    return static_cast<int>(static_cast<const char *>(close) - buffer) + 1;
}
