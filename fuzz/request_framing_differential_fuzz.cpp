// Our request reader against http_parser, a well-kept HTTP/1.1 parser. Every request that the
// connection cycle would relay (getHeader read it whole, the framing judge accepted it and its
// whole body is in the stream) must be one complete message for the reference as well, ending at
// the same byte, with the same method and the same request target. Anything else aborts.
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include <strings.h>

#include <http_parser.h>

#include "request_framing.h"
#include "vetrel/globals.h"
#include "vetrel/request_url.h"

namespace {

struct OurReading {
    std::size_t stream_size = 0;  // the bytes that fitted in the socket: the stream both readers see
    bool accepted = false;
    std::size_t header_size = 0;
    std::size_t message_end = 0;  // header bytes and body length
    std::string method;           // what getURL left in `request`
    std::string_view method_bytes;  // the request line's method, inside the stream
    std::string_view target;        // the request line's target, inside the stream
};

struct ReferenceReading {
    bool complete = false;
    std::size_t message_end = 0;
    http_errno error = HPE_OK;
    std::size_t error_at = 0;
    unsigned method = 0;
    std::string url;
};

[[noreturn]] void disagree(const char *what, std::string_view stream)
{
    std::fprintf(stderr, "request framing disagreement: %s\nstream (%zu bytes): ", what, stream.size());
    std::fwrite(stream.data(), 1, stream.size(), stderr);
    std::fputc('\n', stderr);
    std::abort();
}

// Writes what fits into the socket without waiting; the reader then sees the peer close.
std::size_t write_what_fits(int sock, std::string_view bytes)
{
    std::size_t sent = 0;
    while (sent < bytes.size()) {
        ssize_t n = send(sock, bytes.data() + sent, bytes.size() - sent, MSG_DONTWAIT | MSG_NOSIGNAL);
        if (n <= 0)
            break;
        sent += static_cast<std::size_t>(n);
    }
    return sent;
}

OurReading our_read(std::string_view input)
{
    OurReading reading;
    int fds[2];
    if (socketpair(AF_UNIX, SOCK_STREAM, 0, fds) != 0)
        std::abort();
    reading.stream_size = write_what_fits(fds[1], input);
    close(fds[1]);
    HttpHeader header{};
    int complete = getHeader(fds[0], &header, 1);
    close(fds[0]);
    if (complete == 1) {
        vetrel::RequestFraming framing = vetrel::judge_request_framing(header.first);
        std::size_t body = framing.body == vetrel::RequestBody::sized ? static_cast<std::size_t>(framing.length) : 0;
        reading.header_size = header.totalLength;
        reading.message_end = reading.header_size + body;
        reading.accepted = framing.refusal == 0 && reading.message_end <= reading.stream_size;
        if (reading.accepted) {
            int port = 0;
            char *host = nullptr;
            std::free(getURL(header.first, &port, &host));
            std::free(host);
            reading.method = request;
            // An accepted request line is exactly METHOD SP TARGET SP VERSION.
            std::size_t method_end = input.find(' ');
            std::size_t target_end = input.find(' ', method_end + 1);
            reading.method_bytes = input.substr(0, method_end);
            reading.target = input.substr(method_end + 1, target_end - method_end - 1);
        }
    }
    destroyHeader(&header);
    return reading;
}

ReferenceReading &reading_of(http_parser *parser)
{
    return *static_cast<ReferenceReading *>(parser->data);
}

// Fed one byte at a time, so that the byte on which the message completes is known exactly.
ReferenceReading reference_read(std::string_view stream)
{
    ReferenceReading reading;
    http_parser_settings settings;
    http_parser_settings_init(&settings);
    settings.on_url = [](http_parser *parser, const char *at, std::size_t length) {
        reading_of(parser).url.append(at, length);
        return 0;
    };
    settings.on_headers_complete = [](http_parser *parser) {
        reading_of(parser).method = parser->method;
        return 0;
    };
    settings.on_message_complete = [](http_parser *parser) {
        reading_of(parser).complete = true;
        return 0;
    };
    http_parser parser;
    http_parser_init(&parser, HTTP_REQUEST);
    parser.data = &reading;
    for (std::size_t at = 0; at < stream.size() && !reading.complete; ++at) {
        http_parser_execute(&parser, &settings, stream.data() + at, 1);
        if (HTTP_PARSER_ERRNO(&parser) != HPE_OK) {
            reading.error = HTTP_PARSER_ERRNO(&parser);
            reading.error_at = at;
            return reading;
        }
        if (reading.complete)
            reading.message_end = at + 1;
    }
    return reading;
}

bool reference_knows_method(std::string_view method)
{
    for (int number = 0;; ++number) {
        std::string_view name = http_method_str(static_cast<http_method>(number));
        if (name == "<unknown>")
            return false;
        if (name == method)
            return true;
    }
}

// The stream as the reference reads it. Differences that cannot move a message boundary are
// neutralised first, keeping track of the size change before the message end:
// - a method name that the reference does not know becomes POST: it knows a fixed list, our reader
//   takes any token, and neither frames a request by a method other than CONNECT (which it knows);
// - Content-Length lines after the first, all equal to it (our reader accepts them, the reference
//   refuses any repeat), are renamed to a field of the same length that frames nothing;
// - a request target that the reference's URL grammar refuses becomes "/" ("a:1" for CONNECT):
//   it stops inside the request line, before any field, so nothing of the framing was compared.
struct ReferenceStream {
    std::string bytes;
    std::ptrdiff_t shift = 0;
    bool method_compared = true;
    bool target_compared = true;
};

std::size_t position_in(std::string_view stream, std::string_view part)
{
    return static_cast<std::size_t>(part.data() - stream.data());
}

void replace_part(ReferenceStream &reference, std::size_t at, std::size_t size, std::string_view by)
{
    reference.bytes.replace(at, size, by);
    reference.shift += static_cast<std::ptrdiff_t>(by.size()) - static_cast<std::ptrdiff_t>(size);
}

void rename_repeated_content_lengths(std::string &bytes, std::size_t header_size)
{
    constexpr std::string_view name = "content-length:";
    bool seen = false;
    for (std::size_t at = 0; at < header_size;) {
        if (strncasecmp(bytes.c_str() + at, name.data(), name.size()) == 0) {
            if (seen)
                bytes[at] = 'X';
            seen = true;
        }
        std::size_t line_end = bytes.find('\n', at);
        if (line_end == std::string::npos)
            break;
        at = line_end + 1;
    }
}

ReferenceStream neutralised(std::string_view stream, const OurReading &ours)
{
    ReferenceStream reference;
    reference.bytes.assign(stream);
    rename_repeated_content_lengths(reference.bytes, ours.header_size);
    if (!reference_knows_method(ours.method_bytes)) {
        replace_part(reference, 0, ours.method_bytes.size(), "POST");
        reference.method_compared = false;
    }
    return reference;
}

// The URL grammar refuses a target on one of its bytes, or on the space after it when the target
// stops where the grammar wants more (a scheme without "://").
bool refused_inside_target(const ReferenceReading &theirs, std::size_t target_at, std::size_t target_size)
{
    return theirs.error == HPE_INVALID_URL && theirs.error_at >= target_at &&
           theirs.error_at <= target_at + target_size;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    std::string_view input(reinterpret_cast<const char *>(data), size);
    OurReading ours = our_read(input);
    if (!ours.accepted)
        return 0;
    std::string_view stream = input.substr(0, ours.stream_size);
    ReferenceStream reference = neutralised(stream, ours);
    std::size_t target_at = position_in(stream, ours.target) + static_cast<std::size_t>(reference.shift);
    ReferenceReading theirs = reference_read(reference.bytes);
    if (refused_inside_target(theirs, target_at, ours.target.size())) {
        replace_part(reference, target_at, ours.target.size(), ours.method_bytes == "CONNECT" ? "a:1" : "/");
        reference.target_compared = false;
        theirs = reference_read(reference.bytes);
    }
    if (theirs.error != HPE_OK) {
        std::string what = std::string("the reference rejects it: ") + http_errno_name(theirs.error) +
                           " at byte " + std::to_string(theirs.error_at) + " of its stream";
        disagree(what.c_str(), stream);
    }
    if (!theirs.complete)
        disagree("the reference waits for more bytes", stream);
    if (static_cast<std::ptrdiff_t>(theirs.message_end) - reference.shift !=
        static_cast<std::ptrdiff_t>(ours.message_end))
        disagree("the message ends elsewhere", stream);
    if (reference.method_compared && ours.method != http_method_str(static_cast<http_method>(theirs.method)))
        disagree("another method", stream);
    if (reference.target_compared && theirs.url != ours.target)
        disagree("another request target", stream);
    return 0;
}
