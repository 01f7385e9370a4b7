// The debug log: threshold, line prefix, debug string, options, the errorcode copy and the stream
// settings, and the log file's mode.
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdlib>
#include <filesystem>
#include <regex>
#include <string>

#include <gtest/gtest.h>

#include "file_modes.h"
#include "test_support.h"
#include "vetrel/debug_log.h"
#include "vetrel/globals.h"

namespace {

using vetrel::test::LogCapture;
using vetrel::test::TempRoot;
using vetrel::test::UmaskScope;
using vetrel::test::mode_of;

// Drives the logger through its C calls and checks the bytes that reach the log, along with the
// prefix and debug string the logger stores. Most tests open a LogCapture at a threshold, switch
// options, write lines with dprintf and compare log.text(); the last two work on real files
// through dInitialise and dFileOpen. Level, options, debug string and stream are process-wide, so
// the fixture resets them after each test. pid_text is built once at start-up, so in a forked
// child it still names the parent.
const std::string pid_text = "Vetrel[" + std::to_string(getpid()) + "]: ";
// A regex fragment, not literal text: it matches for example "01:02:2024 10:11:12 ", including the
// space before the process name.
const std::string date_time = R"(\d\d:\d\d:\d{4} \d\d:\d\d:\d\d )";

class DebugLog : public ::testing::Test {
protected:
    // Runs once the test body's locals, such as a LogCapture, are gone. Without it a level, option
    // or string set by one test would alter the lines of the next.
    void TearDown() override
    {
        dFileStreamSet(nullptr);
        setDebugLevel(0);
        setDebugString(nullptr);
        skipPID();
        skipTime();
    }
};

TEST_F(DebugLog, NothingIsWrittenWithoutAStream)
{
    // The pointer is compared, not its text: a line without a stream returns 0 and must leave the
    // prefix of the last written line in place.
    char *before = errorcode;
    setDebugLevel(7);
    printPID();
    EXPECT_EQ(dprintf(1, "lost %d\n", 1), 0);
    EXPECT_EQ(errorcode, before);
    EXPECT_EQ(dFileClose(), 0);
}

TEST_F(DebugLog, ThresholdDecidesWhichLevelsAreWritten)
{
    // With threshold 2, level 2 is written and 4 is dropped. Level -1 counts as below the
    // threshold, so the 8-bit value is signed; read as unsigned it would be 255 and be dropped.
    LogCapture log(2);
    dprintf(2, "two\n");
    dprintf(4, "four\n");
    dprintf(-1, "minus\n");
    EXPECT_TRUE(log.contains("two\n"));
    EXPECT_FALSE(log.contains("four"));
    EXPECT_TRUE(log.contains("minus\n"));

    setDebugLevel(0);
    dprintf(1, "one\n");
    EXPECT_FALSE(log.contains("one"));
    // The level is an 8-bit value: 257 counts as 1.
    setDebugLevel(1);
    dprintf(257, "wrapped\n");
    EXPECT_TRUE(log.contains("wrapped\n"));
}

TEST_F(DebugLog, LineIsPrefixThenMessageOnlyWhenAnOptionOrStringIsSet)
{
    LogCapture log(7);
    skipPID();
    dprintf(1, "hidden\n");
    // The whole log must be one prefix, with neither message nor line end. The brackets of
    // pid_text are escaped because an unescaped [123] would be a character class matching a single
    // digit.
    EXPECT_TRUE(std::regex_match(log.text(), std::regex(date_time + std::regex_replace(
        pid_text, std::regex(R"([\[\]])"), R"(\$&)"))))
        << log.text();

    printTime();
    dprintf(1, "shown %s\n", "by time");
    skipTime();
    printPID();
    dprintf(1, "shown %s\n", "by pid");
    std::string text = log.text();
    EXPECT_NE(text.find(pid_text + "shown by time\n"), std::string::npos) << text;
    EXPECT_NE(text.find(pid_text + "shown by pid\n"), std::string::npos) << text;
}

TEST_F(DebugLog, ForkedProcessShowsItsOwnPid)
{
    LogCapture log(7);
    printPID();
    dprintf(1, "parent\n");
    // pid_text was computed before the fork, so the child's expected prefix is built from fork's
    // return value instead.
    pid_t child = fork();
    if (child == 0) {
        dprintf(1, "child\n");
        // _exit skips exit handlers and stdio flushing, so the test runner does not continue in
        // the child and its line is found only if dprintf has already pushed it out.
        _exit(0);
    }
    ASSERT_GT(child, 0);
    // Waiting first ensures that the child's line is in the log before the parent writes again and
    // reads it.
    ASSERT_EQ(waitpid(child, nullptr, 0), child);
    dprintf(1, "parent again\n");
    std::string text = log.text();
    EXPECT_NE(text.find(pid_text + "parent\n"), std::string::npos) << text;
    EXPECT_NE(text.find("Vetrel[" + std::to_string(child) + "]: child\n"), std::string::npos)
        << text;
    EXPECT_NE(text.find(pid_text + "parent again\n"), std::string::npos) << text;
}

TEST_F(DebugLog, ErrorcodeHoldsThePrefixOfTheLastLine)
{
    LogCapture log(7);
    setDebugString("[dbg]");
    dprintf(1, "first\n");
    ASSERT_NE(errorcode, nullptr);
    std::string prefix = errorcode;
    // Fixes the order of the prefix: debug string, date and time, then process name and PID, with
    // no line end.
    EXPECT_TRUE(std::regex_match(prefix, std::regex(R"(\[dbg\])" + date_time + R"(Vetrel\[\d+\]: )")))
        << prefix;
    EXPECT_EQ(log.text(), prefix + "first\n");
}

TEST_F(DebugLog, DebugStringIsCutToFiftyAndWrittenVerbatim)
{
    LogCapture log(7);
    std::string sixty(60, 'x');
    setDebugString(sixty.c_str());
    // getDebugString hands the caller an allocated string, which has to be released with free.
    char *stored = getDebugString();
    EXPECT_EQ(std::string(stored), std::string(50, 'x'));
    std::free(stored);

    // The conversions in this string have no arguments, so it would come out changed if the logger
    // used it as a format.
    setDebugString("100%s%d ");
    dprintf(1, "m\n");
    setDebugString(nullptr);
    dprintf(1, "after\n");
    std::string text = log.text();
    std::size_t second_line = text.find('\n') + 1;
    EXPECT_EQ(text.rfind("100%s%d ", 0), 0u) << text;
    EXPECT_EQ(text.find("100%s%d ", second_line), std::string::npos) << text;
    EXPECT_NE(text.find("after\n", second_line), std::string::npos) << text;
    // Passing nullptr stopped the string from being written, yet the last one set is still
    // returned here.
    stored = getDebugString();
    EXPECT_STREQ(stored, "100%s%d ");
    std::free(stored);
}

TEST_F(DebugLog, LongMessagesAreCutAtTheLineBuffer)
{
    LogCapture log(7);
    std::string long_text(3000, 'y');
    dprintf(1, "%s\n", long_text.c_str());
    std::string text = log.text();
    // The prefix counts towards the 1023 bytes, and the message's own line end is lost in the cut.
    EXPECT_EQ(text.size(), 1023u);
    EXPECT_NE(text.back(), '\n');
}

// The message of a written line, behind the prefix of the first line in the log.
std::string message_of(const std::string &text)
{
    // Everything behind the first prefix is returned, later lines included, so callers keep one
    // line per log. Without a prefix the whole text comes back and shows up in the failed
    // comparison.
    std::size_t start = text.find(pid_text);
    return start == std::string::npos ? text : text.substr(start + pid_text.size());
}

TEST_F(DebugLog, ForgedRecordInAUrlStaysInsideItsLine)
{
    LogCapture log(1);
    printPID();
    const std::string url = "site.test/a\nClient IP:6.6.6.6,URL:x,STATUS:DELIVERED";
    dprintf(1, "Client IP:%s,SIZE:%ld,URL:%s,STATUS:DELIVERED\n", "10.0.0.5", 42L, url.c_str());
    std::string text = log.text();
    // The first line end must be the last byte, so the forged record cannot start a line of its
    // own.
    EXPECT_EQ(text.find('\n'), text.size() - 1) << text;
    EXPECT_EQ(message_of(text), "Client IP:10.0.0.5,SIZE:42,URL:site.test/a%0AClient "
                                "IP:6.6.6.6,URL:x,STATUS:DELIVERED,STATUS:DELIVERED\n");
}

TEST_F(DebugLog, ControlBytesOfTheMessageAreEscaped)
{
    struct Case {
        const char *name;
        std::string argument;
        const char *format;
        std::string logged;
    };
    // Escaping applies to the formatted message as a whole: only a final LF or CR LF stays raw,
    // while other control bytes except tab become % and two upper-case hex digits. A literal % is
    // left alone, so a logged %0A may also have been in the input.
    const Case cases[] = {
        {"CR and LF inside", "a\r\nb", "[%s]\n", "[a%0D%0Ab]\n"},
        {"NUL-free low bytes, escape and DEL", "\x01\x1b[2J\x1f\x7f", "%s\n", "%01%1B[2J%1F%7F\n"},
        {"a reason's own line end inside a longer line",
         "Timeout while getting response from server.\n", "reason %s, page sent\n",
         "reason Timeout while getting response from server.%0A, page sent\n"},
        {"the format's own leading line end", "list", "\nIn makeblacklist %s\n",
         "%0AIn makeblacklist list\n"},
        {"a header line keeps its CR LF end", "Host: a.test\r\n", "%s", "Host: a.test\r\n"},
        {"a CR alone at the end is escaped", "x\r", "%s", "x%0D"},
        {"no final line end", "a\nb", "%s", "a%0Ab"},
        {"an empty line", "\n", "%s", "\n"},
        {"tabs and bytes above 127 stay", "is infected\t\xc3\xa9", "%s\n", "is infected\t\xc3\xa9\n"},
        {"a percent sign stays", "100%", "%s\n", "100%\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh log per case leaves a single prefix for message_of to find; an option must be on
        // for the message to be written.
        LogCapture log(7);
        printTime();
        dprintf(7, c.format, c.argument.c_str());
        EXPECT_EQ(message_of(log.text()), c.logged);
    }
}

TEST_F(DebugLog, EscapedLinesAreCutWholeAtTheLineBuffer)
{
    LogCapture log(7);
    printPID();
    std::string line_ends(2000, '\n');
    dprintf(1, "%s\n", line_ends.c_str());
    std::string text = log.text();
    std::string message = message_of(text);
    EXPECT_LE(text.size(), 1023u);
    // An escape that does not fit is dropped whole, so a line may end up to two bytes short: a
    // 40-byte prefix leaves 983 bytes, room for 327 escapes (981), 1021 in all.
    EXPECT_GT(text.size(), 1020u);
    EXPECT_EQ(text.find('\n'), std::string::npos);
    ASSERT_EQ(message.size() % 3, 0u) << message;  // no escape is cut in two
    for (std::size_t i = 0; i < message.size(); i += 3)
        ASSERT_EQ(message.substr(i, 3), "%0A") << i;
}

// The threshold is tested before the arguments are touched: formatting this line would read
// through a pointer that points nowhere.
TEST_F(DebugLog, FilteredLinesAreNeverFormatted)
{
    LogCapture log(1);
    printPID();
    // A small non-null address is used because some C libraries print a null %s argument as
    // "(null)" instead of faulting.
    const char *nowhere = reinterpret_cast<const char *>(alignof(std::max_align_t));
    dprintf(2, "%s\n", nowhere);
    EXPECT_EQ(log.text(), "");
}

TEST_F(DebugLog, InitialiseAndFileHandling)
{
    TempRoot root;
    std::string path = root.path() + "/debug.log";
    ASSERT_EQ(dInitialise(path.c_str(), 2, "S:", 0, 0), 1);
    dprintf(2, "kept\n");
    dprintf(3, "dropped\n");

    // A path that cannot be opened fails and leaves the settings alone (but no stream remains).
    EXPECT_EQ(dInitialise((root.path() + "/missing/dir/x.log").c_str(), 7, nullptr, 1, 1), 0);
    dprintf(2, "no stream\n");
    // Reopening must append, since "kept" is looked for below, and threshold 2 from the first
    // dInitialise must still hold, not the 7 of the failed call.
    ASSERT_EQ(dFileOpen(path.c_str()), 1);
    dprintf(2, "appended\n");
    dprintf(3, "still dropped\n");
    EXPECT_EQ(dFileClose(), 0);
    // Closing again with no stream open also returns 0.
    EXPECT_EQ(dFileClose(), 0);

    std::string text = vetrel::test::read_file(path);
    EXPECT_NE(text.find("S:"), std::string::npos);
    EXPECT_NE(text.find("kept\n"), std::string::npos);
    EXPECT_NE(text.find("appended\n"), std::string::npos);
    EXPECT_EQ(text.find("dropped"), std::string::npos);
    EXPECT_EQ(text.find("no stream"), std::string::npos);
}

// The log holds every client's URLs: whatever the umask, only its owner writes it and its group
// reads it, and a link planted where it goes is never followed.
TEST_F(DebugLog, TheLogFileIsMade0640AndNeverOpenedThroughALink)
{
    namespace fs = std::filesystem;
    TempRoot root;
    // With umask 0 nothing is masked out, so the 0640 found below has to come from the mode the
    // logger itself asks for.
    UmaskScope open_umask(0);
    const std::string path = root.path() + "/debug.log";
    ASSERT_EQ(dFileOpen(path.c_str()), 1);
    setDebugLevel(1);
    printPID();
    dprintf(1, "written\n");
    EXPECT_EQ(dFileClose(), 0);
    EXPECT_EQ(mode_of(path), 0640);
    EXPECT_NE(vetrel::test::read_file(path).find("written\n"), std::string::npos);

    const std::string existing = root.path() + "/precious";
    const std::string missing = root.path() + "/made-through-the-link";
    vetrel::test::write_file(existing, "precious\n");
    const std::string linked = root.path() + "/linked.log";
    // The existing target would show a write through the link, the missing one a file created
    // through it.
    for (const std::string &target : {existing, missing}) {
        SCOPED_TRACE(target);
        // Removes the link, not its target; on the first pass there is nothing to remove, which is
        // no error.
        fs::remove(linked);
        fs::create_symlink(target, linked);
        // Cleared so that ELOOP can only come from this open, not from an earlier call.
        errno = 0;
        EXPECT_EQ(dFileOpen(linked.c_str()), 0);
        EXPECT_EQ(errno, ELOOP);
        EXPECT_EQ(dInitialise(linked.c_str(), 7, nullptr, 1, 1), 0);
        dprintf(1, "nowhere\n");
    }
    EXPECT_EQ(vetrel::test::read_file(existing), "precious\n");
    EXPECT_FALSE(fs::exists(missing));
}

}  // namespace
