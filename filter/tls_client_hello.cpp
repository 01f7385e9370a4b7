// The ClientHello reader: the handshake records are checked as their bytes arrive and the hello's
// body is parsed as far as it has arrived, so that a broken beginning is refused at once while a
// well-formed one waits for more. It uses no other module, so that its test and fuzzer build it alone.
#include "tls_client_hello.h"

#include <algorithm>
#include <array>
#include <bitset>
#include <vector>

namespace vetrel {

namespace {

using Bytes = std::span<const unsigned char>;

constexpr unsigned char handshake_record = 22;
constexpr unsigned char client_hello_message = 1;
constexpr std::size_t record_header_size = 5;
constexpr std::size_t handshake_header_size = 4;
constexpr std::size_t record_payload_limit = 16384;
constexpr std::size_t server_name_extension = 0;
constexpr std::size_t host_name_type = 0;
constexpr std::size_t session_id_limit = 32;
constexpr std::size_t cipher_suites_limit = 0xfffe;

// What the bytes so far say of a piece of the hello: well-formed, cut short by the end of what
// has arrived, or broken whatever follows. Broken is decided only from bytes that have arrived,
// so that no longer input can mend it.
enum class Step { ok, short_input, broken };

// The part of the hello's body that has arrived, the read position, and the declared end of the
// innermost vector being read, which no field may cross.
struct Reader {
    Bytes arrived;
    std::size_t at = 0;
    std::size_t end = 0;
};

Step need(const Reader &reader, std::size_t size) noexcept
{
    if (size > reader.end - reader.at)
        return Step::broken;
    return reader.at + size > reader.arrived.size() ? Step::short_input : Step::ok;
}

Step skip(Reader &reader, std::size_t size) noexcept
{
    Step step = need(reader, size);
    if (step == Step::ok)
        reader.at += size;
    return step;
}

Step read_number(Reader &reader, std::size_t width, std::size_t &value) noexcept
{
    Step step = need(reader, width);
    if (step != Step::ok)
        return step;
    value = 0;
    for (std::size_t i = 0; i < width; ++i)
        value = value << 8 | reader.arrived[reader.at + i];
    reader.at += width;
    return Step::ok;
}

// The length prefix of a vector, `width` bytes wide, which must lie in [least, most] and leave
// the vector inside the one that holds it.
Step read_length(Reader &reader, std::size_t width, std::size_t least, std::size_t most,
                 std::size_t &length) noexcept
{
    Step step = read_number(reader, width, length);
    if (step != Step::ok)
        return step;
    if (length < least || length > most || length > reader.end - reader.at)
        return Step::broken;
    return Step::ok;
}

// Only these bytes: a NUL, '%', ':' or a space could let the policy and the origin read two
// different names out of one.
bool is_name_byte(unsigned char c) noexcept
{
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
           c == '_' || c == '.';
}

struct Body {
    Step step = Step::ok;
    bool named = false;
    std::size_t name_at = 0;
    std::size_t name_size = 0;
};

// The server_name extension's data, the reader's end set to the extension's end: a list of
// exactly one host_name entry. Anything beside it (a second host_name, an entry of another type)
// is something an origin might choose instead of the name the policy judged.
Step read_server_name(Reader &reader, Body &body) noexcept
{
    std::size_t list_size = 0;
    Step step = read_length(reader, 2, 1, 0xffff, list_size);
    if (step != Step::ok)
        return step;
    if (reader.at + list_size != reader.end)
        return Step::broken;
    std::size_t name_type = 0;
    if ((step = read_number(reader, 1, name_type)) != Step::ok)
        return step;
    if (name_type != host_name_type)
        return Step::broken;
    std::size_t name_size = 0;
    if ((step = read_length(reader, 2, 1, 0xffff, name_size)) != Step::ok)
        return step;
    if (reader.at + name_size != reader.end)
        return Step::broken;
    std::size_t arrived_end = std::min(reader.at + name_size, reader.arrived.size());
    for (std::size_t i = reader.at; i < arrived_end; ++i)
        if (!is_name_byte(reader.arrived[i]))
            return Step::broken;
    body.name_at = reader.at;
    body.name_size = name_size;
    return skip(reader, name_size);
}

Step read_extensions(Reader &reader, Body &body) noexcept
{
    std::size_t block_size = 0;
    Step step = read_length(reader, 2, 0, 0xffff, block_size);
    if (step != Step::ok)
        return step;
    if (reader.at + block_size != reader.end)
        return Step::broken;
    // A repeated extension of any type is one that two readers may take differently.
    std::bitset<0x10000> seen;
    while (reader.at < reader.end) {
        std::size_t type = 0;
        std::size_t size = 0;
        if ((step = read_number(reader, 2, type)) != Step::ok)
            return step;
        if (seen.test(type))
            return Step::broken;
        seen.set(type);
        if ((step = read_length(reader, 2, 0, 0xffff, size)) != Step::ok)
            return step;
        if (type != server_name_extension) {
            if ((step = skip(reader, size)) != Step::ok)
                return step;
            continue;
        }
        std::size_t outer_end = reader.end;
        reader.end = reader.at + size;
        if ((step = read_server_name(reader, body)) != Step::ok)
            return step;
        reader.end = outer_end;
        body.named = true;
    }
    return Step::ok;
}

// legacy_version, random, session_id, cipher_suites, compression_methods and, unless the body
// ends there (a TLS 1.2 hello may have no extensions at all), the extensions. Every length must
// add up to the handshake message's own.
Body read_body(Bytes arrived, std::size_t declared) noexcept
{
    Reader reader{arrived, 0, declared};
    Body body;
    std::size_t version = 0;
    std::size_t size = 0;
    if ((body.step = read_number(reader, 2, version)) != Step::ok)
        return body;
    if (version >> 8 != 3 || (version & 0xff) < 1 || (version & 0xff) > 3) {
        body.step = Step::broken;
        return body;
    }
    if ((body.step = skip(reader, 32)) != Step::ok)
        return body;
    if ((body.step = read_length(reader, 1, 0, session_id_limit, size)) != Step::ok ||
        (body.step = skip(reader, size)) != Step::ok)
        return body;
    if ((body.step = read_length(reader, 2, 2, cipher_suites_limit, size)) != Step::ok)
        return body;
    if (size % 2 != 0) {
        body.step = Step::broken;
        return body;
    }
    if ((body.step = skip(reader, size)) != Step::ok)
        return body;
    if ((body.step = read_length(reader, 1, 1, 0xff, size)) != Step::ok ||
        (body.step = skip(reader, size)) != Step::ok)
        return body;
    if (reader.at < reader.end)
        body.step = read_extensions(reader, body);
    return body;
}

// A record header, checked byte by byte as far as it has arrived.
Step read_record_header(Bytes rest, std::size_t &length) noexcept
{
    if (!rest.empty() && rest[0] != handshake_record)
        return Step::broken;
    // SSL 3.0 and earlier are refused, as is anything claiming a major version other than 3.
    if (rest.size() > 1 && rest[1] != 3)
        return Step::broken;
    if (rest.size() > 2 && (rest[2] < 1 || rest[2] > 3))
        return Step::broken;
    if (rest.size() < record_header_size)
        return Step::short_input;
    length = std::size_t{rest[3]} << 8 | rest[4];
    return length == 0 || length > record_payload_limit ? Step::broken : Step::ok;
}

// Whether the rest of the hello can still come within the bound: at least one more record
// header and the handshake bytes not yet announced (one, while the hello's length is unknown).
bool next_record_fits(std::size_t at, std::size_t declared, std::size_t message_size) noexcept
{
    std::size_t still_needed = message_size == 0 ? 1 : message_size - declared;
    return at + record_header_size + still_needed <= client_hello_bound;
}

ClientHello with_status(HelloStatus status)
{
    ClientHello hello;
    hello.status = status;
    return hello;
}

}  // namespace

ClientHello read_client_hello(Bytes bytes)
{
    std::size_t at = 0;  // where the next record begins
    std::size_t records = 0;
    std::size_t declared = 0;  // handshake bytes the records seen so far announce
    std::array<unsigned char, handshake_header_size> head{};
    std::size_t head_seen = 0;
    std::size_t message_size = 0;  // header included; 0 until the handshake header is in
    // The handshake bytes that have arrived: a view of the first record's payload, or the
    // reassembly of several records' payloads.
    Bytes message;
    std::vector<unsigned char> joined;

    for (;;) {
        if (!next_record_fits(at, declared, message_size))
            return with_status(HelloStatus::malformed);
        std::size_t length = 0;
        Step step = read_record_header(bytes.subspan(at), length);
        if (step == Step::broken)
            return with_status(HelloStatus::malformed);
        if (step == Step::short_input)
            break;
        std::size_t payload_at = at + record_header_size;
        if (payload_at + length > client_hello_bound)
            return with_status(HelloStatus::malformed);
        Bytes payload = bytes.subspan(payload_at, std::min(length, bytes.size() - payload_at));
        if (records++ == 0) {
            message = payload;
        } else {
            if (joined.empty()) {
                joined.reserve(std::max(message_size, message.size() + length));
                joined.assign(message.begin(), message.end());
            }
            joined.insert(joined.end(), payload.begin(), payload.end());
            message = joined;
        }
        declared += length;
        for (std::size_t i = 0; head_seen < head.size() && i < payload.size(); ++i)
            head[head_seen++] = payload[i];
        if (head_seen > 0 && head[0] != client_hello_message)
            return with_status(HelloStatus::malformed);
        if (message_size == 0 && head_seen == head.size())
            message_size = handshake_header_size +
                           (std::size_t{head[1]} << 16 | std::size_t{head[2]} << 8 | head[3]);
        // The hello is alone in its records until the server answers: anything after it in
        // the same record is refused.
        if (message_size != 0 && declared > message_size)
            return with_status(HelloStatus::malformed);
        at = payload_at + length;
        if (message_size != 0 && declared == message_size)
            break;
        if (payload.size() < length) {
            // Cut inside this record: if the hello's length is known, so is whether the records
            // it still needs fit.
            if (message_size != 0 && !next_record_fits(at, declared, message_size))
                return with_status(HelloStatus::malformed);
            break;
        }
    }
    if (message_size == 0)
        return with_status(HelloStatus::incomplete);
    Bytes arrived = message.subspan(handshake_header_size);
    Body body = read_body(arrived, message_size - handshake_header_size);
    if (body.step == Step::broken)
        return with_status(HelloStatus::malformed);
    if (body.step == Step::short_input)
        return with_status(HelloStatus::incomplete);
    ClientHello hello = with_status(body.named ? HelloStatus::named : HelloStatus::unnamed);
    hello.length = at;
    if (body.named)
        hello.server_name.assign(reinterpret_cast<const char *>(arrived.data() + body.name_at),
                                 body.name_size);
    return hello;
}

}  // namespace vetrel
