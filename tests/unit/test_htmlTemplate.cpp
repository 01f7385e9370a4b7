// Block, error and close responses and the template reader, byte for byte over a socket pair.
#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include "globals_snapshot.h"
#include "test_support.h"
#include "vetrel/debug_log.h"
#include "vetrel/globals.h"
#include "vetrel/htmlTemplate.h"
#include "vetrel/httpHeader.h"
#include "vetrel/paths.h"

namespace {

using vetrel::test::GlobalsSnapshot;
using vetrel::test::LogCapture;
using vetrel::test::SocketPair;
using vetrel::test::TempRoot;
using vetrel::test::write_file;

// Sends block, error and close responses into one end of a socket pair and compares what arrives
// at the other end with the expected bytes. The three kinds share this head; block and close add a
// Content-Length line, while an error page goes straight to the blank line. The code under test
// takes its input from globals (url, hostname, reason, the headers) and from template files in a
// temporary configuration directory, so a test sets these up before the call. Sending a response
// also frees the request state and nulls its pointers, so a second response in the same test
// starts without it.
const std::string page_head = "HTTP/1.1 200 OK\r\nContent-Type: text/html\r\nPragma: no-cache\r\n";

class Responses : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The strings come from strdup because the response functions free them; a literal here
        // would crash.
        url = strdup("site.test/page");
        hostname = strdup("site.test");
        reqheader.first = createHeaderLine();
        reqheader.first->text = strdup("GET / HTTP/1.0\r\n");
        std::snprintf(reason, sizeof reason, "%s", "URL in the list of adservers");
    }
    void TearDown() override
    {
        // After a response the pointers are already null and free does nothing. For tests that
        // just read templates, this releases what SetUp allocated.
        std::free(url);
        url = nullptr;
        std::free(hostname);
        hostname = nullptr;
        destroyHeader(&reqheader);
        destroyHeader(&respheader);
    }
    void expect_state_released()
    {
        // Null matters as much as the release itself: a stale pointer would be freed a second time
        // in TearDown.
        EXPECT_EQ(url, nullptr);
        EXPECT_EQ(hostname, nullptr);
        EXPECT_EQ(reqheader.first, nullptr);
        EXPECT_EQ(respheader.first, nullptr);
    }
    // The name is appended without a separator, so the directory has to end in a slash.
    std::string config(const std::string &name) { return root.under(VETREL_CONFIG_DIR) + name; }

    // Constructed before SetUp and, as the first member, destroyed last, after TearDown has freed
    // the test's strings. The globals therefore return to their values from before the test.
    GlobalsSnapshot globals;
    TempRoot root;
    SocketPair pair;
};

struct TemplateCase {
    const char *name;
    std::string raw;
    std::string expected;
};

TEST_F(Responses, TemplatePlaceholders)
{
    // 80 characters, of which %u shows the first 50: "site.test/" and 40 times the letter a.
    std::string long_url = "site.test/" + std::string(70, 'a');
    // Static because mailto still points here when the test body ends, until the fixture puts the
    // old pointer back.
    static char contact[] = "admin@lan.test";
    const TemplateCase cases[] = {
        {"reason and url cut at 50", "Blocked: %r (%u)",
         "Blocked: URL in the list of adservers (" + long_url.substr(0, 50) + ")"},
        {"percent pairs vanish", "100%% off", "100 off"},
        {"unknown code dropped", "a%xb%", "ab"},
        {"lone percent at the end", "end %", "end "},
        {"contact", "mail %a", "mail admin@lan.test"},
        {"url escaped", "%u", "x.test/&lt;script&gt;&quot;&#39;&amp;"},
        {"bytes kept", std::string("\xff\x01 ok", 5), std::string("\xff\x01 ok", 5)},
    };
    mailto = contact;
    for (const TemplateCase &c : cases) {
        // Frees the string of SetUp or of the previous case before url is replaced.
        std::free(url);
        url = strdup(std::string(c.name) == "url escaped" ? "x.test/<script>\"'&" : long_url.c_str());
        write_file(config("t.htm"), c.raw);
        // A value no template can have, so a call that fails to set the length is noticed. The
        // text is compared by this length, and the caller frees it.
        int length = -1;
        char *text = readTemplate(config("t.htm").c_str(), &length);
        ASSERT_NE(text, nullptr) << c.name;
        EXPECT_EQ(std::string(text, static_cast<std::size_t>(length)), c.expected) << c.name;
        std::free(text);
    }
    int length = -1;
    EXPECT_EQ(readTemplate(config("missing.htm").c_str(), &length), nullptr);
}

TEST_F(Responses, ErrorCodeIsThePrefixOfTheLastLogLine)
{
    write_file(config("t.htm"), "[%e]");
    int length = 0;
    // The logger owns this string and frees it on its next line, so it is set aside while %e is
    // tried with null, which gives an empty text, and then put back.
    char *saved = errorcode;
    errorcode = nullptr;
    char *text = readTemplate(config("t.htm").c_str(), &length);
    EXPECT_STREQ(text, "[]");
    std::free(text);
    errorcode = saved;

    LogCapture log(7);
    dprintf(7, "x\n");
    text = readTemplate(config("t.htm").c_str(), &length);
    EXPECT_EQ(std::string(text), "[" + std::string(errorcode) + "]");
    std::free(text);
}

TEST_F(Responses, BlockWithoutBodyIsFiveLines)
{
    // With 0 as second argument no page is sent, just the head, a zero length and the blank line.
    blockConnection(pair.ours(), 0);
    EXPECT_EQ(pair.peer_receive(), page_head + "Content-Length: 0\r\n\r\n");
    expect_state_released();
}

TEST_F(Responses, BlockPageUsesTheTemplateAndItsLength)
{
    write_file(config("template.htm"), "<p>%r</p>");
    // Two templates exist at once, and the url decides: the ordinary page gets template.htm, while
    // the Messenger.dll url below gets this one.
    write_file(config("template"), "messenger %u");
    blockConnection(pair.ours(), 1);
    std::string body = "<p>URL in the list of adservers</p>";
    EXPECT_EQ(pair.peer_receive(),
              page_head + "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body);
    expect_state_released();

    // The first response has freed url and set it to null, so a new string can be assigned without
    // a leak.
    url = strdup("im.test/Messenger.dll");
    blockConnection(pair.ours(), 1);
    // "messenger " is 10 characters and the url 21, which gives the length 31.
    EXPECT_EQ(pair.peer_receive(), page_head + "Content-Length: 31\r\n\r\nmessenger im.test/Messenger.dll");
}

// The reason may quote a server: a banned media type is named as the response gave it.
TEST_F(Responses, BlockPageShowsTheReasonAsText)
{
    std::snprintf(reason, sizeof reason, "access to content type %s blocked",
                  "video/<script>alert(1)</script>");
    write_file(config("template.htm"), "<p>%r</p>");
    blockConnection(pair.ours(), 1);
    // The length counts the body after escaping, with &lt; as four bytes, or the client would cut
    // the page short.
    std::string body = "<p>access to content type video/&lt;script&gt;alert(1)&lt;/script&gt; "
                       "blocked</p>";
    EXPECT_EQ(pair.peer_receive(),
              page_head + "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body);

    // Quotes are escaped too, since the reason lands inside an attribute here. The line end passes
    // through unchanged.
    std::snprintf(reason, sizeof reason, "%s", "a \"quoted\" & 'single' reason\n");
    write_file(config("errortemplate.htm"), "<a title=\"%r\">");
    sendError(pair.ours());
    EXPECT_EQ(pair.peer_receive(),
              page_head + "\r\n<a title=\"a &quot;quoted&quot; &amp; &#39;single&#39; reason\n\">");
}

TEST_F(Responses, MissingTemplateGivesAnEmptyBody)
{
    LogCapture log(1);
    // A page is asked for but no template exists: the client still gets a complete response, and
    // the failure goes to the log.
    blockConnection(pair.ours(), 1);
    EXPECT_EQ(pair.peer_receive(), page_head + "Content-Length: 0\r\n\r\n");
    EXPECT_TRUE(log.contains("error in reading template file\n"));

    reason[0] = '\0';
    sendError(pair.ours());
    EXPECT_EQ(pair.peer_receive(), page_head + "\r\n");
}

TEST_F(Responses, ErrorPageHasNoLength)
{
    std::snprintf(reason, sizeof reason, "%s", "Proxy Server Not Running");
    write_file(config("errortemplate.htm"), "<h1>%r</h1>");
    // Without a Content-Length an HTTP client takes the body to run until the connection ends.
    sendError(pair.ours());
    EXPECT_EQ(pair.peer_receive(), page_head + "\r\n<h1>Proxy Server Not Running</h1>");
    expect_state_released();
}

TEST_F(Responses, CloseConnectionRemovesTheScanFileAndShutsBothSocketsDown)
{
    SocketPair upstream;
    std::string scan_file = root.path() + "/scanfile.1";
    write_file(scan_file, "body");
    // The client gets the same bodiless response as a plain block before its socket is shut down.
    closeConnection(pair.ours(), upstream.ours(), scan_file.c_str());
    EXPECT_EQ(pair.peer_receive(), page_head + "Content-Length: 0\r\n\r\n");
    EXPECT_NE(access(scan_file.c_str(), F_OK), 0);
    expect_state_released();
    char byte;
    EXPECT_EQ(read(upstream.peer(), &byte, 1), 0);  // end of stream: shut down
    // F_GETFD fails on a closed descriptor, so success shows that closing both sockets is left to
    // the caller.
    EXPECT_NE(fcntl(pair.ours(), F_GETFD), -1);       // but still open
    EXPECT_NE(fcntl(upstream.ours(), F_GETFD), -1);
}

}  // namespace
