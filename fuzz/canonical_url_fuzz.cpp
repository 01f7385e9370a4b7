// The canonical URL on arbitrary text (the bytes before the first NUL): idempotent, longer than its
// input only by an address written out as a dotted quad, a host part without upper-case letters, '@' or a final '.' that is the canonical
// host of the input's host part, a path without empty, "." or ".." segments that agrees with the
// textbook dot-segment removal after collapsing slashes, and the query kept byte for byte.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "canonical_target.h"
#include "ownership.h"

namespace {

void check(bool condition)
{
    if (!condition)
        std::abort();
}

std::string owned(char *text)
{
    vetrel::MallocText holder(text);
    check(holder != nullptr);
    return holder.get();
}

bool starts_with(const std::string &text, std::string_view prefix)
{
    return text.compare(0, prefix.size(), prefix) == 0;
}

// The last segment of output and the '/' before it.
void drop_last_segment(std::string &output)
{
    std::size_t slash = output.rfind('/');
    output.erase(slash == std::string::npos ? 0 : slash);
}

// Dot-segment removal as the URI standard writes it, one rule per step.
std::string remove_dot_segments(std::string input)
{
    std::string output;
    while (!input.empty()) {
        if (starts_with(input, "../")) {
            input.erase(0, 3);
        } else if (starts_with(input, "./")) {
            input.erase(0, 2);
        } else if (starts_with(input, "/./")) {
            input.erase(0, 2);
        } else if (input == "/.") {
            input = "/";
        } else if (starts_with(input, "/../")) {
            input.erase(0, 3);
            drop_last_segment(output);
        } else if (input == "/..") {
            input = "/";
            drop_last_segment(output);
        } else if (input == "." || input == "..") {
            input.clear();
        } else {
            std::size_t end = std::min(input.find('/', 1), input.size());
            output += input.substr(0, end);
            input.erase(0, end);
        }
    }
    return output;
}

std::string expected_path(std::string_view path, bool query_follows)
{
    std::string collapsed;
    for (char c : path)
        if (c != '/' || collapsed.empty() || collapsed.back() != '/')
            collapsed += c;
    std::string resolved = remove_dot_segments(collapsed);
    if (!query_follows && !resolved.empty() && resolved.back() == '/')
        resolved.pop_back();
    return resolved;
}

void check_host_part(std::string_view host)
{
    for (char c : host)
        check(!(c >= 'A' && c <= 'Z') && c != '@');
    check(host.empty() || host.back() != '.');
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    std::string input(reinterpret_cast<const char *>(data), size);
    input.resize(input.find('\0') == std::string::npos ? input.size() : input.find('\0'));

    std::string canonical = owned(vetrel::canonical_url(input.c_str()));
    check(canonical.size() <= input.size() + 15);
    check(owned(vetrel::canonical_url(canonical.c_str())) == canonical);

    std::size_t input_host_end = vetrel::host_part_length(input);
    std::size_t host_end = vetrel::host_part_length(canonical);
    std::string_view host = std::string_view(canonical).substr(0, host_end);
    check_host_part(host);
    std::string input_host = input.substr(0, input_host_end);
    std::string canonical_host = owned(vetrel::canonical_host(input_host.c_str()));
    check(host == canonical_host);
    check(owned(vetrel::canonical_host(canonical_host.c_str())) == canonical_host);

    std::size_t input_query = input.find('?');
    std::size_t query = canonical.find('?');
    bool has_query = input_query != std::string::npos;
    check(has_query == (query != std::string::npos));
    if (has_query)
        check(canonical.substr(query) == input.substr(input_query));

    std::string_view input_path = std::string_view(input).substr(
        input_host_end, has_query ? input_query - input_host_end : std::string::npos);
    std::string path =
        canonical.substr(host_end, has_query ? query - host_end : std::string::npos);
    check(path == expected_path(input_path, has_query));
    for (std::string_view segment : {"//", "/./", "/../"})
        check(path.find(segment) == std::string::npos);
    check(!path.ends_with("/.") && !path.ends_with("/.."));
    check(has_query || path.empty() || path.back() != '/');
    return 0;
}
