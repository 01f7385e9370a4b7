#include "interim_answers.h"

#include <algorithm>
#include <string_view>
#include <vector>

#include "response_framing.h"
#include "vetrel/debug_log.h"
#include "vetrel/httpHeader.h"
#include "vetrel/socket.h"

namespace vetrel {

namespace {

constexpr int client_send_timeout = 10;

// Fields that describe one connection or a body: an interim answer has neither for the client.
constexpr std::string_view withheld_names[] = {
    "connection", "proxy-connection", "keep-alive",     "te",
    "trailer",    "upgrade",          "content-length", "transfer-encoding",
};

bool is_ows(char c) noexcept { return c == ' ' || c == '\t'; }

bool is_token_char(char c) noexcept
{
    if ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'))
        return true;
    return c != '\0' && std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

char lower(char c) noexcept { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool equals_ci(std::string_view text, std::string_view word) noexcept
{
    return std::equal(text.begin(), text.end(), word.begin(), word.end(),
                      [](char a, char b) { return lower(a) == lower(b); });
}

std::string_view line_text(const HeaderLine *line) noexcept
{
    return line && line->text ? std::string_view(line->text) : std::string_view();
}

std::string_view trim_ows(std::string_view text) noexcept
{
    while (!text.empty() && is_ows(text.front()))
        text.remove_prefix(1);
    while (!text.empty() && is_ows(text.back()))
        text.remove_suffix(1);
    return text;
}

// One line of the header as the client would read it: the text of a line that the reader took
// in one node, without its line end; a longer line, cut into several nodes, is not whole.
struct FieldLine {
    std::string_view text;
    bool whole = true;
};

std::vector<FieldLine> field_lines(const HeaderLine *first)
{
    std::vector<FieldLine> lines;
    bool continues = false;
    for (const HeaderLine *node = first ? first->next : nullptr; node && node->next; node = node->next) {
        std::string_view text = line_text(node);
        bool ends = text.ends_with('\n');
        if (continues) {
            lines.back().whole = false;
        } else {
            text.remove_suffix(ends ? 1 : 0);
            if (text.ends_with('\r'))
                text.remove_suffix(1);
            lines.push_back({text, ends});
        }
        continues = !ends;
    }
    return lines;
}

// The field's name when the line is one whole field line ("" otherwise): a token right up to
// the colon, no CR anywhere (a client may take a bare CR for a line end).
std::string_view field_name(const FieldLine &line) noexcept
{
    std::size_t colon = line.text.find(':');
    if (!line.whole || colon == 0 || colon == std::string_view::npos ||
        line.text.find('\r') != std::string_view::npos)
        return {};
    std::string_view name = line.text.substr(0, colon);
    return std::all_of(name.begin(), name.end(), is_token_char) ? name : std::string_view();
}

// The options of the Connection fields: fields of this hop by name.
std::vector<std::string_view> connection_options(const std::vector<FieldLine> &lines)
{
    std::vector<std::string_view> options;
    for (const FieldLine &line : lines) {
        std::string_view name = field_name(line);
        if (!equals_ci(name, "connection"))
            continue;
        std::string_view list = line.text.substr(name.size() + 1);
        for (;;) {
            std::size_t comma = list.find(',');
            options.push_back(trim_ows(list.substr(0, comma)));
            if (comma == std::string_view::npos)
                break;
            list.remove_prefix(comma + 1);
        }
    }
    return options;
}

bool is_withheld(std::string_view name, const std::vector<std::string_view> &options) noexcept
{
    auto named = [name](std::string_view withheld) { return equals_ci(name, withheld); };
    return std::any_of(std::begin(withheld_names), std::end(withheld_names), named) ||
           std::any_of(options.begin(), options.end(), named);
}

// The reason phrase of a status line "HTTP/1.x NNN reason", control bytes left out.
std::string reason_phrase(const HeaderLine *status_line)
{
    std::string_view line = line_text(status_line);
    constexpr std::size_t reason_start = 13;  // after "HTTP/1.x NNN "
    std::string reason;
    if (line.size() <= reason_start)
        return reason;
    for (char c : line.substr(reason_start)) {
        auto byte = static_cast<unsigned char>(c);
        if ((byte >= 0x20 && byte != 0x7f) || c == '\t')
            reason += c;
    }
    return reason;
}

}  // namespace

bool is_interim_status(int code) noexcept
{
    return code >= 100 && code <= 199 && code != 101;
}

std::string interim_for_client(const HeaderLine *first)
{
    std::string answer = "HTTP/1.1 " + std::to_string(response_status(first));
    std::string reason = reason_phrase(first);
    if (!reason.empty())
        answer += " " + reason;
    answer += "\r\n";
    std::vector<FieldLine> lines = field_lines(first);
    std::vector<std::string_view> options = connection_options(lines);
    for (std::size_t at = 0; at < lines.size(); ++at) {
        // A folded line continues the field before it: the two go, or stay, together.
        bool folded_after = at + 1 < lines.size() && !lines[at + 1].text.empty() &&
                            is_ows(lines[at + 1].text.front());
        std::string_view name = field_name(lines[at]);
        if (name.empty() || folded_after || is_withheld(name, options))
            continue;
        answer.append(lines[at].text);
        answer += "\r\n";
    }
    return answer + "\r\n";
}

InterimEnd pass_interim_answers(HttpHeader &response, int upstream, int client, bool client_reads_interim,
                                int timeout)
{
    for (int taken = 0;; ++taken) {
        int code = response_status(response.first);
        if (!is_interim_status(code))
            return InterimEnd::final_answer;
        if (taken == max_interim_answers)
            return InterimEnd::endless;
        if (client_reads_interim) {
            std::string answer = interim_for_client(response.first);
            if (sendToSocket(client, answer.data(), static_cast<int>(answer.size()), client_send_timeout) != 0)
                return InterimEnd::client_gone;
        }
        dprintf(4, "interim answer %d from the upstream %s\n", code,
                client_reads_interim ? "passed on" : "dropped for an HTTP/1.0 client");
        destroyHeader(&response);
        if (!getHeader(upstream, &response, timeout))
            return InterimEnd::unanswered;
    }
}

}  // namespace vetrel
