// Interim answers before the final one: what an HTTP/1.1 client gets of each (the status line and
// the fields of the exchange, nothing of a connection or a body), and the loop that passes them
// on or drops them and stops at the final answer, at a silent upstream, or at the count limit.
#include <string>

#include <gtest/gtest.h>

#include "interim_answers.h"
#include "header_lines.h"
#include "test_support.h"
#include "vetrel/httpHeader.h"

namespace {

using vetrel::InterimEnd;
using vetrel::interim_for_client;
using vetrel::is_interim_status;
using vetrel::max_interim_answers;
using vetrel::pass_interim_answers;
using vetrel::test::ReadHeader;
using vetrel::test::SocketPair;

// head is what the upstream sends, up to and with its empty line; for_client is the exact byte
// sequence expected back.
struct Case {
    const char *name;
    std::string head;
    std::string for_client;
};

// Longer than one header line may be, so the reader has to cut any field that ends in it, and what
// is left over after the cut contains text that looks like a Link field. If the pieces were judged
// one by one, that text could reach the client as a field of its own. It must stay above cases,
// which uses it while both are initialised in order of definition.
const std::string long_tail = std::string(VETREL_MAX_HEADER_LINE, 'p') + "Link: </evil.js>; rel=preload\r\n";

// A dropped field takes its whole line with it, and a kept one passes byte for byte, so link:
// stays in lower case. In the row on hop fields, X-Hop goes only because Connection names it.
// long_tail brings its own line end, so the CRLF added after it is the empty line that ends the
// head.
const Case cases[] = {
    {"100 Continue", "HTTP/1.1 100 Continue\r\n\r\n", "HTTP/1.1 100 Continue\r\n\r\n"},
    {"the upstream's connection field stays behind", "HTTP/1.1 100 Continue\r\nConnection: keep-alive\r\n\r\n",
     "HTTP/1.1 100 Continue\r\n\r\n"},
    {"Early Hints keep their links",
     "HTTP/1.1 103 Early Hints\r\nLink: </style.css>; rel=preload\r\nLink: </app.js>; rel=preload\r\n\r\n",
     "HTTP/1.1 103 Early Hints\r\nLink: </style.css>; rel=preload\r\nLink: </app.js>; rel=preload\r\n\r\n"},
    {"an HTTP/1.0 status line is told as HTTP/1.1", "HTTP/1.0 102 Processing\r\n\r\n",
     "HTTP/1.1 102 Processing\r\n\r\n"},
    {"no reason", "HTTP/1.1 102\r\n\r\n", "HTTP/1.1 102\r\n\r\n"},
    {"fields of a hop or of a body, and the ones a connection option names",
     "HTTP/1.1 103 Early Hints\r\nConnection: X-Hop, keep-alive\r\nX-Hop: 1\r\nKeep-Alive: timeout=5\r\n"
     "Proxy-Connection: keep-alive\r\nTE: trailers\r\nTrailer: X-T\r\nUpgrade: websocket\r\n"
     "Content-Length: 5\r\nTransfer-Encoding: chunked\r\nlink: </kept.css>\r\n\r\n",
     "HTTP/1.1 103 Early Hints\r\nlink: </kept.css>\r\n\r\n"},
    {"a folded field goes with its continuation",
     "HTTP/1.1 103 Early Hints\r\nLink: </a.css>;\r\n rel=preload\r\nX-Kept: 1\r\n\r\n",
     "HTTP/1.1 103 Early Hints\r\nX-Kept: 1\r\n\r\n"},
    {"a line cut by the reader goes whole", "HTTP/1.1 103 Early Hints\r\nX-Pad: " + long_tail + "\r\n",
     "HTTP/1.1 103 Early Hints\r\n\r\n"},
    {"a line with a bare CR or without a colon goes",
     "HTTP/1.1 103 Early Hints\r\nX-A: 1\rLink: </evil.js>\r\nNo colon here\r\nX-B: 2\r\n\r\n",
     "HTTP/1.1 103 Early Hints\r\nX-B: 2\r\n\r\n"},
    {"control bytes leave the reason", "HTTP/1.1 100 Con\x01tinue\x7f\r\n\r\n", "HTTP/1.1 100 Continue\r\n\r\n"},
};

// Holds no state; it only ties the Case parameter to the test below.
class ForClient : public testing::TestWithParam<Case> {};

TEST_P(ForClient, StatusLineAndTheFieldsOfTheExchange)
{
    const Case &c = GetParam();
    ReadHeader head(c.head);
    // Stops here if the head was not read whole, since first() would then give no complete header
    // to compare.
    ASSERT_EQ(head.result(), 1);
    EXPECT_EQ(interim_for_client(head.first()), c.for_client);
}

// GoogleTest accepts only letters, digits and underscores in a parameter name, and no name twice.
// Other characters are left out and the index is appended, so "no reason" at index 4 becomes
// "noreason_4", and two names that shrink to the same letters still differ.
std::string case_name(const testing::TestParamInfo<Case> &info)
{
    std::string name;
    for (const char *p = info.param.name; *p; ++p)
        if ((*p >= 'a' && *p <= 'z') || (*p >= 'A' && *p <= 'Z') || (*p >= '0' && *p <= '9'))
            name += *p;
    return name + "_" + std::to_string(info.index);
}

INSTANTIATE_TEST_SUITE_P(Heads, ForClient, testing::ValuesIn(cases), case_name);

TEST(InterimStatus, IsOneHundredsButSwitchingProtocols)
{
    // 100 and 199 are the ends of the range; 101 lies inside it but counts as final, because the
    // connection changes protocol after it.
    for (int code : {100, 102, 103, 199})
        EXPECT_TRUE(is_interim_status(code)) << code;
    for (int code : {-1, 99, 101, 200, 204, 304})
        EXPECT_FALSE(is_interim_status(code)) << code;
}

// An upstream and a client over socket pairs, with the first head already read as the cycle
// reads it.
class InterimLoop : public testing::Test {
protected:
    // Frees the lines that getHeader and the loop left in response_, also when a test fails
    // halfway.
    ~InterimLoop() override { destroyHeader(&response_); }

    // Everything is sent, and the upstream closed if asked, before the loop starts, so one thread
    // is enough: the bytes wait in the socket. With close_upstream false the loop finds an open
    // but silent upstream once it has read them, and only the time limit, the last argument of 1,
    // ends its wait.
    InterimEnd run(const std::string &upstream_sends, bool client_reads_interim, bool close_upstream = true)
    {
        upstream_.peer_send(upstream_sends);
        if (close_upstream)
            upstream_.close_peer();
        // ADD_FAILURE and not an ASSERT, which would need a function that returns void.
        if (!getHeader(upstream_.ours(), &response_, 1))
            ADD_FAILURE() << "the first head was not read";
        return pass_interim_answers(response_, upstream_.ours(), client_.ours(), client_reads_interim, 1);
    }

    // Keeps the line end, so callers compare with "\r\n" included; a header without a first line
    // gives an empty string.
    std::string status_line() const
    {
        return response_.first && response_.first->text ? response_.first->text : "";
    }

    SocketPair upstream_;
    SocketPair client_;
    // Zeroed, so first is null until getHeader fills it.
    HttpHeader response_{};
};

// The Connection field shows that the loop filters what it passes on: the client gets this head
// without it, while hints_head arrives unchanged.
const std::string continue_head = "HTTP/1.1 100 Continue\r\nConnection: keep-alive\r\n\r\n";
const std::string hints_head = "HTTP/1.1 103 Early Hints\r\nLink: </s.css>; rel=preload\r\n\r\n";
const std::string final_head = "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\n";

TEST_F(InterimLoop, PassesEachInterimAnswerToAnHttp11ClientAndStopsAtTheFinalOne)
{
    EXPECT_EQ(run(continue_head + hints_head + final_head + "hello", true), InterimEnd::final_answer);
    EXPECT_EQ(status_line(), "HTTP/1.1 200 OK\r\n");
    EXPECT_EQ(client_.peer_receive(),
              "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 103 Early Hints\r\nLink: </s.css>; rel=preload\r\n\r\n");
    // The final answer's body is the relay's to read.
    EXPECT_EQ(upstream_.peek_ours(), "hello");
}

TEST_F(InterimLoop, DropsThemForAnHttp10Client)
{
    // The interim heads still have to be read off the upstream, or the final status line would not
    // be the one left in response_.
    EXPECT_EQ(run(continue_head + hints_head + final_head, false), InterimEnd::final_answer);
    EXPECT_EQ(status_line(), "HTTP/1.1 200 OK\r\n");
    EXPECT_EQ(client_.peer_receive(), "");
}

// Uses its own sockets and header for each head, as the fixture has just one set. The upstream is
// left open with nothing more to send, so a loop that tried to read another head would end as
// unanswered.
TEST(InterimAnswers, LeaveAFinalAnswerAndASwitchingProtocolsAsTheyCame)
{
    for (const std::string &head : {final_head, std::string("HTTP/1.1 101 Switching Protocols\r\n\r\n")}) {
        SCOPED_TRACE(head);
        SocketPair upstream;
        SocketPair client;
        HttpHeader response{};
        upstream.peer_send(head);
        ASSERT_EQ(getHeader(upstream.ours(), &response, 1), 1);
        EXPECT_EQ(pass_interim_answers(response, upstream.ours(), client.ours(), true, 1), InterimEnd::final_answer);
        // The first line with its CRLF: for final_head, find gives 15 and the comparison covers 17
        // bytes.
        EXPECT_EQ(std::string(response.first->text), head.substr(0, head.find("\r\n") + 2));
        EXPECT_EQ(client.peer_receive(), "");
        destroyHeader(&response);
    }
}

TEST_F(InterimLoop, StopsAtTheCountLimit)
{
    std::string endless;
    // The <= makes one head more than the limit. The loop passes on max_interim_answers of them
    // and gives up at the next, so final_head is never reached.
    for (int i = 0; i <= max_interim_answers; ++i)
        endless += "HTTP/1.1 102 Processing\r\n\r\n";
    EXPECT_EQ(run(endless + final_head, true), InterimEnd::endless);
    std::string passed;
    // One receive may return just part of what was passed on, so this reads until nothing is left.
    for (std::string got = client_.peer_receive(); !got.empty(); got = client_.peer_receive())
        passed += got;
    EXPECT_EQ(passed.size(), std::string("HTTP/1.1 102 Processing\r\n\r\n").size() * max_interim_answers);
}

TEST_F(InterimLoop, IsUnansweredWhenTheUpstreamClosesAfterAnInterimAnswer)
{
    // The closed upstream ends the wait at once; the next test leaves it open to reach the same
    // result through the time limit.
    EXPECT_EQ(run(continue_head, true), InterimEnd::unanswered);
}

TEST_F(InterimLoop, IsUnansweredWhenTheUpstreamStaysSilentPastTheTimeOut)
{
    EXPECT_EQ(run(continue_head, true, false), InterimEnd::unanswered);
}

TEST_F(InterimLoop, EndsWhenTheClientIsGone)
{
    // Closed before the loop runs, so passing on the first interim answer fails; the final answer
    // waiting behind it must not turn the result into final_answer.
    client_.close_peer();
    EXPECT_EQ(run(continue_head + final_head, true), InterimEnd::client_gone);
}

}  // namespace
