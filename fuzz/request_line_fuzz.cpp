// Request-line extraction on arbitrary bytes: the bytes before the first NUL are the request
// line, the bytes after it (up to the next NUL) an optional second header line such as a Host
// field. The URL, its host and port are checked against their bounds, then decoded and tested.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "vetrel/globals.h"
#include "vetrel/request_url.h"

namespace {

HeaderLine *make_line(std::string_view text)
{
    HeaderLine *line = createHeaderLine();
    if (!line)
        std::abort();
    line->text = strndup(text.data(), text.size());
    if (!line->text)
        std::abort();
    return line;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    std::string_view input(reinterpret_cast<const char *>(data), size);
    std::size_t separator = input.find('\0');
    HttpHeader header{};
    header.first = make_line(input.substr(0, separator));
    if (separator != std::string_view::npos) {
        std::string_view second = input.substr(separator + 1);
        header.first->next = make_line(second.substr(0, second.find('\0')));
    }

    int port = -1;
    char *host = nullptr;
    char *found = getURL(header.first, &port, &host);
    if (std::strlen(request) >= sizeof request)
        std::abort();
    if (found) {
        std::size_t length = std::strlen(found);
        if (!host || port < 1 || port > 65535 || length > VETREL_MAX_URL + 3)
            std::abort();
        if (std::strncmp(found, host, std::min({length, std::strlen(host), std::size_t{VETREL_MAX_URL}})) != 0)
            std::abort();
        char *decoded = decodeURL(found);
        if (!decoded || std::strlen(decoded) > length)
            std::abort();
        isAnIP(host);
        std::free(decoded);
    } else if (host || port != -1) {
        std::abort();
    }
    std::free(found);
    std::free(host);
    destroyHeader(&header);
    return 0;
}
