// The response framing judge on headers read by getHeader from a socket, so that the nodes are
// exactly those the connection cycle judges (a long line cut into pieces, a NUL ending a text):
// ordinary answers pass with their framing, and every shape that the filter and a client could
// frame differently is refused.
#include <cstdint>
#include <string>

#include <gtest/gtest.h>

#include "response_framing.h"
#include "header_lines.h"
#include "test_support.h"
#include "vetrel/httpHeader.h"

namespace {

using vetrel::judge_response_framing;
using vetrel::response_status;
using vetrel::ResponseBody;
using vetrel::ResponseFraming;
using vetrel::test::ReadHeader;

// One row of the tables below: the raw header bytes to be read, then the verdict expected for
// them. Judged compares the last four fields one by one, so a row has to state a framing and a
// length even when it expects a refusal. The name does not affect the verdict; it labels the row
// in test names and failure output.
struct Case {
    const char *name;
    std::string bytes;
    bool refuse;
    ResponseBody body;
    // Stays 0 unless body is sized. The 64-bit type is needed by rows such as 5000000000 and
    // INT64_MAX, which a 32-bit integer would not hold.
    std::int64_t length;
    // The whole reason text, empty for an accepted header. It is matched exactly, so rewording a
    // reason in the judge means changing the rows here too.
    const char *why;
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the same namespace as
// Case. Without it a failing parameter would be printed as a dump of the object's bytes.
void PrintTo(const Case &c, std::ostream *out)
{
    *out << c.name;
}

// Ends its own line but not the header, so rows still have to add the closing empty line. Both
// strings must stay above the tables: objects in one source file are initialised in the order of
// their definition, and the rows are built from these.
const std::string ok_line = "HTTP/1.1 200 OK\r\n";
const std::string page_head = ok_line + "Content-Type: text/html\r\n";

// Takes complete field lines, each with its CR LF, and adds the empty line that ends the header.
// The two helpers below add nothing, so their rows spell out the final CR LF.
Case sized(const char *name, const std::string &fields, std::int64_t length)
{
    return {name, page_head + fields + "\r\n", false, ResponseBody::sized, length, ""};
}

// Expects length 0 whatever the header says: the row with chunked beside "Content-Length: 3" must
// not report 3.
Case framed(const char *name, const std::string &bytes, ResponseBody body)
{
    return {name, bytes, false, body, 0, ""};
}

// A refusal is expected to carry until_close and length 0, even where a valid value was read
// before the fault, as in the row with "Content-Length: 5" followed by "Content-Length: x".
Case refused(const char *name, const std::string &bytes, const char *why)
{
    return {name, bytes, true, ResponseBody::until_close, 0, why};
}

// A field line of exactly `size` bytes with its CR LF: the name, then padding up to the tail.
std::string padded_line(std::size_t size, const std::string &tail = "\r\n")
{
    // The fixed part takes 7 bytes, so a size of 100 with the default tail gives 91 letters of
    // padding. The size must be at least that of name and tail together, or the unsigned
    // subtraction wraps round to a huge count.
    std::string head = "X-Pad: ";
    return head + std::string(size - head.size() - tail.size(), 'p') + tail;
}

// Transfer-Encoding decides before Content-Length does: beside chunked even the conflicting values
// 5 and 7 are tolerated, and identity leaves a length of 3 unused. The 204 and 100 rows expect
// until_close although HTTP gives such answers no body, so this framing alone does not tell a
// caller that a body follows.
const Case accepted[] = {
    sized("a page with its length", "Content-Length: 5\r\n", 5),
    sized("Content-Length 0", "Content-Length: 0\r\n", 0),
    sized("the same length twice in one line", "Content-Length: 5, 5\r\n", 5),
    sized("the same length on two lines", "Content-Length: 5\r\ncontent-length: 5\r\n", 5),
    sized("the same length spelt with a leading zero", "Content-Length: 5\r\nContent-Length: 05\r\n", 5),
    sized("blanks and tabs around the value", "Content-Length: \t42 \r\n", 42),
    sized("field name in any case", "cONTENT-lENGTH: 7\r\n", 7),
    sized("a length past 32 bits", "Content-Length: 5000000000\r\n", 5000000000LL),
    sized("the largest 64-bit length", "Content-Length: 9223372036854775807\r\n", INT64_MAX),
    framed("no length: the close ends it", "HTTP/1.0 200 OK\r\nContent-Type: text/html\r\n\r\n",
           ResponseBody::until_close),
    framed("chunked", page_head + "Transfer-Encoding: chunked\r\n\r\n", ResponseBody::chunked),
    framed("chunked in capitals between blanks", page_head + "transfer-encoding:  CHUNKED \r\n\r\n",
           ResponseBody::chunked),
    framed("chunked beside a Content-Length", page_head + "Transfer-Encoding: chunked\r\nContent-Length: 3\r\n\r\n",
           ResponseBody::chunked),
    framed("chunked beside two Content-Length values",
           page_head + "Content-Length: 5, 7\r\nTransfer-Encoding: chunked\r\n\r\n", ResponseBody::chunked),
    framed("identity: the close ends it", page_head + "Transfer-Encoding: identity\r\nContent-Length: 3\r\n\r\n",
           ResponseBody::until_close),
    framed("status line without a reason", "HTTP/1.1 204\r\n\r\n", ResponseBody::until_close),
    framed("interim answer", "HTTP/1.1 100 Continue\r\n\r\n", ResponseBody::until_close),
    framed("unusual but valid names and values",
           ok_line + "X-A~b!: a\tb \xc3\xa9\r\nX-Empty:\r\n\r\n", ResponseBody::until_close),
    framed("a line of the longest size read whole", ok_line + padded_line(VETREL_MAX_HEADER_LINE) + "\r\n",
           ResponseBody::until_close),
};

// Values are compared as numbers, which is why 5 and 05 agree above while 5 and 7 conflict here.
// The row with 0 first checks that a zero length counts as a value already seen.
// 9223372036854775808 is one more than the largest accepted length and must be refused, not
// wrapped or clamped.
const Case refused_lengths[] = {
    refused("two lengths on two lines", page_head + "Content-Length: 5\r\nContent-Length: 7\r\n\r\n",
            "conflicting Content-Length values"),
    refused("two lengths in one line", page_head + "Content-Length: 5, 7\r\n\r\n", "conflicting Content-Length values"),
    refused("0, then a length", page_head + "Content-Length: 0\r\nContent-Length: 5\r\n\r\n",
            "conflicting Content-Length values"),
    refused("a sign", page_head + "Content-Length: +5\r\n\r\n", "invalid Content-Length value"),
    refused("negative", page_head + "Content-Length: -1\r\n\r\n", "invalid Content-Length value"),
    refused("empty", page_head + "Content-Length:\r\n\r\n", "invalid Content-Length value"),
    refused("an empty list member", page_head + "Content-Length: 5,\r\n\r\n", "invalid Content-Length value"),
    refused("hexadecimal", page_head + "Content-Length: 0x10\r\n\r\n", "invalid Content-Length value"),
    refused("a blank inside", page_head + "Content-Length: 1 2\r\n\r\n", "invalid Content-Length value"),
    refused("a unit after the digits", page_head + "Content-Length: 5 bytes\r\n\r\n", "invalid Content-Length value"),
    refused("past 64 bits", page_head + "Content-Length: 9223372036854775808\r\n\r\n", "invalid Content-Length value"),
    refused("an invalid value after a valid one", page_head + "Content-Length: 5\r\nContent-Length: x\r\n\r\n",
            "invalid Content-Length value"),
};

// The coding has to match as a whole word: xchunked would pass a substring search, and
// "chunked;q=1" a prefix match. Identity is accepted alone but not in a list with chunked. An
// empty member has its own reason, which "chunked," gets although its other member is valid.
const Case refused_codings[] = {
    refused("gzip", page_head + "Transfer-Encoding: gzip\r\n\r\n", "transfer coding other than chunked alone"),
    refused("chunked, then gzip", page_head + "Transfer-Encoding: chunked, gzip\r\n\r\n",
            "transfer coding other than chunked alone"),
    refused("gzip, then chunked", page_head + "Transfer-Encoding: gzip, chunked\r\n\r\n",
            "transfer coding other than chunked alone"),
    refused("chunked on two lines", page_head + "Transfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n\r\n",
            "transfer coding other than chunked alone"),
    refused("xchunked", page_head + "Transfer-Encoding: xchunked\r\n\r\n", "transfer coding other than chunked alone"),
    refused("chunked with a parameter", page_head + "Transfer-Encoding: chunked;q=1\r\n\r\n",
            "transfer coding other than chunked alone"),
    refused("identity, then chunked", page_head + "Transfer-Encoding: identity, chunked\r\n\r\n",
            "transfer coding other than chunked alone"),
    refused("empty Transfer-Encoding", page_head + "Transfer-Encoding:\r\n\r\n", "empty member in Transfer-Encoding"),
    refused("chunked and an empty member", page_head + "Transfer-Encoding: chunked,\r\n\r\n",
            "empty member in Transfer-Encoding"),
};

// The NUL row passes the length 10 because the string constructor would otherwise stop at the NUL;
// the octal escape ends after three digits, so the 2 is a character of its own. In the last row
// the tail "Content-Length: 5" with CR LF is 19 bytes, so exactly VETREL_MAX_HEADER_LINE bytes
// precede it, and a cut there leaves a piece that looks like a genuine field.
const Case refused_lines[] = {
    refused("blank before the colon of Content-Length", page_head + "Content-Length : 5\r\n\r\n",
            "white space or a separator in a field name"),
    refused("tab before the colon of Transfer-Encoding", page_head + "Transfer-Encoding\t: chunked\r\n\r\n",
            "white space or a separator in a field name"),
    refused("separator in a name", ok_line + "X(A): 1\r\n\r\n", "white space or a separator in a field name"),
    refused("empty name", ok_line + ": 1\r\n\r\n", "empty field name"),
    refused("no colon", ok_line + "Content-Length 5\r\n\r\n", "header line without a colon"),
    refused("folded Content-Length", page_head + "Content-Length:\r\n 5\r\n\r\n", "folded header line"),
    refused("line folded with a tab", ok_line + "X-A: 1\r\n\t2\r\n\r\n", "folded header line"),
    refused("bare CR before a Content-Length", page_head + "X-A: 1\rContent-Length: 5\r\n\r\n",
            "CR inside a header line"),
    refused("bare LF line: a client's end of the header", page_head + "\nX-Shown: as the body\r\n\r\n",
            "empty line inside the header"),
    refused("line ending in a bare LF", page_head + "Content-Length: 5\n\r\n", "header line ends with a bare LF"),
    refused("NUL in a value", ok_line + std::string("X-A: 1\0002\r\n", 10) + "\r\n",
            "header line cut by the reader or holding a NUL byte"),
    refused("Content-Length hidden in the tail of a cut line",
            page_head + padded_line(VETREL_MAX_HEADER_LINE + 19, "Content-Length: 5\r\n") + "\r\n",
            "header line cut by the reader or holding a NUL byte"),
};

// These rows do not start from ok_line, since the first line is what they vary. 099 and 600 have
// three digits and fail only on the range 100 to 599. A CR in the reason phrase is reported as a
// line fault, not as a malformed status line.
const Case refused_status_lines[] = {
    refused("not HTTP", "ICY 200 OK\r\n\r\n", "malformed status line"),
    refused("HTTP/2", "HTTP/2 200\r\n\r\n", "malformed status line"),
    refused("version in lower case", "http/1.1 200 OK\r\n\r\n", "malformed status line"),
    refused("blank before the version", " HTTP/1.1 200 OK\r\n\r\n", "malformed status line"),
    refused("two blanks before the code", "HTTP/1.1  200 OK\r\n\r\n", "malformed status line"),
    refused("two digits", "HTTP/1.1 20 OK\r\n\r\n", "malformed status line"),
    refused("four digits", "HTTP/1.1 2000 OK\r\n\r\n", "malformed status line"),
    refused("letters in the code", "HTTP/1.1 2xx OK\r\n\r\n", "malformed status line"),
    refused("tab after the code", "HTTP/1.1 200\tOK\r\n\r\n", "malformed status line"),
    refused("code below 100", "HTTP/1.1 099 Low\r\n\r\n", "malformed status line"),
    refused("code above 599", "HTTP/1.1 600 High\r\n\r\n", "malformed status line"),
    refused("CR in the reason", "HTTP/1.1 200 O\rK\r\n\r\n", "CR inside a header line"),
};

class Judged : public testing::TestWithParam<Case> {};

// Runs once for each row of the five tables instantiated below.
TEST_P(Judged, RefusalFramingAndReason)
{
    const Case &c = GetParam();
    ReadHeader header(c.bytes);
    // Stops the row here if reading fails, so that a refusal checked below comes from the judge
    // and not from a header that was never read whole.
    ASSERT_EQ(header.result(), 1) << "getHeader must read the whole header";
    ResponseFraming verdict = judge_response_framing(header.first());
    EXPECT_EQ(verdict.refuse, c.refuse);
    EXPECT_EQ(verdict.body, c.body);
    EXPECT_EQ(verdict.length, c.length);
    EXPECT_STREQ(verdict.why, c.why);
}

// GoogleTest accepts only letters, digits and underscores in a parameter name, so blanks and
// punctuation are dropped: "a sign", at index 3 of its table, becomes asign_3.
std::string case_name(const testing::TestParamInfo<Case> &info)
{
    std::string name;
    for (const char *p = info.param.name; *p; ++p)
        if ((*p >= 'a' && *p <= 'z') || (*p >= 'A' && *p <= 'Z') || (*p >= '0' && *p <= '9'))
            name += *p;
    // The index keeps names unique within a table, which GoogleTest requires, even if two rows
    // differ only in dropped characters.
    return name + "_" + std::to_string(info.index);
}

// The prefix separates the tables in test names and filters, as in
// Accepted/Judged.RefusalFramingAndReason/apagewithitslength_0.
INSTANTIATE_TEST_SUITE_P(Accepted, Judged, testing::ValuesIn(accepted), case_name);
INSTANTIATE_TEST_SUITE_P(Lengths, Judged, testing::ValuesIn(refused_lengths), case_name);
INSTANTIATE_TEST_SUITE_P(Codings, Judged, testing::ValuesIn(refused_codings), case_name);
INSTANTIATE_TEST_SUITE_P(FieldLines, Judged, testing::ValuesIn(refused_lines), case_name);
INSTANTIATE_TEST_SUITE_P(StatusLines, Judged, testing::ValuesIn(refused_status_lines), case_name);

// The lists are built by hand to reach the judge's checks on the list itself; only the reason is
// compared.
TEST(JudgeResponseFraming, ListsThatGetHeaderDoesNotLeave)
{
    EXPECT_STREQ(judge_response_framing(nullptr).why, "no status line");

    // Nodes are declared last to first because each takes the address of its successor. The
    // const_cast relies on the judge only reading the text, since writing to a string literal is
    // undefined.
    HeaderLine empty_line{const_cast<char *>("\r\n"), nullptr};
    HeaderLine field{const_cast<char *>("Content-Length: 5\r\n"), &empty_line};
    // This list also ends with an empty line, so it is refused for the earlier one, which has a
    // field after it.
    HeaderLine early_end{const_cast<char *>("\r\n"), &field};
    HeaderLine status{const_cast<char *>("HTTP/1.1 200 OK\r\n"), &early_end};
    EXPECT_STREQ(judge_response_framing(&status).why, "empty line inside the header");

    // The status line before this node is well formed, so the judge gets past it and meets the
    // null text.
    HeaderLine no_text{nullptr, nullptr};
    HeaderLine before_failure{const_cast<char *>("HTTP/1.1 200 OK\r\n"), &no_text};
    EXPECT_STREQ(judge_response_framing(&before_failure).why, "header line without text");

    // Status line and length are both valid here; the missing empty line at the end is enough for
    // refusal.
    HeaderLine not_empty{const_cast<char *>("Content-Length: 5\r\n"), nullptr};
    HeaderLine unfinished{const_cast<char *>("HTTP/1.1 200 OK\r\n"), &not_empty};
    EXPECT_STREQ(judge_response_framing(&unfinished).why, "header does not end with an empty line");
}

// Unlike the judge, response_status needs no complete header: each line here is a single node
// without a successor.
TEST(ResponseStatus, IsTheCodeOfAWellFormedStatusLineOnly)
{
    // The blank and the reason after the code are both optional, but the line end is not:
    // "HTTP/1.1 100 Continue" without CR LF gives -1, not 100.
    const std::pair<const char *, int> lines[] = {
        {"HTTP/1.1 101 Switching Protocols\r\n", 101},
        {"HTTP/1.0 404 Not Found\r\n", 404},
        {"HTTP/1.1 103\r\n", 103},
        {"HTTP/1.1 599 \r\n", 599},
        {"HTTP/1.1 abc\r\n", -1},
        {"HTTP/1.1 100 Continue", -1},  // no line end: a piece of a longer line
        {"", -1},
    };
    for (const auto &[text, code] : lines) {
        HeaderLine line{const_cast<char *>(text), nullptr};
        EXPECT_EQ(response_status(&line), code) << text;
    }
    EXPECT_EQ(response_status(nullptr), -1);
}

}  // namespace
