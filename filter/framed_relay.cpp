#include "framed_relay.h"

#include <strings.h>

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string_view>

#include "httpHeader.h"
#include "ownership.h"
#include "vetrel/debug_log.h"
#include "vetrel/socket.h"
#include "request_outcome.h"

namespace vetrel {

namespace {

constexpr unsigned int copy_block = 16384;

// Decided before the length fields are looked at, because a 304 may carry the Content-Length of a
// body it does not send.
bool has_no_body(int code)
{
    return (code >= 100 && code < 200) || code == 204 || code == 304;
}

// Copies exactly count bytes, or until the upstream closes when count is negative.
FramedEnd copy_bytes(int upstream, int client, int timeout, long count, const RelayWitness *witness)
{
    char buffer[copy_block];
    bool until_close = count < 0;
    while (until_close || count > 0) {
        unsigned int capacity =
            until_close ? copy_block : static_cast<unsigned int>(std::min<long>(count, copy_block));
        char status = 0;
        int got = readFromSocket(upstream, buffer, capacity, &status, timeout,
                                 static_cast<int>(capacity));
        if (got > 0 && witness)
            (*witness)(buffer, static_cast<std::size_t>(got));
        if (got > 0 && sendToSocket(client, buffer, got, timeout) != 0)
            return FramedEnd::broken;
        note_delivered(got);
        if (!until_close)
            count -= got;
        if (status == 2 || status == 3)
            return FramedEnd::broken;
        if (status == 1 && got < static_cast<int>(capacity))
            return until_close ? FramedEnd::until_close
                               : (count == 0 ? FramedEnd::whole : FramedEnd::broken);
    }
    return FramedEnd::whole;
}

// Reads one framing line and passes it on; null when it cannot be read whole.
MallocText pass_line(int upstream, int client, int timeout, const RelayWitness *witness)
{
    int length = 0;
    unsigned char status = 0;
    MallocText line(getSocketLine1(upstream, &length, &status, timeout));
    if (line && witness)
        (*witness)(line.get(), static_cast<std::size_t>(length));
    if (!line || status != 0 || sendToSocket(client, line.get(), length, timeout) != 0)
        return nullptr;
    return line;
}

bool is_empty_line(std::string_view line)
{
    return line == "\r\n" || line == "\n";
}

FramedEnd copy_chunks(int upstream, int client, int timeout, const RelayWitness *witness)
{
    for (;;) {
        MallocText size_line = pass_line(upstream, client, timeout, witness);
        if (!size_line)
            return FramedEnd::broken;
        unsigned int size = getChunkSize(size_line.get());
        if (size == VETREL_CHUNK_SIZE_INVALID)
            return FramedEnd::broken;
        if (size == 0)
            break;
        // The chunk's data and the line end that closes it.
        if (copy_bytes(upstream, client, timeout, static_cast<long>(size) + 2, witness) !=
            FramedEnd::whole)
            return FramedEnd::broken;
    }
    for (;;) {
        MallocText trailer = pass_line(upstream, client, timeout, witness);
        if (!trailer)
            return FramedEnd::broken;
        if (is_empty_line(trailer.get()))
            return FramedEnd::whole;
    }
}

}  // namespace

bool has_chunked_coding(HeaderLine *response)
{
    MallocText coding(getTransferEncoding(response));
    return coding && strcasecmp(coding.get(), "chunked") == 0;
}

namespace {

constexpr std::string_view content_length_name = "Content-Length:";
constexpr std::string_view transfer_encoding_name = "Transfer-Encoding:";

bool is_framing_field(std::string_view text) noexcept
{
    return begins_with_ci(text, content_length_name) || begins_with_ci(text, transfer_encoding_name);
}

// The line already reads as wanted, by our accessors and by any client: the name, blanks, then
// exactly the wanted value and its line end (letters in any case).
bool says_plainly(std::string_view text, std::string_view name, std::string_view wanted_line) noexcept
{
    std::string_view value = text.substr(name.size());
    value.remove_prefix(std::min(value.find_first_not_of(' '), value.size()));
    std::string_view wanted = wanted_line.substr(name.size() + 1);
    return value.size() == wanted.size() && begins_with_ci(value, wanted);
}

}  // namespace

bool restate_response_framing(HeaderLine *response, const ResponseFraming &framing) noexcept
{
    char wanted[64] = "";
    std::string_view kept_name;
    if (framing.body == ResponseBody::sized) {
        kept_name = content_length_name;
        std::snprintf(wanted, sizeof wanted, "Content-Length: %" PRId64 "\r\n", framing.length);
    } else if (framing.body == ResponseBody::chunked) {
        kept_name = transfer_encoding_name;
        std::snprintf(wanted, sizeof wanted, "Transfer-Encoding: chunked\r\n");
    }
    bool kept = false;
    for (HeaderLine *previous = response; previous && previous->next;) {
        HeaderLine *line = previous->next;
        std::string_view text = line_text(line);
        if (!is_framing_field(text)) {
            previous = line;
            continue;
        }
        if (!kept && !kept_name.empty() && begins_with_ci(text, kept_name)) {
            kept = true;
            if (!says_plainly(text, kept_name, wanted)) {
                char *restated = malloc_copy(wanted);
                if (!restated)
                    return false;
                std::free(line->text);
                line->text = restated;
            }
            previous = line;
            continue;
        }
        previous->next = line->next;
        destroyHeaderLine(line);
    }
    return true;
}

FramedEnd relay_framed_body(HeaderLine *response, int upstream, int client, int timeout,
                            const RelayWitness *witness)
{
    if (has_no_body(getResponseCode(response)))
        return FramedEnd::whole;
    if (has_chunked_coding(response))
        return copy_chunks(upstream, client, timeout, witness);
    long length = getContentLength(response);
    if (length > 0)
        return copy_bytes(upstream, client, timeout, length, witness);
    MallocText zero(getContentLength1(response));
    if (zero)
        return FramedEnd::whole;
    dprintf(7, "relaying the body until the server closes\n");
    return copy_bytes(upstream, client, timeout, -1, witness);
}

FramedEnd relay_until_close(int upstream, int client, int timeout)
{
    dprintf(7, "relaying the body until the server closes\n");
    return copy_bytes(upstream, client, timeout, -1, nullptr);
}

}  // namespace vetrel
