// The content decoder on arbitrary bytes: the first byte chooses the coding and where the body is
// cut into pieces. Fed whole or in pieces, the body must inflate to the same text with the same
// outcome, and never past the decoded limit.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "content_decoder.h"

namespace {

using vetrel::ContentCoding;
using vetrel::ContentDecoder;

constexpr std::uint64_t limit = 1 << 20;

struct Outcome {
    std::string text;
    ContentDecoder::Result result = ContentDecoder::Result::more;
};

Outcome decode(ContentCoding coding, std::string_view body, std::size_t piece_size)
{
    ContentDecoder decoder(coding, limit);
    Outcome outcome;
    auto sink = [&outcome](const char *text, std::size_t length) {
        outcome.text.append(text, length);
        // A page that names the stop word is judged at once: nothing more is inflated.
        return outcome.text.find("STOP") == std::string::npos;
    };
    for (std::size_t at = 0; at < body.size(); at += piece_size)
        outcome.result = decoder.feed(body.substr(at, piece_size), sink);
    return outcome;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    if (size < 1)
        return 0;
    ContentCoding coding = (data[0] & 1) ? ContentCoding::deflate : ContentCoding::gzip;
    std::size_t piece_size = 1 + (data[0] >> 1);
    std::string_view body(reinterpret_cast<const char *>(data + 1), size - 1);
    Outcome whole = decode(coding, body, body.size() + 1);
    Outcome pieces = decode(coding, body, piece_size);
    if (whole.result != pieces.result)
        std::abort();
    // Stopping happens after the block that holds the word: the blocks differ with the cuts.
    if (whole.result != ContentDecoder::Result::stopped && whole.text != pieces.text)
        std::abort();
    if (whole.text.size() > limit || pieces.text.size() > limit)
        std::abort();
    return 0;
}
