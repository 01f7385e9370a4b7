#include "access_log.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <string_view>

#include "ownership.h"
#include "util/safe_files.h"
#include "vetrel/debug_log.h"

namespace vetrel {

namespace {

// A spreadsheet that opens the log takes a cell beginning with one of these for a formula, and a
// client chooses the URL and the host name, a server the content type. The leading apostrophe
// makes the cell text; vt_tablegen shows it as written.
bool could_start_a_formula(std::string_view text)
{
    constexpr std::string_view formula_starts = "=+-@\t\r";
    return !text.empty() && formula_starts.find(text.front()) != std::string_view::npos;
}

void append_field(std::string &line, std::string_view value)
{
    static constexpr char hex_digits[] = "0123456789ABCDEF";
    line += '"';
    if (could_start_a_formula(value))
        line += '\'';
    for (char c : value) {
        auto byte = static_cast<unsigned char>(c);
        if (c == '"') {
            line += "\"\"";
        } else if (byte < 0x20 || byte == 0x7f) {
            line += '%';
            line += hex_digits[byte >> 4];
            line += hex_digits[byte & 0xf];
        } else {
            line += c;
        }
    }
    line += '"';
}

std::string local_time()
{
    std::time_t now = std::time(nullptr);
    std::tm local{};
    char text[32] = "";
    // If the conversion fails, text stays empty and the record carries an empty time field.
    if (localtime_r(&now, &local))
        std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &local);
    return text;
}

}  // namespace

std::string format_access_record(const AccessRecord &record, const std::string &time)
{
    std::string line;
    line.reserve(256 + record.url.size());
    // Every field goes through the one rule. It never changes a count: those are the proxy's own
    // and never negative (a size only grows by the bytes delivered), so none begins with '-'.
    const std::string connection = std::to_string(record.connection);
    const std::string pid = std::to_string(record.pid);
    const std::string size = std::to_string(record.size);
    const std::string_view fields[] = {
        connection,    pid,         time,          size,        record.client, record.content_type,
        record.status, record.kind, record.detail, record.host, record.url,
    };
    for (std::string_view field : fields) {
        if (!line.empty())
            line += ',';
        append_field(line, field);
    }
    line += '\n';
    return line;
}

void append_access_record(const char *path, const AccessRecord &record)
{
    try {
        std::string line = format_access_record(record, local_time());
        UniqueFd file(open_append_only(path, 0640));
        if (file.get() < 0) {
            dprintf(1, "error opening the access log %s: %s\n", path, std::strerror(errno));
            return;
        }
        ssize_t written = write(file.get(), line.data(), line.size());
        if (written != static_cast<ssize_t>(line.size()))
            dprintf(1, "error writing the access log %s: %s\n", path,
                    written < 0 ? std::strerror(errno) : "short write");
    } catch (...) {
        dprintf(1, "error writing the access log %s: out of memory\n", path);
    }
}

}  // namespace vetrel
