// Body pieces over the socket layer, the normalisation of body text for the phrase scoring, and
// the deflate and gzip decompression routines.
#include "vetrel/httpBody_iter.h"

#include <poll.h>

#include <array>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "vetrel/debug_log.h"
#include "vetrel/socket.h"

namespace {

// What preProcessBody does with each byte: drop it (NUL), fold it into a run of white space
// (space, CR, tab, LF), or write it, ASCII capitals lowered and everything else unchanged.
enum ByteClass : unsigned char { drop, blank, text };

struct ByteTable {
    std::array<ByteClass, 256> kind;
    std::array<unsigned char, 256> output;
};

constexpr ByteTable make_byte_table()
{
    ByteTable table{};
    for (int b = 0; b < 256; ++b) {
        table.kind[b] = text;
        table.output[b] = static_cast<unsigned char>(b >= 'A' && b <= 'Z' ? b - 'A' + 'a' : b);
    }
    table.kind[0] = drop;
    for (unsigned char b : {' ', '\r', '\t', '\n'})
        table.kind[b] = blank;
    return table;
}

constexpr ByteTable byte_table = make_byte_table();

// The output never grows past the input: a space is written only in front of a text byte and only
// after at least one white-space byte that wrote nothing. The loop stores unconditionally and
// advances by flags, so that the word breaks of ordinary text cost no mispredicted branches.
std::size_t normalise(const unsigned char *in, std::size_t length, unsigned char *out)
{
    std::size_t written = 0;
    std::size_t pending_space = 0;
    for (std::size_t i = 0; i < length; ++i) {
        unsigned char byte = in[i];
        ByteClass kind = byte_table.kind[byte];
        std::size_t is_text = kind == text;
        out[written] = ' ';
        written += pending_space & is_text;
        out[written] = byte_table.output[byte];
        written += is_text;
        pending_space = (pending_space & (is_text ^ 1)) | (kind == blank);
    }
    return written;
}

// Largest decompressed piece: its length must fit the int the caller receives, plus the NUL.
constexpr std::uint64_t max_inflate_room = INT_MAX - 1;

const char *message_of(const z_stream *stream)
{
    return stream->msg ? stream->msg : "(null)";
}

int poll_timeout_ms(int timeout_seconds)
{
    if (timeout_seconds < 0)
        return -1;
    return timeout_seconds > INT_MAX / 1000 ? INT_MAX : timeout_seconds * 1000;
}

}  // namespace

extern "C" {

signed char sendHTTPBody(int sock, const char *data, int length, int timeout)
{
    dprintf(6, "%s:%d :: Inside sendHTTPBody\n", __FILE_NAME__, __LINE__);
    auto status = static_cast<signed char>(sendToSocket(sock, data, length, timeout));
    dprintf(6, "exiting sendHTTPBody with status = %d\n", status);
    return status;
}

char getHTTPBody(int sock, char *buffer, int *length, int timeout, int expected_total)
{
    dprintf(6, "%s:%d :: Inside getHTTPBody\n", __FILE_NAME__, __LINE__);
    char status = VETREL_TRANSFER_FAILED;
    unsigned int capacity = *length > 0 ? static_cast<unsigned int>(*length) : 0;
    *length = readFromSocket(sock, buffer, capacity, &status, timeout, expected_total);
    dprintf(6, "exiting getHTTPBody with retstatus is = %d\n", status);
    return status;
}

char getGZHTTPBody(int sock, gzFile stream, char *buffer, int *length, int timeout,
                   int expected_total)
{
    dprintf(6, "inside getGZHTTPBody\n");
    char status = VETREL_TRANSFER_FAILED;
    unsigned int capacity = *length > 0 ? static_cast<unsigned int>(*length) : 0;
    *length = readGZFromSocket(sock, stream, buffer, capacity, &status, timeout, expected_total);
    dprintf(6, "exiting getGZHTTPBody\n");
    return status;
}

char *preProcessBody(const char *body, int length, int *normalised_length)
{
    dprintf(6, "inside preProcessBodyi\n");
    std::size_t size = body && length > 0 ? static_cast<std::size_t>(length) : 0;
    auto *out = static_cast<unsigned char *>(std::malloc(size + 1));
    if (!out) {
        dprintf(2, "Failed to allocate memory in preProcessBody\n");
        return nullptr;
    }
    dprintf(4, "memory alloced in preProcessBody\n");
    std::size_t written = normalise(reinterpret_cast<const unsigned char *>(body), size, out);
    out[written] = '\0';
    if (normalised_length)
        *normalised_length = static_cast<int>(written);
    dprintf(6, "exiting preProcessBody\n");
    return reinterpret_cast<char *>(out);
}

int isCompressed(const char *value)
{
    if (!value)
        return VETREL_CODING_IDENTITY;
    if (std::strstr(value, "identity"))
        return VETREL_CODING_IDENTITY;
    if (std::strstr(value, "gzip"))
        return VETREL_CODING_GZIP;
    if (std::strstr(value, "deflate"))
        return VETREL_CODING_DEFLATE;
    if (std::strstr(value, "compress"))
        return VETREL_CODING_COMPRESS;
    return VETREL_CODING_IDENTITY;
}

char *zlibDecompress(const char *input, int *length, signed char *status, char first_call,
                     z_stream *stream)
{
    signed char ignored_status = 0;
    if (!status)
        status = &ignored_status;
    if (!length || !stream) {
        *status = Z_STREAM_ERROR;
        return nullptr;
    }
    std::uint64_t input_length = *length > 0 && input ? static_cast<std::uint64_t>(*length) : 0;
    std::uint64_t room = 4 * input_length;
    if (room > max_inflate_room) {
        dprintf(2, "error allocating memory for decompression\n");
        *status = Z_MEM_ERROR;
        return nullptr;
    }
    auto *output = static_cast<unsigned char *>(std::malloc(static_cast<std::size_t>(room) + 1));
    if (!output) {
        dprintf(2, "error allocating memory for decompression\n");
        return nullptr;
    }

    stream->next_in = reinterpret_cast<z_const Bytef *>(const_cast<char *>(input));
    stream->avail_in = static_cast<uInt>(input_length);
    stream->next_out = output;
    stream->avail_out = static_cast<uInt>(room);
    stream->total_in = 0;
    stream->total_out = 0;

    if (first_call) {
        stream->zalloc = Z_NULL;
        stream->zfree = Z_NULL;
        stream->opaque = Z_NULL;
        int result = inflateInit2(stream, 15);
        if (result != Z_OK) {
            dprintf(4, "inflat msg %s\n", message_of(stream));
            std::free(output);
            *status = static_cast<signed char>(result);
            return nullptr;
        }
    }

    for (;;) {
        int result = inflate(stream, Z_NO_FLUSH);
        *status = static_cast<signed char>(result);
        dprintf(5, "return val from zlib inflate is %d\n", result);
        if (result == Z_STREAM_END) {
            dprintf(4, "zlib stream ended\n");
            break;
        }
        if (result != Z_OK) {
            dprintf(2, "inflate error msg  %s %d %d %d\n", message_of(stream), result,
                    stream->avail_out, stream->avail_in);
            break;
        }
        if (stream->avail_out > 0)
            continue;
        // The output is full: grow by five times the input still unread. Once the input is used
        // up the growth is nothing and the next inflate ends the call with Z_BUF_ERROR; the total
        // is capped where the produced length would no longer fit an int.
        std::uint64_t growth = 5 * static_cast<std::uint64_t>(stream->avail_in);
        if (growth == 0)
            continue;
        if (room + growth > max_inflate_room) {
            *status = Z_MEM_ERROR;
            break;
        }
        std::size_t produced = static_cast<std::size_t>(room);
        auto *grown = static_cast<unsigned char *>(
            std::realloc(output, static_cast<std::size_t>(room + growth) + 1));
        if (!grown) {
            *status = Z_MEM_ERROR;
            break;
        }
        output = grown;
        room += growth;
        stream->next_out = output + produced;
        stream->avail_out = static_cast<uInt>(growth);
    }

    std::size_t produced = static_cast<std::size_t>(stream->next_out - output);
    output[produced] = '\0';
    *length = static_cast<int>(produced);
    return reinterpret_cast<char *>(output);
}

int openGZStream(int sock, const char *mode, int timeout, gzFile *stream)
{
    dprintf(2, "IN TO THE OPEN openGZStream\n");
    pollfd waiting{sock, POLLIN, 0};
    int ready;
    do {
        ready = poll(&waiting, 1, poll_timeout_ms(timeout));
    } while (ready < 0 && errno == EINTR);
    if (ready <= 0 || (waiting.revents & POLLNVAL))
        return -1;
    gzFile opened = gzdopen(sock, mode);
    if (!opened)
        return -1;
    *stream = opened;
    return 1;
}

}  // extern "C"
