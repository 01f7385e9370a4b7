/*
 * Moves texts between C++ strings and the library's malloc'ed C ones, and runs getHeader over a
 * socket pair.
 */
#include "header_lines.h"

#include <cstring>

#include "test_support.h"

namespace vetrel::test {

std::vector<std::string> Header::lines() const
{
    std::vector<std::string> texts;
    for (HeaderLine *line = header_.first; line; line = line->next)
        texts.emplace_back(line->text ? line->text : "<none>");
    return texts;
}

void Header::set(const std::vector<std::string> &lines)
{
    HeaderLine **tail = &header_.first;
    for (const std::string &text : lines) {
        *tail = createHeaderLine();
        (*tail)->text = strdup(text.c_str());
        // tail is the link to fill next, which keeps the lines in order.
        tail = &(*tail)->next;
    }
}

std::optional<std::string> take(char *text)
{
    if (!text)
        return std::nullopt;
    std::string copy(text);
    std::free(text);
    return copy;
}

ReadHeader::ReadHeader(const std::string &bytes)
{
    SocketPair pair;
    pair.peer_send(bytes);
    // Bytes sent before the close stay readable; getHeader then meets end of input instead of
    // waiting.
    pair.close_peer();
    result_ = getHeader(pair.ours(), &header_, 1);
}

}  // namespace vetrel::test
