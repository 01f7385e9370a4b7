// The ClientHello reader on arbitrary bytes: besides not crashing, what it accepts is a name the
// policy can judge, it never decides on bytes it has not seen (a beginning of an accepted hello
// waits for more, bytes after it change nothing) and a refusal stays a refusal.
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "tls_client_hello.h"

namespace {

using vetrel::ClientHello;
using vetrel::HelloStatus;

bool is_name_byte(char c)
{
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
           c == '_' || c == '.';
}

bool same(const ClientHello &a, const ClientHello &b)
{
    return a.status == b.status && a.server_name == b.server_name && a.length == b.length;
}

void check_shape(const ClientHello &hello, std::size_t size)
{
    if (hello.length > size || hello.length > vetrel::client_hello_bound)
        std::abort();
    bool whole = hello.status == HelloStatus::named || hello.status == HelloStatus::unnamed;
    if (whole != (hello.length > 0))
        std::abort();
    if ((hello.status == HelloStatus::named) == hello.server_name.empty())
        std::abort();
    for (char c : hello.server_name)
        if (!is_name_byte(c))
            std::abort();
    // Bytes enough for the bound are enough for a decision.
    if (size >= vetrel::client_hello_bound && hello.status == HelloStatus::incomplete)
        std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    std::vector<unsigned char> bytes(data, data + size);
    ClientHello hello = vetrel::read_client_hello(bytes);
    check_shape(hello, size);
    if (hello.status == HelloStatus::incomplete)
        return 0;

    // More bytes from the client: its next records, or more of what made this one malformed.
    std::vector<unsigned char> longer = bytes;
    longer.insert(longer.end(), data, data + size);
    longer.push_back(0x16);
    if (!same(vetrel::read_client_hello(longer), hello))
        std::abort();
    if (hello.status == HelloStatus::malformed)
        return 0;

    // The hello's records alone give the same; every shorter beginning waits for more. All the
    // beginnings of a short hello, a spread of them in a long one.
    std::span<const unsigned char> records(bytes.data(), hello.length);
    if (!same(vetrel::read_client_hello(records), hello))
        std::abort();
    std::size_t step = hello.length / 64 + 1;
    for (std::size_t cut = 0; cut < hello.length; cut += step)
        if (vetrel::read_client_hello(records.first(cut)).status != HelloStatus::incomplete)
            std::abort();
    if (vetrel::read_client_hello(records.first(hello.length - 1)).status != HelloStatus::incomplete)
        std::abort();
    return 0;
}
