/*
 * Writes request or response header lines to the debug log with credential values masked.
 * trace_header_lines walks the linked list and passes each text through loggable_header_line,
 * which builds a new string, so the stored header stays unchanged.
 */
#include "header_trace.h"

#include <array>
#include <new>
#include <strings.h>

#include "debug_log.h"
#include "vetrel/debug_log.h"

namespace vetrel {

namespace {

// Each name keeps its colon, so the prefix comparison covers the whole field name: "Cookie:" does
// not match "Cookie2: x".
constexpr std::array<std::string_view, 4> credential_fields = {
    "Authorization:", "Proxy-Authorization:", "Cookie:", "Set-Cookie:"};
constexpr std::string_view credential_marker = " [hidden]";

bool is_credential_line(std::string_view line)
{
    for (std::string_view field : credential_fields)
        if (line.size() >= field.size() && strncasecmp(line.data(), field.data(), field.size()) == 0)
            return true;
    return false;
}

}  // namespace

std::string loggable_header_line(std::string_view line)
{
    if (!is_credential_line(line))
        return std::string(line);
    std::size_t colon = line.find(':');
    std::size_t line_end = line.find_first_of("\r\n");
    // For "Cookie: a=1" the colon is at 6, so the first 7 characters stay and the result is
    // "Cookie: [hidden]".
    std::string masked(line.substr(0, colon + 1));
    masked += credential_marker;
    if (line_end != std::string_view::npos)
        masked += line.substr(line_end);
    return masked;
}

void trace_header_lines(int level, const HeaderLine *first)
{
    if (!debug_level_enabled(level))
        return;
    try {
        for (const HeaderLine *line = first; line; line = line->next)
            if (line->text)
                dprintf(level, "%s", loggable_header_line(line->text).c_str());
    } catch (const std::bad_alloc &) {
        // The dump is diagnostic only; the request goes on without it.
    }
}

}  // namespace vetrel
