// The normalised request URL that every policy decision is taken on (host, then path and query,
// no scheme, no port, no final slash, bounded length), its host and port, percent decoding, the
// numeric-host test, a response's Last-Modified date and white-space trimming.
#include "vetrel/request_url.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string_view>

#include "httpHeader.h"
#include "ownership.h"
#include "vetrel/debug_log.h"
#include "vetrel/globals.h"
#include "vetrel/util.h"
#include "util/white_space.h"

namespace {

using vetrel::is_white_space;
using vetrel::line_text;
using vetrel::malloc_copy;

constexpr int default_port = 80;
constexpr std::string_view cut_marker = "...";

using MallocString = vetrel::MallocText;

bool is_digit(char c)
{
    return c >= '0' && c <= '9';
}

// The first word of the request line, at most 14 characters of it.
void copy_method(std::string_view method)
{
    int shown = static_cast<int>(std::min(method.size(), sizeof request - 1));
    std::snprintf(request, sizeof request, "%.*s", shown, method.data());
}

// The URL text: from after the method and the spaces that follow it to the last non-space
// before " HTTP" (or, failing that, " http"); empty when the line has no version.
std::string_view url_text(std::string_view line, std::size_t method_end)
{
    std::size_t start = method_end;
    while (start < line.size() && line[start] == ' ')
        ++start;
    std::string_view rest = line.substr(std::min(start, line.size()));
    std::size_t version = rest.find(" HTTP");
    if (version == std::string_view::npos)
        version = rest.find(" http");
    if (version == std::string_view::npos)
        return {};
    std::size_t end = rest.find_last_not_of(' ', version);
    return rest.substr(0, end == std::string_view::npos ? 0 : end + 1);
}

// A port text that is a plain decimal number from 1 to 65535; -1 for anything else, so that a
// value that would wrap (65561 to 25) or trail garbage ("80x") never names a port.
int parse_port(std::string_view text)
{
    long port = vetrel::parse_plain_decimal(text, 65535);
    return port >= 1 ? static_cast<int>(port) : -1;
}

struct Target {
    std::string_view host;
    std::string_view rest;  // what follows the host in the URL
    int port = default_port;
};

// Absolute form: a '/' among the first eight characters marks a scheme, and the host starts two
// characters after it; the host ends at ':', '/' or a space, and a port may follow the ':'.
bool split_absolute(std::string_view text, Target &target)
{
    std::size_t host_start = 0;
    std::size_t scheme_slash = text.substr(0, 8).find('/');
    if (scheme_slash != std::string_view::npos)
        host_start = std::min(scheme_slash + 2, text.size());
    std::size_t host_end = text.find_first_of(":/ ", host_start);
    if (host_end == std::string_view::npos)
        host_end = text.size();
    target.host = text.substr(host_start, host_end - host_start);
    std::size_t after = host_end;
    if (host_end < text.size() && text[host_end] == ':') {
        std::size_t port_end = text.find_first_of("/ ", host_end + 1);
        if (port_end == std::string_view::npos)
            port_end = text.size();
        target.port = parse_port(text.substr(host_end + 1, port_end - host_end - 1));
        if (target.port < 0)
            return false;
        after = port_end;
    }
    target.rest = text.substr(after);
    return true;
}

// Relative form: the host and port come from the Host field's value.
bool split_host_field(std::string_view value, Target &target)
{
    std::size_t colon = value.find(':');
    target.host = value.substr(0, colon);
    if (colon != std::string_view::npos) {
        target.port = parse_port(value.substr(colon + 1));
        if (target.port < 0)
            return false;
    }
    return true;
}

// Copies bytes to dest (an empty view may have no data at all); returns the end of the copy.
char *put(char *dest, std::string_view bytes)
{
    if (!bytes.empty())
        std::memcpy(dest, bytes.data(), bytes.size());
    return dest + bytes.size();
}

// host followed by rest, one final '/' dropped, cut after 500 characters with "..." appended.
char *join_url(std::string_view host, std::string_view rest)
{
    std::size_t length = host.size() + rest.size();
    char last = !rest.empty() ? rest.back() : !host.empty() ? host.back() : '\0';
    if (last == '/')
        --length;
    dprintf(6, "inside getURL\n");
    std::string_view suffix;
    if (length > VETREL_MAX_URL) {
        dprintf(6, "as the lenth of the url is more than 500 so trimming it \n");
        length = VETREL_MAX_URL;
        suffix = cut_marker;
    }
    auto *joined = static_cast<char *>(std::malloc(length + suffix.size() + 1));
    if (!joined)
        return nullptr;
    std::size_t from_host = std::min(length, host.size());
    char *end = put(joined, host.substr(0, from_host));
    end = put(end, rest.substr(0, length - from_host));
    *put(end, suffix) = '\0';
    return joined;
}

char *invalid_request()
{
    dprintf(2, "invalid Request Header\n");
    dprintf(6, "exiting getURL\n");
    return nullptr;
}

char *no_host_field()
{
    dprintf(2, "No Host field in header\n");
    dprintf(6, "exiting getURL\n");
    return nullptr;
}

bool is_hex(char c)
{
    return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

char to_lower(char c)
{
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

}  // namespace

extern "C" {

char *getURL(HeaderLine *first, int *port, char **host) noexcept
{
    dprintf(6, "inside getURL\n");
    std::string_view line = line_text(first);
    std::size_t method_end = 0;
    while (method_end < line.size() && !is_white_space(line[method_end]))
        ++method_end;
    copy_method(line.substr(0, method_end));

    std::string_view text = url_text(line, method_end);
    if (text.empty())
        return invalid_request();
    Target target;
    MallocString host_field;
    if (text.front() != '/') {
        if (!split_absolute(text, target))
            return invalid_request();
    } else {
        host_field.reset(getHostName(first));
        if (!host_field)
            return no_host_field();
        if (!split_host_field(host_field.get(), target))
            return invalid_request();
    }
    std::string_view rest = text.front() == '/' ? text : target.rest;

    MallocString host_copy(malloc_copy(target.host));
    MallocString result(host_copy ? join_url(target.host, rest) : nullptr);
    if (!result) {
        dprintf(1, "system unable to allocate memory-\n");
        return nullptr;
    }
    if (port)
        *port = target.port;
    if (host)
        *host = host_copy.release();
    return result.release();
}

char *decodeURL(const char *text) noexcept
{
    if (!text)
        return nullptr;
    std::string_view source(text);
    auto *decoded = static_cast<char *>(std::malloc(source.size() + 1));
    if (!decoded)
        return nullptr;
    std::size_t out = 0;
    std::size_t at = 0;
    while (at < source.size()) {
        std::size_t escape = source.find('%', at);
        std::size_t plain_end = escape == std::string_view::npos ? source.size() : escape;
        out = static_cast<std::size_t>(put(decoded + out, source.substr(at, plain_end - at)) - decoded);
        at = plain_end;
        if (at == source.size())
            break;
        if (at + 2 < source.size() && is_hex(source[at + 1]) && is_hex(source[at + 2])) {
            char byte = hexToChar(to_lower(source[at + 1]), to_lower(source[at + 2]));
            if (byte == '\0')
                break;
            decoded[out++] = byte;
            at += 3;
        } else {
            decoded[out++] = '%';
            ++at;
        }
    }
    decoded[out] = '\0';
    return decoded;
}

int isHex(char c) noexcept
{
    return is_hex(c) ? 1 : 0;
}

char hexToChar(char first, char second) noexcept
{
    auto value = [](char digit) { return is_digit(digit) ? digit - '0' : digit - 'a' + 10; };
    return static_cast<char>(static_cast<unsigned>(value(first) * 16 + value(second)) & 0xFFu);
}

int isAnIP(const char *host) noexcept
{
    if (!host || !*host)
        return 0;
    return is_digit(host[std::strlen(host) - 1]) ? 1 : 0;
}

char *getModificationTime(HeaderLine *first) noexcept
{
    constexpr std::string_view name = "Last-Modified: ";
    HeaderLine *line = vetrel::find_field_line(first, name);
    if (!line)
        return nullptr;
    std::string_view date = line_text(line).substr(name.size());
    // The line's last two characters are taken for its CR LF, whatever they are.
    return malloc_copy(date.substr(0, date.size() >= 2 ? date.size() - 2 : 0));
}

char *lTrim(char *text) noexcept
{
    if (!text)
        return nullptr;
    while (is_white_space(*text))
        ++text;
    return text;
}

char *rTrim(char *text) noexcept
{
    return strcrop(text);
}

char *Trim(char *text) noexcept
{
    return lTrim(rTrim(text));
}

}  // extern "C"
