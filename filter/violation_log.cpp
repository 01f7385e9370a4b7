// The violation log: one line of five quoted fields per blocked request or response, appended to
// the file named by `logfilename` in the log directory.
//
// Each line is formatted whole in a bounded buffer and handed to a descriptor opened with
// O_APPEND in one write(), so lines of concurrent connection processes never interleave. A double
// quote inside a field is written as %22 and CR, LF and tab are dropped, so that every line keeps
// exactly five quoted fields whatever a URL or header value contains; the other control bytes
// (vertical tab, form feed, escape, DEL...) are written as %0B-style escapes, since some readers
// break lines at them and a terminal obeys them.
//
// The file is made 0640 whatever the umask, and never opened through a symbolic link: the daemon
// runs as root, and a link planted where the log goes would have it make or append to any file.
#include "vetrel/violation_log.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <string_view>

#include "c_boundary.h"
#include "paths.h"
#include "ownership.h"
#include "util/safe_files.h"
#include "vetrel/debug_log.h"
#include "vetrel/globals.h"

namespace {

constexpr mode_t log_file_mode = 0640;

constexpr std::size_t line_capacity = 8192;
// Room for the category and for the detail; the URL gets what the line has left.
constexpr std::size_t short_field_capacity = 1024;
constexpr std::size_t client_field_capacity = 3 * sizeof clientip;
constexpr std::size_t time_field_capacity = 32;
// Five pairs of quotes, four blanks and the line feed.
constexpr std::size_t line_framing = 15;

struct Field {
    char *text;
    std::size_t capacity;   // bytes available, the NUL included
    std::size_t length = 0;
};

bool must_escape(char c)
{
    auto byte = static_cast<unsigned char>(c);
    return byte < 0x20 || byte == 0x7f || c == '"';
}

// Copies source into the field, dropping CR, LF and tab and writing '"' and the other control
// bytes as %XX; stops before a piece that would not fit, so the field is always NUL-terminated and
// never cut inside an escape.
void fill_field(Field &field, std::string_view source)
{
    static constexpr char hex_digits[] = "0123456789ABCDEF";
    for (char c : source) {
        if (c == '\r' || c == '\n' || c == '\t')
            continue;
        auto byte = static_cast<unsigned char>(c);
        char escape[3] = {'%', hex_digits[byte >> 4], hex_digits[byte & 0xf]};
        std::string_view piece = must_escape(c) ? std::string_view(escape, sizeof escape)
                                                : std::string_view(&c, 1);
        if (field.length + piece.size() >= field.capacity)
            break;
        std::memcpy(field.text + field.length, piece.data(), piece.size());
        field.length += piece.size();
    }
    field.text[field.length] = '\0';
}

std::string_view text_or_empty(const char *text)
{
    return text ? std::string_view(text) : std::string_view();
}

// The ctime form of the current local time (its final line feed is dropped with the other
// line breaks when the field is filled).
std::string_view current_time(char (&buffer)[time_field_capacity])
{
    std::time_t now = std::time(nullptr);
    std::tm local{};
    if (!localtime_r(&now, &local) || !asctime_r(&local, buffer))
        return {};
    return buffer;
}

}  // namespace

extern "C" {

void storeLog(const char *category, const char *detail, char flag) noexcept
{
    vetrel::guarded(__func__, [&] {
        (void)flag;
        if (!logenable)
            return;
        if (!logfilename) {
            dprintf(1, "error opening log file %s", std::strerror(EINVAL));
            return;
        }
        std::string path = vetrel::log_file_path(logfilename);
        dprintf(4, "storing in log file url %s\n", path.c_str());
        vetrel::UniqueFd file(vetrel::open_append_only(path.c_str(), log_file_mode));
        if (file.get() < 0) {
            dprintf(1, "error opening log file %s", std::strerror(errno));
            return;
        }

        char time_buffer[time_field_capacity];
        char time_text[time_field_capacity];
        char client_text[client_field_capacity];
        char category_text[short_field_capacity];
        char detail_text[short_field_capacity];
        Field time_field{time_text, sizeof time_text};
        Field client_field{client_text, sizeof client_text};
        Field category_field{category_text, sizeof category_text};
        Field detail_field{detail_text, sizeof detail_text};
        fill_field(time_field, current_time(time_buffer));
        fill_field(client_field, std::string_view(clientip, strnlen(clientip, sizeof clientip)));
        fill_field(category_field, text_or_empty(category));
        fill_field(detail_field, text_or_empty(detail));

        char url_text[line_capacity];
        std::size_t used = line_framing + time_field.length + client_field.length +
                           category_field.length + detail_field.length;
        Field url_field{url_text, line_capacity - used};
        fill_field(url_field, text_or_empty(url));

        char line[line_capacity];
        int length = std::snprintf(line, sizeof line, "\"%s\" \"%s\" \"%s\" \"%s\" \"%s\"\n",
                                   time_text, client_text, url_text, category_text, detail_text);
        if (length <= 0)
            return;
        std::size_t size = std::min(static_cast<std::size_t>(length), sizeof line - 1);
        // A failed or short write goes unnoticed, as the caller blocks the request either way.
        ssize_t written = write(file.get(), line, size);
        (void)written;
    });
}

}  // extern "C"
