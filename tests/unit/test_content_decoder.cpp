// The content decoder: gzip and deflate bodies (zlib-wrapped and raw) inflate to the same text
// however the body is cut into pieces; several gzip members are all read; bytes past the end, a
// body that is not in its coding and a body that unfolds too far are refused; a sink that stops
// the decoding is never called again.
#include <zlib.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "content_decoder.h"
#include "test_support.h"

namespace {

using vetrel::ContentCoding;
using vetrel::ContentDecoder;
using Result = ContentDecoder::Result;

using vetrel::test::compressed;

// The second argument follows zlib's windowBits convention: MAX_WBITS alone asks for the zlib
// wrapper, 16 more for a gzip header and trailer, and the negative value for bare deflate data
// without a wrapper.
std::string gzip(const std::string &text) { return compressed(text, 16 + MAX_WBITS); }
std::string zlib(const std::string &text) { return compressed(text, MAX_WBITS); }
std::string raw_deflate(const std::string &text) { return compressed(text, -MAX_WBITS); }

// Text of a page, long enough to span several output blocks, and varied enough (a scrambled
// number in every paragraph) that it does not shrink to almost nothing.
std::string page_text(std::size_t paragraphs)
{
    std::string text;
    // Unsigned 32-bit arithmetic wraps around, so the numbers are the same on each run: the first
    // paragraph gets 1 * 1664525 + 1013904223 = 1015568748.
    std::uint32_t scrambled = 1;
    for (std::size_t i = 0; i < paragraphs; ++i) {
        scrambled = scrambled * 1664525u + 1013904223u;
        text += "<p>Paragraph " + std::to_string(scrambled) + ": roulette, blackjack and tomatoes.</p>\n";
    }
    return text;
}

// What one run of decode() leaves behind. The result starts as more, so a body of no bytes, for
// which feed() is not called at all, reports more as well.
struct Decoded {
    std::string text;
    Result result = Result::more;
    std::size_t largest_block = 0;
};

// Feeds the body in pieces of at most piece_size bytes and collects what inflates.
Decoded decode(ContentCoding coding, const std::string &body, std::size_t piece_size,
               std::uint64_t limit = std::uint64_t{1} << 30)
{
    ContentDecoder decoder(coding, limit);
    Decoded decoded;
    // Returning true asks the decoder to go on. The longest length handed over is kept so that a
    // test can hold it against block_size.
    auto sink = [&decoded](const char *text, std::size_t length) {
        decoded.text.append(text, length);
        decoded.largest_block = std::max(decoded.largest_block, length);
        return true;
    };
    // substr() clips the last piece to what is left of the body. A piece_size of 0 would leave the
    // position unchanged and loop forever, so callers must pass at least 1.
    for (std::size_t at = 0; at < body.size(); at += piece_size) {
        decoded.result = decoder.feed(std::string_view(body).substr(at, piece_size), sink);
        // After ended the loop goes on, because a second gzip member or stray bytes may follow in
        // the next piece and change the answer. Any result other than more and ended is final and
        // stays in decoded.result.
        if (decoded.result != Result::more && decoded.result != Result::ended)
            break;
    }
    return decoded;
}

struct BodyCase {
    const char *name;
    ContentCoding coding;
    std::string body;
    std::string text;  // what must inflate
    Result result;     // after the last piece
};

std::vector<BodyCase> body_cases()
{
    const std::string short_page = "<html><body>online casino</body></html>";
    const std::string long_page = page_text(6000);  // about 330 KB: several output blocks
    const std::string truncated = gzip(long_page).substr(0, 20000);
    return {
        {"gzip", ContentCoding::gzip, gzip(short_page), short_page, Result::ended},
        {"gzip of a long page", ContentCoding::gzip, gzip(long_page), long_page, Result::ended},
        {"two gzip members", ContentCoding::gzip, gzip("first member, ") + gzip("second member"),
         "first member, second member", Result::ended},
        {"deflate in a zlib wrapper", ContentCoding::deflate, zlib(long_page), long_page,
         Result::ended},
        {"raw deflate", ContentCoding::deflate, raw_deflate(long_page), long_page, Result::ended},
        {"raw deflate of a short page", ContentCoding::deflate, raw_deflate(short_page), short_page,
         Result::ended},
        {"empty gzip member", ContentCoding::gzip, gzip(""), "", Result::ended},
    };
}

TEST(ContentDecoder, InflatesTheSameTextHoweverTheBodyIsCut)
{
    for (const BodyCase &row : body_cases()) {
        // Single bytes put a cut at every position, inside headers and trailers too; body.size()
        // hands the whole body over in one call.
        for (std::size_t piece_size : {std::size_t{1}, std::size_t{2}, std::size_t{7},
                                       std::size_t{1000}, std::size_t{65536}, row.body.size()}) {
            if (piece_size == 0)
                continue;
            SCOPED_TRACE(std::string(row.name) + ", pieces of " + std::to_string(piece_size));
            Decoded decoded = decode(row.coding, row.body, piece_size);
            EXPECT_EQ(decoded.result, row.result);
            // Comparing inside EXPECT_TRUE makes a mismatch print the two sizes instead of two
            // very long texts.
            EXPECT_TRUE(decoded.text == row.text) << "inflated " << decoded.text.size()
                                                  << " bytes, expected " << row.text.size();
            EXPECT_LE(decoded.largest_block, ContentDecoder::block_size);
        }
    }
}

TEST(ContentDecoder, ACutStreamGivesTheTextSoFar)
{
    const std::string text = page_text(6000);
    const std::string body = gzip(text).substr(0, 20000);
    Decoded decoded = decode(ContentCoding::gzip, body, 4096);
    EXPECT_EQ(decoded.result, Result::more);
    // An empty text would be a prefix of anything and pass the comparison below without proving
    // that something was inflated.
    ASSERT_GT(decoded.text.size(), 0u);
    EXPECT_EQ(decoded.text, text.substr(0, decoded.text.size()));
}

struct RefusedCase {
    const char *name;
    ContentCoding coding;
    std::string body;
    Result result;
};

TEST(ContentDecoder, RefusesWhatItCannotReadWhole)
{
    const std::string page = "<html><body>a page</body></html>";
    const std::string zeros(8 << 20, '\0');
    // Two rows are built bit by bit. Read as raw deflate, "xx<ht" opens with 0x78, whose low three
    // bits are 0: a stored block, whose length bytes "x<" and "ht" are not complements of each
    // other. In the reserved-type row the 10 bytes kept are the gzip header, and 0x07 sets the
    // final-block bit and block type 3.
    const std::vector<RefusedCase> rows = {
        {"plain text announced as gzip", ContentCoding::gzip, page, Result::unreadable},
        {"plain text announced as deflate", ContentCoding::deflate, "xx" + page,
         Result::unreadable},
        {"bytes after the gzip stream", ContentCoding::gzip, gzip(page) + "<script>",
         Result::unreadable},
        {"bytes after the zlib stream", ContentCoding::deflate, zlib(page) + "<script>",
         Result::unreadable},
        {"a second zlib stream", ContentCoding::deflate, zlib(page) + zlib(page),
         Result::unreadable},
        {"gzip whose first block has the reserved type", ContentCoding::gzip,
         gzip(page).substr(0, 10) + '\x07' + std::string(40, '\0'), Result::unreadable},
        {"8 MiB of zeros in a few kilobytes", ContentCoding::gzip, gzip(zeros), Result::too_large},
    };
    for (const RefusedCase &row : rows) {
        for (std::size_t piece_size : {std::size_t{1}, std::size_t{65536}}) {
            // The size tested is that of the compressed body, so the zeros row, small once
            // compressed, is still fed byte by byte.
            if (piece_size == 1 && row.body.size() > 100000)
                continue;
            SCOPED_TRACE(std::string(row.name) + ", pieces of " + std::to_string(piece_size));
            // The limit is 1 MiB, or 1048576 bytes, which the 8388608 zeros overrun eight times
            // over. The other rows hold far less text, so their refusal cannot come from the
            // limit.
            Decoded decoded = decode(row.coding, row.body, piece_size, std::uint64_t{1} << 20);
            EXPECT_EQ(decoded.result, row.result);
            EXPECT_LE(decoded.text.size(), std::size_t{1} << 20);
        }
    }
}

TEST(ContentDecoder, AStoppedDecoderIsNeverCalledAgain)
{
    const std::string body = gzip(page_text(6000));
    ContentDecoder decoder(ContentCoding::gzip, std::uint64_t{1} << 30);
    int calls = 0;
    auto stop_at_once = [&calls](const char *, std::size_t) {
        ++calls;
        return false;
    };
    // The limit is far above the size of the text, so the only thing that can end this run is the
    // sink's false. The second feed must repeat stopped without reaching the sink, which the count
    // of 1 proves.
    EXPECT_EQ(decoder.feed(std::string_view(body).substr(0, body.size() / 2), stop_at_once),
              Result::stopped);
    EXPECT_EQ(decoder.feed(std::string_view(body).substr(body.size() / 2), stop_at_once),
              Result::stopped);
    EXPECT_EQ(calls, 1);
}

TEST(ContentDecoder, DecodesOnlyASingleCodingItKnows)
{
    const std::vector<std::pair<const char *, std::optional<ContentCoding>>> rows = {
        {"gzip", ContentCoding::gzip},       {"GZIP", ContentCoding::gzip},
        {"x-gzip", ContentCoding::gzip},     {"deflate", ContentCoding::deflate},
        {"Deflate", ContentCoding::deflate}, {"br", std::nullopt},
        {"compress", std::nullopt},          {"gzip, gzip", std::nullopt},
        {"gzip, br", std::nullopt},          {"deflate, gzip", std::nullopt},
        {"zstd", std::nullopt},              {"gzipx", std::nullopt},
        {"", std::nullopt},
    };
    // Names match whole and without regard to case, so "GZIP" is known and "gzipx" is not. A list
    // is refused even when each coding in it is known, as "gzip, gzip" shows.
    for (const auto &[codings, expected] : rows)
        EXPECT_EQ(vetrel::decodable_coding(codings), expected) << '"' << codings << '"';
}

}  // namespace
