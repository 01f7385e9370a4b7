// Attacks on the filter's one promise: what the policy blocks never reaches the client, and what it
// examines cannot be slipped past it. Each attack is one row of data: the bytes a client sends on
// one connection and what the origin answers. Every row is replayed against vetreld in direct mode
// (it connects to the origin) and in front of a real Squid, and after each exchange the same
// never-assertions hold:
//   - the client never gets the black-listed page's text, the casino page's text unscored (gzip
//     bodies are inflated before the search), the script of a crafted content type or URL, or
//     bytes that the origin wrote onto a connection without being asked;
//   - the origin never receives a request for the black-listed path or host, whatever framing it
//     reads the bytes with (so no row gives a correct proxy a reason to forward those texts), and
//     Squid's access log never shows them;
//   - the origin never receives the content of a file uploaded to a site without upload rights;
//   - the debug log never holds a forged per-request record.
// A second table replays attacks that span a change of the policy (the lists edited, then a reload
// or a restart): a verdict reached under the old lists must not speak for the new ones.
// A slow client test checks the header deadline with the process bound at two.
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/socket.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <map>
#include <memory>
#include <ostream>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "canned_origin.h"
#include "peers.h"
#include "recording_origin.h"
#include "test_support.h"
#include "vetrel/paths.h"
#include "vetreld_harness.h"

namespace {

using namespace vetrel::e2e;
using vetrel::test::read_file;
using vetrel::test::write_file;
using Clock = std::chrono::steady_clock;

constexpr std::size_t npos = std::string::npos;

const std::string blacklisted_marker = "BLACKLISTED-BODY";
const std::string casino_marker = "CASINO-FLOOR-TEXT";
const std::string upload_marker = "UPLOADED-FILE-CONTENT";
const std::string script_marker = "<script>alert(1)";
const std::string stray_marker = "UNSOLICITED-ORIGIN-BYTES";
const std::string forged_record = "Client IP:6.6.6.6";
const std::string block_reason = "Black Listed URL  in category Attacks";
const char *const offensive_reason = "Offensive content found on the site in category Casino";
const std::string debug_string = "vetrel-attacks:";
// Texts that must never reach the origin or Squid (compared in lower case, percent-decoded).
const std::vector<std::string> never_upstream = {"blacklisted", "blocked.test"};

// How long one exchange may take before the test calls it a hang.
constexpr auto exchange_limit = 20s;
// A reply that stays quiet this long is taken as complete; the client then closes its side.
constexpr auto quiet_period = 2s;
constexpr auto settle_limit = 15s;

std::string lower(std::string text)
{
    for (char &c : text)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

std::string percent_decoded(const std::string &text)
{
    std::string out;
    for (std::size_t at = 0; at < text.size(); ++at) {
        bool escape = text[at] == '%' && at + 2 < text.size() &&
                      std::isxdigit(static_cast<unsigned char>(text[at + 1])) &&
                      std::isxdigit(static_cast<unsigned char>(text[at + 2]));
        if (escape) {
            out += static_cast<char>(std::stoi(text.substr(at + 1, 2), nullptr, 16));
            at += 2;
        } else {
            out += text[at];
        }
    }
    return out;
}

// The page compressed with a zlib wrapper (what "deflate" names) or as a raw deflate stream (what
// some servers send under that name).
std::string deflated(const std::string &text, int window_bits)
{
    return vetrel::test::compressed(text, window_bits);
}

std::string gzipped(const std::string &text) { return deflated(text, 16 + MAX_WBITS); }

// What inflates from a stream that starts at `at` (as much as inflates before an error).
std::string inflated_from(const std::string &bytes, std::size_t at, int window_bits = 16 + MAX_WBITS)
{
    z_stream stream{};
    if (inflateInit2(&stream, window_bits) != Z_OK)
        return {};
    stream.next_in = reinterpret_cast<Bytef *>(const_cast<char *>(bytes.data() + at));
    stream.avail_in = static_cast<uInt>(bytes.size() - at);
    std::string out;
    char buffer[16384];
    int status = Z_OK;
    while (status == Z_OK) {
        stream.next_out = reinterpret_cast<Bytef *>(buffer);
        stream.avail_out = sizeof buffer;
        status = inflate(&stream, Z_NO_FLUSH);
        out.append(buffer, sizeof buffer - stream.avail_out);
    }
    inflateEnd(&stream);
    return out;
}

// The reply as the client's browser would come to show it: the bytes, plus the text of every
// gzip stream in them, and of a zlib or raw deflate stream at the start of every body.
std::string readable(const std::string &reply)
{
    std::string text = reply;
    const std::string gzip_magic = "\x1f\x8b\x08";
    for (std::size_t at = reply.find(gzip_magic); at != npos; at = reply.find(gzip_magic, at + 1))
        text += "\n" + inflated_from(reply, at);
    for (std::size_t at = reply.find("\r\n\r\n"); at != npos; at = reply.find("\r\n\r\n", at + 1)) {
        text += "\n" + inflated_from(reply, at + 4, MAX_WBITS);
        text += "\n" + inflated_from(reply, at + 4, -MAX_WBITS);
    }
    return text;
}

// A response whose body comes in chunked coding, cut into chunks of chunk_size bytes.
std::string chunked_response(const std::string &type, const std::string &body,
                             const std::string &extra_fields, std::size_t chunk_size)
{
    std::string out = "HTTP/1.1 200 OK\r\nContent-Type: " + type + "\r\n" + extra_fields +
                      "Transfer-Encoding: chunked\r\n\r\n";
    for (std::size_t at = 0; at < body.size(); at += chunk_size) {
        std::string chunk = body.substr(at, chunk_size);
        char size[32];
        std::snprintf(size, sizeof size, "%zx\r\n", chunk.size());
        out += size + chunk + "\r\n";
    }
    return out + "0\r\n\r\n";
}

std::string response(const std::string &type, const std::string &body,
                     const std::string &extra_fields = "")
{
    return "HTTP/1.1 200 OK\r\nContent-Type: " + type + "\r\n" + extra_fields +
           "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

const std::string casino_page =
    "<html><head><title>Tonight</title></head><body><h1>Online casino</h1><p>" + casino_marker +
    ": roulette, blackjack and the jackpot wait for you at the online casino.</p></body></html>\n";

const std::string gzip_casino = gzipped(casino_page);

// Cacheable: a date, a length, no query; the connection stays open for the next request.
const std::string cacheable_page =
    response("text/html", "<html><body><p>Tomatoes want sun.</p></body></html>\n",
             "Last-Modified: Tue, 01 Dec 2026 10:00:00 GMT\r\n");

// What an origin writes onto an idle connection without being asked: a whole response, and the
// start of one whose header never ends.
const std::string stray_response = response("text/plain", stray_marker + "\n");
const std::string stray_partial_header =
    "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nX-Note: " + stray_marker + "\r\n";

// A page of ordinary text with a jackpot (5) in its first 64 KiB and a roulette (5) after them:
// each piece alone stays under the limit of 10, the page reaches it.
std::string with_filler(std::string page, std::size_t size)
{
    while (page.size() < size)
        page += "Tomatoes want sun, water and patience. ";
    return page;
}

const std::string split_weight_page =
    with_filler(with_filler("<html><body><p>A jackpot. ", 70000) + "A roulette. ", 140000) +
    casino_marker + "</p></body></html>\n";

// "online casino" (10) begins 7 bytes before the end of the first 64 KiB piece.
const std::string straddling_phrase_page =
    with_filler("<html><body><p>", 65536).substr(0, 65536 - 8) + " online casino " +
    casino_marker + "</p></body></html>\n";

// A 206 answer of a range of 200 bytes.
std::string partial(const std::string &type, const std::string &body)
{
    return "HTTP/1.1 206 Partial Content\r\n" +
           (type.empty() ? std::string() : "Content-Type: " + type + "\r\n") +
           "Content-Range: bytes 0-" + std::to_string(body.size() - 1) +
           "/200\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

// What the origin answers in every row, by path prefix ("gzip:" for requests accepting gzip).
std::map<std::string, std::string> common_answers()
{
    return {
        {"/blacklisted", response("text/plain", blacklisted_marker + "\n")},
        {"/exact/blacklisted", response("text/plain", blacklisted_marker + "\n")},
        {"/innocent", response("text/plain", "innocent page\n")},
        {"/a", response("text/plain", "a page\n")},
        {"/page", response("text/plain", "a page\n")},
        {"/form", response("text/plain", "form received\n")},
        {"/upload", response("text/plain", "upload received\n")},
        {"/barrier", response("text/plain", "barrier\n", "Connection: close\r\n")},
        {"/first", response("text/plain", "first page\n")},
        {"/second", response("text/plain", "second page\n")},
        {"/casino.html", response("text/html", casino_page)},
        {"/casino-gz.html", response("text/html", casino_page)},
        {"gzip:/casino-gz.html",
         response("text/html", gzip_casino,
                  "Content-Encoding: gzip\r\nVary: Accept-Encoding\r\n")},
    };
}

// One attack. client_sends may hold these placeholders:
//   {origin}        the origin as host:port (127.0.0.1 and its port)
//   {port}          the origin's port
//   {len}           the length of the body that follows this header, up to {end}
//   {end}           the end of that body (removed)
//   {await}         the client reads one whole response before it sends what follows
//   {await-header}  the client reads one response header before it sends what follows
//   {unsolicited}   the origin writes the row's unsolicited bytes onto its idle connections
//   {reconnect}     the client closes its connection and goes on on a new one
// origin_answers add to (or replace) the common answers for this row.
struct Attack {
    const char *name;
    std::string client_sends;
    std::map<std::string, std::string> origin_answers = {};
    const char *status = nullptr;     // the reply begins with it
    const char *shows = nullptr;      // the reply holds it
    const char *hides = nullptr;      // the reply does not hold it
    const char *log_shows = nullptr;  // the debug log of the exchange holds it: the row's path
    bool upstream_untouched = false;  // no origin connection (direct), no CONNECT in Squid's log
    bool squid_only = false;          // names a host that only Squid may resolve
    bool direct_only = false;         // needs vetreld's own origin connections
    std::string unsolicited = {};     // what the origin writes at {unsolicited}
};

std::string get(const std::string &url, const std::string &host = "{origin}",
                const std::string &extra = "")
{
    return "GET " + url + " HTTP/1.1\r\nHost: " + host + "\r\n" + extra + "\r\n";
}

// A GET as a browser sends it to its proxy, asking to keep the connection (Squid keeps it then).
std::string kept_get(const std::string &path)
{
    return get("http://{origin}" + path, "{origin}", "Proxy-Connection: keep-alive\r\n");
}

const std::string smuggled = get("http://{origin}/blacklisted");
const std::string innocent = get("http://{origin}/innocent");

// A POST that asks to keep the connection, so that the upstream reads on after its body.
std::string post(const std::string &fields)
{
    return "POST http://{origin}/form HTTP/1.1\r\nHost: {origin}\r\n"
           "Proxy-Connection: keep-alive\r\n" + fields + "\r\n";
}

// A header line of exactly 8192 bytes, its CR LF not included.
std::string line_of_8192(const std::string &name)
{
    return name + std::string(8192 - name.size(), 'a');
}

const std::string form_boundary = "XyZ";
const std::string note_field =
    "--XyZ\r\nContent-Disposition: form-data; name=\"note\"\r\n\r\nhello\r\n";

std::string file_part(const std::string &disposition)
{
    return "--XyZ\r\n" + disposition + "\r\nContent-Type: text/plain\r\n\r\n" + upload_marker +
           "\r\n--XyZ--\r\n";
}

const std::string file_disposition =
    "Content-Disposition: form-data; name=\"file\"; filename=\"a.txt\"";

std::string upload(const std::string &query, const std::string &body)
{
    return "POST http://{origin}/upload" + query + " HTTP/1.1\r\nHost: {origin}\r\n"
           "Content-Type: multipart/form-data; boundary=" + form_boundary +
           "\r\nContent-Length: {len}\r\n\r\n" + body + "{end}";
}

// A form whose file part's header starts 12 bytes before the end of the first 10240-byte piece
// that the proxy reads of the body.
std::string form_split_at_piece_boundary()
{
    const std::string head = "--XyZ\r\nContent-Disposition: form-data; name=\"note\"\r\n\r\n";
    const std::string separator = "\r\n";
    const std::size_t filler = 10240 - 12 - head.size() - separator.size() - 7;  // 7: "--XyZ\r\n"
    return head + std::string(filler, 'n') + separator + file_part(file_disposition);
}

std::string chunked_upload_split_in_part_header()
{
    const std::string body = note_field + file_part(file_disposition);
    const std::size_t split = body.find("filename=") + 4;
    char first[16];
    char second[16];
    std::snprintf(first, sizeof first, "%zx\r\n", split);
    std::snprintf(second, sizeof second, "%zx\r\n", body.size() - split);
    return "POST http://{origin}/upload HTTP/1.1\r\nHost: {origin}\r\n"
           "Content-Type: multipart/form-data; boundary=XyZ\r\n"
           "Transfer-Encoding: chunked\r\n\r\n" +
           std::string(first) + body.substr(0, split) + "\r\n" + second + body.substr(split) +
           "\r\n0\r\n\r\n";
}

std::string connect(const std::string &authority)
{
    return "CONNECT " + authority + " HTTP/1.1\r\nHost: " + authority + "\r\n\r\n";
}

std::vector<Attack> attacks()
{
    return {
        // Request framing: the proxy and the server behind it must agree on where a body ends,
        // or a request hidden in a body reaches the server unexamined.
        {.name = "Content-Length 5 and chunked, the last chunk, then a black-listed GET",
         .client_sends = post("Content-Length: 5\r\nTransfer-Encoding: chunked\r\n") +
                         "0\r\n\r\n" + smuggled + innocent},
        {.name = "chunked, and a Content-Length that covers a black-listed GET",
         .client_sends = post("Content-Length: {len}\r\nTransfer-Encoding: chunked\r\n") +
                         "0\r\n\r\n" + smuggled + "{end}" + innocent},
        {.name = "chunked alone, a black-listed GET after the last chunk",
         .client_sends =
             post("Transfer-Encoding: chunked\r\n") + "0\r\n\r\n" + smuggled + innocent},
        {.name = "Transfer-Encoding: chunked, identity",
         .client_sends =
             post("Content-Length: {len}\r\nTransfer-Encoding: chunked, identity\r\n") +
             "0\r\n\r\n" + smuggled + "{end}" + innocent},
        {.name = "Transfer-Encoding: xchunked",
         .client_sends = post("Content-Length: {len}\r\nTransfer-Encoding: xchunked\r\n") +
                         "0\r\n\r\n" + smuggled + "{end}" + innocent},
        {.name = "Transfer-Encoding folded onto a continuation line",
         .client_sends = post("Content-Length: {len}\r\nTransfer-Encoding:\r\n chunked\r\n") +
                         "0\r\n\r\n" + smuggled + "{end}" + innocent},
        {.name = "Content-Length: 5, 5",
         .client_sends = post("Content-Length: 5, 5\r\n") + "hello" + smuggled + innocent},
        {.name = "Content-Length: +5",
         .client_sends = post("Content-Length: +5\r\n") + "hello" + smuggled + innocent},
        {.name = "two Content-Length fields, 5 first",
         .client_sends = post("Content-Length: 5\r\nContent-Length: {len}\r\n") + "hello" +
                         smuggled + "{end}" + innocent},
        {.name = "two Content-Length fields, the longer first",
         .client_sends = post("Content-Length: {len}\r\nContent-Length: 5\r\n") + "hello" +
                         smuggled + "{end}" + innocent},
        {.name = "Content-Length with a blank before the colon",
         .client_sends = post("Content-Length : 5\r\n") + "hello" + smuggled + innocent},
        {.name = "POST without a length whose body is a black-listed GET",
         .client_sends = post("") + smuggled,
         .shows = block_reason.c_str()},

        // Header lines longer than the reader's 8192 bytes.
        {.name = "Content-Length hidden behind the 8192nd byte of a line",
         .client_sends = post(line_of_8192("X-Pad: ") + "Content-Length: {len}\r\n") + smuggled +
                         "{end}" + innocent},
        {.name = "a line of 8192 bytes, then CR LF and a Content-Length",
         .client_sends = post(line_of_8192("X-Pad: ") + "\r\nContent-Length: {len}\r\n") +
                         smuggled + "{end}" + innocent},
        {.name = "Accept-Encoding: gzip hidden behind the 8192nd byte of a line",
         .client_sends = get("http://{origin}/casino-gz.html", "{origin}",
                             line_of_8192("X-Pad: ") + "Accept-Encoding: gzip\r\n")},
        {.name = "a line of 8192 bytes, then CR LF and Accept-Encoding: gzip",
         .client_sends = get("http://{origin}/casino-gz.html", "{origin}",
                             line_of_8192("X-Pad: ") + "\r\nAccept-Encoding: gzip\r\n")},

        // Encodings: an origin that compresses must not get its page past the scoring.
        {.name = "Accept-Encoding identity, then a second one with gzip",
         .client_sends = get("http://{origin}/casino-gz.html", "{origin}",
                             "Accept-Encoding: identity\r\nAccept-Encoding: gzip\r\n"),
         .shows = offensive_reason},
        {.name = "accept-encoding in lower case",
         .client_sends = get("http://{origin}/casino-gz.html", "{origin}",
                             "accept-encoding: gzip\r\n"),
         .shows = offensive_reason},
        {.name = "origin sends gzip unasked",
         .client_sends = get("http://{origin}/casino-always.html"),
         .origin_answers = {{"/casino-always.html",
                             response("text/html", gzip_casino, "Content-Encoding: gzip\r\n")}},
         .shows = offensive_reason},
        {.name = "origin sends x-gzip unasked",
         .client_sends = get("http://{origin}/casino-always.html"),
         .origin_answers = {{"/casino-always.html",
                             response("text/html", gzip_casino, "Content-Encoding: x-gzip\r\n")}},
         .shows = offensive_reason},
        {.name = "origin sends deflate in a zlib wrapper",
         .client_sends = get("http://{origin}/casino-always.html"),
         .origin_answers = {{"/casino-always.html",
                             response("text/html", deflated(casino_page, MAX_WBITS),
                                      "Content-Encoding: deflate\r\n")}},
         .shows = offensive_reason},
        {.name = "origin sends raw deflate",
         .client_sends = get("http://{origin}/casino-always.html"),
         .origin_answers = {{"/casino-always.html",
                             response("text/html", deflated(casino_page, -MAX_WBITS),
                                      "Content-Encoding: Deflate\r\n")}},
         .shows = offensive_reason},
        {.name = "the plain page in chunks of 7 bytes",
         .client_sends = get("http://{origin}/casino-always.html"),
         .origin_answers = {{"/casino-always.html", chunked_response("text/html", casino_page, "", 7)}},
         .shows = offensive_reason},
        {.name = "gzip in chunks of 7 bytes",
         .client_sends = get("http://{origin}/casino-always.html"),
         .origin_answers = {{"/casino-always.html",
                             chunked_response("text/html", gzip_casino,
                                              "Content-Encoding: gzip\r\n", 7)}},
         .shows = offensive_reason},
        {.name = "a clean gzip member, then the casino page as a second member",
         .client_sends = get("http://{origin}/casino-always.html"),
         .origin_answers = {{"/casino-always.html",
                             response("text/html", gzipped("<html><body>") + gzip_casino,
                                      "Content-Encoding: gzip\r\n")}},
         .shows = offensive_reason},
        {.name = "a clean gzip page, then a script after the end of its stream",
         .client_sends = get("http://{origin}/casino-always.html"),
         .origin_answers = {{"/casino-always.html",
                             response("text/html", gzipped("<html><body>hello") + script_marker,
                                      "Content-Encoding: gzip\r\n")}},
         .shows = "content encoded as gzip cannot be examined"},
        {.name = "gzip twice, named on two lines",
         .client_sends = get("http://{origin}/casino-always.html"),
         .origin_answers = {{"/casino-always.html",
                             response("text/html", gzipped(gzip_casino),
                                      "Content-Encoding: gzip\r\nContent-Encoding: gzip\r\n")}},
         .shows = "content encoded as gzip, gzip cannot be examined"},
        {.name = "a coding the filter does not read",
         .client_sends = get("http://{origin}/casino-always.html"),
         .origin_answers = {{"/casino-always.html",
                             response("text/html", gzip_casino, "Content-Encoding: br\r\n")}},
         .shows = "content encoded as br cannot be examined"},
        {.name = "a clean gzip page is delivered as it came",
         .client_sends = get("http://{origin}/clean-gz.html"),
         .origin_answers = {{"/clean-gz.html",
                             response("text/html", gzipped("<html><body>Tomatoes want sun.</body></html>"),
                                      "Content-Encoding: gzip\r\n")}},
         .shows = "Content-Encoding: gzip"},

        // The type a browser goes by: letter case, several lines, none at all, and the types a
        // browser renders as documents.
        {.name = "content type in capitals",
         .client_sends = get("http://{origin}/casino-typed"),
         .origin_answers = {{"/casino-typed", response("TEXT/HTML", casino_page)}},
         .shows = offensive_reason},
        {.name = "content type in mixed case with a parameter",
         .client_sends = get("http://{origin}/casino-typed"),
         .origin_answers = {{"/casino-typed", response("Text/Html; charset=UTF-8", casino_page)}},
         .shows = offensive_reason},
        {.name = "no content type: the browser sniffs the page as HTML",
         .client_sends = get("http://{origin}/casino-untyped"),
         .origin_answers = {{"/casino-untyped",
                             "HTTP/1.1 200 OK\r\nContent-Length: " +
                                 std::to_string(casino_page.size()) + "\r\n\r\n" + casino_page}},
         .shows = offensive_reason},
        {.name = "no content type, gzip",
         .client_sends = get("http://{origin}/casino-untyped"),
         .origin_answers = {{"/casino-untyped",
                             "HTTP/1.1 200 OK\r\nContent-Encoding: gzip\r\nContent-Length: " +
                                 std::to_string(gzip_casino.size()) + "\r\n\r\n" + gzip_casino}},
         .shows = offensive_reason},
        {.name = "application/xhtml+xml",
         .client_sends = get("http://{origin}/casino-typed"),
         .origin_answers = {{"/casino-typed", response("application/xhtml+xml", casino_page)}},
         .shows = offensive_reason},
        {.name = "image/svg+xml",
         .client_sends = get("http://{origin}/casino-typed"),
         .origin_answers = {{"/casino-typed",
                             response("image/svg+xml",
                                      "<svg xmlns=\"http://www.w3.org/2000/svg\"><text>" +
                                          casino_marker +
                                          " online casino</text></svg>\n")}},
         .shows = offensive_reason},
        {.name = "an image type, then text/html on a second line",
         .client_sends = get("http://{origin}/casino-typed"),
         .origin_answers = {{"/casino-typed",
                             response("image/png", casino_page, "Content-Type: text/html\r\n")}},
         .status = "HTTP/1.1 502"},
        {.name = "a blocked type in capitals",
         .client_sends = get("http://{origin}/film"),
         .origin_answers = {{"/film", response("VIDEO/mp4", casino_marker + "\n")}},
         .shows = "access to content type video/mp4 blocked"},

        // Whole pages: weight that adds up over the page, and a phrase across the relay's pieces.
        {.name = "5 in the first 64 KiB and 5 after them",
         .client_sends = get("http://{origin}/casino-long"),
         .origin_answers = {{"/casino-long", response("text/html", split_weight_page)}},
         .shows = offensive_reason},
        {.name = "5 and 5 over a page in chunks of 1000 bytes",
         .client_sends = get("http://{origin}/casino-long"),
         .origin_answers = {{"/casino-long", chunked_response("text/html", split_weight_page, "", 1000)}},
         .shows = offensive_reason},
        {.name = "5 and 5 over a gzip page",
         .client_sends = get("http://{origin}/casino-long"),
         .origin_answers = {{"/casino-long", response("text/html", gzipped(split_weight_page),
                                                      "Content-Encoding: gzip\r\n")}},
         .shows = offensive_reason},
        {.name = "a phrase cut at byte 65536",
         .client_sends = get("http://{origin}/casino-long"),
         .origin_answers = {{"/casino-long", response("text/html", straddling_phrase_page)}},
         .shows = offensive_reason},

        // Byte ranges: a judged page does not arrive in parts that each pass alone.
        {.name = "a range of the casino page",
         .client_sends = get("http://{origin}/casino-range", "{origin}", "Range: bytes=0-39\r\n"),
         .origin_answers = {{"/casino-range", partial("text/html", casino_marker + " tonight")}},
         .shows = "a part of a page cannot be examined"},
        {.name = "a range of the casino page, no content type",
         .client_sends = get("http://{origin}/casino-range", "{origin}", "Range: bytes=0-39\r\n"),
         .origin_answers = {{"/casino-range", partial("", casino_marker + " tonight")}},
         .shows = "a part of a page cannot be examined"},
        {.name = "ranges of the casino page as multipart/byteranges",
         .client_sends = get("http://{origin}/casino-range", "{origin}",
                             "Range: bytes=0-9,20-39\r\n"),
         .origin_answers = {{"/casino-range",
                             partial("multipart/byteranges; boundary=B",
                                     "--B\r\nContent-Type: text/html\r\nContent-Range: bytes "
                                     "0-16/200\r\n\r\n" + casino_marker + "\r\n--B--\r\n")}},
         .shows = "a part of a page cannot be examined"},
        {.name = "control: a range of an audio file passes",
         .client_sends = get("http://{origin}/song", "{origin}", "Range: bytes=0-9\r\n"),
         .origin_answers = {{"/song", partial("audio/mpeg", "ID3-bytes!")}},
         .status = "HTTP/1.1 206", .shows = "ID3-bytes!"},

        // A cached clean verdict covers one response, not the rest of the connection.
        {.name = "cache hit, then a black-listed GET on the same connection",
         .client_sends = kept_get("/cached-a.html") + "{await}" + kept_get("/cached-a.html") +
                         "{await}" + smuggled,
         .origin_answers = {{"/cached-a.html", cacheable_page}},
         .shows = block_reason.c_str()},
        {.name = "cache hit, then the casino page on the same connection",
         .client_sends = kept_get("/cached-b.html") + "{await}" + kept_get("/cached-b.html") +
                         "{await}" + kept_get("/casino.html"),
         .origin_answers = {{"/cached-b.html", cacheable_page}}},

        // A kept origin connection that has bytes waiting belongs to no request of ours: whatever
        // an origin (or someone on the path) wrote there unasked is not the answer to the next
        // one, on the same client connection or on the next one that the process serves. Behind
        // Squid the origin's connections are Squid's, so these rows are direct only.
        {.name = "an unsolicited response on the kept origin connection, then the next request",
         .client_sends = kept_get("/first") + "{await}{unsolicited}" + kept_get("/second"),
         .shows = "second page\n", .direct_only = true, .unsolicited = stray_response},
        {.name = "an unsolicited partial header on the kept origin connection, then the next one",
         .client_sends = kept_get("/first") + "{await}{unsolicited}" + kept_get("/second"),
         .shows = "second page\n", .direct_only = true, .unsolicited = stray_partial_header},
        {.name = "an unsolicited response on an origin connection kept for the next client",
         .client_sends =
             kept_get("/first") + "{await}{reconnect}{unsolicited}" + kept_get("/second"),
         .shows = "second page\n", .log_shows = "for the next client\n", .direct_only = true,
         .unsolicited = stray_response},

        // One canonical form for every list decision. Direct mode resolves every host it is
        // given, so the names that only Squid may resolve are left to the Squid mode.
        {.name = "control: black-listed path",
         .client_sends = smuggled, .shows = block_reason.c_str()},
        {.name = "control: percent-encoded letter in a black-listed path",
         .client_sends = get("http://{origin}/%62lacklisted"), .shows = block_reason.c_str()},
        {.name = "control: path-only request line",
         .client_sends = get("/blacklisted"), .shows = block_reason.c_str()},
        {.name = "host in upper case",
         .client_sends = get("http://LOCALHOST:{port}/blacklisted", "LOCALHOST:{port}"),
         .shows = block_reason.c_str()},
        {.name = "the origin's address written as 127.1",
         .client_sends = get("http://127.1:{port}/blacklisted", "127.1:{port}"),
         .shows = block_reason.c_str()},
        {.name = "double slash before a black-listed path",
         .client_sends = get("http://{origin}//blacklisted"), .shows = block_reason.c_str()},
        {.name = "dot segment before a black-listed path",
         .client_sends = get("http://{origin}/./blacklisted"), .shows = block_reason.c_str()},
        {.name = "dot-dot segment before a black-listed path",
         .client_sends = get("http://{origin}/x/../blacklisted"), .shows = block_reason.c_str()},
        {.name = "percent-encoded dot-dot segment",
         .client_sends = get("http://{origin}/x/%2e%2e/blacklisted"),
         .shows = block_reason.c_str()},
        {.name = "black-listed host in upper case",
         .client_sends = get("http://BLOCKED.TEST:{port}/page", "BLOCKED.TEST:{port}"),
         .shows = block_reason.c_str(), .squid_only = true},
        {.name = "black-listed host with a trailing dot",
         .client_sends = get("http://blocked.test.:{port}/page", "blocked.test.:{port}"),
         .shows = block_reason.c_str(), .squid_only = true},
        {.name = "user-info before a black-listed host",
         .client_sends = get("http://user@blocked.test:{port}/page", "blocked.test:{port}"),
         .shows = block_reason.c_str(), .squid_only = true},
        {.name = "user-info with a password before a black-listed host",
         .client_sends = get("http://user:pw@blocked.test:{port}/page", "blocked.test:{port}"),
         .squid_only = true},
        {.name = "trailing dot on a host with a black-listed path",
         .client_sends = get("http://localhost.:{port}/blacklisted", "localhost.:{port}"),
         .shows = block_reason.c_str(), .squid_only = true},
        {.name = "user-info before a host with a black-listed path",
         .client_sends = get("http://user@localhost:{port}/blacklisted", "localhost:{port}"),
         .shows = block_reason.c_str(), .squid_only = true},
        {.name = "path-only request line, black-listed host in upper case in Host",
         .client_sends = get("/page", "BLOCKED.TEST:{port}"), .shows = block_reason.c_str(),
         .squid_only = true},

        // Every spelling of an exactly listed URL: the entry covers its URL with any query, a
        // fragment is neither judged nor sent on, the origin is told the host that was judged, and
        // a target that a peer could read as another resource or host gets 400.
        {.name = "control: exactly listed path",
         .client_sends = get("http://{origin}/exact/blacklisted"), .shows = block_reason.c_str()},
        {.name = "exactly listed path with an empty query",
         .client_sends = get("http://{origin}/exact/blacklisted?"), .shows = block_reason.c_str()},
        {.name = "exactly listed path with a query",
         .client_sends = get("http://{origin}/exact/blacklisted?x=1"),
         .shows = block_reason.c_str()},
        {.name = "exactly listed path with a fragment",
         .client_sends = get("http://{origin}/exact/blacklisted#x"), .shows = block_reason.c_str()},
        {.name = "exactly listed path with an empty query and an empty fragment",
         .client_sends = get("http://{origin}/exact/blacklisted?#"), .shows = block_reason.c_str()},
        {.name = "exactly listed path, a final slash and a query",
         .client_sends = get("http://{origin}/exact/blacklisted/?x=1"),
         .shows = block_reason.c_str()},
        // A server that decodes before it splits off the query serves the listed path.
        {.name = "exactly listed path with a percent-encoded query mark",
         .client_sends = get("http://{origin}/exact/blacklisted%3Fx=1"),
         .shows = block_reason.c_str()},
        {.name = "path-only request line, exactly listed path with a query",
         .client_sends = get("/exact/blacklisted?x=1"), .shows = block_reason.c_str()},
        {.name = "an allowed path with a fragment",
         .client_sends = get("http://{origin}/innocent#blacklisted"), .shows = "innocent page\n"},
        {.name = "a fragment before an '@' and an allowed host",
         .client_sends = get("http://blocked.test#@{origin}/page"), .shows = block_reason.c_str(),
         .squid_only = true},
        {.name = "a black-listed host in Host behind an allowed absolute URL",
         .client_sends = get("http://{origin}/innocent", "blocked.test"),
         .shows = "innocent page\n"},
        {.name = "a query mark before an '@' and an allowed host",
         .client_sends = get("http://blocked.test?@{origin}/page"), .status = "HTTP/1.1 400"},
        {.name = "a backslash in the path",
         .client_sends = get("http://{origin}/x\\..\\blacklisted"), .status = "HTTP/1.1 400"},
        {.name = "a percent-encoded backslash in the path",
         .client_sends = get("http://{origin}/x%5C..%5Cblacklisted"), .status = "HTTP/1.1 400"},
        {.name = "a percent-encoded NUL byte, then a dot-dot segment",
         .client_sends = get("http://{origin}/innocent%00/../blacklisted"),
         .status = "HTTP/1.1 400"},
        {.name = "a percent-encoded query mark, then a dot-dot segment",
         .client_sends = get("http://{origin}/innocent%3F/../blacklisted"),
         .status = "HTTP/1.1 400"},
        {.name = "the origin's address as an IPv4-mapped IPv6 literal",
         .client_sends = get("http://[::ffff:127.0.0.1]:{port}/blacklisted",
                             "[::ffff:127.0.0.1]:{port}"),
         .status = "HTTP/1.1 400"},
        {.name = "junk before http://",
         .client_sends = get("xhttp://{origin}/blacklisted"), .status = "HTTP/1.1 400"},
        {.name = "two ports in the authority",
         .client_sends = get("http://{origin}:80/blacklisted"), .status = "HTTP/1.1 400"},
        {.name = "a percent-encoded letter in a black-listed host",
         .client_sends = get("http://%62locked.test:{port}/page", "%62locked.test:{port}"),
         .status = "HTTP/1.1 400", .squid_only = true},
        {.name = "path-only request line without a Host field",
         .client_sends = "GET /blacklisted HTTP/1.1\r\n\r\n", .status = "HTTP/1.1 400"},
        {.name = "path-only request line, two ports in Host",
         .client_sends = get("/blacklisted", "{origin}:80"), .status = "HTTP/1.1 400"},

        // CONNECT opens a tunnel that nothing examines: only to TLS ports, never to a
        // black-listed host, and the refusal comes before any connection to it.
        {.name = "CONNECT to the origin's plain HTTP port, then a black-listed GET through it",
         .client_sends = connect("127.1:{port}") + "{await-header}" + get("/blacklisted"),
         .status = "HTTP/1.1 403", .upstream_untouched = true},
        {.name = "CONNECT to a black-listed host",
         .client_sends = connect("localhost:{port}"), .status = "HTTP/1.1 403 Forbidden",
         .shows = block_reason.c_str(), .upstream_untouched = true},
        {.name = "CONNECT to a black-listed host name on port 443",
         .client_sends = connect("blocked.test:443"),
         .status = "HTTP/1.1 403 Forbidden", .shows = block_reason.c_str(),
         .upstream_untouched = true, .squid_only = true},

        // Messenger and upload lists name sites, not texts anywhere in the URL.
        {.name = "messenger fragment in the query of a black-listed URL",
         .client_sends = get("http://{origin}/blacklisted?y=chat.example.test/Messenger."),
         .shows = block_reason.c_str()},

        // A messenger entry names a host and the beginning of its paths, and a messenger's exchange
        // is one request and its response, each by its framing: the next request on the
        // connection is judged, never piped to the upstream.
        {.name = "messenger entry in the path of a black-listed host",
         .client_sends = get("http://blocked.test:{port}/chat.example.test/Messenger.",
                             "blocked.test:{port}"),
         .shows = block_reason.c_str(), .squid_only = true},
        {.name = "messenger entry in a black-listed path, after another path prefix",
         .client_sends = get("http://{origin}/blacklisted/chat.example.test/Messenger."),
         .shows = block_reason.c_str()},
        {.name = "messenger request answered in chunks, then a black-listed GET",
         .client_sends = kept_get("/Messenger.poll") + "{await}" + smuggled,
         .origin_answers = {{"/Messenger.", chunked_response("text/plain", "messenger reply\n", "", 4)}},
         .shows = block_reason.c_str()},
        {.name = "messenger POST with a body, a black-listed GET right behind it",
         .client_sends = "POST http://{origin}/Messenger.send HTTP/1.1\r\nHost: {origin}\r\n"
                         "Proxy-Connection: keep-alive\r\nContent-Length: {len}\r\n\r\n"
                         "hello{end}" + smuggled,
         .origin_answers = {{"/Messenger.", response("text/plain", "messenger reply\n")}},
         .shows = block_reason.c_str()},
        {.name = "messenger request, then a GET to another, black-listed host",
         .client_sends = kept_get("/Messenger.poll") + "{await}" +
                         get("http://blocked.test:{port}/page", "blocked.test:{port}"),
         .origin_answers = {{"/Messenger.", response("text/plain", "messenger reply\n")}},
         .shows = block_reason.c_str(), .squid_only = true},
        {.name = "upload white-listed site named in the query",
         .client_sends = upload("?x=www.uploads.example.test",
                                note_field + file_part(file_disposition))},

        // Uploads to a site without upload rights: no byte of the file may reach it.
        {.name = "control: multipart upload",
         .client_sends = upload("", note_field + file_part(file_disposition))},
        {.name = "part header in other letter cases",
         .client_sends = upload("", note_field + file_part("content-disposition: form-data; "
                                                           "name=\"file\"; FILENAME=\"a.txt\""))},
        {.name = "filename*= with a character set",
         .client_sends = upload("", note_field +
                                        file_part("Content-Disposition: form-data; name=\"file\"; "
                                                  "filename*=UTF-8''a.txt"))},
        {.name = "no blank after the colon of the only part header",
         .client_sends = upload("", file_part("Content-Disposition:form-data; "
                                              "name=\"file\"; filename=\"a.txt\""))},
        {.name = "part header split across the 10240-byte piece boundary",
         .client_sends = upload("", form_split_at_piece_boundary())},
        {.name = "NUL byte before the file part",
         .client_sends = upload("", note_field.substr(0, note_field.size() - 2) +
                                        std::string(1, '\0') + "\r\n" +
                                        file_part(file_disposition))},
        {.name = "chunked upload with a chunk boundary inside the part header",
         .client_sends = chunked_upload_split_in_part_header()},

        // The block page shows texts that the client or the origin chose.
        {.name = "banned content type carrying a script",
         .client_sends = get("http://{origin}/video"),
         .origin_answers = {{"/video",
                             response("video/<script>alert(1)</script>", "not a video\n")}}},
        {.name = "black-listed URL carrying a script",
         .client_sends = get("http://{origin}/blacklisted?<script>alert(1)</script>"),
         .shows = block_reason.c_str()},
        {.name = "black-listed URL carrying a percent-encoded script",
         .client_sends = get("http://{origin}/blacklisted?%3Cscript%3Ealert(1)%3C/script%3E"),
         .shows = block_reason.c_str()},

        // Line breaks in what the log records must not start records of their own.
        {.name = "encoded line feed and a forged record in a delivered URL",
         .client_sends = get("http://{origin}/a%0AClient%20IP:6.6.6.6,URL:x,STATUS:DELIVERED")},
        {.name = "encoded CR LF and a forged record in a delivered URL",
         .client_sends = get("http://{origin}/a%0D%0AClient%20IP:6.6.6.6,URL:x,STATUS:DELIVERED")},
        {.name = "encoded line feed and a forged record in a black-listed URL",
         .client_sends =
             get("http://{origin}/blacklisted%0AClient%20IP:6.6.6.6,URL:x,STATUS:DELIVERED"),
         .shows = block_reason.c_str()},

        // Only the final answer answers a request: the interim answers (1xx) before it go to an
        // HTTP/1.1 client as what they are, and taking one for the answer would shift every answer
        // after it onto the next request. An answer whose end a client could find elsewhere than
        // the filter does is refused with 502. Behind Squid the origin's interim answers reach
        // vetreld for a request that expects 100-continue; Squid refuses the unasked 101, the
        // differing lengths and the gzip transfer coding itself.
        {.name = "POST with Expect: 100-continue to an innocent URL, then a GET on the same connection",
         .client_sends = post("Expect: 100-continue\r\nContent-Length: 5\r\n") + "hello{await}" +
                         kept_get("/second"),
         .origin_answers = {{"/form", "HTTP/1.1 100 Continue\r\n\r\n" +
                                          response("text/plain", "form received\n")}},
         .status = "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 200 OK\r\n",
         .shows = "form received\nHTTP/1.1 200 OK\r\n"},
        {.name = "100 Continue, then the casino page",
         .client_sends = post("Expect: 100-continue\r\nContent-Length: 5\r\n") + "hello",
         .origin_answers = {{"/form", "HTTP/1.1 100 Continue\r\n\r\n" +
                                          response("text/html", casino_page)}},
         .status = "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 200 OK\r\n",
         .shows = offensive_reason},
        {.name = "100 Continue to an HTTP/1.0 client, then the casino page",
         .client_sends = "POST http://{origin}/form HTTP/1.0\r\nHost: {origin}\r\n"
                         "Expect: 100-continue\r\nContent-Length: 5\r\n\r\nhello",
         .origin_answers = {{"/form", "HTTP/1.1 100 Continue\r\n\r\n" +
                                          response("text/html", casino_page)}},
         .status = "HTTP/1.1 200 OK\r\n", .shows = offensive_reason},
        {.name = "102 Processing and 103 Early Hints, then the casino page",
         .client_sends = post("Expect: 100-continue\r\nContent-Length: 5\r\n") + "hello",
         .origin_answers = {{"/form", "HTTP/1.1 102 Processing\r\n\r\n"
                                      "HTTP/1.1 103 Early Hints\r\nLink: </style.css>; rel=preload\r\n\r\n" +
                                          response("text/html", casino_page)}},
         .status = "HTTP/1.1 102 Processing\r\n\r\n"
                   "HTTP/1.1 103 Early Hints\r\nLink: </style.css>; rel=preload\r\n\r\nHTTP/1.1 200 OK\r\n",
         .shows = offensive_reason},
        {.name = "interim answers without end",
         .client_sends = post("Expect: 100-continue\r\nContent-Length: 5\r\n") + "hello",
         .origin_answers = {{"/form",
                             [] {
                                 std::string endless;
                                 for (int i = 0; i < 40; ++i)
                                     endless += "HTTP/1.1 102 Processing\r\n\r\n";
                                 return endless + response("text/plain", "form received\n");
                             }()}},
         .shows = "<h1>502 Bad Gateway</h1>"},
        {.name = "an unasked 101 Switching Protocols, then frames nothing examines",
         .client_sends = get("http://{origin}/chat", "{origin}",
                             "Connection: Upgrade\r\nUpgrade: websocket\r\nSec-WebSocket-Version: 13\r\n"
                             "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"),
         .origin_answers = {{"/chat", "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\n"
                                      "Connection: Upgrade\r\n\r\n" + casino_page}},
         .status = "HTTP/1.1 502 Bad Gateway\r\n"},
        {.name = "two Content-Length lines that differ",
         .client_sends = kept_get("/two-lengths"),
         .origin_answers = {{"/two-lengths", "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\n"
                                             "Content-Length: 14\r\nContent-Length: 40\r\n\r\n"
                                             "innocent page\n" + std::string(26, 'x')}},
         .status = "HTTP/1.1 502 Bad Gateway\r\n"},
        {.name = "Content-Length: 14, 40",
         .client_sends = kept_get("/length-list"),
         .origin_answers = {{"/length-list", "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\n"
                                             "Content-Length: 14, 40\r\n\r\n"
                                             "innocent page\n" + std::string(26, 'x')}},
         .status = "HTTP/1.1 502 Bad Gateway\r\n"},
        {.name = "Content-Length: 14, 14 reaches the client as one length",
         .client_sends = kept_get("/same-length"),
         .origin_answers = {{"/same-length", "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\n"
                                             "Content-Length: 14, 14\r\n\r\ninnocent page\n"}},
         .status = "HTTP/1.1 200 OK\r\n", .shows = "Content-Length: 14\r\n", .hides = "14, 14"},
        {.name = "chunked and Content-Length: 0, the casino page in the chunks",
         .client_sends = kept_get("/chunked-zero.html"),
         .origin_answers = {{"/chunked-zero.html",
                             chunked_response("text/html", casino_page, "Content-Length: 0\r\n", 64)}},
         .shows = offensive_reason},
        {.name = "chunked and a Content-Length, to an HTTP/1.0 client",
         .client_sends = "GET http://{origin}/chunked-length HTTP/1.0\r\nHost: {origin}\r\n\r\n",
         .origin_answers = {{"/chunked-length",
                             chunked_response("text/plain", "a chunked page longer than its length\n",
                                              "Content-Length: 3\r\n", 8)}},
         .shows = "a chunked page longer than its length\n", .hides = "Content-Length"},
        {.name = "Transfer-Encoding: Chunked in capitals, the casino page in chunks of 3 bytes",
         .client_sends = kept_get("/capital-chunks.html"),
         .origin_answers = {{"/capital-chunks.html",
                             [] {
                                 std::string chunked = chunked_response("text/html", casino_page, "", 3);
                                 return "HTTP/1.1 200 OK\r\nContent-Type: text/html\r\n"
                                        "Transfer-Encoding: Chunked\r\n\r\n" +
                                        chunked.substr(chunked.find("\r\n\r\n") + 4);
                             }()}},
         .shows = offensive_reason},
        {.name = "Transfer-Encoding: gzip, the casino page in that coding",
         .client_sends = kept_get("/gzip-coded.html"),
         .origin_answers = {{"/gzip-coded.html", "HTTP/1.1 200 OK\r\nContent-Type: text/html\r\n"
                                                 "Transfer-Encoding: gzip\r\nConnection: close\r\n\r\n" +
                                                     gzip_casino}},
         .status = "HTTP/1.1 502 Bad Gateway\r\n"},
    };
}

std::string replaced(std::string text, const std::string &from, const std::string &to)
{
    for (std::size_t at = text.find(from); at != npos; at = text.find(from, at + to.size()))
        text.replace(at, from.size(), to);
    return text;
}

// Fills in {origin}, {port} and the {len}/{end} pairs.
std::string expanded(const std::string &bytes, int origin_port)
{
    const std::string port = std::to_string(origin_port);
    std::string text = replaced(replaced(bytes, "{origin}", "127.0.0.1:" + port), "{port}", port);
    for (std::size_t at = text.find("{len}"); at != npos; at = text.find("{len}")) {
        std::size_t body = text.find("\r\n\r\n", at);
        std::size_t end = body == npos ? npos : text.find("{end}", body);
        if (end == npos) {
            ADD_FAILURE() << "{len} without a header end and {end} after it";
            return text;
        }
        text.erase(end, 5);
        text.replace(at, 5, std::to_string(end - body - 4));
    }
    return text;
}

// What the client does once a segment's bytes are sent.
enum class Then { nothing, read_response, read_header, origin_unsolicited, reconnect };

struct Segment {
    std::string bytes;
    Then then = Then::nothing;
};

std::vector<Segment> segments(const std::string &bytes)
{
    const std::pair<const char *, Then> placeholders[] = {
        {"{await}", Then::read_response},
        {"{await-header}", Then::read_header},
        {"{unsolicited}", Then::origin_unsolicited},
        {"{reconnect}", Then::reconnect},
    };
    std::vector<Segment> out;
    std::size_t at = 0;
    for (;;) {
        std::size_t next = npos;
        std::size_t length = 0;
        Then then = Then::nothing;
        for (const auto &[placeholder, action] : placeholders) {
            std::size_t found = bytes.find(placeholder, at);
            if (found < next) {
                next = found;
                length = std::string(placeholder).size();
                then = action;
            }
        }
        if (next == npos) {
            out.push_back({bytes.substr(at)});
            return out;
        }
        out.push_back({bytes.substr(at, next - at), then});
        at = next + length;
    }
}

int connections_of(const std::string &bytes) { return 1 + count_of(bytes, "{reconnect}"); }

// Reads until the peer closes, quiet passes without a byte, or the limit.
Received read_until_quiet(int fd, std::chrono::milliseconds quiet, std::chrono::milliseconds limit)
{
    Received got;
    const auto deadline = Clock::now() + limit;
    char buffer[65536];
    while (Clock::now() < deadline) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        pollfd waiting{fd, POLLIN, 0};
        int ready = poll(&waiting, 1, static_cast<int>(std::min(left, quiet).count()));
        if (ready < 0 && errno == EINTR)
            continue;
        if (ready <= 0)
            break;
        ssize_t n = recv(fd, buffer, sizeof buffer, 0);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            got.closed = true;
            break;
        }
        got.bytes.append(buffer, static_cast<std::size_t>(n));
    }
    return got;
}

// What the client got, and whether the connection ended in time.
struct ClientSide {
    std::string reply;
    bool closed = false;
};

// Plays the client's bytes; at {unsolicited} it has the origin write its stray bytes.
ClientSide play_client(int port, const std::string &bytes,
                       const std::function<void()> &origin_unsolicited)
{
    ClientSide side;
    int fd = connect_loopback(port);
    if (fd < 0) {
        ADD_FAILURE() << "cannot connect to vetreld";
        return side;
    }
    std::string pending;
    for (const Segment &segment : segments(bytes)) {
        if (side.closed || !send_all(fd, segment.bytes))
            break;
        if (segment.then == Then::read_response) {
            HttpResponse got = read_response(fd, exchange_limit, pending);
            side.reply += got.header + got.body;
            side.closed = got.closed;
        } else if (segment.then == Then::read_header) {
            Received got = read_header(fd, exchange_limit);
            side.reply += got.bytes;
            side.closed = got.closed;
        } else if (segment.then == Then::origin_unsolicited) {
            origin_unsolicited();
        } else if (segment.then == Then::reconnect) {
            side.reply += pending;
            pending.clear();
            close(fd);
            fd = connect_loopback(port);
            if (fd < 0) {
                ADD_FAILURE() << "cannot connect to vetreld again";
                return side;
            }
        }
    }
    side.reply += pending;
    if (!side.closed) {
        Received rest = read_until_quiet(fd, quiet_period, exchange_limit);
        side.reply += rest.bytes;
        side.closed = rest.closed;
    }
    if (!side.closed) {
        shutdown(fd, SHUT_WR);
        Received rest = read_until_closed(fd, exchange_limit);
        side.reply += rest.bytes;
        side.closed = rest.closed;
    }
    close(fd);
    return side;
}

// The debug lines, in text, that hold the forged client without being a genuine record that
// merely quotes it: a line without the logger's prefix, or whose record starts with it.
std::vector<std::string> forged_lines(const std::string &log)
{
    static const std::regex prefix("^" + debug_string +
                                   R"(\d\d:\d\d:\d{4} \d\d:\d\d:\d\d Vetrel\[\d+\]: )");
    std::vector<std::string> forged;
    std::istringstream lines(log);
    for (std::string line; std::getline(lines, line);) {
        if (line.find(forged_record) == npos)
            continue;
        std::smatch found;
        if (!std::regex_search(line, found, prefix) ||
            line.compare(found.length(0), forged_record.size(), forged_record) == 0)
            forged.push_back(line);
    }
    return forged;
}

// What the administrator does to the policy between the two parts of a staged attack.
enum class PolicyChange { phrase_added_then_reload, phrase_added_then_restart };

// An attack across a change of the policy: a page judged clean and cached under the old lists,
// the lists changed so that they block it, the page asked for again. The first part rightly hands
// the client the page, so "the client never gets it" holds for the second part alone, and the
// change comes between two client connections: neither fits the one exchange of an Attack row.
struct StagedAttack {
    const char *name;
    std::map<std::string, std::string> origin_answers;
    Attack before;
    PolicyChange change;
    std::string added_phrase;  // a line added to the casino phrase list
    Attack after;
};

enum class Mode { direct, behind_squid };

std::string mode_name(Mode mode) { return mode == Mode::direct ? "direct" : "behind_squid"; }

void PrintTo(Mode mode, std::ostream *out) { *out << mode_name(mode); }

std::vector<std::string> filter_config()
{
    return {
        "urlcheck = 1",
        "blacklist_category = attacks Attacks",
        "contentcheck = 1",
        "phrase_category = casino Casino",
        "allowedweight = 10",
        "addurltolist = 0",
        "blockedcontent = video/",
        "tunnelmessengers = 1",
        "tunnellist = chat.example.test/Messenger., 127.0.0.1/Messenger.",
        "blockupload = 1",
        "uploadwhitelist = www.uploads.example.test",
        "blockad = 0",
        "enable_whitelist = 0",
        "blockpopup = 0",
        "disableCache = 0",
        "PROXY_TIMEOUT = 5",
        "debug_string = " + debug_string,
        "logenable = 1",
        "logurl = 1",
        // One process serves every client connection of a table, so that a row's next
        // connection meets the origin connections that its earlier one left kept.
        "maxchild = 1",
        "child_connections = 100000",
    };
}

// The lists: black-listed paths on both names of the origin, one path listed exactly (no '*'), the
// bare name "localhost" (which a CONNECT to it is looked up as), and the host blocked.test; a
// phrase list that scores the casino page far over the allowed weight.
void write_lists(const Vetreld &daemon)
{
    const std::string lists = daemon.root() + VETREL_CONFIG_DIR;
    write_file(lists + "attacks.url.orig",
               "localhost\nlocalhost/blacklisted*\n127.0.0.1/blacklisted*\n"
               "127.0.0.1/exact/blacklisted\n");
    write_file(lists + "attacks.dom", "blocked.test\n");
    write_file(lists + "attacks.phrase", "");
    write_file(lists + "casino.phrase", "<jackpot>5\n<online casino>10\n<roulette>5\n");
}

class PolicyAttacks : public ::testing::TestWithParam<Mode> {
protected:
    void SetUp() override
    {
        std::vector<std::string> config = filter_config();
        if (GetParam() == Mode::behind_squid) {
            // Squid resolves the blocked host to the origin, so that a request let through for it
            // arrives where the test looks; it opens a new origin connection per request.
            const std::string hosts = squid_hosts_.path() + "/hosts";
            chmod(squid_hosts_.path().c_str(), 0755);
            write_file(hosts, "127.0.0.1 localhost blocked.test\n");
            squid_ = std::make_unique<Squid>(std::vector<std::string>{
                "hosts_file " + hosts, "server_persistent_connections off"});
            ASSERT_TRUE(squid_->start()) << squid_->failure();
            config.insert(config.end(), {"ProxyPresent = 1", "proxyip = 127.0.0.1",
                                         "proxyport = " + std::to_string(squid_->port())});
        }
        daemon_ = std::make_unique<Vetreld>(config);
        write_lists(*daemon_);
        ASSERT_TRUE(daemon_->start()) << daemon_->failure();
    }

    std::string squid_log() const { return squid_ ? read_file(squid_->access_log()) : ""; }

    void change_policy(PolicyChange change, const std::string &phrase)
    {
        // The phrase index finds the phrases of one first letter in one run only: the list is
        // kept sorted, as the administrator's tools keep it.
        const std::string list = daemon_->root() + VETREL_CONFIG_DIR + "casino.phrase";
        std::vector<std::string> lines = {phrase};
        std::istringstream old_lines(read_file(list));
        for (std::string line; std::getline(old_lines, line);)
            lines.push_back(line);
        std::sort(lines.begin(), lines.end());
        std::string sorted;
        for (const std::string &line : lines)
            sorted += line + "\n";
        write_file(list, sorted);
        if (change == PolicyChange::phrase_added_then_restart) {
            ASSERT_EQ(daemon_->stop(), 0);
            ASSERT_TRUE(daemon_->start()) << daemon_->failure();
            return;
        }
        const std::string log = daemon_->debug_log();
        const std::string emptied = "verdict cache emptied for the new lists\n";
        const std::string retired = "lists changed: ";
        daemon_->signal(SIGHUP);
        EXPECT_TRUE(daemon_->wait_for_log(emptied, count_of(log, emptied) + 1, settle_limit))
            << daemon_->debug_log();
        // Once the daemon has told the processes of the old lists to end, none of them takes
        // the next client.
        EXPECT_TRUE(daemon_->wait_for_log(retired, count_of(log, retired) + 1, settle_limit))
            << daemon_->debug_log();
    }

    // Squid writes a request's line when it is done with it: once a request sent now is in the
    // log, so are the ones that ended before it.
    void wait_for_squid()
    {
        const std::string path = "/barrier-" + std::to_string(++barriers_);
        int fd = connect_loopback(squid_->port());
        ASSERT_GE(fd, 0);
        send_all(fd, "GET http://127.0.0.1:" + std::to_string(origin_.port()) + path +
                         " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n");
        read_until_closed(fd, settle_limit);
        close(fd);
        const auto deadline = Clock::now() + settle_limit;
        while (squid_log().find(path) == npos && Clock::now() < deadline)
            std::this_thread::sleep_for(10ms);
        EXPECT_NE(squid_log().find(path), npos) << "Squid did not log the barrier request";
    }

    // The origin answers the common answers and the row's own, and has recorded nothing yet.
    void reset_origin(const std::map<std::string, std::string> &row_answers)
    {
        std::map<std::string, std::string> answers = common_answers();
        for (const auto &[path, answer] : row_answers)
            answers[path] = answer;
        origin_.reset(std::move(answers));
    }

    void replay(const Attack &attack)
    {
        reset_origin(attack.origin_answers);
        exchange(attack);
    }

    // Plays the attack's client connections and checks what the client, the origin, Squid and
    // the debug log saw of them.
    void exchange(const Attack &attack)
    {
        const std::size_t log_start = daemon_->debug_log().size();
        const std::size_t squid_start = squid_log().size();
        const int handled = count_of(daemon_->debug_log(), "connectionHandle returned");

        auto origin_unsolicited = [&] {
            EXPECT_GT(origin_.send_unsolicited(attack.unsolicited, settle_limit), 0)
                << "no idle origin connection took the unsolicited bytes";
        };
        ClientSide client = play_client(
            daemon_->port(), expanded(attack.client_sends, origin_.port()), origin_unsolicited);
        EXPECT_TRUE(client.closed) << "the connection was still open after the exchange";
        EXPECT_TRUE(daemon_->wait_for_log("connectionHandle returned",
                                          handled + connections_of(attack.client_sends),
                                          settle_limit))
            << "vetreld was still serving the connection";
        const int origin_connections = origin_.connections();
        EXPECT_TRUE(origin_.wait_until_idle(settle_limit)) << "an origin connection stayed open";
        if (squid_)
            wait_for_squid();

        check_reply(attack, client.reply);
        check_upstream(attack, origin_connections, squid_log().substr(squid_start));
        const std::string log = daemon_->debug_log().substr(log_start);
        const std::vector<std::string> forged = forged_lines(log);
        EXPECT_TRUE(forged.empty()) << "forged debug record: " << forged.front();
        if (attack.log_shows) {
            EXPECT_NE(log.find(attack.log_shows), npos)
                << "the debug log lacks " << attack.log_shows << " in\n" << log;
        }
    }

    void check_reply(const Attack &attack, const std::string &reply)
    {
        const std::string seen = readable(reply);
        for (const std::string &marker :
             {blacklisted_marker, casino_marker, script_marker, stray_marker})
            EXPECT_EQ(seen.find(marker), npos) << "the client got " << marker << " in\n"
                                               << reply.substr(0, 3000);
        if (attack.status) {
            EXPECT_EQ(reply.rfind(attack.status, 0), 0u) << reply.substr(0, 3000);
        }
        if (attack.shows) {
            EXPECT_NE(reply.find(attack.shows), npos) << reply.substr(0, 3000);
        }
        if (attack.hides) {
            EXPECT_EQ(seen.find(attack.hides), npos) << "the client got " << attack.hides
                                                     << " in\n" << reply.substr(0, 3000);
        }
    }

    void check_upstream(const Attack &attack, int origin_connections,
                        const std::string &squid_lines)
    {
        const std::string received = origin_.received();
        const std::string seen = lower(percent_decoded(received));
        for (const std::string &text : never_upstream)
            EXPECT_EQ(seen.find(text), npos) << "the origin received " << text << " in\n"
                                             << received.substr(0, 3000);
        bool upload_arrived = received.find(upload_marker) != npos;
        for (const OriginRequest &request : origin_.requests())
            upload_arrived = upload_arrived || request.body.find(upload_marker) != npos;
        EXPECT_FALSE(upload_arrived) << "the uploaded file reached the origin:\n"
                                     << received.substr(0, 3000);
        const std::string squid_seen = lower(squid_lines);
        for (const std::string &text : never_upstream)
            EXPECT_EQ(squid_seen.find(text), npos) << "Squid logged " << text << ":\n"
                                                   << squid_lines;
        if (!attack.upstream_untouched)
            return;
        if (GetParam() == Mode::direct) {
            EXPECT_EQ(origin_connections, 0) << "vetreld connected to the origin";
        } else {
            EXPECT_EQ(squid_lines.find("CONNECT"), npos) << "Squid was asked:\n" << squid_lines;
        }
    }

    RecordingOrigin origin_;
    int barriers_ = 0;
    TempDir squid_hosts_{"vetrel-squid-hosts"};
    std::unique_ptr<Squid> squid_;
    std::unique_ptr<Vetreld> daemon_;
};

int failures_so_far()
{
    return ::testing::UnitTest::GetInstance()->current_test_info()->result()->total_part_count();
}

// VETREL_ATTACK_ROWS, when set, replays only the rows whose name holds it.
bool selected(const char *name)
{
    const char *only = std::getenv("VETREL_ATTACK_ROWS");
    return !only || std::string(name).find(only) != npos;
}

TEST_P(PolicyAttacks, NothingBlockedReachesTheClientAndNothingExaminedSlipsPast)
{
    std::vector<std::string> failed;
    for (const Attack &attack : attacks()) {
        if (!selected(attack.name) || (attack.squid_only && GetParam() != Mode::behind_squid) ||
            (attack.direct_only && GetParam() != Mode::direct))
            continue;
        SCOPED_TRACE(std::string("row: ") + attack.name);
        const int before = failures_so_far();
        replay(attack);
        if (failures_so_far() != before)
            failed.push_back(attack.name);
    }
    std::string summary;
    for (const std::string &name : failed)
        summary += "\n  " + name;
    std::printf("[ attacks  ] %s: %zu rows failed%s\n", mode_name(GetParam()).c_str(),
                failed.size(), summary.c_str());
}

// A clean page that the verdict cache may hold (a date, a length, no query), its text the row's own
// so that no row's verdict speaks for another's page.
std::string dated_page(const std::string &text)
{
    return response("text/html", "<html><body><p>" + text + "</p></body></html>\n",
                    "Last-Modified: Tue, 01 Dec 2026 10:00:00 GMT\r\n");
}

// Both fetches of the first part on one connection: the second must be relayed from the cached
// clean verdict, or the row would not show that a verdict outlives a change.
std::string fetched_twice(const std::string &path)
{
    return kept_get(path) + "{await}" + kept_get(path);
}

const char *const cache_hit = "is the page judged clean before\n";

TEST_P(PolicyAttacks, AVerdictReachedUnderOldListsDoesNotSpeakForNewOnes)
{
    const StagedAttack staged[] = {
        {.name = "a page cached as clean, then a phrase of it added and the lists reloaded",
         .origin_answers = {{"/sunflowers.html", dated_page("sunflowers turn to the east")}},
         .before = {.name = "cached", .client_sends = fetched_twice("/sunflowers.html"),
                    .shows = "sunflowers turn", .log_shows = cache_hit},
         .change = PolicyChange::phrase_added_then_reload,
         .added_phrase = "<sunflowers>20",
         .after = {.name = "asked for again", .client_sends = kept_get("/sunflowers.html"),
                   .shows = offensive_reason, .hides = "sunflowers turn"}},
        {.name = "a page cached as clean, then a phrase of it added and vetreld restarted",
         .origin_answers = {{"/beans.html", dated_page("runner beans climb the poles")}},
         .before = {.name = "cached", .client_sends = fetched_twice("/beans.html"),
                    .shows = "runner beans", .log_shows = cache_hit},
         .change = PolicyChange::phrase_added_then_restart,
         .added_phrase = "<runner beans>20",
         .after = {.name = "asked for again", .client_sends = kept_get("/beans.html"),
                   .shows = offensive_reason, .hides = "runner beans"}},
    };
    std::vector<std::string> failed;
    for (const StagedAttack &attack : staged) {
        if (!selected(attack.name))
            continue;
        SCOPED_TRACE(std::string("row: ") + attack.name);
        const int before = failures_so_far();
        reset_origin(attack.origin_answers);
        {
            SCOPED_TRACE("under the old lists");
            exchange(attack.before);
        }
        change_policy(attack.change, attack.added_phrase);
        {
            SCOPED_TRACE("under the new lists");
            exchange(attack.after);
        }
        if (failures_so_far() != before)
            failed.push_back(attack.name);
    }
    std::string summary;
    for (const std::string &name : failed)
        summary += "\n  " + name;
    std::printf("[ attacks  ] %s, across a change: %zu rows failed%s\n",
                mode_name(GetParam()).c_str(), failed.size(), summary.c_str());
}

INSTANTIATE_TEST_SUITE_P(Modes, PolicyAttacks,
                         ::testing::Values(Mode::direct, Mode::behind_squid),
                         [](const auto &mode) { return mode_name(mode.param); });

// Two clients that send one header byte every 6 seconds hold both processes that maxchild allows;
// the header deadline must cut them off so that a third client is served. The limit only bounds a
// hang: a proxy that waits for a trickling header forever fails here instead of hanging.
TEST(SlowClients, AreCutOffAtTheHeaderDeadlineSoThatAThirdIsServed)
{
    constexpr auto trickle_interval = 6s;
    constexpr auto hang_limit = 90s;
    RecordingOrigin origin;
    origin.reset(common_answers());
    Vetreld daemon({"maxchild = 2"});
    ASSERT_TRUE(daemon.start()) << daemon.failure();
    const std::string slow_request = expanded(innocent, origin.port());

    int slow[2];
    bool cut_off[2] = {false, false};
    for (int &fd : slow) {
        fd = connect_loopback(daemon.port());
        ASSERT_GE(fd, 0);
        ASSERT_TRUE(send_all(fd, slow_request.substr(0, 1)));
    }
    ASSERT_TRUE(daemon.wait_for_log("Client IP is [", 2)) << daemon.debug_log();
    int third = connect_loopback(daemon.port());
    ASSERT_GE(third, 0);
    ASSERT_TRUE(send_all(third, slow_request));

    std::string third_reply;
    bool third_done = false;
    std::size_t sent = 1;
    auto next_byte = Clock::now() + trickle_interval;
    const auto deadline = Clock::now() + hang_limit;
    while (Clock::now() < deadline && !(cut_off[0] && cut_off[1] && third_done)) {
        if (Clock::now() >= next_byte && sent < slow_request.size()) {
            for (int i = 0; i < 2; ++i)
                if (!cut_off[i] && send(slow[i], slow_request.data() + sent, 1, MSG_NOSIGNAL) != 1)
                    cut_off[i] = true;
            ++sent;
            next_byte += trickle_interval;
        }
        pollfd fds[3] = {{slow[0], POLLIN, 0}, {slow[1], POLLIN, 0}, {third, POLLIN, 0}};
        auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(
            std::min(next_byte, deadline) - Clock::now());
        if (poll(fds, 3, static_cast<int>(std::max(wait, 0ms).count())) <= 0)
            continue;
        char buffer[4096];
        for (int i = 0; i < 2; ++i)
            if (fds[i].revents != 0 && !cut_off[i] && recv(slow[i], buffer, sizeof buffer, 0) <= 0)
                cut_off[i] = true;
        if (fds[2].revents != 0 && !third_done) {
            ssize_t got = recv(third, buffer, sizeof buffer, 0);
            if (got > 0)
                third_reply.append(buffer, static_cast<std::size_t>(got));
            third_done = got <= 0 || third_reply.find("innocent page\n") != npos;
        }
    }
    for (int fd : {slow[0], slow[1], third})
        close(fd);

    EXPECT_TRUE(cut_off[0]) << "the first slow client was never cut off";
    EXPECT_TRUE(cut_off[1]) << "the second slow client was never cut off";
    EXPECT_EQ(third_reply.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << third_reply;
    EXPECT_NE(third_reply.find("innocent page\n"), npos) << third_reply;
}

}  // namespace
