/*
 * Answers a request with a small error page: the page is formatted first, because its length goes
 * into the header, and both leave in a single send.
 */
#include "refusal_page.h"

#include <cstdio>

#include "vetrel/socket.h"

namespace vetrel {

namespace {

constexpr int send_timeout = 10;

}  // namespace

const char *refusal_text(int status) noexcept
{
    switch (status) {
    case 411: return "Length Required";
    case 421: return "Misdirected Request";
    case 431: return "Request Header Fields Too Large";
    case 502: return "Bad Gateway";
    default: return "Bad Request";
    }
}

bool send_refusal(int sock, int status) noexcept
{
    const char *text = refusal_text(status);
    char body[160];
    // snprintf returns the length the whole text needs, even when it cuts it, so a page that
    // overfilled body would make Content-Length too large. The longest one, for 431, takes 71
    // bytes.
    int body_length = std::snprintf(body, sizeof body,
                                    "<html><body><h1>%d %s</h1></body></html>\n", status, text);
    char answer[512];
    int length = std::snprintf(answer, sizeof answer,
                               "HTTP/1.1 %d %s\r\n"
                               "Content-Type: text/html\r\n"
                               "Content-Length: %d\r\n"
                               "Connection: close\r\n"
                               "\r\n"
                               "%s",
                               status, text, body_length, body);
    return length > 0 && sendToSocket(sock, answer, length, send_timeout) == 0;
}

}  // namespace vetrel
