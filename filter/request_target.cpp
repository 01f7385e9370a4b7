#include "request_target.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string_view>

#include "canonical_target.h"
#include "httpHeader.h"
#include "ownership.h"
#include "target_syntax.h"
#include "vetrel/debug_log.h"
#include "vetrel/globals.h"
#include "vetrel/httpHeader.h"
#include "vetrel/request_url.h"

namespace vetrel {

namespace {

constexpr std::string_view host_field_name = "Host:";

// Puts a new malloc'ed text in place of an old one; false when there is none (no memory).
bool replace_text(char *&text, char *replacement)
{
    if (!replacement)
        return false;
    std::free(text);
    text = replacement;
    return true;
}

// The request line's target: from after the method's blank to the next blank.
std::string_view target_of(std::string_view line)
{
    std::size_t blank = line.find(' ');
    if (blank == std::string_view::npos)
        return {};
    std::string_view rest = line.substr(blank + 1);
    return rest.substr(0, rest.find(' '));
}

bool drop_fragment(HeaderLine *request_line)
{
    std::string_view line = line_text(request_line);
    std::string_view target = target_of(line);
    std::string_view kept = without_fragment(target);
    if (kept.size() == target.size())
        return true;
    std::size_t cut = static_cast<std::size_t>(kept.data() + kept.size() - line.data());
    std::size_t resume = static_cast<std::size_t>(target.data() + target.size() - line.data());
    MallocText text(static_cast<char *>(std::malloc(line.size() - (resume - cut) + 1)));
    if (!text)
        return false;
    std::memcpy(text.get(), line.data(), cut);
    std::memcpy(text.get() + cut, line.data() + resume, line.size() - resume);
    text.get()[line.size() - (resume - cut)] = '\0';
    std::free(request_line->text);
    request_line->text = text.release();
    return true;
}

// The Host field's value as getHostName reads it; nothing when the request has none.
std::optional<std::string_view> host_field(HeaderLine *first)
{
    HeaderLine *line = find_field_line(first, host_field_name);
    if (!line)
        return std::nullopt;
    std::string_view value = line_text(line).substr(host_field_name.size());
    value.remove_prefix(std::min(value.find_first_not_of(' '), value.size()));
    return value.substr(0, value.find_first_of(" \r"));
}

// A path-only target names its host in the Host field, which must then be one that every peer
// reads alike.
bool target_is_readable(HeaderLine *first, std::string_view target, bool connect)
{
    if (!is_readable_target(target, connect))
        return false;
    if (connect || !target.starts_with('/'))
        return true;
    std::optional<std::string_view> host = host_field(first);
    return host && is_readable_host_field(*host);
}

bool request_line_is_absolute(const HeaderLine *first)
{
    const char *line = first && first->text ? first->text : "";
    const char *target = std::strchr(line, ' ');
    while (target && *target == ' ')
        ++target;
    return target && *target && *target != '/';
}

// The host the request's lists and connection use. An absolute request line decides it (a proxy
// must ignore Host then); a path-only line takes the Host field without its port.
void settle_hostname(const CycleState &cycle)
{
    if (cycle.absolute_url)
        return;
    MallocText host_field(getHostName(reqheader.first));
    if (!host_field)
        return;
    if (char *colon = std::strrchr(host_field.get(), ':'))
        *colon = '\0';
    std::free(hostname);
    hostname = host_field.release();
}

bool is_host_line(const HeaderLine *line)
{
    return line->text && begins_with_ci(line->text, host_field_name);
}

}  // namespace

TargetReading read_request_target(CycleState &cycle)
{
    if (!drop_fragment(reqheader.first))
        return TargetReading::out_of_memory;
    std::string_view target = target_of(line_text(reqheader.first));
    cycle.connect = isCONNECTRequest(reqheader.first) != 0;
    if (!target_is_readable(reqheader.first, target, cycle.connect))
        return TargetReading::malformed;
    cycle.encoded_query_mark = has_encoded_query_mark_in_path(target);
    char *host = nullptr;
    char *raw_url = getURL(reqheader.first, &cycle.port, &host);
    // A readable target always has a URL: only memory can be missing here.
    if (!raw_url) {
        std::free(host);
        return TargetReading::out_of_memory;
    }
    url = raw_url;
    hostname = host;
    cycle.absolute_url = request_line_is_absolute(reqheader.first);
    settle_hostname(cycle);
    char *decoded = decodeURL(url);
    if (decoded) {
        std::free(url);
        url = decoded;
    }
    // Every policy decision sees one form of the target.
    // Without memory for it the request is not served rather than judged in another form.
    if (!replace_text(url, canonical_url(url)) ||
        (hostname && !replace_text(hostname, canonical_host(hostname))))
        return TargetReading::out_of_memory;
    cycle.query = std::strchr(url, '?') != nullptr;
    dprintf(1, "The hostname id is [ %s ]\n", hostname ? hostname : "");
    return TargetReading::read;
}

bool retarget_to_host(const char *canonical_name)
{
    return replace_text(url, strdup(canonical_name)) &&
           replace_text(hostname, strdup(canonical_name));
}

bool name_judged_host(HeaderLine *request_line, const char *host, int port, int default_port)
{
    if (!request_line || !host)
        return false;
    char port_text[16] = "";
    if (port != default_port)
        std::snprintf(port_text, sizeof port_text, ":%d", port);
    std::size_t length =
        host_field_name.size() + 1 + std::strlen(host) + std::strlen(port_text) + 2;
    MallocText text(static_cast<char *>(std::malloc(length + 1)));
    HeaderLine *field = text ? createHeaderLine() : nullptr;
    if (!field)
        return false;
    std::snprintf(text.get(), length + 1, "Host: %s%s\r\n", host, port_text);
    field->text = text.release();
    for (HeaderLine *previous = request_line; previous->next;) {
        HeaderLine *line = previous->next;
        if (is_host_line(line)) {
            previous->next = line->next;
            destroyHeaderLine(line);
        } else {
            previous = line;
        }
    }
    field->next = request_line->next;
    request_line->next = field;
    return true;
}

}  // namespace vetrel
