// Messages to the parent daemon on its UNIX-domain socket, and the exported string list.
//
// Each message gets a connection of its own, which the child closes after writing; it reads
// nothing back. A parent that is gone loses the message and the child carries on with its request.
#include "vetrel/parent_channel.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "c_boundary.h"
#include "paths.h"
#include "ownership.h"
#include "vetrel/debug_log.h"
#include "vetrel/paths.h"

namespace {

// The ADD message ("ADD:", the URL and its NUL) is built in a buffer of this size.
constexpr std::size_t add_message_capacity = 1024;

// A connected socket to the parent, or -1 after tracing why not.
int connect_to_parent()
{
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        dprintf(1, "error creating uds socket in child %s\n", std::strerror(errno));
        return -1;
    }
    std::string path = vetrel::rooted_path(VETREL_PARENT_SOCKET);
    sockaddr_un address;
    std::memset(&address, 0, sizeof address);
    address.sun_family = AF_UNIX;
    int result = -1;
    // The path must be strictly shorter than sun_path, so that at least one of the zero bytes set
    // above remains behind it. The length given to connect counts the family field and the path,
    // without that zero.
    if (path.size() < sizeof address.sun_path) {
        std::memcpy(address.sun_path, path.data(), path.size());
        socklen_t length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + path.size());
        result = connect(fd, reinterpret_cast<const sockaddr *>(&address), length);
    } else {
        // Set by hand because connect was not called; the trace below then reports the real
        // reason. It reads errno before close can change it.
        errno = ENAMETOOLONG;
    }
    if (result != 0) {
        dprintf(1, "error connecting to UDS Socket in child %s\n", std::strerror(errno));
        close(fd);
        return -1;
    }
    return fd;
}

// Writes all bytes; a parent that has gone away raises no SIGPIPE.
bool send_all(int fd, const char *bytes, std::size_t size)
{
    // send may take only part of the bytes, so each round goes on from where the last one stopped.
    // An interrupted call is repeated; any other error gives up, with part of the message possibly
    // written.
    while (size > 0) {
        ssize_t sent = send(fd, bytes, size, MSG_NOSIGNAL);
        if (sent < 0 && errno == EINTR)
            continue;
        if (sent <= 0)
            return false;
        bytes += sent;
        size -= static_cast<std::size_t>(sent);
    }
    return true;
}

}  // namespace

extern "C" void sendURLToParent(int index, const char *url) noexcept
{
    // Building the socket path can throw, and an exception leaving this noexcept function would
    // end the process, so the work runs inside guarded.
    vetrel::guarded(__func__, [&] {
        vetrel::UniqueFd parent(connect_to_parent());
        if (parent.get() < 0)
            return;
        dprintf(4, "sending command to parent\n");
        // The longest text, "-2147483648 ", takes 13 bytes with its NUL, so it is never cut.
        char number[16];
        int number_length = std::snprintf(number, sizeof number, "%d ", index);
        const char *text = url ? url : "";
        // Only the last piece includes its NUL, which ends the message: index 3 and "a.b" give
        // "URL:3 a.b" and a NUL, 4 + 2 + 4 = 10 bytes. A null url is sent as an empty text.
        const std::string_view pieces[] = {{"URL:", 4},
                                           {number, static_cast<std::size_t>(number_length)},
                                           {text, std::strlen(text) + 1}};
        for (std::string_view piece : pieces)
            if (!send_all(parent.get(), piece.data(), piece.size()))
                dprintf(2, "error in sending command to parent\n");
    });
}

extern "C" void addtoURL_CACHESIZE(const char *url) noexcept
{
    vetrel::guarded(__func__, [&] {
        const char *text = url ? url : "";
        char message[add_message_capacity];
        int length = std::snprintf(message, sizeof message, "ADD:%s", text);
        // snprintf returns the length it wanted, so a cut text shows as 1024 or more. The longest
        // URL that fits has 1019 characters: 4 + 1019 + 1 = 1024. Checking before connecting
        // spares the parent a connection without a message.
        if (length < 0 || static_cast<std::size_t>(length) >= sizeof message) {
            dprintf(2, "URL of %zu characters too long for the ADD command; not sent\n",
                    std::strlen(text));
            return;
        }
        vetrel::UniqueFd parent(connect_to_parent());
        if (parent.get() < 0)
            return;
        dprintf(7, "sending command to parent\n");
        dprintf(7, "the command to send is %s\n", message);
        if (!send_all(parent.get(), message, static_cast<std::size_t>(length) + 1))
            dprintf(1, "error in sending command to parent\n");
    });
}

extern "C" void deletefromURL_CACHESIZE(void) noexcept
{
    vetrel::guarded(__func__, [&] {
        vetrel::UniqueFd parent(connect_to_parent());
        if (parent.get() < 0)
            return;
        dprintf(7, "sending command to parent\n");
        // All 16 bytes are sent: the four characters and twelve zeros from the initializer.
        const char message[16] = {'D', 'E', 'L', ':'};
        if (!send_all(parent.get(), message, sizeof message))
            dprintf(2, "error in sending command to parent\n");
    });
}

// Adds a copy of text at the end and returns 1; on a null argument or lack of memory it returns 0
// and leaves the list as it was. The list owns the copies until delete_all_nodes frees them.
extern "C" int append(StringListNode **list, const char *text) noexcept
{
    dprintf(7, "into the append to list funtion \n");
    if (!list || !text)
        return 0;
    auto *node = static_cast<StringListNode *>(std::malloc(sizeof(StringListNode)));
    // A failed node also leaves copy null, so one test covers both allocations, and freeing a null
    // node does nothing.
    char *copy = node ? strdup(text) : nullptr;
    if (!copy) {
        std::free(node);
        if (!*list)
            dprintf(7, "system unable to allocate memory");
        return 0;
    }
    node->text = copy;
    node->next = nullptr;
    // link points at the pointer to be filled, which is the caller's head when the list is empty,
    // so that case needs no branch.
    StringListNode **link = list;
    while (*link)
        link = &(*link)->next;
    *link = node;
    return 1;
}

extern "C" void display(StringListNode *list) noexcept
{
    for (; list; list = list->next) {
        std::fputs(list->text, stdout);
        std::fputc('\n', stdout);
    }
}

// The head is passed by value, so the caller's pointer still holds the freed address and must be
// reset before reuse.
extern "C" void delete_all_nodes(StringListNode *list) noexcept
{
    while (list) {
        // Read before the node is freed, since its next field is gone afterwards.
        StringListNode *next = list->next;
        std::free(list->text);
        std::free(list);
        list = next;
    }
}

// Compares whole strings, case included; a null text or an empty list gives 0.
extern "C" int compstrall(const char *text, StringListNode *list) noexcept
{
    if (!text)
        return 0;
    for (; list; list = list->next)
        if (std::strcmp(list->text, text) == 0)
            return 1;
    return 0;
}
