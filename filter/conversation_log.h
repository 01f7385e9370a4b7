// The client's tunnel log (logtunnel) for one exchange that is relayed by its framing rather
// than tunnelled: the start record, then each side's bytes in the records a tunnel writes.
#pragma once

#include <cstddef>
#include <cstdio>

namespace vetrel {

class ConversationLog {
public:
    // Opens the client's tunnel log and writes the start record; without the file (it cannot be
    // opened, or a link stands where it goes) the records are dropped.
    ConversationLog();
    ~ConversationLog();
    ConversationLog(const ConversationLog &) = delete;
    ConversationLog &operator=(const ConversationLog &) = delete;

    void from_client(const char *bytes, std::size_t length);
    void from_upstream(const char *bytes, std::size_t length);

private:
    std::FILE *file_;
};

}  // namespace vetrel
