// Body transfer over a socket pair, the normalisation of body text, coding names, and the
// deflate and gzip decompression routines.
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <zlib.h>

#include "header_lines.h"
#include "test_support.h"
#include "vetrel/httpBody_iter.h"

namespace {

using vetrel::test::LogCapture;
using vetrel::test::SocketPair;

using Owned = vetrel::test::Malloced;

// Deflates data with the given window bits: 15 zlib wrapper, -15 raw deflate, 31 gzip wrapper.
std::string deflate_with(const std::string &data, int window_bits)
{
    // The zeroed structure matters: deflateInit2 reads the allocator fields, and null there
    // selects zlib's own allocation.
    z_stream stream{};
    EXPECT_EQ(deflateInit2(&stream, Z_BEST_COMPRESSION, Z_DEFLATED, window_bits, 8,
                           Z_DEFAULT_STRATEGY),
              Z_OK);
    // deflateBound needs the initialised stream, because the bound depends on the wrapper and
    // settings. With that much room a single Z_FINISH call completes the stream.
    std::string out(deflateBound(&stream, static_cast<uLong>(data.size())), '\0');
    // zlib declares its input pointer without const, but deflate only reads through it.
    stream.next_in = reinterpret_cast<Bytef *>(const_cast<char *>(data.data()));
    stream.avail_in = static_cast<uInt>(data.size());
    stream.next_out = reinterpret_cast<Bytef *>(out.data());
    stream.avail_out = static_cast<uInt>(out.size());
    EXPECT_EQ(deflate(&stream, Z_FINISH), Z_STREAM_END);
    // Cuts the buffer from the upper bound down to the bytes really produced.
    out.resize(stream.total_out);
    deflateEnd(&stream);
    return out;
}

std::string sample_text(std::size_t size)
{
    std::string text;
    // A fixed seed gives the same text on each run. The word is chosen from the upper bits because
    // the low bits of such a generator repeat after a short period.
    unsigned seed = 7;
    const char *words[] = {"filter ", "proxy ", "page ", "the ", "content\n", "of ", "a "};
    while (text.size() < size) {
        seed = seed * 1103515245u + 12345u;
        text += words[(seed >> 16) % 7];
    }
    // The last word may run past the size, so it is cut to give exactly the number of bytes asked
    // for.
    text.resize(size);
    return text;
}

// --- preProcessBody ----------------------------------------------------------------------------

TEST(PreProcessBody, NormalisesWhiteSpaceCaseAndNul)
{
    // std::string on both sides, so that bodies can contain NUL bytes; the s suffix in the table
    // keeps them from ending the literal.
    struct Case {
        std::string body;
        std::string normalised;
    };
    using namespace std::string_literals;
    // A run of white space becomes one space in front of the next byte kept. So a leading run
    // leaves a space, "   A" giving " a", while a trailing run leaves nothing. NUL bytes vanish,
    // and only A to Z change case.
    const Case cases[] = {
        {"Hello\r\n\tWorld!", "hello world!"},
        {"   A", " a"},
        {"A   ", "a"},
        {"a\0b\0\0c"s, "abc"},
        {"a \0 b"s, "a b"},                           // a NUL inside a run does not end it
        {"\0 \0A"s, " a"},
        {"\x80\xC3\xA9Z\xFF", "\x80\xC3\xA9z\xFF"},   // high bytes stay as they are
        {"\v\f\x01", "\v\f\x01"},                     // only space, CR, tab and LF are white space
        {"ABCXYZ@[`{", "abcxyz@[`{"},
        {"one\r\n\r\n\r\ntwo  three\t", "one two three"},
        {"", ""},
        {" \r\n\t", ""},
        {"\0\0"s, ""},
    };
    for (const Case &c : cases) {
        // Starts at -1 so that a length that is never set shows up.
        int length = -1;
        Owned text(preProcessBody(c.body.data(), static_cast<int>(c.body.size()), &length));
        // A body that normalises to nothing still has to give a buffer, with length 0 and a
        // terminator.
        ASSERT_NE(text, nullptr);
        EXPECT_EQ(std::string(text.get(), static_cast<std::size_t>(length)), c.normalised)
            << testing::PrintToString(c.body);
        EXPECT_EQ(text.get()[length], '\0');
    }
}

// The rule byte by byte, to check the word-at-a-time normalisation against.
std::string normalised_by_rule(const std::string &body)
{
    std::string out;
    bool pending_space = false;
    for (char c : body) {
        // Tested before the white space and without clearing pending_space, so a NUL does not
        // split a run: "a \0 b" gives "a b" with one space.
        if (c == '\0')
            continue;
        if (c == ' ' || c == '\r' || c == '\t' || c == '\n') {
            pending_space = true;
            continue;
        }
        // The space is written only once a further byte is kept, so white space at the end of the
        // body disappears.
        if (pending_space)
            out += ' ';
        pending_space = false;
        out += c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
    }
    return out;
}

TEST(PreProcessBody, LongBodiesFollowTheByteRule)
{
    // Runs of blanks, NULs, capitals and high bytes falling on every offset of a machine word and
    // of a 16-byte block, from every start alignment; the sparse rounds have whole blocks of
    // words and single spaces between the breaks, as prose does.
    const char alphabet[] = {'a', 'Z', 'q', ' ', ' ', '\r', '\t', '\n', '\0', '\x80', '\xC1', '@', '['};
    unsigned seed = 99;
    for (int round = 0; round < 6000; ++round) {
        bool sparse = round >= 3000;
        std::size_t size = static_cast<std::size_t>(round % (sparse ? 131 : 67));
        std::string storage(size + 8, 'x');
        std::size_t offset = static_cast<std::size_t>(round % 8);
        for (std::size_t i = 0; i < size; ++i) {
            seed = seed * 1103515245u + 12345u;
            // Mostly letters, so that whole words without breaks occur.
            unsigned pick = (seed >> 16) % (sparse ? 400 : 40);
            char letter = static_cast<char>('A' + pick % 26 + (pick & 32));
            if (sparse && pick >= sizeof alphabet && pick % 5 == 0)
                letter = ' ';
            storage[offset + i] = pick < sizeof alphabet ? alphabet[pick] : letter;
        }
        std::string body = storage.substr(offset, size);
        int length = -1;
        Owned text(preProcessBody(storage.data() + offset, static_cast<int>(size), &length));
        ASSERT_NE(text, nullptr);
        ASSERT_EQ(std::string(text.get(), static_cast<std::size_t>(length)), normalised_by_rule(body))
            << testing::PrintToString(body);
    }
    std::string page = "<HTML>\r\n  <BODY>Some   Words In\tA Row,\r\n then  MORE  </BODY>   ";
    int length = -1;
    Owned text(preProcessBody(page.data(), static_cast<int>(page.size()), &length));
    EXPECT_STREQ(text.get(), "<html> <body>some words in a row, then more </body>");
}

TEST(PreProcessBody, TracesEntryAndExit)
{
    LogCapture log(6);
    int length = 0;
    Owned text(preProcessBody("x", 1, &length));
    std::string written = log.text();
    std::size_t entry = written.find("inside preProcessBodyi\n");
    std::size_t alloced = written.find("memory alloced in preProcessBody\n");
    std::size_t exit = written.find("exiting preProcessBody\n");
    // The order checks below need these first: npos is the largest value, so a missing later line
    // would pass as coming after the earlier one.
    ASSERT_NE(entry, std::string::npos);
    ASSERT_NE(alloced, std::string::npos);
    ASSERT_NE(exit, std::string::npos);
    EXPECT_LT(entry, alloced);
    EXPECT_LT(alloced, exit);
}

// --- isCompressed ------------------------------------------------------------------------------

TEST(IsCompressed, SubstringTestsInOrder)
{
    struct Case {
        const char *value;
        int kind;
    };
    // The mixed values show the order of the tests: identity wins over gzip, gzip over deflate,
    // and deflate over compress, wherever they stand in the value. The match is case-sensitive, so
    // "GZIP" counts as not compressed.
    const Case cases[] = {
        {"identity", 0}, {"gzip", 1},          {"x-gzip", 1},          {"deflate", 2},
        {"compress", 3}, {"x-compress", 3},    {"", 0},                {"br", 0},
        {"GZIP", 0},     {"gzip, identity", 0}, {"deflate, gzip", 1},  {"compress, deflate", 2},
    };
    for (const Case &c : cases)
        EXPECT_EQ(isCompressed(c.value), c.kind) << '"' << c.value << '"';
}

// --- zlibDecompress ----------------------------------------------------------------------------

class ZlibDecompress : public ::testing::Test {
protected:
    void TearDown() override
    {
        // The stream holds zlib's memory only after a first call that succeeded; for a refused
        // call there is nothing to release.
        if (initialised_)
            inflateEnd(&stream_);
    }
    // One call; appends what it produced to out and returns the status.
    signed char feed(const std::string &piece, bool first, std::string &out)
    {
        // Goes in as the number of compressed bytes and comes back as the number of bytes
        // produced.
        int length = static_cast<int>(piece.size());
        // 99 is no zlib status, so a status that was never set cannot pass for a real one.
        signed char status = 99;
        // The first flag makes the routine set up the stream; later pieces must pass 0 so that
        // decompression goes on from the state kept in stream_.
        Owned produced(zlibDecompress(piece.data(), &length, &status, first ? 1 : 0, &stream_));
        if (first && produced)
            initialised_ = true;
        EXPECT_NE(produced, nullptr);
        if (produced)
            out.append(produced.get(), static_cast<std::size_t>(length));
        return status;
    }

    z_stream stream_{};
    bool initialised_ = false;
};

TEST_F(ZlibDecompress, WholeStreamInOneCall)
{
    std::string original = sample_text(5000);
    std::string out;
    LogCapture log(5);
    // Z_STREAM_END has the value 1, which is the number in the expected log line.
    EXPECT_EQ(feed(deflate_with(original, 15), true, out), Z_STREAM_END);
    EXPECT_EQ(out, original);
    EXPECT_TRUE(log.contains("return val from zlib inflate is 1\n"));
    EXPECT_TRUE(log.contains("zlib stream ended\n"));
}

TEST_F(ZlibDecompress, StreamSplitOverTwoCalls)
{
    std::string original = sample_text(20000);
    std::string compressed = deflate_with(original, 15);
    std::string out;
    signed char first = feed(compressed.substr(0, compressed.size() / 2), true, out);
    // Half a stream may stop with either status, depending on whether zlib made progress in its
    // last step. Both mean that more input is wanted. The cast makes the message print a number
    // and not a character.
    EXPECT_TRUE(first == Z_BUF_ERROR || first == Z_OK) << int(first);
    EXPECT_EQ(feed(compressed.substr(compressed.size() / 2), false, out), Z_STREAM_END);
    EXPECT_EQ(out, original);
}

TEST_F(ZlibDecompress, HighlyCompressibleBodyGrowsTheOutput)
{
    std::string original(1 << 20, 'a');
    std::string compressed = deflate_with(original, 15);
    // Makes sure the test does its job: the result must be more than four times the input, so that
    // an output buffer of that size would not hold it.
    ASSERT_LT(compressed.size() * 4, original.size());
    std::string out;
    EXPECT_EQ(feed(compressed, true, out), Z_STREAM_END);
    EXPECT_EQ(out.size(), original.size());
    EXPECT_EQ(out, original);
}

TEST_F(ZlibDecompress, ErrorsAreReportedThroughTheStatus)
{
    struct Case {
        const char *what;
        std::string input;
    };
    // The routine expects the zlib wrapper, so raw deflate and gzip data fail just as plain text
    // does, although both come from valid compression.
    const Case cases[] = {
        {"raw deflate", deflate_with(sample_text(1000), -15)},
        {"gzip wrapper", deflate_with(sample_text(1000), 31)},
        {"garbage", "this is not a zlib stream at all"},
    };
    for (const Case &c : cases) {
        // A new stream for each case, since each one is set up as a first call and ends in an
        // error.
        z_stream stream{};
        int length = static_cast<int>(c.input.size());
        signed char status = 0;
        LogCapture log(2);
        Owned produced(zlibDecompress(c.input.data(), &length, &status, 1, &stream));
        ASSERT_NE(produced, nullptr) << c.what;
        EXPECT_EQ(status, Z_DATA_ERROR) << c.what;
        // A data error still returns a buffer, with nothing in it. The caller has to look at the
        // status and still owns the buffer.
        EXPECT_EQ(length, 0) << c.what;
        EXPECT_TRUE(log.contains("inflate error msg  ")) << c.what;
        // Needed after an error too: the stream was set up, so zlib's memory is still attached to
        // it.
        inflateEnd(&stream);
    }
}

TEST_F(ZlibDecompress, EmptyPieceIsNormalProgress)
{
    std::string out;
    // zlib reports Z_BUF_ERROR when it can make no progress. This is not fatal, and the stream can
    // go on with the next piece.
    EXPECT_EQ(feed("", true, out), Z_BUF_ERROR);
    EXPECT_TRUE(out.empty());
}

TEST_F(ZlibDecompress, LengthsThatWouldOverflowFailWithMemError)
{
    // Four times these lengths does not fit an int: refused before anything is read or allocated.
    char one_byte = 'x';
    // 4 * 2^29 is 2^31, one more than the largest int, so the first value is the smallest that has
    // to be refused.
    for (int huge : {1 << 29, 0x7fffffff}) {
        int length = huge;
        signed char status = 0;
        // There is only one byte behind the pointer, so the refusal must come from the length
        // alone. No buffer comes back and the stream is not set up, so TearDown has nothing to
        // end.
        EXPECT_EQ(zlibDecompress(&one_byte, &length, &status, 1, &stream_), nullptr);
        EXPECT_EQ(status, Z_MEM_ERROR);
    }
}

// --- socket wrappers ---------------------------------------------------------------------------

TEST(HttpBody, GetStopsAtTheExpectedTotal)
{
    SocketPair pair;
    std::string body(1000, 'b');
    pair.peer_send(body);
    std::vector<char> buffer(65536);
    int length = 65536;
    LogCapture log(6);
    // The peer stays open and the buffer has plenty of room, so only the expected total of 1000
    // can end the read at once. The length goes in as the capacity and comes back as the bytes
    // read.
    EXPECT_EQ(getHTTPBody(pair.ours(), buffer.data(), &length, 1, 1000), 1);
    EXPECT_EQ(length, 1000);
    EXPECT_EQ(std::string(buffer.data(), 1000), body);
    EXPECT_TRUE(log.contains(":: Inside getHTTPBody\n"));
    EXPECT_TRUE(log.contains("exiting getHTTPBody with retstatus is = 1\n"));
}

TEST(HttpBody, GetReportsFullBufferAndTimeOut)
{
    SocketPair pair;
    pair.peer_send("0123456789abcdef");
    char buffer[10];
    int length = sizeof buffer;
    // 0 means the buffer filled before the expected total. Ten of the sixteen bytes were taken,
    // and the other six must still be waiting in the socket.
    EXPECT_EQ(getHTTPBody(pair.ours(), buffer, &length, 1, 1000), 0);
    EXPECT_EQ(length, 10);
    EXPECT_EQ(pair.peek_ours(), "abcdef");

    char rest[64];
    length = sizeof rest;
    // 2 means the time ran out. The bytes that had arrived are still delivered, so the caller must
    // use the length with this result as well.
    EXPECT_EQ(getHTTPBody(pair.ours(), rest, &length, 0, 1000), 2);   // nothing more arrives
    EXPECT_EQ(length, 6);
}

TEST(HttpBody, SendReportsTheSocketLayerResult)
{
    SocketPair pair;
    LogCapture log(6);
    // Sending nothing is an error here and not an empty success. The socket stays usable, as the
    // next send shows.
    EXPECT_EQ(sendHTTPBody(pair.ours(), "", 0, 1), -3);
    EXPECT_TRUE(log.contains(":: Inside sendHTTPBody\n"));
    EXPECT_TRUE(log.contains("exiting sendHTTPBody with status = -3\n"));
    EXPECT_EQ(sendHTTPBody(pair.ours(), "body bytes", 10, 1), 0);
    EXPECT_EQ(pair.peer_receive(), "body bytes");
}

TEST(GzStream, ReadsAGzipBodyFromTheSocket)
{
    SocketPair pair;
    std::string original = sample_text(100000);
    pair.peer_send(deflate_with(original, 31));
    // With the peer closed the reader meets the end of the data and does not wait for more.
    pair.close_peer();

    // Closing the gzip stream closes its descriptor, so it gets a copy of ours.
    gzFile stream = nullptr;
    LogCapture log(6);
    ASSERT_EQ(openGZStream(dup(pair.ours()), "r", 1, &stream), 1);
    ASSERT_NE(stream, nullptr);
    EXPECT_TRUE(log.contains("IN TO THE OPEN openGZStream\n"));

    std::vector<char> buffer(65536);
    int length = 65536;
    // The expected total of 1 << 30 is never reached, so the first call ends on a full buffer with
    // 0 and the second at the end of the stream with 1, after the remaining 100000 - 65536 = 34464
    // bytes.
    EXPECT_EQ(getGZHTTPBody(pair.ours(), stream, buffer.data(), &length, 1, 1 << 30), 0);
    ASSERT_EQ(length, 65536);
    std::string out(buffer.data(), 65536);
    // The first call wrote its count here, so the capacity has to be set again before the next
    // one.
    length = 65536;
    EXPECT_EQ(getGZHTTPBody(pair.ours(), stream, buffer.data(), &length, 1, 1 << 30), 1);
    out.append(buffer.data(), static_cast<std::size_t>(length));
    EXPECT_EQ(out, original);
    EXPECT_TRUE(log.contains("inside getGZHTTPBody\n"));
    EXPECT_TRUE(log.contains("exiting getGZHTTPBody\n"));
    EXPECT_EQ(gzclose(stream), Z_OK);
}

TEST(GzStream, OpenTimesOutOnASilentSocket)
{
    SocketPair pair;
    gzFile stream = nullptr;
    // Nothing was sent and the time allowed is 0, so the open gives up and leaves the stream null.
    // No gzip stream takes over the descriptor, so no copy is needed here.
    EXPECT_EQ(openGZStream(pair.ours(), "r", 0, &stream), -1);
    EXPECT_EQ(stream, nullptr);
    EXPECT_EQ(openGZStream(-1, "r", 0, &stream), -1);
}

}  // namespace
