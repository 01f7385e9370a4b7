// zlibDecompress on arbitrary bytes fed in one to three pieces (the first byte chooses the cut
// points), the first-call flag on the first piece only: every call returns a buffer with a
// length that fits it, the status is a zlib result, and the stream is ended afterwards.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include <zlib.h>

#include "vetrel/httpBody_iter.h"

namespace {

bool is_zlib_status(signed char status)
{
    return status == Z_OK || status == Z_STREAM_END || status == Z_NEED_DICT ||
           status == Z_STREAM_ERROR || status == Z_DATA_ERROR || status == Z_MEM_ERROR ||
           status == Z_BUF_ERROR;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    if (size == 0)
        return 0;
    unsigned pieces = 1 + data[0] % 3;
    const std::uint8_t *body = data + 1;
    std::size_t body_size = size - 1;
    std::size_t cuts[4] = {0, body_size, body_size, body_size};
    if (pieces >= 2)
        cuts[1] = body_size * (data[0] >> 2 & 7) / 8;
    if (pieces == 3)
        cuts[2] = cuts[1] + (body_size - cuts[1]) * (data[0] >> 5 & 7) / 8;

    z_stream stream;
    std::memset(&stream, 0xA5, sizeof stream);   // the first call must set the stream up itself
    bool initialised = false;
    for (unsigned piece = 0; piece < pieces; ++piece) {
        // Each piece in its own allocation, so that a read past its end is caught.
        std::vector<char> input(body + cuts[piece], body + cuts[piece + 1]);
        int length = static_cast<int>(input.size());
        signed char status = 42;
        char *out = zlibDecompress(input.data(), &length, &status, piece == 0, &stream);
        if (piece == 0 && !out)
            break;   // inflateInit2 failed: nothing to end
        if (!out || length < 0 || !is_zlib_status(status))
            std::abort();
        initialised = true;
        if (length > 0) {
            volatile char touch = out[length - 1];   // the produced bytes are inside the buffer
            (void)touch;
        }
        std::free(out);
    }
    if (initialised)
        inflateEnd(&stream);
    return 0;
}
