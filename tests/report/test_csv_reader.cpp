// The CSV dialect of the access log, read through buffers and chunks of every small size, so that
// a record split anywhere between two reads (or outgrowing the buffer) reads the same.
#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "csv_reader.h"

namespace {

using namespace std::string_literals;
using tablegen::ByteSource;
using tablegen::column_count;
using tablegen::CsvReader;
using tablegen::Malformation;
using tablegen::MemorySource;
using tablegen::ReadStatus;
using tablegen::Record;

using Values = std::vector<std::string>;  // the leading values of a record; the rest are empty

// What one complete reading of a source gave: the records before the stop, the status that stopped
// it, and whether asking again gives that same status. The initial `final` and `final_repeats` are
// values that no finished, passing run has, so they can't be mistaken for a result.
struct Outcome {
    std::vector<Values> records;
    ReadStatus final = ReadStatus::record;
    Malformation malformation = Malformation::none;
    bool final_repeats = false;
};

// The reader's records have a fixed number of fields, while the table lists just the leading ones.
// Filling up with empty strings lets the two be compared whole, so a stray value in a later column
// fails the test too. An empty list `{}` becomes a record of empty values, which is what an empty
// line must give.
Values padded(Values values)
{
    values.resize(column_count);
    return values;
}

Outcome read_all(ByteSource &source, std::size_t buffer_size)
{
    CsvReader reader(source, buffer_size);
    Outcome outcome;
    Record record;
    ReadStatus status;
    // The values are copied into strings of their own before the next call, because `record` is
    // reused for each one.
    while ((status = reader.next(record)) == ReadStatus::record)
        outcome.records.emplace_back(record.fields.begin(), record.fields.end());
    outcome.final = status;
    outcome.malformation = reader.malformation();
    // One call past the stop: an end or a malformation must be lasting, so that the reader doesn't
    // resume with the text behind a bad record.
    outcome.final_repeats = reader.next(record) == status;
    return outcome;
}

// A case that leaves out `malformation` expects the input to be read to its end.
struct DialectCase {
    const char *name;
    std::string input;
    std::vector<Values> records;
    Malformation malformation = Malformation::none;
};

// In the malformed cases only the records before the bad one are expected; a good line after it,
// such as `e`, must not appear. Quotes are easiest to count without the C++ escapes: the field
// `""""""` is an outer pair around two doubled quotes, so its value is `""`. Inputs holding a zero
// byte need the `s` suffix, since conversion from a plain literal would stop at that byte.
const std::vector<DialectCase> dialect_cases = {
    {"empty file", "", {}},
    {"records end at line feeds", "a,b,c\nd,e\n", {{"a", "b", "c"}, {"d", "e"}}},
    {"last record without line feed", "a,b\nc,d", {{"a", "b"}, {"c", "d"}}},
    {"empty lines are records of empty values", "\n\nx\n", {{}, {}, {"x"}}},
    {"trailing comma gives an empty last field", "a,b,\n", {{"a", "b", ""}}},
    {"quoted comma, doubled quote and line feed",
     "\"a,b\",\"say \"\"hi\"\"\",\"two\nlines\"\n",
     {{"a,b", "say \"hi\"", "two\nlines"}}},
    {"empty quoted field and quotes only", "\"\",\"\"\"\"\"\",x\n", {{"", "\"\"", "x"}}},
    {"quoted field ends the file", "a,\"b\"", {{"a", "b"}}},
    {"fields beyond the eleventh are ignored",
     "1,2,3,4,5,6,7,8,9,10,11,12,\"13,\"\"\"\n",
     {{"1", "2", "3", "4", "5", "6", "7", "8", "9", "10", "11"}}},
    {"any byte value", "n\0l,\xff\x01\x7f,\"q\0\"\n"s, {{"n\0l"s, "\xff\x01\x7f", "q\0"s}}},
    {"CR of CR LF stays in the last field", "a,b\r\nc\r\n", {{"a", "b\r"}, {"c\r"}}},
    {"unterminated quote at the end of the file", "a\nb,\"open\nmore\n", {{"a"}},
     Malformation::unterminated_quote},
    {"doubled quote left open at the end", "a\n\"b\"\"", {{"a"}}, Malformation::unterminated_quote},
    {"quote inside an unquoted field", "a\nb\"c,d\ne\n", {{"a"}}, Malformation::quote_in_unquoted_field},
    {"text after a closing quote", "a\n\"b\"c,d\ne\n", {{"a"}}, Malformation::text_after_closing_quote},
    {"CR after a quoted last field", "a\n\"b\"\r\nc\n", {{"a"}}, Malformation::text_after_closing_quote},
    {"bad twelfth field still ends the reading", "a\n1,2,3,4,5,6,7,8,9,10,11,1\"2\ne\n", {{"a"}},
     Malformation::quote_in_unquoted_field},
};

TEST(CsvReader, DialectWithEveryChunkAndBufferSize)
{
    for (const DialectCase &c : dialect_cases) {
        std::vector<Values> expected;
        for (const Values &values : c.records)
            expected.push_back(padded(values));
        ReadStatus expected_final = c.malformation == Malformation::none ? ReadStatus::end : ReadStatus::malformed;
        for (std::size_t buffer_size : {std::size_t{1}, std::size_t{3}, CsvReader::default_buffer_size}) {
            // Going one past the input's length covers a chunk larger than the whole input, and
            // gives the empty input its single run with chunk 1. For the 7 bytes of `a,b\nc,d` the
            // chunks are 1 to 8.
            for (std::size_t chunk = 1; chunk <= c.input.size() + 1; ++chunk) {
                SCOPED_TRACE(std::string(c.name) + ", buffer " + std::to_string(buffer_size) + ", chunk " +
                             std::to_string(chunk));
                // Reading uses a source up, so each combination gets a new one.
                MemorySource source(c.input, chunk);
                Outcome outcome = read_all(source, buffer_size);
                EXPECT_EQ(outcome.records, expected);
                EXPECT_EQ(outcome.final, expected_final);
                EXPECT_EQ(outcome.malformation, c.malformation);
                EXPECT_TRUE(outcome.final_repeats);
            }
        }
    }
}

// Hands out a record whose one field is `size` bytes long without holding it in memory.
class HugeFieldSource final : public ByteSource {
public:
    HugeFieldSource(std::string head, std::size_t size, std::string tail)
        : head_(std::move(head)), size_(size), tail_(std::move(tail)) {}

    // Treats head, filler and tail as one stream, with `at_` as the position in it, and fills
    // `dst` across their borders. With the head `a,"` and a capacity of 8, the first pass copies 3
    // bytes and the second sets 5 to `x`, leaving `at_` at 8. A short count comes only at the end
    // of the stream, and after that the result is 0.
    std::ptrdiff_t read(char *dst, std::size_t capacity) override
    {
        std::size_t n = 0;
        while (n < capacity) {
            std::size_t piece;
            if (at_ < head_.size()) {
                piece = std::min(capacity - n, head_.size() - at_);
                std::memcpy(dst + n, head_.data() + at_, piece);
            } else if (at_ < head_.size() + size_) {
                piece = std::min(capacity - n, head_.size() + size_ - at_);
                std::memset(dst + n, 'x', piece);
            } else if (at_ < head_.size() + size_ + tail_.size()) {
                // Position within the tail; the branch above guarantees that `at_` is at or past
                // the end of the filler, so the subtraction can't wrap around.
                std::size_t from = at_ - head_.size() - size_;
                piece = std::min(capacity - n, tail_.size() - from);
                std::memcpy(dst + n, tail_.data() + from, piece);
            } else {
                break;
            }
            n += piece;
            at_ += piece;
        }
        return static_cast<std::ptrdiff_t>(n);
    }

private:
    std::string head_;
    std::size_t size_;
    std::string tail_;
    std::size_t at_ = 0;
};

TEST(CsvReader, HundredMegabyteFieldsGrowTheBufferForOneRecord)
{
    // 104,857,600 bytes.
    constexpr std::size_t huge = std::size_t{100} << 20;
    for (bool quoted : {true, false}) {
        SCOPED_TRACE(quoted ? "quoted" : "unquoted");
        // The quoted variant opens its quote in the head and closes it in the tail, so the filler
        // is the whole value in both variants and the same checks apply.
        HugeFieldSource source(quoted ? "a,\"" : "a,", huge, quoted ? "\",b\nnext\n" : ",b\nnext\n");
        CsvReader reader(source);
        Record record;
        ASSERT_EQ(reader.next(record), ReadStatus::record);
        EXPECT_EQ(record.fields[0], "a");
        // Checked before the contents, since a field cut short would still consist of `x` alone.
        ASSERT_EQ(record.fields[1].size(), huge);
        EXPECT_EQ(record.fields[1].find_first_not_of('x'), std::string_view::npos);
        EXPECT_EQ(record.fields[2], "b");
        // The short record behind the huge one shows that the bytes following it were neither lost
        // nor read twice.
        ASSERT_EQ(reader.next(record), ReadStatus::record);
        EXPECT_EQ(record.fields[0], "next");
        EXPECT_EQ(reader.next(record), ReadStatus::end);
    }
}

// Gives one successful read holding a complete record and the start of another, then fails with
// EIO on each later call.
class FailingSource final : public ByteSource {
public:
    std::ptrdiff_t read(char *dst, std::size_t capacity) override
    {
        // The text is handed over in one piece or not at all, so a capacity below its 6 bytes
        // fails at once, before any record.
        if (served_ || capacity < first_.size()) {
            errno = EIO;
            return -1;
        }
        served_ = true;
        first_.copy(dst, first_.size());
        return static_cast<std::ptrdiff_t>(first_.size());
    }

private:
    std::string first_ = "a,b\nc,";
    bool served_ = false;
};

TEST(CsvReader, ReadFailureEndsAfterTheCompleteRecordsAndKeepsErrno)
{
    FailingSource source;
    // 64 bytes leave ample room for the source's 6-byte piece.
    CsvReader reader(source, 64);
    Record record;
    ASSERT_EQ(reader.next(record), ReadStatus::record);
    EXPECT_EQ(record.fields[0], "a");
    EXPECT_EQ(record.fields[1], "b");
    EXPECT_EQ(reader.next(record), ReadStatus::failed);  // "c," never ended
    EXPECT_EQ(reader.error(), EIO);
    // The failure is lasting as well, and the unfinished `c,` isn't handed out on a second try.
    EXPECT_EQ(reader.next(record), ReadStatus::failed);
}

} // namespace
