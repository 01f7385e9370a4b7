// The request framing judge on headers read by getHeader from a socket, so that the nodes are
// exactly those the connection cycle judges (a long line cut into pieces, a NUL ending a text):
// browser requests pass with their body length, and every shape that two parsers could frame
// differently is refused with its status.
#include <climits>
#include <string>

#include <gtest/gtest.h>

#include "request_framing.h"
#include "header_lines.h"
#include "test_support.h"
#include "vetrel/httpHeader.h"

namespace {

using vetrel::judge_request_framing;
using vetrel::RequestBody;
using vetrel::RequestFraming;
using vetrel::test::ReadHeader;

// One header with the verdict expected for it. The tables fill the fields by position, so a new or
// moved field means a change to every row.
struct Case {
    const char *name;
    // Holds what the socket delivers, with body bytes after the empty line in some rows. It is a
    // std::string because one row contains a NUL.
    std::string bytes;
    // The HTTP status of the refusal, or 0 when the request passes.
    int refusal;
    RequestBody body;
    // The body length in bytes; it is 0 wherever body is none, and so in every refused row.
    long length;
    // The exact reason text, which is empty and not null for a request that passes.
    const char *why;
};

// GoogleTest finds this overload through the type of its argument and prints the name in place of
// the raw bytes of the struct. It has to stay in the namespace of Case for that.
void PrintTo(const Case &c, std::ostream *out)
{
    *out << c.name;
}

// These strings must stay above the tables and in this order: objects of one source file are
// initialized from top to bottom, and get_head and the rows copy from them. get_line has no Host
// field, for rows that bring their own; the other two already have one.
const std::string get_line = "GET http://site.test/index.html HTTP/1.1\r\n";
const std::string post_head = "POST http://site.test/form HTTP/1.1\r\nHost: site.test\r\n";
const std::string get_head = get_line + "Host: site.test\r\n";

// A field line of exactly `size` bytes with its CR LF: the name, then padding up to the tail.
std::string padded_line(std::size_t size, const std::string &tail = "\r\n")
{
    // size must be at least the 7 bytes of this name plus the tail, or the unsigned subtraction
    // below wraps round to a huge count. With the default tail, a size of 100 gives 91 bytes of
    // padding.
    std::string head = "X-Pad: ";
    return head + std::string(size - head.size() - tail.size(), 'p') + tail;
}

// Returned as text because the value does not fit in a long. Changing the last digit is enough, as
// 7 to 8 carries nothing: 2147483647 becomes 2147483648.
std::string long_max_plus_one()
{
    std::string digits = std::to_string(LONG_MAX);
    // LONG_MAX ends in 7 on both 32- and 64-bit targets.
    digits.back() = '8';
    return digits;
}

const Case accepted[] = {
    {"browser GET through the proxy",
     get_line +
         "Host: site.test\r\n"
         "User-Agent: Mozilla/5.0 (X11; Linux x86_64; rv:115.0) Gecko/20100101 Firefox/115.0\r\n"
         "Accept: text/html,application/xhtml+xml,application/xml;q=0.9,*/*;q=0.8\r\n"
         "Accept-Language: en-US,en;q=0.5\r\n"
         "Accept-Encoding: gzip, deflate\r\n"
         "Proxy-Connection: keep-alive\r\n"
         "Cookie: a=1; b=2\r\n"
         "Upgrade-Insecure-Requests: 1\r\n"
         "\r\n",
     0, RequestBody::none, 0, ""},
    {"browser form POST",
     post_head +
         "Content-Type: application/x-www-form-urlencoded\r\n"
         "Content-Length: 11\r\n"
         "Proxy-Connection: keep-alive\r\n"
         "\r\n"
         "q=something",
     0, RequestBody::sized, 11, ""},
    {"CONNECT", "CONNECT site.test:443 HTTP/1.1\r\nHost: site.test:443\r\n\r\n", 0, RequestBody::none, 0, ""},
    {"HTTP/1.0 origin form without Host", "GET /index.html HTTP/1.0\r\n\r\n", 0, RequestBody::none, 0, ""},
    {"HTTP/1.0 with an empty Host", "GET http://site.test/ HTTP/1.0\r\nHost:\r\n\r\n", 0, RequestBody::none, 0, ""},
    {"POST without Content-Length has no body", post_head + "\r\nq=1", 0, RequestBody::none, 0, ""},
    {"Content-Length 0 is no body", post_head + "Content-Length: 0\r\n\r\n", 0, RequestBody::none, 0, ""},
    {"Content-Length between spaces", post_head + "Content-Length:   42  \r\n\r\n", 0, RequestBody::sized, 42, ""},
    {"Content-Length with leading zeros", post_head + "Content-Length: 007\r\n\r\n", 0, RequestBody::sized, 7, ""},
    {"field names in any case", post_head + "cONTENT-lENGTH: 7\r\n\r\n", 0, RequestBody::sized, 7, ""},
    {"equal Content-Length lines", post_head + "Content-Length: 5\r\ncontent-length: 5\r\n\r\n", 0,
     RequestBody::sized, 5, ""},
    {"largest Content-Length", post_head + "Content-Length: " + std::to_string(LONG_MAX) + "\r\n\r\n", 0,
     RequestBody::sized, LONG_MAX, ""},
    {"tab and bytes from 0x80 in a value, an empty value",
     get_head + "User-Agent: a\tb \xc3\xa9\xff\r\nX-Empty:\r\n\r\n", 0, RequestBody::none, 0, ""},
    {"a line of the longest size read whole", get_head + padded_line(VETREL_MAX_HEADER_LINE) + "\r\n", 0,
     RequestBody::none, 0, ""},
    {"CONNECT with Content-Length 0", "CONNECT site.test:443 HTTP/1.1\r\nHost: site.test:443\r\nContent-Length: 0\r\n\r\n",
     0, RequestBody::none, 0, ""},
    {"method in lower case and an unusual token", "m-search* /x HTTP/1.1\r\nHost: a\r\n\r\n", 0,
     RequestBody::none, 0, ""},
};

// Lines too long for one node get 431 and not 400. In the second row the tail "Content-Length: 5"
// with its CR LF is 19 bytes, so a line of the maximum plus 19 puts the tail right after the first
// VETREL_MAX_HEADER_LINE bytes. A reader that took each piece for a line of its own would find a
// body length there that the sender wrote as padding.
const Case refused_cut_lines[] = {
    {"field line one byte over the longest", get_head + padded_line(VETREL_MAX_HEADER_LINE + 1) + "\r\n", 431,
     RequestBody::none, 0, "header line too long"},
    {"Content-Length hidden in the tail of a cut line",
     post_head + padded_line(VETREL_MAX_HEADER_LINE + 19, "Content-Length: 5\r\n") + "\r\nhello", 431,
     RequestBody::none, 0, "header line too long"},
    {"request line over the longest",
     "GET /" + std::string(VETREL_MAX_HEADER_LINE, 'a') + " HTTP/1.1\r\nHost: a\r\n\r\n", 431, RequestBody::none,
     0, "header line too long"},
};

// The expected reasons follow from single spaces as the only separators. "GET  /" has an empty
// target between its two spaces, "GET /  HTTP/1.1" has a version that starts with a space, and a
// tab does not separate, so "GET\t/" is judged as the method. That row also lacks a third part,
// yet the method is the reason expected, so the order of the checks matters here. The version must
// match in case as well.
const Case refused_request_lines[] = {
    {"nothing before the empty line", "\r\n", 400, RequestBody::none, 0, "no request line"},
    {"two spaces before the target", "GET  / HTTP/1.1\r\nHost: a\r\n\r\n", 400, RequestBody::none, 0,
     "invalid request target"},
    {"two spaces before the version", "GET /  HTTP/1.1\r\nHost: a\r\n\r\n", 400, RequestBody::none, 0,
     "unsupported HTTP version in the request line"},
    {"space after the version", "GET / HTTP/1.1 \r\nHost: a\r\n\r\n", 400, RequestBody::none, 0,
     "unsupported HTTP version in the request line"},
    {"HTTP/2.0", "GET / HTTP/2.0\r\nHost: a\r\n\r\n", 400, RequestBody::none, 0,
     "unsupported HTTP version in the request line"},
    {"version in lower case", "GET / http/1.1\r\nHost: a\r\n\r\n", 400, RequestBody::none, 0,
     "unsupported HTTP version in the request line"},
    {"no version", "GET /\r\nHost: a\r\n\r\n", 400, RequestBody::none, 0, "request line without an HTTP version"},
    {"method alone", "GET\r\nHost: a\r\n\r\n", 400, RequestBody::none, 0, "request line without a target"},
    {"tab between method and target", "GET\t/ HTTP/1.1\r\nHost: a\r\n\r\n", 400, RequestBody::none, 0,
     "invalid method in the request line"},
    {"separator in the method", "GE(T / HTTP/1.1\r\nHost: a\r\n\r\n", 400, RequestBody::none, 0,
     "invalid method in the request line"},
    {"control byte in the target", "GET /a\x01 HTTP/1.1\r\nHost: a\r\n\r\n", 400, RequestBody::none, 0,
     "invalid request target"},
    {"byte from 0x80 in the target", "GET /\xc3\xa9 HTTP/1.1\r\nHost: a\r\n\r\n", 400, RequestBody::none, 0,
     "invalid request target"},
    {"request line ending in a bare LF", "GET / HTTP/1.1\nHost: a\r\n\r\n", 400, RequestBody::none, 0,
     "header line ends with a bare LF"},
};

// Each row is a line that one parser might repair or skip while another takes it as it stands. The
// folded Transfer-Encoding looks empty to a reader that does not join lines, and chunked to one
// that does. The NUL row passes its length, 10, because a std::string built from the bare literal
// would end at the NUL; the octal escape takes three digits, so the '2' after it is a byte of its
// own.
const Case refused_field_lines[] = {
    {"folded Transfer-Encoding", post_head + "Transfer-Encoding:\r\n chunked\r\n\r\n0\r\n\r\n", 400,
     RequestBody::none, 0, "folded header line"},
    {"line folded with a tab", get_head + "X-A: 1\r\n\t2\r\n\r\n", 400, RequestBody::none, 0, "folded header line"},
    {"no colon", get_line + "Host site.test\r\n\r\n", 400, RequestBody::none, 0, "header line without a colon"},
    {"space before the colon", post_head + "Content-Length : 5\r\n\r\nhello", 400, RequestBody::none, 0,
     "white space in a field name"},
    {"tab before the colon", post_head + "Content-Length\t: 5\r\n\r\nhello", 400, RequestBody::none, 0,
     "white space in a field name"},
    {"empty name", get_head + ": value\r\n\r\n", 400, RequestBody::none, 0, "empty field name"},
    {"separator in the name", get_head + "X(A): 1\r\n\r\n", 400, RequestBody::none, 0,
     "invalid byte in a field name"},
    {"field line ending in a bare LF", post_head + "Content-Length: 5\n\r\nhello", 400, RequestBody::none, 0,
     "header line ends with a bare LF"},
    {"CR inside a value", get_head + "X-A: 1\r2\r\n\r\n", 400, RequestBody::none, 0, "control byte in a field value"},
    {"DEL in a value", get_head + "X-A: 1\x7f\r\n\r\n", 400, RequestBody::none, 0, "control byte in a field value"},
    {"NUL in a value", get_head + std::string("X-A: 1\0002\r\n", 10) + "\r\n", 400, RequestBody::none, 0,
     "NUL byte in a header line"},
    {"bare LF line before the empty line", get_head + "\n\r\n", 400, RequestBody::none, 0,
     "empty line inside the header"},
};

// Chunked as the only coding, on a single line and without Content-Length, gets 411; the other
// rows get 400. Content-Length must be digits only: a parser that stops at the first other byte
// would read 5 from "5, 5", 1 from "1 2" and 0 from "0x10". A first value of 0 still counts as a
// value, so 0 followed by 5 is a conflict. Transfer-Encoding beside Content-Length is refused in
// either order, and an empty Transfer-Encoding line counts as a line when chunked follows.
const Case refused_framing_fields[] = {
    {"Content-Length list", post_head + "Content-Length: 5, 5\r\n\r\nhello", 400, RequestBody::none, 0,
     "invalid Content-Length value"},
    {"Content-Length with a sign", post_head + "Content-Length: +5\r\n\r\nhello", 400, RequestBody::none, 0,
     "invalid Content-Length value"},
    {"negative Content-Length", post_head + "Content-Length: -1\r\n\r\n", 400, RequestBody::none, 0,
     "invalid Content-Length value"},
    {"space inside Content-Length", post_head + "Content-Length: 1 2\r\n\r\n", 400, RequestBody::none, 0,
     "invalid Content-Length value"},
    {"empty Content-Length", post_head + "Content-Length:\r\n\r\n", 400, RequestBody::none, 0,
     "invalid Content-Length value"},
    {"hexadecimal Content-Length", post_head + "Content-Length: 0x10\r\n\r\n", 400, RequestBody::none, 0,
     "invalid Content-Length value"},
    {"Content-Length over the largest long", post_head + "Content-Length: " + long_max_plus_one() + "\r\n\r\n",
     400, RequestBody::none, 0, "invalid Content-Length value"},
    {"tab after the Content-Length value", post_head + "Content-Length: 5\t\r\n\r\nhello", 400, RequestBody::none, 0,
     "tab in the Content-Length value"},
    {"tab before the Content-Length value", post_head + "Content-Length:\t5\r\n\r\nhello", 400, RequestBody::none, 0,
     "tab in the Content-Length value"},
    {"name that extends Content-Length", post_head + "Content-Lengthx: 5\r\n\r\nhello", 400, RequestBody::none, 0,
     "field name that extends Content-Length"},
    {"name that extends Transfer-Encoding beside Content-Length",
     post_head + "Content-Length: 5\r\nTransfer-Encoding~: chunked\r\n\r\n0\r\n\r\n", 400, RequestBody::none, 0,
     "field name that extends Transfer-Encoding"},
    {"CONNECT with a body", "CONNECT site.test:443 HTTP/1.1\r\nHost: site.test:443\r\nContent-Length: 5\r\n\r\nhello",
     400, RequestBody::none, 0, "CONNECT request with a body"},
    {"differing Content-Length lines", post_head + "Content-Length: 5\r\nContent-Length: 6\r\n\r\nhello!", 400,
     RequestBody::none, 0, "conflicting Content-Length values"},
    {"Content-Length 0 then 5", post_head + "Content-Length: 0\r\nContent-Length: 5\r\n\r\nhello", 400,
     RequestBody::none, 0, "conflicting Content-Length values"},
    {"Content-Length and chunked",
     post_head + "Content-Length: 5\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\nGET http://blocked.test/ HTTP/1.1\r\n\r\n",
     400, RequestBody::none, 0, "both Transfer-Encoding and Content-Length"},
    {"chunked and Content-Length", post_head + "Transfer-Encoding: chunked\r\nContent-Length: 5\r\n\r\n", 400,
     RequestBody::none, 0, "both Transfer-Encoding and Content-Length"},
    {"chunked upload", post_head + "Transfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n", 411,
     RequestBody::none, 0, "chunked request body"},
    {"chunked in capitals between spaces", post_head + "transfer-encoding:  CHUNKED \r\n\r\n", 411,
     RequestBody::none, 0, "chunked request body"},
    {"chunked on a GET", get_head + "Transfer-Encoding: chunked\r\n\r\n", 411, RequestBody::none, 0,
     "chunked request body"},
    {"chunked, identity", post_head + "Transfer-Encoding: chunked, identity\r\n\r\n", 400, RequestBody::none, 0,
     "unsupported Transfer-Encoding"},
    {"gzip, chunked", post_head + "Transfer-Encoding: gzip, chunked\r\n\r\n", 400, RequestBody::none, 0,
     "unsupported Transfer-Encoding"},
    {"identity", post_head + "Transfer-Encoding: identity\r\n\r\n", 400, RequestBody::none, 0,
     "unsupported Transfer-Encoding"},
    {"chunked on two lines", post_head + "Transfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n\r\n", 400,
     RequestBody::none, 0, "unsupported Transfer-Encoding"},
    {"empty Transfer-Encoding then chunked", post_head + "Transfer-Encoding:\r\nTransfer-Encoding: chunked\r\n\r\n",
     400, RequestBody::none, 0, "unsupported Transfer-Encoding"},
};

// The first two rows start from get_head, so the Host they add is the second; the others start
// from get_line and bring the only one. Repeated Host lines are refused even when equal, unlike
// repeated Content-Length lines. A value of only spaces and tabs counts as empty, not as white
// space inside the value. In "\x0b.test" the dot ends the escape; a hex digit in its place would
// be taken into it.
const Case refused_hosts[] = {
    {"two Host lines", get_head + "host: other.test\r\n\r\n", 400, RequestBody::none, 0, "more than one Host field"},
    {"two equal Host lines", get_head + "Host: site.test\r\n\r\n", 400, RequestBody::none, 0,
     "more than one Host field"},
    {"space inside the Host value", get_line + "Host: site .test\r\n\r\n", 400, RequestBody::none, 0,
     "white space inside the Host value"},
    {"tab inside the Host value", get_line + "Host: site\t.test\r\n\r\n", 400, RequestBody::none, 0,
     "white space inside the Host value"},
    {"user info in the Host value", get_line + "Host: user@site.test\r\n\r\n", 400, RequestBody::none, 0,
     "user info in the Host value"},
    {"empty Host in HTTP/1.1", get_line + "Host:\r\n\r\n", 400, RequestBody::none, 0, "empty Host value"},
    {"blank Host in HTTP/1.1", get_line + "Host: \t \r\n\r\n", 400, RequestBody::none, 0, "empty Host value"},
    {"control byte in the Host value", get_line + "Host: site\x0b.test\r\n\r\n", 400, RequestBody::none, 0,
     "control byte in a field value"},
};

// Accepted and refused rows share one suite, since each row carries its whole expected verdict.
class Judged : public testing::TestWithParam<Case> {};

// Sends the bytes through getHeader first and judges the list of nodes it leaves.
TEST_P(Judged, RefusalBodyAndReason)
{
    const Case &c = GetParam();
    ReadHeader header(c.bytes);
    // Malformed headers must be read without error too: the refusal has to come from the judge,
    // and without a complete list there is nothing to judge.
    ASSERT_EQ(header.result(), 1) << "getHeader must read the whole header";
    RequestFraming verdict = judge_request_framing(header.first());
    EXPECT_EQ(verdict.refusal, c.refusal);
    // Checked for refused rows as well, where the verdict must come back with no body and a length
    // of 0.
    EXPECT_EQ(verdict.body, c.body);
    EXPECT_EQ(verdict.length, c.length);
    // Compares the characters and not the pointers. A null why fails against the empty string of
    // the accepted rows.
    EXPECT_STREQ(verdict.why, c.why);
}

// GoogleTest accepts only letters, digits and underscores in these names and needs them to be
// unique, so other characters are dropped and the row's index is added: "HTTP/2.0", the fifth row
// of its table, becomes "HTTP20_4". A row inserted in the middle of a table renames those after
// it.
std::string case_name(const testing::TestParamInfo<Case> &info)
{
    std::string name;
    for (const char *p = info.param.name; *p; ++p)
        if ((*p >= 'a' && *p <= 'z') || (*p >= 'A' && *p <= 'Z') || (*p >= '0' && *p <= '9'))
            name += *p;
    return name + "_" + std::to_string(info.index);
}

// A table runs only through its own line here, so a new table needs one too. The prefix keeps the
// names apart, as the index starts from 0 in each table.
INSTANTIATE_TEST_SUITE_P(Accepted, Judged, testing::ValuesIn(accepted), case_name);
INSTANTIATE_TEST_SUITE_P(CutLines, Judged, testing::ValuesIn(refused_cut_lines), case_name);
INSTANTIATE_TEST_SUITE_P(RequestLines, Judged, testing::ValuesIn(refused_request_lines), case_name);
INSTANTIATE_TEST_SUITE_P(FieldLines, Judged, testing::ValuesIn(refused_field_lines), case_name);
INSTANTIATE_TEST_SUITE_P(FramingFields, Judged, testing::ValuesIn(refused_framing_fields), case_name);
INSTANTIATE_TEST_SUITE_P(Host, Judged, testing::ValuesIn(refused_hosts), case_name);

// The nodes are linked by hand, each declared before the one that points to it, so a list reads
// from its last line up to its request line. The texts are string literals behind a const_cast, so
// the judge may only read them; writing to a literal is undefined.
TEST(JudgeRequestFraming, ListsThatGetHeaderDoesNotLeave)
{
    // A null list is refused with a status, not taken for an empty request that passes.
    EXPECT_EQ(judge_request_framing(nullptr).refusal, 400);

    HeaderLine empty_line{const_cast<char *>("\r\n"), nullptr};
    HeaderLine field{const_cast<char *>("Host: a\r\n"), &empty_line};
    // This empty line has a field after it. Only the last node may be the empty line, or a field
    // behind it would go unjudged.
    HeaderLine early_end{const_cast<char *>("\r\n"), &field};
    HeaderLine request{const_cast<char *>("GET / HTTP/1.1\r\n"), &early_end};
    EXPECT_STREQ(judge_request_framing(&request).why, "empty line inside the header");

    // A node whose text is null, placed behind a valid request line so that the judge meets it
    // while walking the fields.
    HeaderLine no_text{nullptr, nullptr};
    HeaderLine before_failure{const_cast<char *>("GET / HTTP/1.1\r\n"), &no_text};
    EXPECT_STREQ(judge_request_framing(&before_failure).why, "header line without text");

    // The list stops at a field, with no empty line to close the header. Each line is valid by
    // itself, so only the check on the end can refuse it.
    HeaderLine not_empty{const_cast<char *>("Host: a\r\n"), nullptr};
    HeaderLine unfinished{const_cast<char *>("GET / HTTP/1.1\r\n"), &not_empty};
    EXPECT_STREQ(judge_request_framing(&unfinished).why, "header does not end with an empty line");
}

}  // namespace
