// The parent channel: the bytes of the three messages as a listening parent receives them, one
// connection each; a child that finds no parent carries on; and the exported string list.
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include "parent_listener.h"
#include "test_support.h"
#include "vetrel/parent_channel.h"
#include "vetrel/paths.h"

namespace {

using namespace std::string_literals;
using vetrel::test::LogCapture;
using vetrel::test::ParentListener;
using vetrel::test::TempRoot;

TEST(ParentChannel, UrlMessageBytes)
{
    // The index is sent as decimal text, negative values included, and the closing NUL is part of
    // the message. The s suffix keeps that NUL in the expected string, where a plain C string
    // would lose it.
    struct {
        int index;
        const char *url;
        std::string bytes;
    } cases[] = {
        {0, "www.example.test/page?a=1", "URL:0 www.example.test/page?a=1\0"s},
        {12, "x.test/", "URL:12 x.test/\0"s},
        {-1, "", "URL:-1 \0"s},
    };
    TempRoot root;
    // The listener has to exist before the first send, because each message opens a connection of
    // its own.
    ParentListener parent(root.under(VETREL_PARENT_SOCKET));
    LogCapture log(4);
    for (const auto &c : cases) {
        sendURLToParent(c.index, c.url);
        EXPECT_EQ(parent.receive(), c.bytes) << c.index;
    }
    EXPECT_TRUE(log.contains("sending command to parent\n"));
    EXPECT_FALSE(log.contains("error"));
}

TEST(ParentChannel, CacheCountMessages)
{
    TempRoot root;
    ParentListener parent(root.under(VETREL_PARENT_SOCKET));
    LogCapture log(7);
    addtoURL_CACHESIZE("www.example.test/a");
    EXPECT_EQ(parent.receive(), "ADD:www.example.test/a\0"s);
    EXPECT_TRUE(log.contains("the command to send is ADD:www.example.test/a\n")) << log.text();

    deletefromURL_CACHESIZE();
    // The message always has 16 bytes: four characters and twelve zero bytes to fill it up.
    EXPECT_EQ(parent.receive(), "DEL:"s + std::string(12, '\0'));
}

TEST(ParentChannel, AddOfAUrlTooLongForItsBufferIsNotSent)
{
    TempRoot root;
    ParentListener parent(root.under(VETREL_PARENT_SOCKET));
    LogCapture log(7);
    // "ADD:", 1019 characters and the NUL fill the 1024 bytes; one more does not fit.
    std::string longest(1019, 'u');
    addtoURL_CACHESIZE(longest.c_str());
    EXPECT_EQ(parent.receive(), "ADD:" + longest + '\0');
    addtoURL_CACHESIZE((longest + "u").c_str());
    EXPECT_EQ(parent.receive(), "-");
    EXPECT_TRUE(log.contains("URL of 1020 characters too long for the ADD command; not sent\n"))
        << log.text();
}

TEST(ParentChannel, NoParentListeningTheChildCarriesOn)
{
    TempRoot root;
    {
        LogCapture log(1);
        sendURLToParent(0, "www.example.test/");
        addtoURL_CACHESIZE("www.example.test/");
        deletefromURL_CACHESIZE();
        EXPECT_TRUE(log.contains(
            "error connecting to UDS Socket in child No such file or directory\n"))
            << log.text();
    }
    {
        // A socket file that nobody listens on any more.
        ParentListener gone(root.under(VETREL_PARENT_SOCKET));
    }
    // The listener is gone but its socket file remains, so connecting now fails with "Connection
    // refused" instead of the missing-file error above.
    LogCapture log(1);
    sendURLToParent(3, "www.example.test/");
    EXPECT_TRUE(log.contains("error connecting to UDS Socket in child Connection refused\n"))
        << log.text();
}

TEST(ParentChannel, ParentThatClosesAtOnceRaisesNoSignal)
{
    TempRoot root;
    ParentListener parent(root.under(VETREL_PARENT_SOCKET));
    // A URL far larger than the socket buffers: its write is still going when the parent closes.
    std::string url(8 << 20, 'u');
    // The send runs in a child process so that a SIGPIPE would kill only the child, and the test
    // can read the cause from its exit status.
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // The capture belongs in the child, since after the fork its memory is separate and the
        // test process would not see the trace.
        LogCapture log(2);
        sendURLToParent(1, url.c_str());
        // _exit skips the destructors and exit handlers that the child inherited, so it cannot
        // clean up the root and listener that the test process still uses. The exit code carries
        // the result back.
        _exit(log.contains("error in sending command to parent\n") ? 0 : 1);
    }
    parent.accept_and_close();
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status)) << "the child died of signal " << WTERMSIG(status);
    EXPECT_EQ(WEXITSTATUS(status), 0) << "the failed write was not traced";
}

TEST(StringList, AppendFindDisplayDelete)
{
    // A null pointer is the empty list: a search finds nothing and display prints nothing.
    StringListNode *list = nullptr;
    EXPECT_EQ(compstrall("a", list), 0);
    testing::internal::CaptureStdout();
    display(list);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");

    // append takes the address of the head so that the first call can set it. Later texts go to
    // the end, and an empty string is an element like any other.
    for (const char *text : {"first", "", "third"})
        EXPECT_EQ(append(&list, text), 1);
    ASSERT_NE(list, nullptr);
    EXPECT_STREQ(list->text, "first");
    struct {
        const char *text;
        int found;
    } cases[] = {{"first", 1}, {"", 1}, {"third", 1}, {"thir", 0}, {"third ", 0}, {"First", 0}};
    // The whole text has to match, including case and trailing spaces, so "thir" does not find
    // "third".
    for (const auto &c : cases)
        EXPECT_EQ(compstrall(c.text, list), c.found) << '"' << c.text << '"';

    testing::internal::CaptureStdout();
    display(list);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "first\n\nthird\n");
    // The list is passed by value, so the variable here still holds the old address afterwards and
    // must not be used again.
    delete_all_nodes(list);
}

TEST(StringList, AppendCopiesTheText)
{
    StringListNode *list = nullptr;
    std::string text = "original";
    ASSERT_EQ(append(&list, text.c_str()), 1);
    // Changing the caller's string after the append shows that the node holds its own copy.
    text[0] = 'X';
    EXPECT_EQ(compstrall("original", list), 1);
    EXPECT_EQ(append(nullptr, "x"), 0);
    delete_all_nodes(list);
}

}  // namespace
