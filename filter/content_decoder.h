// Inflates a response body in gzip or deflate content coding, piece by piece as it arrives, so
// that the text a browser will show can be scored before the encoded bytes are delivered.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string_view>

namespace vetrel {

enum class ContentCoding : std::uint8_t { gzip, deflate };

// The coding a Content-Encoding list names when it is one the decoder reads: "gzip" or "x-gzip",
// or "deflate" (any letter case). A list of several codings, or any other coding, is not.
std::optional<ContentCoding> decodable_coding(std::string_view codings) noexcept;

// One decoder per response body. Every piece is fed in order; what inflates from it is handed to
// the sink in blocks of at most block_size bytes before feed returns. A gzip body may hold several
// members one after another, as browsers accept; "deflate" is read as a zlib stream, or as a raw
// deflate stream when the body does not start like one (servers send both). Bytes after the end
// of the stream that are not another gzip member make the body unreadable: a browser might show
// them, the scoring would not have seen them.
class ContentDecoder {
public:
    static constexpr std::size_t block_size = 65536;

    enum class Result : std::uint8_t {
        more,        // read so far; more may come
        ended,       // the stream ended (only gzip members may follow)
        stopped,     // the sink asked to stop
        unreadable,  // the bytes are not in the coding, or continue past its end
        too_large,   // the text would grow past the decoded limit
    };

    // Returns false to stop decoding (the piece was judged, nothing more is needed).
    using Sink = std::function<bool(const char *text, std::size_t length)>;

    ContentDecoder(ContentCoding coding, std::uint64_t decoded_limit);
    ~ContentDecoder();
    ContentDecoder(const ContentDecoder &) = delete;
    ContentDecoder &operator=(const ContentDecoder &) = delete;

    // Inflates the next piece of the body. Once a result other than more or ended was returned,
    // every later call returns it again.
    Result feed(std::span<const char> piece, const Sink &sink);

    std::uint64_t decoded() const noexcept { return decoded_; }

private:
    struct Stream;

    Result inflate_piece(std::span<const char> piece, const Sink &sink);

    ContentCoding coding_;
    std::uint64_t decoded_limit_;
    std::uint64_t decoded_ = 0;
    std::unique_ptr<Stream> stream_;
    std::unique_ptr<char[]> block_;
    Result last_ = Result::more;
    bool member_ended_ = false;   // a gzip member or the deflate stream ended
};

}  // namespace vetrel
