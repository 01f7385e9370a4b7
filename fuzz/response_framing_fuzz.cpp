// The response framing judge and the interim answer a client gets, on heads read by getHeader as
// the cycle reads them. An accepted head has a status the cycle can route and a length that is
// no negative number; an interim answer for the client is one head of whole CR LF lines, ending at
// its empty line, with no field of a connection or of a body. Anything else aborts.
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "interim_answers.h"
#include "response_framing.h"
#include "vetrel/httpHeader.h"

namespace {

[[noreturn]] void broken(const char *what, std::string_view bytes)
{
    std::fprintf(stderr, "response framing: %s\n", what);
    std::fwrite(bytes.data(), 1, bytes.size(), stderr);
    std::fputc('\n', stderr);
    std::abort();
}

std::size_t write_what_fits(int sock, std::string_view bytes)
{
    std::size_t sent = 0;
    while (sent < bytes.size()) {
        ssize_t n = send(sock, bytes.data() + sent, bytes.size() - sent, MSG_DONTWAIT | MSG_NOSIGNAL);
        if (n <= 0)
            break;
        sent += static_cast<std::size_t>(n);
    }
    return sent;
}

bool begins_with_ci(std::string_view text, std::string_view lower)
{
    if (text.size() < lower.size())
        return false;
    for (std::size_t at = 0; at < lower.size(); ++at) {
        char c = text[at];
        if ((c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c) != lower[at])
            return false;
    }
    return true;
}

void check_interim(std::string_view answer)
{
    if (!answer.starts_with("HTTP/1.1 1") || !answer.ends_with("\r\n\r\n") ||
        answer.find("\r\n\r\n") != answer.size() - 4)
        broken("interim answer is not one head", answer);
    std::string_view lines = answer.substr(0, answer.size() - 2);
    for (std::size_t at = 0; at < lines.size();) {
        std::size_t end = lines.find("\r\n", at);
        std::string_view line = lines.substr(at, end - at);
        if (line.find('\r') != std::string_view::npos || line.find('\n') != std::string_view::npos)
            broken("bare CR or LF in an interim answer", answer);
        if (at > 0) {
            if (line.empty() || line.front() == ' ' || line.front() == '\t')
                broken("interim answer field that is no field line", answer);
            for (std::string_view name : {"content-length:", "transfer-encoding:", "connection:",
                                          "keep-alive:", "proxy-connection:", "upgrade:", "te:"})
                if (begins_with_ci(line, name))
                    broken("interim answer with a field of a connection or a body", answer);
        }
        at = end + 2;
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    std::string_view input(reinterpret_cast<const char *>(data), size);
    int fds[2];
    if (socketpair(AF_UNIX, SOCK_STREAM, 0, fds) != 0)
        std::abort();
    write_what_fits(fds[1], input);
    close(fds[1]);
    HttpHeader header{};
    int complete = getHeader(fds[0], &header, 1);
    close(fds[0]);
    if (complete == 1) {
        vetrel::ResponseFraming framing = vetrel::judge_response_framing(header.first);
        int status = vetrel::response_status(header.first);
        if (!framing.refuse && (status < 100 || status > 599))
            broken("accepted a head without a status", input);
        if (!framing.refuse && framing.length < 0)
            broken("accepted a negative length", input);
        if (framing.refuse == (*framing.why == '\0'))
            broken("a refusal without its reason, or a reason without a refusal", input);
        if (vetrel::is_interim_status(status))
            check_interim(vetrel::interim_for_client(header.first));
    }
    destroyHeader(&header);
    return 0;
}
