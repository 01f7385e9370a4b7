// The canonical request target: host and path normalised for the policy, query untouched.
#include "canonical_target.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>

namespace {

constexpr std::string_view digits = "0123456789";

char lower_case(char c)
{
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

std::string_view without_user_info(std::string_view host)
{
    std::size_t at = host.rfind('@');
    return at == std::string_view::npos ? host : host.substr(at + 1);
}

// A ':' followed by nothing but digits (an empty port is a port too). A colon that is not the
// host's only one belongs to an address unless it follows the ']' of a bracketed IPv6 literal.
std::string_view without_port(std::string_view host)
{
    std::size_t colon = host.rfind(':');
    if (colon == std::string_view::npos ||
        host.find_first_not_of(digits, colon + 1) != std::string_view::npos)
        return host;
    std::string_view name = host.substr(0, colon);
    if (name.find(':') != std::string_view::npos && name.back() != ']')
        return host;
    return name;
}

// Every trailing dot goes, not only one: "host.." left as "host." would still miss the lists.
std::string_view without_trailing_dots(std::string_view host)
{
    while (!host.empty() && host.back() == '.')
        host.remove_suffix(1);
    return host;
}

// The name alone. Ports and dots are taken off until neither is left, since each can hide the
// other ("host.:80.").
std::string_view host_name(std::string_view host)
{
    host = without_user_info(host);
    for (;;) {
        std::string_view shorter = without_trailing_dots(without_port(host));
        if (shorter.size() == host.size())
            return host;
        host = shorter;
    }
}

// An address written in one of the other forms that resolvers and browsers accept ("127.1",
// "0x7f.0.0.1", "2130706433", "0177.0.0.1") becomes its dotted quad, so that lists holding the
// address see it whichever way it was written. Any other name stays as it is.
constexpr std::size_t dotted_quad_room = 16;

std::string_view as_dotted_quad(std::string_view name, char (&room)[dotted_quad_room])
{
    constexpr std::string_view numeric_bytes = "0123456789abcdefxABCDEFX.";
    if (name.empty() || name.size() >= 64 || name.find_first_not_of(numeric_bytes) != std::string_view::npos)
        return name;
    char text[64];
    std::memcpy(text, name.data(), name.size());
    text[name.size()] = '\0';
    in_addr address{};
    if (inet_aton(text, &address) == 0 || !inet_ntop(AF_INET, &address, room, sizeof room))
        return name;
    return room;
}

char *put(char *out, std::string_view bytes)
{
    if (!bytes.empty())
        std::memcpy(out, bytes.data(), bytes.size());
    return out + bytes.size();
}

char *put_lower_case(char *out, std::string_view bytes)
{
    for (char c : bytes)
        *out++ = lower_case(c);
    return out;
}

// Takes the last segment off a path written from root to out; never climbs above root.
char *drop_last_segment(char *root, char *out)
{
    while (out > root && *--out != '/') {
    }
    return out;
}

// The path (empty, or starting with '/') with empty, "." and ".." segments resolved. A path that
// ends on such a segment ends in '/', which is dropped unless a query follows: the URL form drops a
// final '/' only at the very end.
char *put_path(char *out, std::string_view path, bool query_follows)
{
    if (path.empty())
        return out;
    char *const root = out;
    bool ends_in_slash = false;
    std::string_view rest = path.substr(1);
    for (;;) {
        std::size_t slash = rest.find('/');
        std::string_view segment = rest.substr(0, slash);
        ends_in_slash = segment.empty() || segment == "." || segment == "..";
        if (segment == "..") {
            out = drop_last_segment(root, out);
        } else if (!ends_in_slash) {
            *out++ = '/';
            out = put(out, segment);
        }
        if (slash == std::string_view::npos)
            break;
        rest.remove_prefix(slash + 1);
    }
    if (query_follows && ends_in_slash)
        *out++ = '/';
    return out;
}

char *malloc_buffer(std::size_t length)
{
    return static_cast<char *>(std::malloc(length + 1));
}

}  // namespace

namespace vetrel {

char *canonical_host(const char *host) noexcept
{
    if (!host)
        return nullptr;
    char room[dotted_quad_room];
    std::string_view name = as_dotted_quad(host_name(host), room);
    char *canonical = malloc_buffer(name.size());
    if (canonical)
        *put_lower_case(canonical, name) = '\0';
    return canonical;
}

char *canonical_url(const char *decoded_url) noexcept
{
    if (!decoded_url)
        return nullptr;
    std::string_view url(decoded_url);
    char *canonical = malloc_buffer(url.size() + dotted_quad_room);
    if (!canonical)
        return nullptr;
    std::size_t host_end = host_part_length(url);
    std::size_t query = url.find('?', host_end);
    bool has_query = query != std::string_view::npos;
    std::string_view path = url.substr(host_end, has_query ? query - host_end : url.size());
    char room[dotted_quad_room];
    char *out = put_lower_case(canonical, as_dotted_quad(host_name(url.substr(0, host_end)), room));
    out = put_path(out, path, has_query);
    if (has_query)
        out = put(out, url.substr(query));
    *out = '\0';
    return canonical;
}

std::size_t host_part_length(std::string_view url) noexcept
{
    return std::min(url.find_first_of("/?"), url.size());
}

void lower_case_host_part(char *entry) noexcept
{
    if (!entry)
        return;
    std::size_t length = host_part_length(entry);
    for (std::size_t i = 0; i < length; ++i)
        entry[i] = lower_case(entry[i]);
}

std::string_view without_query(std::string_view url) noexcept
{
    return url.substr(0, url.find('?'));
}

std::string_view listed_resource(std::string_view url, ListRole role,
                                 bool encoded_query_mark_in_path) noexcept
{
    if (role == ListRole::allowing && encoded_query_mark_in_path)
        return url;
    std::size_t cut = url.find_first_of(role == ListRole::refusing ? "?#" : "?");
    if (cut == std::string_view::npos)
        return url;
    std::string_view resource = url.substr(0, cut);
    if (resource.ends_with('/'))
        resource.remove_suffix(1);
    return resource;
}

}  // namespace vetrel
