// The upload detector on arbitrary bytes: the first two bytes choose where the body is cut into
// three pieces; the answer must not depend on the cuts, and must equal that of a reference that
// reads the whole body line by line (a break is CR LF, CR or LF; a line that starts with a blank
// continues the line before it).
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "upload_detector.h"

namespace {

char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; }
bool is_blank(char c) { return c == ' ' || c == '\t'; }

std::vector<std::string_view> lines_of(std::string_view body)
{
    std::vector<std::string_view> lines;
    std::size_t start = 0;
    for (std::size_t at = 0; at < body.size(); ++at) {
        if (body[at] != '\r' && body[at] != '\n')
            continue;
        lines.push_back(body.substr(start, at - start));
        if (body[at] == '\r' && at + 1 < body.size() && body[at + 1] == '\n')
            ++at;
        start = at + 1;
    }
    lines.push_back(body.substr(start));
    return lines;
}

// The value behind "content-disposition" and its colon, or npos when the line is no such header.
std::size_t header_value_start(std::string_view line)
{
    constexpr std::string_view name = "content-disposition";
    if (line.size() < name.size())
        return std::string_view::npos;
    for (std::size_t i = 0; i < name.size(); ++i) {
        if (lower(line[i]) != name[i])
            return std::string_view::npos;
    }
    std::size_t at = name.size();
    while (at < line.size() && is_blank(line[at]))
        ++at;
    return at < line.size() && line[at] == ':' ? at + 1 : std::string_view::npos;
}

bool has_filename_parameter(std::string_view value)
{
    constexpr std::string_view marker = "filename";
    for (std::size_t at = 0; at + marker.size() <= value.size(); ++at) {
        std::size_t i = 0;
        while (i < marker.size() && lower(value[at + i]) == marker[i])
            ++i;
        if (i < marker.size())
            continue;
        std::size_t next = at + marker.size();
        while (next < value.size() &&
               (value[next] == '*' || (value[next] >= '0' && value[next] <= '9') ||
                is_blank(value[next])))
            ++next;
        if (next < value.size() && value[next] == '=')
            return true;
    }
    return false;
}

bool reference(std::string_view body)
{
    std::vector<std::string_view> lines = lines_of(body);
    for (std::size_t i = 0; i < lines.size(); ++i) {
        std::size_t start = header_value_start(lines[i]);
        if (start == std::string_view::npos)
            continue;
        if (has_filename_parameter(lines[i].substr(start)))
            return true;
        for (std::size_t next = i + 1; next < lines.size() && !lines[next].empty() &&
                                       is_blank(lines[next].front());
             ++next) {
            if (has_filename_parameter(lines[next]))
                return true;
        }
    }
    return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    if (size < 2 || size > 1 << 16)
        return 0;
    std::string_view body(reinterpret_cast<const char *>(data) + 2, size - 2);
    std::size_t first_cut = data[0] % (body.size() + 1);
    std::size_t second_cut = first_cut + data[1] % (body.size() - first_cut + 1);

    vetrel::UploadDetector whole;
    whole.feed(body.data(), body.size());
    vetrel::UploadDetector pieces;
    pieces.feed(body.data(), first_cut);
    pieces.feed(body.data() + first_cut, second_cut - first_cut);
    pieces.feed(body.data() + second_cut, body.size() - second_cut);
    if (whole.found() != pieces.found() || whole.found() != reference(body))
        std::abort();
    return 0;
}
