// The block page, the error page and the empty closing answer, and the template reader behind
// them. The status line says 200 so that every browser shows the page.
#include "vetrel/htmlTemplate.h"

#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <string_view>

#include "block_page.h"
#include "c_boundary.h"
#include "ownership.h"
#include "paths.h"
#include "request_state.h"
#include "template_text.h"
#include "transport.h"
#include "vetrel/debug_log.h"
#include "vetrel/globals.h"
#include "vetrel/httpBody_iter.h"
#include "vetrel/socket.h"

namespace {

constexpr int line_timeout = 10;

void send_lines(int sock, std::initializer_list<const char *> lines)
{
    for (const char *line : lines)
        sendSocketLine(sock, line, line_timeout);
}

// Turns a null text into an empty view and looks for the NUL in at most limit bytes, so a longer
// text is cut there. The view borrows the text, which must outlive it.
std::string_view text_or_empty(const char *text, std::size_t limit)
{
    return text ? std::string_view(text, strnlen(text, limit)) : std::string_view();
}

// Sends a filled template as the body, or logs why there is none.
void send_template_body(int sock, char *text, int length, const char *sending_message)
{
    if (!text) {
        dprintf(1, "error in reading template file\n");
        return;
    }
    dprintf(4, "%s", sending_message);
    // This function owns text: it frees it after sending, with free because readTemplate allocates
    // with malloc.
    sendHTTPBody(sock, text, length, line_timeout);
    std::free(text);
}

// The template's body with the header lines that announce it.
void send_block_page(int sock, std::initializer_list<const char *> status_lines)
{
    // The status lines leave before the template is read, so a later failure can no longer change
    // the status.
    send_lines(sock, status_lines);
    bool messenger = url && std::strstr(url, "/Messenger.");
    std::string path = vetrel::config_file_path(messenger ? "template" : "template.htm");
    int length = 0;
    char *text = readTemplate(path.c_str(), &length);
    char length_line[48];
    // Without a template the announced length is 0, which matches the body that send_template_body
    // then leaves out. The longest line needs 29 bytes with its NUL, so it fits.
    std::snprintf(length_line, sizeof length_line, "Content-Length: %d\r\n", text ? length : 0);
    send_lines(sock, {length_line, "\r\n"});
    send_template_body(sock, text, length, "sending html template file.\n");
}

}  // namespace

void vetrel::refuse_tunnel(int sock)
{
    dprintf(1, "Refusing the tunnel with the block page.\n");
    // No empty line belongs in this list: send_block_page adds Content-Length and then ends the
    // header itself.
    send_block_page(sock, {"HTTP/1.1 403 Forbidden\r\n", "Content-Type: text/html\r\n",
                           "Pragma: no-cache\r\n", "Connection: close\r\n"});
    vetrel::release_request_state();
}

void vetrel::end_refused_tunnel(int sock)
{
    // A record of type alert (21), version 3.3, two bytes: level fatal (2), access_denied (49).
    static const char access_denied[] = {21, 3, 3, 0, 2, 2, 49};
    dprintf(1, "Ending the refused tunnel with a TLS alert.\n");
    sendToSocket(sock, access_denied, sizeof access_denied, 10);
    vetrel::release_request_state();
}

extern "C" {

// Reads the whole file, fills in the request's values and returns a malloc'ed, NUL-terminated text
// that the caller must free. On failure it returns null and leaves *length untouched, so callers
// set it to 0 beforehand.
char *readTemplate(const char *path, int *length) noexcept
{
    dprintf(7, "Into the readTemplate function File:%s, Line:%d.\n", __FILE_NAME__, __LINE__);
    vetrel::UniqueFile file(std::fopen(path, "r"));
    if (!file)
        return nullptr;
    dprintf(7, "Creashcheck::1\n");
    try {
        std::string raw;
        char buffer[8192];
        std::size_t got;
        // A file of 20000 bytes arrives as pieces of 8192, 8192 and 3616; a read of 0 bytes ends
        // the loop.
        while ((got = std::fread(buffer, 1, sizeof buffer, file.get())) > 0)
            raw.append(buffer, got);
        // The values are views into the request's globals, so these must stay in place until
        // fill_template has built its own string.
        vetrel::TemplateValues values{
            text_or_empty(errorcode, 1024),
            text_or_empty(mailto, 4096),
            text_or_empty(reason, sizeof reason),
            text_or_empty(url, 4096),
        };
        std::string filled = vetrel::fill_template(raw, values);
        // One byte more than the text for its NUL, which *length does not count: 5 characters take
        // 6 bytes and report 5.
        char *result = static_cast<char *>(std::malloc(filled.size() + 1));
        if (!result)
            return nullptr;
        std::memcpy(result, filled.c_str(), filled.size() + 1);
        *length = static_cast<int>(filled.size());
        dprintf(7, "Returning from readTemplate function File:%s, Line:%d.\n", __FILE_NAME__,
                __LINE__);
        return result;
    } catch (const std::bad_alloc &) {
        // The function is noexcept, so an exception leaving it would end the process; running out
        // of memory becomes a null result instead.
        return nullptr;
    }
}

// A page that cannot be built (no memory for its path) is cut short; the request's state is
// released all the same.
void blockConnection(int sock, char body_flag) noexcept
{
    dprintf(1, "Into the block connection function File:%s, Line:%d.\n", __FILE_NAME__,
            __LINE__);
    vetrel::guarded(__func__, [&] {
        if (!body_flag)
            send_lines(sock, {"HTTP/1.1 200 OK\r\n", "Content-Type: text/html\r\n",
                              "Pragma: no-cache\r\n", "Content-Length: 0\r\n", "\r\n"});
        else
            send_block_page(sock, {"HTTP/1.1 200 OK\r\n", "Content-Type: text/html\r\n",
                                   "Pragma: no-cache\r\n"});
    });
    // Comes after the page, because filling the template still reads url, reason and the other
    // globals.
    vetrel::release_request_state();
    dprintf(1, "Returning from blockConnection function.\n");
}

void sendError(int sock) noexcept
{
    dprintf(2, "into the send error template funtion\n");
    // The header is complete before the template is looked up, so it carries no Content-Length,
    // and the end of the connection marks the end of the body.
    send_lines(sock, {"HTTP/1.1 200 OK\r\n", "Content-Type: text/html\r\n", "Pragma: no-cache\r\n",
                      "\r\n"});
    vetrel::guarded(__func__, [&] {
        std::string path = vetrel::config_file_path("errortemplate.htm");
        int length = 0;
        char *text = readTemplate(path.c_str(), &length);
        send_template_body(sock, text, length, "sending html template file \n");
    });
    vetrel::release_request_state();
}

void closeConnection(int client_sock, int upstream_sock, const char *scan_file_path) noexcept
{
    dprintf(1, "Into the closeConnection function File:%s, Line:%d.\n", __FILE_NAME__,
            __LINE__);
    send_lines(client_sock, {"HTTP/1.1 200 OK\r\n", "Content-Type: text/html\r\n",
                             "Pragma: no-cache\r\n", "Content-Length: 0\r\n", "\r\n"});
    vetrel::release_request_state();
    if (scan_file_path)
        unlink(scan_file_path);
    vetrel::transport_shutdown(client_sock, SHUT_RDWR);
    vetrel::transport_shutdown(upstream_sock, SHUT_RDWR);
    dprintf(1, "Returning from closeConnection function.\n");
}

}  // extern "C"
