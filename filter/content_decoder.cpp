#include "content_decoder.h"

#include <zlib.h>

#include <algorithm>
#include <limits>
#include <string>

namespace vetrel {

namespace {

bool equals_ci(std::string_view text, std::string_view lower_word)
{
    return text.size() == lower_word.size() &&
           std::equal(text.begin(), text.end(), lower_word.begin(), [](char a, char b) {
               return (a >= 'A' && a <= 'Z' ? static_cast<char>(a - 'A' + 'a') : a) == b;
           });
}

// Window bits for inflateInit2: a gzip wrapper only, a zlib wrapper, or none.
constexpr int gzip_window = 16 + MAX_WBITS;
constexpr int zlib_window = MAX_WBITS;
constexpr int raw_window = -MAX_WBITS;

// The first two bytes of a zlib stream: the deflate method, a window of at most 32 KiB, and a
// check that makes the pair a multiple of 31.
bool starts_zlib_stream(unsigned char first, unsigned char second)
{
    return (first & 0x0f) == Z_DEFLATED && (first >> 4) <= 7 && ((first << 8) | second) % 31 == 0;
}

}  // namespace

std::optional<ContentCoding> decodable_coding(std::string_view codings) noexcept
{
    if (equals_ci(codings, "gzip") || equals_ci(codings, "x-gzip"))
        return ContentCoding::gzip;
    if (equals_ci(codings, "deflate"))
        return ContentCoding::deflate;
    return std::nullopt;
}

struct ContentDecoder::Stream {
    z_stream z{};
    bool open = false;
    std::string head;  // deflate: the first bytes, until they tell zlib from raw deflate

    ~Stream()
    {
        if (open)
            inflateEnd(&z);
    }

    bool open_with(int window_bits)
    {
        open = inflateInit2(&z, window_bits) == Z_OK;
        return open;
    }
};

ContentDecoder::ContentDecoder(ContentCoding coding, std::uint64_t decoded_limit)
    : coding_(coding), decoded_limit_(decoded_limit), stream_(std::make_unique<Stream>()),
      block_(std::make_unique<char[]>(block_size))
{
    if (coding_ == ContentCoding::gzip && !stream_->open_with(gzip_window))
        last_ = Result::unreadable;
}

ContentDecoder::~ContentDecoder() = default;

ContentDecoder::Result ContentDecoder::feed(std::span<const char> piece, const Sink &sink)
{
    if (last_ != Result::more && last_ != Result::ended)
        return last_;
    if (!stream_->open) {
        // A deflate body: two bytes tell a zlib stream from a raw one.
        std::string &head = stream_->head;
        std::size_t taken = std::min(piece.size(), 2 - head.size());
        head.append(piece.data(), taken);
        piece = piece.subspan(taken);
        if (head.size() < 2)
            return last_;
        bool zlib = starts_zlib_stream(static_cast<unsigned char>(head[0]),
                                       static_cast<unsigned char>(head[1]));
        if (!stream_->open_with(zlib ? zlib_window : raw_window))
            return last_ = Result::unreadable;
        std::string first_bytes;
        first_bytes.swap(head);
        last_ = inflate_piece(first_bytes, sink);
        if (last_ != Result::more && last_ != Result::ended)
            return last_;
    }
    return last_ = inflate_piece(piece, sink);
}

ContentDecoder::Result ContentDecoder::inflate_piece(std::span<const char> piece, const Sink &sink)
{
    z_stream &z = stream_->z;
    while (!piece.empty()) {
        std::size_t portion = std::min<std::size_t>(piece.size(), std::numeric_limits<uInt>::max());
        if (member_ended_) {
            // Only another gzip member may follow the end of one.
            if (coding_ != ContentCoding::gzip || inflateReset(&z) != Z_OK)
                return Result::unreadable;
            member_ended_ = false;
        }
        z.next_in = reinterpret_cast<Bytef *>(const_cast<char *>(piece.data()));
        z.avail_in = static_cast<uInt>(portion);
        do {
            z.next_out = reinterpret_cast<Bytef *>(block_.get());
            z.avail_out = static_cast<uInt>(block_size);
            int status = inflate(&z, Z_NO_FLUSH);
            std::size_t produced = block_size - z.avail_out;
            // The text up to the limit is still judged: cut anywhere, a body gives the same text.
            bool over_limit = produced > decoded_limit_ - decoded_;
            if (over_limit)
                produced = static_cast<std::size_t>(decoded_limit_ - decoded_);
            decoded_ += produced;
            if (produced > 0 && !sink(block_.get(), produced))
                return Result::stopped;
            if (over_limit)
                return Result::too_large;
            if (status == Z_STREAM_END) {
                member_ended_ = true;
                break;
            }
            if (status != Z_OK && status != Z_BUF_ERROR)
                return Result::unreadable;
        } while (z.avail_in > 0 || z.avail_out == 0);
        // All of the portion was taken, unless a stream ended inside it.
        piece = piece.subspan(portion - z.avail_in);
    }
    return member_ended_ ? Result::ended : Result::more;
}

}  // namespace vetrel
