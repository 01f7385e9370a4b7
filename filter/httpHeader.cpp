// The header model: a header is kept as the list of its raw lines and every question or change is
// answered by finding the first line that begins with a field name. Reading goes through the
// socket layer's line reader, so no byte after the header's empty line is taken from the socket.
#include "httpHeader.h"

#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "c_boundary.h"
#include "http_syntax.h"
#include "ownership.h"
#include "socket_batch.h"
#include "transport.h"
#include "vetrel/debug_log.h"
#include "vetrel/socket.h"

namespace vetrel {

namespace {

char ascii_lower(char c) noexcept
{
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

}  // namespace

bool begins_with_ci(std::string_view text, std::string_view prefix) noexcept
{
    if (text.size() < prefix.size())
        return false;
    for (std::size_t i = 0; i < prefix.size(); ++i)
        if (ascii_lower(text[i]) != ascii_lower(prefix[i]))
            return false;
    return true;
}

HeaderLine *find_field_line(HeaderLine *first, std::string_view name) noexcept
{
    for (HeaderLine *line = first; line; line = line->next)
        if (line->text && begins_with_ci(line->text, name))
            return line;
    return nullptr;
}

long parse_plain_decimal(std::string_view digits, long limit) noexcept
{
    std::int64_t value = 0;
    return http::parse_decimal(digits, limit, value) ? static_cast<long>(value) : -1;
}

std::string header_text(const HeaderLine *first, std::string_view name)
{
    std::string text;
    for (const HeaderLine *line = first; line; line = line->next)
        if (line->text && (name.empty() || begins_with_ci(line->text, name)))
            text += line->text;
    return text;
}

std::string content_coding(HeaderLine *first)
{
    constexpr std::string_view name = "Content-Encoding:";
    constexpr std::size_t shown = 80;
    std::string codings;
    for (HeaderLine *line = find_field_line(first, name); line;
         line = find_field_line(line->next, name)) {
        std::string_view list = line_text(line).substr(name.size());
        while (!list.empty()) {
            std::size_t comma = list.find(',');
            std::string_view item = list.substr(0, comma);
            list = comma == std::string_view::npos ? std::string_view() : list.substr(comma + 1);
            std::size_t start = item.find_first_not_of(" \t\r\n");
            if (start == std::string_view::npos)
                continue;
            item = item.substr(start, item.find_last_not_of(" \t\r\n") - start + 1);
            if (item.size() == 8 && begins_with_ci(item, "identity"))
                continue;
            if (!codings.empty())
                codings += ", ";
            codings.append(item.substr(0, shown));
            if (codings.size() >= shown)
                return codings.substr(0, shown);
        }
    }
    return codings;
}

char *malloc_copy(std::string_view bytes) noexcept
{
    auto *copy = static_cast<char *>(std::malloc(bytes.size() + 1));
    if (!copy)
        return nullptr;
    if (!bytes.empty())
        std::memcpy(copy, bytes.data(), bytes.size());
    copy[bytes.size()] = '\0';
    return copy;
}

}  // namespace vetrel

namespace {

using vetrel::begins_with_ci;
using vetrel::find_field_line;
using vetrel::line_text;
using vetrel::malloc_copy;

// The value of a field line: after the name and any spaces, up to the first of stops.
std::string_view field_value(std::string_view text, std::size_t name_length, std::string_view stops)
{
    std::size_t start = name_length;
    while (start < text.size() && text[start] == ' ')
        ++start;
    std::size_t end = text.find_first_of(stops, start);
    if (end == std::string_view::npos)
        end = text.size();
    return text.substr(start, end - start);
}

char *copy_field_value(HeaderLine *first, std::string_view name, std::string_view stops)
{
    HeaderLine *line = find_field_line(first, name);
    if (!line)
        return nullptr;
    return malloc_copy(field_value(line->text, name.size(), stops));
}

// Leading spaces skipped, then word compared case-sensitively over its own length.
bool starts_with_word(std::string_view text, std::string_view word)
{
    std::size_t start = text.find_first_not_of(' ');
    return start != std::string_view::npos && text.substr(start).starts_with(word);
}

bool contains(std::string_view text, std::string_view needle)
{
    return text.find(needle) != std::string_view::npos;
}

// Puts new_text in place of the line's text; on allocation failure the line stays as it was.
void replace_text(HeaderLine *line, std::string_view new_text)
{
    char *copy = malloc_copy(new_text);
    if (!copy) {
        dprintf(1, "system unable to allocate memmory\n");
        return;
    }
    std::free(line->text);
    line->text = copy;
}

void replace_field_line(HeaderLine *first, std::string_view name, std::string_view new_text)
{
    if (HeaderLine *line = find_field_line(first, name))
        replace_text(line, new_text);
}

void replace_every_field_line(HeaderLine *first, std::string_view name, std::string_view new_text)
{
    for (HeaderLine *line = find_field_line(first, name); line;
         line = find_field_line(line->next, name))
        replace_text(line, new_text);
}

// A matching line holds its field name and "keep-alive", so it is always longer than the
// replacement and the text can be overwritten where it is.
void overwrite_in_place(HeaderLine *line, std::string_view replacement)
{
    if (std::strlen(line->text) < replacement.size())
        return;
    std::memcpy(line->text, replacement.data(), replacement.size());
    line->text[replacement.size()] = '\0';
}

int poll_timeout_ms(int timeout_seconds)
{
    if (timeout_seconds < 0)
        return -1;
    return timeout_seconds > INT_MAX / 1000 ? INT_MAX : timeout_seconds * 1000;
}

// Waits until the socket takes more bytes: false on time-out or failure.
bool wait_writable(int sock, int timeout_seconds)
{
    pollfd waiting{sock, POLLOUT, 0};
    for (;;) {
        int ready = vetrel::transport_poll(&waiting, 1, poll_timeout_ms(timeout_seconds));
        if (ready > 0)
            return true;
        if (ready == 0 || errno != EINTR)
            return false;
    }
}

// Sends every byte without raising SIGPIPE; a send that takes only part of the bytes is
// continued once the socket is writable again. Returns false on time-out or failure, with
// sent holding the bytes that went out.
bool send_all(int sock, const char *data, std::size_t length, int timeout_seconds, std::size_t &sent)
{
    sent = 0;
    while (sent < length) {
        ssize_t result =
            vetrel::transport_send(sock, data + sent, length - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (result > 0) {
            sent += static_cast<std::size_t>(result);
            if (sent < length && !wait_writable(sock, timeout_seconds))
                return false;
            continue;
        }
        if (result == 0)
            return false;
        if (errno == EINTR)
            continue;
        if ((errno != EAGAIN && errno != EWOULDBLOCK) || !wait_writable(sock, timeout_seconds))
            return false;
    }
    return true;
}

}  // namespace

namespace {

// The empty line that ends a header: CR LF (a bare LF does not end it).
bool ends_header(std::string_view line)
{
    return line.size() >= 2 && line[0] == '\r' && line[1] == '\n';
}

// Judges the lines waiting in the socket as getHeader's loop would take them, from the counts of
// the lines it already has.
class HeaderLineJudge {
public:
    explicit HeaderLineJudge(const HttpHeader &header)
        : total_(header.totalLength), lines_(header.lineCount)
    {
    }
    vetrel::LineVerdict operator()(std::string_view line)
    {
        // A line the line reader would cut at its maximum length is left to it.
        if (line.size() > VETREL_MAX_HEADER_LINE)
            return vetrel::LineVerdict::stop;
        total_ += line.size();
        lines_ += 1;
        if (total_ > VETREL_MAX_HEADER_BYTES || lines_ > VETREL_MAX_HEADER_LINES ||
            ends_header(line))
            return vetrel::LineVerdict::take_and_stop;
        return vetrel::LineVerdict::take;
    }

private:
    std::size_t total_;
    std::size_t lines_;
};

// The next line of a batch as getSocketLine would have returned it: a zero-filled buffer of the
// size it starts with (512 bytes, more for a longer line), with the same traces.
char *next_batch_line(const char *batch, std::size_t end, std::size_t &at, int &length,
                      unsigned char &status)
{
    vetrel::trace_line_read(length);
    const void *lf = std::memchr(batch + at, '\n', end - at);
    std::size_t size = lf ? static_cast<std::size_t>(static_cast<const char *>(lf) - (batch + at)) + 1
                          : end - at;
    char *line = static_cast<char *>(std::calloc(std::max<std::size_t>(size, 512) + 1, 1));
    if (!line) {
        status = VETREL_LINE_FAILED;
        length = 0;
        return nullptr;
    }
    std::memcpy(line, batch + at, size);
    at += size;
    length = static_cast<int>(size);
    // A batch cut short by a failed read ends with a partial line, as a closed peer would leave.
    status = lf ? VETREL_LINE_COMPLETE : VETREL_LINE_CLOSED;
    return line;
}

}  // namespace

extern "C" {

HeaderLine *createHeaderLine(void) noexcept
{
    return static_cast<HeaderLine *>(std::calloc(1, sizeof(HeaderLine)));
}

void destroyHeaderLine(HeaderLine *line) noexcept
{
    if (!line)
        return;
    std::free(line->text);
    std::free(line);
}

void destroyHeader(HttpHeader *header) noexcept
{
    dprintf(6, "inside destroyHeader\n");
    if (header && header->first) {
        HeaderLine *line = header->first;
        while (line) {
            HeaderLine *next = line->next;
            destroyHeaderLine(line);
            line = next;
        }
        header->first = nullptr;
    }
    dprintf(6, "exiting destroyHeader\n");
}

int getHeader(int sock, HttpHeader *header, int timeout) noexcept
{
    return vetrel::guarded(__func__, 0, [&] {
        dprintf(6, "inside getHeader\n");
        if (!header) {
            dprintf(6, "exiting getHeader--by returning 0\n");
            return 0;
        }
        header->lineCount = 0;
        header->totalLength = 0;
        header->first = createHeaderLine();
        // Lines that already wait whole are taken in one read, exactly those the loop below would
        // take one by one (the same limits and the same end), so the socket keeps the same bytes.
        char batch[16384];
        std::size_t batch_end = 0;
        std::size_t batch_at = 0;
        for (HeaderLine *current = header->first; current; current = current->next) {
            int length = VETREL_MAX_HEADER_LINE;
            unsigned char status = VETREL_LINE_COMPLETE;
            if (batch_at == batch_end) {
                batch_at = 0;
                batch_end =
                    vetrel::take_whole_lines(sock, batch, sizeof batch, HeaderLineJudge(*header));
            }
            if (batch_at < batch_end)
                current->text = next_batch_line(batch, batch_end, batch_at, length, status);
            else
                current->text = getSocketLine(sock, &length, &status, timeout);
            if (status != VETREL_LINE_COMPLETE || !current->text)
                break;
            header->totalLength += static_cast<uint32_t>(length);
            header->lineCount += 1;
            if (header->totalLength > VETREL_MAX_HEADER_BYTES ||
                header->lineCount > VETREL_MAX_HEADER_LINES)
                break;
            if (ends_header(std::string_view(current->text, static_cast<std::size_t>(length)))) {
                dprintf(6, "destroy header executed\n");
                dprintf(6, "exiting getHeader\n");
                return 1;
            }
            current->next = createHeaderLine();
        }
        dprintf(6, "exiting getHeader--by returning 0\n");
        return 0;
    });
}

int sendHeader(int sock, HttpHeader *header, int timeout) noexcept
{
    dprintf(6, "inside-- sendHeader\n");
    std::size_t total = 0;
    for (HeaderLine *line = header ? header->first : nullptr; line; line = line->next)
        total += line_text(line).size();
    vetrel::MallocText buffer(
        total <= static_cast<std::size_t>(INT_MAX) ? static_cast<char *>(std::malloc(total + 1))
                                                   : nullptr);
    if (!buffer) {
        dprintf(1, "system unable to allocate memory-\n");
        return 0;
    }
    std::size_t used = 0;
    for (HeaderLine *line = header ? header->first : nullptr; line; line = line->next) {
        std::string_view text = line_text(line);
        if (!text.empty())
            std::memcpy(buffer.get() + used, text.data(), text.size());
        used += text.size();
    }

    std::size_t sent = 0;
    bool complete = send_all(sock, buffer.get(), total, timeout, sent);
    dprintf(7, "no of bytesent = %d-----\n", static_cast<int>(sent));
    if (!complete || sent == 0) {
        dprintf(7, "exiting sendHeader with return 0\n");
        return 0;
    }
    dprintf(6, "exiting sendHeader with return 1\n");
    return static_cast<int>(sent);
}

int beginsWithCI(const char *text, const char *prefix) noexcept
{
    if (!text || !prefix)
        return 0;
    return begins_with_ci(text, prefix) ? 1 : 0;
}

int isPOSTRequest(HeaderLine *first) noexcept
{
    return starts_with_word(line_text(first), "POST") ? 1 : 0;
}

int isPROPPATCHRequest(HeaderLine *first) noexcept
{
    return starts_with_word(line_text(first), "PROPPATCH") ? 1 : 0;
}

int isPROPFINDRequest(HeaderLine *first) noexcept
{
    return starts_with_word(line_text(first), "PROPFIND") ? 1 : 0;
}

int isHEADRequest(HeaderLine *first) noexcept
{
    return starts_with_word(line_text(first), "HEAD") ? 1 : 0;
}

int isCONNECTRequest(HeaderLine *first) noexcept
{
    std::string_view text = line_text(first);
    std::size_t start = 0;
    while (start < text.size() && text[start] == ' ') {
        dprintf(7, "%d\n", static_cast<int>(start));
        ++start;
    }
    return text.substr(start).starts_with("CONNECT") ? 1 : 0;
}

int isAuthPresent(HeaderLine *first) noexcept
{
    return starts_with_word(line_text(first), "Proxy-Authorization") ? 1 : 0;
}

int getResponseCode(HeaderLine *first) noexcept
{
    std::string_view text = line_text(first);
    std::size_t word = text.find_first_not_of(' ');
    std::size_t space = word == std::string_view::npos ? word : text.find(' ', word);
    if (space == std::string_view::npos)
        return -1;
    std::size_t code = space + 1;
    if (code >= text.size() || text[code] < '0' || text[code] > '9')
        return -1;
    // Only the first character must be a digit; the other two count with whatever code they
    // have (a missing one as the terminating NUL), as the status was always read.
    auto digit_at = [&](std::size_t at) {
        return (at < text.size() ? static_cast<signed char>(text[at]) : 0) - '0';
    };
    return digit_at(code) * 100 + digit_at(code + 1) * 10 + digit_at(code + 2);
}

char *getFieldValue(HeaderLine *first, const char *name) noexcept
{
    return name ? copy_field_value(first, name, " \r") : nullptr;
}

char *getFieldValue1(HeaderLine *first, const char *name) noexcept
{
    return name ? copy_field_value(first, name, "\r") : nullptr;
}

char *getHostName(HeaderLine *first) noexcept
{
    return copy_field_value(first, "Host:", " \r");
}

char *getTransferEncoding(HeaderLine *first) noexcept
{
    return copy_field_value(first, "Transfer-Encoding:", " \r");
}

char *getContentCoding(HeaderLine *first) noexcept
{
    return copy_field_value(first, "Content-Encoding:", " \r");
}

char *getAuthType(HeaderLine *first) noexcept
{
    return copy_field_value(first, "Proxy-Authorization:", " \r");
}

char *getContentType(HeaderLine *first) noexcept
{
    return copy_field_value(first, "Content-Type:", " \r;");
}

char *isPragmaNoCache(HeaderLine *first) noexcept
{
    return copy_field_value(first, "Pragma: no-cache", "\r");
}

long getContentLength(HeaderLine *first) noexcept
{
    constexpr std::string_view name = "Content-Length:";
    HeaderLine *line = find_field_line(first, name);
    if (!line)
        return 0;
    std::string_view value = field_value(line->text, name.size(), "\r");
    // Anything but a plain decimal number counts as no length, so that a signed or garbled
    // value can never size a read.
    long length = vetrel::parse_plain_decimal(value, LONG_MAX);
    if (length < 0)
        length = 0;
    int shown = value.size() > static_cast<std::size_t>(INT_MAX) ? INT_MAX : static_cast<int>(value.size());
    dprintf(7, "%ld:%.*s\n", length, shown, value.data());
    return length;
}

char *getContentLength1(HeaderLine *first) noexcept
{
    constexpr std::string_view name = "Content-Length:";
    HeaderLine *line = find_field_line(first, name);
    if (!line)
        return nullptr;
    std::string_view value = field_value(line->text, name.size(), "\r");
    if (!value.starts_with('0'))
        return nullptr;
    return malloc_copy(field_value(value, 1, "\r"));
}

void modContentLength(HeaderLine *first, long length) noexcept
{
    dprintf(6, "inside modContentLength\n");
    if (HeaderLine *line = find_field_line(first, "Content-Length:")) {
        char text[48];
        int written = std::snprintf(text, sizeof text, "Content-Length: %ld\r\n", length);
        if (written > 0 && static_cast<std::size_t>(written) < sizeof text)
            replace_text(line, std::string_view(text, static_cast<std::size_t>(written)));
    }
    dprintf(6, "exiting modContentLength\n");
}

void modAccept(HeaderLine *first) noexcept
{
    dprintf(6, "inside modAccept\n");
    replace_field_line(first, "Accept:", "Accept: */*\r\n");
    dprintf(6, "exiting modAccept\n");
}

void modAcceptLanguage(HeaderLine *first) noexcept
{
    dprintf(6, "inside modAcceptLanguage\n");
    replace_field_line(first, "Accept-Language:", "Accept-Language: en-us\r\n");
    dprintf(6, "exiting modAcceptLanguage\n");
}

void modHTTPver(HeaderLine *first) noexcept
{
    constexpr std::string_view old_version = "HTTP/1.1";
    constexpr std::string_view new_version = "HTTP/1.0\r\n";
    dprintf(6, "modHTTPver\n");
    HeaderLine *line = first;
    std::size_t at = std::string_view::npos;
    for (; line; line = line->next)
        if ((at = line_text(line).find(old_version)) != std::string_view::npos)
            break;
    if (!line) {
        dprintf(6, "modHTTPver\n");
        return;
    }
    vetrel::MallocText text(static_cast<char *>(std::malloc(at + new_version.size() + 1)));
    if (!text) {
        dprintf(1, "system unable to allocate memmory\n");
        return;
    }
    std::memcpy(text.get(), line->text, at);
    std::memcpy(text.get() + at, new_version.data(), new_version.size());
    text.get()[at + new_version.size()] = '\0';
    std::free(line->text);
    line->text = text.release();
    dprintf(6, "modHTTPver\n");
}

void removeContentLength(HeaderLine *first) noexcept
{
    dprintf(6, "inside removeContentLength\n");
    if (first) {
        HeaderLine *previous = first;
        HeaderLine *line = find_field_line(first->next, "Content-Length:");
        if (line) {
            while (previous->next != line)
                previous = previous->next;
            previous->next = line->next;
            destroyHeaderLine(line);
        }
    }
    dprintf(6, "exiting removeContentLength\n");
}

void removeContentCoding(HeaderLine *first) noexcept
{
    dprintf(6, "inside removeContentCoding\n");
    replace_field_line(first, "Content-Encoding:", "Content-Encoding: identity\r\n");
    dprintf(6, "exiting removeContentCoding\n");
}

void removeAcceptCoding(HeaderLine *first) noexcept
{
    dprintf(6, "inside removeAcceptCoding\n");
    // Every line: an origin may read a second Accept-Encoding line as well as the first, and a
    // body in a coding it names would reach the phrase scoring unreadable.
    replace_every_field_line(first, "Accept-Encoding:", "Accept-Encoding: identity\r\n");
    dprintf(6, "exiting removeAcceptCoding\n");
}

void removeTransferEncoding(HeaderLine *first) noexcept
{
    dprintf(6, "inside removeTransferEncoding\n");
    replace_field_line(first, "Transfer-Encoding:", "Transfer-Encoding: identity\r\n");
    dprintf(6, "exiting removeTransferEncoding\n");
}

void removePersistent(HeaderLine *first) noexcept
{
    dprintf(6, "inside removePersistent\n");
    for (HeaderLine *line = first; line; line = line->next) {
        std::string_view text = line_text(line);
        if (!contains(text, "keep-alive") && !contains(text, "Keep-Alive"))
            continue;
        if (begins_with_ci(text, "Connection:"))
            overwrite_in_place(line, "Connection: Close\r\n");
        else if (begins_with_ci(text, "Proxy-Connection:"))
            overwrite_in_place(line, "Proxy-Connection: Close\r\n");
    }
    dprintf(6, "exiting removePersistent\n");
}

int isconnectionclosed(HeaderLine *first) noexcept
{
    dprintf(6, "inside isconnectionclosed\n");
    for (HeaderLine *line = first; line; line = line->next) {
        std::string_view text = line_text(line);
        bool says_close = contains(text, "close") || contains(text, "CLOSE");
        if (says_close && (begins_with_ci(text, "Connection:") || begins_with_ci(text, "Proxy-Connection:")))
            return 1;
    }
    dprintf(6, "exiting isconnectionclosed\n");
    return 0;
}

int ShowAuth(HeaderLine *first) noexcept
{
    constexpr std::size_t scheme_at = 21;  // after "Proxy-Authorization:" and one space
    dprintf(6, "inside ShowAuth\n");
    HeaderLine *line = find_field_line(first, "Proxy-Authorization:");
    if (!line) {
        dprintf(6, "the authorization statement not present\n");
        return 0;
    }
    std::string_view text = line->text;
    std::string_view scheme = text.substr(std::min(scheme_at, text.size()), 4);
    dprintf(7, "the authtype ---->%.*s\n", static_cast<int>(scheme.size()), scheme.data());
    int result = scheme == "NTLM" ? 1 : 2;
    dprintf(7, "ShowAuth returns %d\n", result);
    return result;
}

}  // extern "C"
