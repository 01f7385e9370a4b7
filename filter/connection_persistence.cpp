#include "connection_persistence.h"

#include <cstdlib>
#include <string_view>

#include "httpHeader.h"

namespace vetrel {

namespace {

constexpr std::string_view connection_names[] = {"Connection:", "Proxy-Connection:"};

struct ConnectionTokens {
    bool close = false;
    bool keep_alive = false;
};

bool equals_ci(std::string_view text, std::string_view word)
{
    return text.size() == word.size() && begins_with_ci(text, word);
}

std::string_view trimmed(std::string_view text)
{
    std::size_t start = text.find_first_not_of(" \t\r\n");
    if (start == std::string_view::npos)
        return {};
    // The search from the back cannot fail here, since a non-blank byte was found from the front.
    // For " close\r\n" start is 1 and the last such byte is at 5, so 5 bytes remain.
    return text.substr(start, text.find_last_not_of(" \t\r\n") - start + 1);
}

// The close and keep-alive tokens of every Connection and Proxy-Connection field.
ConnectionTokens connection_tokens(const HeaderLine *first)
{
    ConnectionTokens tokens;
    // The scan starts at the second line because the first is the request or status line, not a
    // field.
    for (const HeaderLine *line = first ? first->next : nullptr; line; line = line->next) {
        std::string_view text = line_text(line);
        for (std::string_view name : connection_names) {
            if (!begins_with_ci(text, name))
                continue;
            std::string_view list = text.substr(name.size());
            while (!list.empty()) {
                std::size_t comma = list.find(',');
                std::string_view token = trimmed(list.substr(0, comma));
                // "keep-alive, Close" gives "keep-alive", then " Close", which is trimmed and
                // matched without regard to case; with no comma left the list becomes empty and
                // the loop ends.
                list = comma == std::string_view::npos ? std::string_view() : list.substr(comma + 1);
                tokens.close = tokens.close || equals_ci(token, "close");
                tokens.keep_alive = tokens.keep_alive || equals_ci(token, "keep-alive");
            }
        }
    }
    return tokens;
}

bool persists(const HeaderLine *first)
{
    ConnectionTokens tokens = connection_tokens(first);
    // Close is tested first so that it wins over keep-alive, even when the two stand in different
    // fields.
    if (tokens.close)
        return false;
    return speaks_http11(first) || tokens.keep_alive;
}

// Upgrade too: the connection option that would make it count never goes on, and an upgrade the
// proxy does not carry must not be offered to the other side.
bool is_hop_field(std::string_view text) noexcept
{
    return begins_with_ci(text, "Connection:") || begins_with_ci(text, "Proxy-Connection:") ||
           begins_with_ci(text, "Keep-Alive:") || begins_with_ci(text, "Upgrade:");
}

}  // namespace

bool speaks_http11(const HeaderLine *first) noexcept
{
    // Trimming takes off the CR LF, without which the suffix test on a request line would fail.
    std::string_view line = trimmed(line_text(first));
    if (line.starts_with("HTTP/"))  // a status line: the version comes first
        return line.starts_with("HTTP/1.1 ");
    return line.ends_with(" HTTP/1.1");
}

bool client_wants_persistence(const HeaderLine *first) noexcept { return persists(first); }

bool upstream_keeps_connection(const HeaderLine *first) noexcept { return persists(first); }

bool says_close(const HeaderLine *first) noexcept { return connection_tokens(first).close; }

namespace {

// Takes every field line for which is_gone holds out of the header; true when there was one.
bool remove_fields(HeaderLine *first, bool (*is_gone)(std::string_view) noexcept) noexcept
{
    bool removed = false;
    for (HeaderLine *previous = first; previous && previous->next;) {
        HeaderLine *line = previous->next;
        if (is_gone(line_text(line))) {
            previous->next = line->next;
            destroyHeaderLine(line);
            removed = true;
        } else {
            // Advances only past a line that stays; after a removal, previous already points at
            // the next candidate, so adjacent matches all go.
            previous = line;
        }
    }
    return removed;
}

bool is_body_framing_field(std::string_view text) noexcept
{
    return begins_with_ci(text, "Transfer-Encoding:") || begins_with_ci(text, "Content-Length:");
}

}  // namespace

bool remove_connection_fields(HeaderLine *first) noexcept
{
    return remove_fields(first, is_hop_field);
}

namespace {

// Adds line (with its CR LF) before the last line of the header: the empty line that ends it.
bool add_field_line(HeaderLine *first, const char *line) noexcept
{
    HeaderLine *before_end = first;
    // Stops at the last line but one, or at first itself when at most one line follows it. first
    // must not be null.
    while (before_end->next && before_end->next->next)
        before_end = before_end->next;
    auto *field = static_cast<HeaderLine *>(std::malloc(sizeof(HeaderLine)));
    if (!field)
        return false;
    field->text = malloc_copy(line);
    if (!field->text) {
        std::free(field);
        return false;
    }
    // Linked in only once both allocations have succeeded, so a failure leaves the list as it was.
    field->next = before_end->next;
    before_end->next = field;
    return true;
}

}  // namespace

bool set_connection_field(HeaderLine *first, bool keep) noexcept
{
    if (!first)
        return false;
    remove_connection_fields(first);
    return add_field_line(first, keep ? "Connection: keep-alive\r\n" : "Connection: close\r\n");
}

bool announce_chunked_body(HeaderLine *response) noexcept
{
    if (!response)
        return false;
    // Both framing fields must go first, or a leftover length would contradict the chunked coding.
    remove_fields(response, is_body_framing_field);
    return add_field_line(response, "Transfer-Encoding: chunked\r\n");
}

bool tell_client(HeaderLine *response, bool keep, bool client_http11) noexcept
{
    bool had_fields = remove_connection_fields(response);
    // With HTTP/1.1 on both sides persistence is the default and no field is added.
    if (keep)
        return (client_http11 && speaks_http11(response)) || set_connection_field(response, true);
    return !had_fields || set_connection_field(response, false);
}

}  // namespace vetrel
