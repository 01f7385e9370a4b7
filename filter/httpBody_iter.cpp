// Body pieces over the socket layer, the normalisation of body text for the phrase scoring, and
// the deflate and gzip decompression routines.
#include "vetrel/httpBody_iter.h"

#include <poll.h>

#include <array>
#include <bit>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "transport.h"
#include "vetrel/debug_log.h"
#include "vetrel/socket.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace {

// What preProcessBody does with each byte: drop it (NUL), fold it into a run of white space
// (space, CR, tab, LF), or write it, ASCII capitals lowered and everything else unchanged.
// The kinds are bit patterns: bit 0 marks white space, bit 1 a byte that is written.
enum ByteKind : unsigned char { drop = 0, blank = 1, text = 2 };

struct ByteTable {
    std::array<unsigned char, 256> kind;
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

// The body is read a machine word at a time; byte tests on a word set the high bit of each byte
// that passes, exactly (no carry crosses a byte).
using Word = std::uintptr_t;
constexpr std::size_t word_bytes = sizeof(Word);
constexpr Word byte_ones = ~Word{0} / 0xFF;
constexpr Word byte_high_bits = byte_ones * 0x80;
constexpr Word byte_low_bits = byte_ones * 0x7F;

constexpr Word bytes_equal(Word word, unsigned char value)
{
    Word difference = word ^ (byte_ones * value);
    return ~(((difference & byte_low_bits) + byte_low_bits) | difference) & byte_high_bits;
}

constexpr Word lower_ascii(Word word)
{
    Word low7 = word & byte_low_bits;
    Word from_a = (low7 + byte_ones * (0x80 - 'A')) & byte_high_bits;
    Word past_z = (low7 + byte_ones * (0x80 - 'Z' - 1)) & byte_high_bits;
    Word capitals = from_a & ~past_z & ~word & byte_high_bits;
    return word | (capitals >> 2);
}

struct Normaliser {
    unsigned char *out;
    std::size_t written = 0;
    std::size_t pending_space = 0;

    // Stores unconditionally and advances by flags, so that word breaks cost no mispredicted
    // branches. The output never runs ahead of the input: a space is written only in front of a
    // text byte and only after at least one white-space byte that wrote nothing.
    void byte(unsigned char in)
    {
        std::size_t kind = byte_table.kind[in];
        std::size_t is_text = kind >> 1;
        out[written] = ' ';
        written += pending_space & is_text;
        out[written] = byte_table.output[in];
        written += is_text;
        pending_space = (pending_space & (is_text ^ 1)) | (kind & 1);
    }

    // A word whose bytes hold no NUL, CR, tab or LF and no two spaces in a row (counting a
    // pending run before it) comes out as it is, lowered; a space in its last byte stays pending.
    // Any other word goes byte by byte. Returns false for a word it did not take.
    bool plain_word(const unsigned char *in)
    {
        Word word;
        std::memcpy(&word, in, word_bytes);
        Word spaces = bytes_equal(word, ' ');
        Word breaks = bytes_equal(word, 0) | bytes_equal(word, '\r') | bytes_equal(word, '\t') |
                      bytes_equal(word, '\n');
        if (breaks | (spaces & (spaces << 8)) | (spaces & (pending_space << 7)))
            return false;
        out[written] = ' ';
        written += pending_space;
        Word lowered = lower_ascii(word);
        std::memcpy(out + written, &lowered, word_bytes);
        std::size_t ends_in_space = spaces >> (8 * word_bytes - 1);
        written += word_bytes - ends_in_space;
        pending_space = ends_in_space;
        return true;
    }

#if defined(__SSE2__)
    static constexpr std::size_t block_bytes = 16;

    // plain_word for 16 bytes at once. Any byte up to CR (a NUL, tab or LF among them) sends the
    // block byte by byte; the other control bytes below CR are rare enough in text not to matter.
    bool plain_block(const unsigned char *in)
    {
        __m128i block = _mm_loadu_si128(reinterpret_cast<const __m128i *>(in));
        __m128i controls = _mm_cmpeq_epi8(_mm_min_epu8(block, _mm_set1_epi8('\r')), block);
        unsigned spaces =
            static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(block, _mm_set1_epi8(' '))));
        unsigned breaks = static_cast<unsigned>(_mm_movemask_epi8(controls));
        if (breaks | (spaces & (spaces << 1)) | (spaces & pending_space))
            return false;
        // 'A'..'Z' moved to the bottom of the signed range, so that one signed compare finds them.
        __m128i shifted = _mm_add_epi8(block, _mm_set1_epi8(static_cast<char>(0x80 - 'A')));
        __m128i capitals = _mm_cmplt_epi8(shifted, _mm_set1_epi8(static_cast<char>(0x80 + 26)));
        __m128i lowered = _mm_or_si128(block, _mm_and_si128(capitals, _mm_set1_epi8(0x20)));
        out[written] = ' ';
        written += pending_space;
        _mm_storeu_si128(reinterpret_cast<__m128i *>(out + written), lowered);
        std::size_t ends_in_space = spaces >> (block_bytes - 1);
        written += block_bytes - ends_in_space;
        pending_space = ends_in_space;
        return true;
    }
#endif
};

std::size_t normalise(const unsigned char *in, std::size_t length, unsigned char *out)
{
    Normaliser normaliser{out};
    std::size_t i = 0;
#if defined(__SSE2__)
    for (; length - i >= Normaliser::block_bytes; i += Normaliser::block_bytes) {
        if (normaliser.plain_block(in + i))
            continue;
        for (std::size_t w = i; w < i + Normaliser::block_bytes; w += word_bytes) {
            if (!normaliser.plain_word(in + w)) {
                for (std::size_t b = 0; b < word_bytes; ++b)
                    normaliser.byte(in[w + b]);
            }
        }
    }
#endif
    // The word tests take the first byte in memory as the least significant one.
    if constexpr (std::endian::native == std::endian::little) {
        for (; length - i >= word_bytes; i += word_bytes) {
            if (!normaliser.plain_word(in + i)) {
                for (std::size_t b = 0; b < word_bytes; ++b)
                    normaliser.byte(in[i + b]);
            }
        }
    }
    for (; i < length; ++i)
        normaliser.byte(in[i]);
    return normaliser.written;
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

signed char sendHTTPBody(int sock, const char *data, int length, int timeout) noexcept
{
    dprintf(6, "%s:%d :: Inside sendHTTPBody\n", __FILE_NAME__, __LINE__);
    auto status = static_cast<signed char>(sendToSocket(sock, data, length, timeout));
    dprintf(6, "exiting sendHTTPBody with status = %d\n", status);
    return status;
}

char getHTTPBody(int sock, char *buffer, int *length, int timeout, int expected_total) noexcept
{
    dprintf(6, "%s:%d :: Inside getHTTPBody\n", __FILE_NAME__, __LINE__);
    char status = VETREL_TRANSFER_FAILED;
    unsigned int capacity = *length > 0 ? static_cast<unsigned int>(*length) : 0;
    *length = readFromSocket(sock, buffer, capacity, &status, timeout, expected_total);
    dprintf(6, "exiting getHTTPBody with retstatus is = %d\n", status);
    return status;
}

char getGZHTTPBody(int sock, gzFile stream, char *buffer, int *length, int timeout,
                   int expected_total) noexcept
{
    dprintf(6, "inside getGZHTTPBody\n");
    char status = VETREL_TRANSFER_FAILED;
    unsigned int capacity = *length > 0 ? static_cast<unsigned int>(*length) : 0;
    *length = readGZFromSocket(sock, stream, buffer, capacity, &status, timeout, expected_total);
    dprintf(6, "exiting getGZHTTPBody\n");
    return status;
}

char *preProcessBody(const char *body, int length, int *normalised_length) noexcept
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

int isCompressed(const char *value) noexcept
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
                     z_stream *stream) noexcept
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

int openGZStream(int sock, const char *mode, int timeout, gzFile *stream) noexcept
{
    dprintf(2, "IN TO THE OPEN openGZStream\n");
    pollfd waiting{sock, POLLIN, 0};
    int ready;
    do {
        ready = vetrel::transport_poll(&waiting, 1, poll_timeout_ms(timeout));
    } while (ready < 0 && errno == EINTR);
    if (ready <= 0 || (waiting.revents & POLLNVAL))
        return -1;
    // zlib reads the descriptor itself, past the transport layer: plain sockets only.
    gzFile opened = gzdopen(sock, mode);
    if (!opened)
        return -1;
    *stream = opened;
    return 1;
}

}  // extern "C"
