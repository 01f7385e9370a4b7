// Every header accessor and rewrite on arbitrary bytes split at LF into header lines (each line
// keeps its LF; a NUL ends a line's text early), checking the bounds the callers rely on.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "vetrel/request_url.h"

namespace {

HttpHeader make_header(std::string_view input)
{
    HttpHeader header{};
    HeaderLine **tail = &header.first;
    while (!input.empty()) {
        std::size_t end = input.find('\n');
        end = end == std::string_view::npos ? input.size() : end + 1;
        HeaderLine *line = createHeaderLine();
        if (!line)
            std::abort();
        line->text = strndup(input.data(), end);
        if (!line->text)
            std::abort();
        *tail = line;
        tail = &line->next;
        input.remove_prefix(end);
    }
    return header;
}

// Field values end before the line's CR; the Last-Modified date is only cut before its last two.
void check_value(char *value, bool may_hold_cr = false)
{
    if (value && !may_hold_cr && std::strchr(value, '\r'))
        std::abort();
    std::free(value);
}

void run_accessors(HeaderLine *first)
{
    isPOSTRequest(first);
    isPROPPATCHRequest(first);
    isPROPFINDRequest(first);
    isHEADRequest(first);
    isCONNECTRequest(first);
    isAuthPresent(first);
    int code = getResponseCode(first);
    // Only the first of the three status characters must be a digit.
    if (code < -1936 || code > 1769)
        std::abort();
    check_value(getFieldValue(first, "X-Field:"));
    check_value(getFieldValue1(first, "x-field:"));
    check_value(getHostName(first));
    check_value(getTransferEncoding(first));
    check_value(getContentCoding(first));
    check_value(getAuthType(first));
    check_value(getContentType(first));
    check_value(isPragmaNoCache(first));
    check_value(getContentLength1(first));
    check_value(getModificationTime(first), true);
    if (getContentLength(first) < 0)
        std::abort();
    if (isconnectionclosed(first) > 1 || ShowAuth(first) > 2)
        std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    HttpHeader header = make_header(std::string_view(reinterpret_cast<const char *>(data), size));
    HeaderLine *first = header.first;
    run_accessors(first);

    modContentLength(first, getContentLength(first) / 2);
    modAccept(first);
    modAcceptLanguage(first);
    modHTTPver(first);
    removeContentLength(first);
    removeContentCoding(first);
    removeAcceptCoding(first);
    removeTransferEncoding(first);
    removePersistent(first);
    if (first && first != header.first)
        std::abort();
    run_accessors(first);

    destroyHeader(&header);
    if (header.first)
        std::abort();
    return 0;
}
