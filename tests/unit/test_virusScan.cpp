// The anti-virus daemon clients: TOVA's two protocols against a scripted daemon, TOVAC against a
// private clamd with a two-signature database, and replies that no sane daemon sends.
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "clamd_launcher.h"
#include "fake_tova.h"
#include "globals_snapshot.h"
#include "test_support.h"
#include "vetrel/globals.h"
#include "vetrel/paths.h"
#include "vetrel/virusScan.h"

namespace {

using vetrel::test::FakeTova;
using vetrel::test::FakeTovaScript;

// Places both daemon sockets below the test's own root, where a scripted or real daemon listens
// and the clients under test connect.
class DaemonClients : public ::testing::Test {
protected:
    // Long enough never to strike while a daemon greets; the test of the time-out sets 1 s.
    void SetUp() override { MAX_TIME_FOR_TOVA = 10; }

    std::string tova_socket() const { return root_.under(VETREL_TOVA_SOCKET); }
    std::string tovac_socket() const { return root_.under(VETREL_TOVAC_SOCKET); }

    vetrel::test::GlobalsSnapshot globals_;
    vetrel::test::TempRoot root_;
    vetrel::test::LogCapture log_;
};

FakeTovaScript native_reply(std::string reply)
{
    FakeTovaScript script;
    script.reply = std::move(reply);
    return script;
}

// The connection stays open after the reply, so that a command the client sends after its verdict
// can be recorded as after_reply. Tests of a broken connection set close_after_reply back to true.
FakeTovaScript line_reply(std::string reply, std::string greeting = "220 TOVA ready\r\n")
{
    FakeTovaScript script;
    script.protocol = FakeTovaScript::Protocol::line;
    script.greeting = std::move(greeting);
    script.reply = std::move(reply);
    script.close_after_reply = false;
    return script;
}

// One scripted reply with what Scan must make of it: its return value, the name left in the
// caller's buffer, and a piece of text expected in the trace.
struct NativeCase {
    const char *what;
    std::string reply;
    int verdict;
    std::string name;
    const char *trace;
};

TEST_F(DaemonClients, ScanMapsEveryStatusOfTheNativeReply)
{
    // The values 2 and 4 mean infected, yet 6 is unknown, so these are compared whole. 8 and 16
    // are tested as bits and come before the error: 40 is 32 + 8 and counts as encrypted, while 32
    // alone gives -1. In 24 both bits are set and 8 wins. The name begins at the third byte
    // whatever the number looks like, so blank, tab, "+2 Signed" yields "+2 Signed". Of 255 bytes
    // read, 253 remain for the name.
    const std::vector<NativeCase> cases = {
        {"clean", "0", 0, "", "Object is CLEAN\n"},
        {"infected, name keeps the line end", "2 Eicar-Test\n", 1, "Eicar-Test\n",
         " Object is INFECTED (Eicar-Test%0A)\n"},
        {"infected, status 4", "4 W32.Sample", 1, "W32.Sample", " Object is INFECTED (W32.Sample)\n"},
        {"infected without a name", "2", 1, "", " Object is INFECTED ()\n"},
        {"engine error", "32 engine fault", -1, "", " ERROR in scanning\n"},
        {"encrypted (bit 8 of 40)", "40", 0, "", "Object encrypted.\n"},
        {"corrupt (bit 16 of 48)", "48", 0, "", "Object corrupt.\n"},
        {"encrypted wins over corrupt", "24", 0, "", "Object encrypted.\n"},
        {"cancelled", "64", 0, "", "Scan cancelled externally before completion.\n"},
        {"unknown status", "6", -1, "", "ERROR: Unknown scan status\n"},
        {"blanks and a sign before the status", " \t+2 Signed", 1, "+2 Signed", "INFECTED (+2 Signed)"},
        {"no number reads as status 0", "ready", 0, "", "Object is CLEAN\n"},
        {"a NUL ends the name", std::string("2 Ev\0il", 7), 1, "Ev", "INFECTED (Ev)"},
        {"one read of 255 bytes", "2 " + std::string(400, 'v'), 1, std::string(253, 'v'), "INFECTED"},
        {"10 000 bytes of clean reply", "0" + std::string(9999, ' '), 0, "", "Object is CLEAN\n"},
        {"a close without reply scanned nothing", "", -1, "", "without a scan result"},
    };
    for (const NativeCase &c : cases) {
        SCOPED_TRACE(c.what);
        FakeTova daemon(tova_socket(), native_reply(c.reply));
        // Checked first, so that a daemon that failed to start is not mistaken for a wrong
        // verdict.
        ASSERT_TRUE(daemon.listening());
        char name[VETREL_VIRUS_NAME_SIZE];
        // Filled without a terminator, so the comparison below holds only if Scan ends the name
        // itself, even when it is empty.
        std::memset(name, 'x', sizeof name);
        EXPECT_EQ(Scan("/srv/scan/file.bin", name), c.verdict);
        EXPECT_EQ(std::string(name), c.name);
        EXPECT_TRUE(log_.contains(c.trace)) << log_.text();
        auto exchanges = daemon.exchanges();
        ASSERT_EQ(exchanges.size(), 1u);
        // The native request carries no line end; the whole text is compared, so an added one
        // would fail here.
        EXPECT_EQ(exchanges[0].request, "SCAN 0 /srv/scan/file.bin");
    }
}

TEST_F(DaemonClients, ScanCutsItsRequestTo254Characters)
{
    FakeTova daemon(tova_socket(), native_reply("0"));
    std::string path = "/" + std::string(299, 'p');
    char name[VETREL_VIRUS_NAME_SIZE];
    EXPECT_EQ(Scan(path.c_str(), name), 0);
    auto exchanges = daemon.exchanges();
    ASSERT_EQ(exchanges.size(), 1u);
    // "SCAN 0 " takes 7 of the 254 characters, which leaves 247 of the 300 in the path. Scan
    // reports no error for the cut and still returns the daemon's verdict.
    EXPECT_EQ(exchanges[0].request, "SCAN 0 " + path.substr(0, 247));
}

TEST_F(DaemonClients, ScanReportsItsFailuresInTheName)
{
    // The old text must be replaced on failure, because Scan uses the name buffer for its error
    // message as well as for a virus name.
    char name[VETREL_VIRUS_NAME_SIZE] = "stale";
    EXPECT_EQ(Scan(nullptr, name), -1);
    EXPECT_STREQ(name, "invalid null argument(s)");
    EXPECT_EQ(Scan("/srv/file", name), -1);
    // Only the prefix is compared, found by a search that can match at position 0 alone.
    EXPECT_EQ(std::string(name).rfind("AV Sock Connect - ", 0), 0u) << name;
    EXPECT_TRUE(log_.contains("DEBUG::: "));
}

TEST_F(DaemonClients, NoDaemonListeningGivesMinusOneFromEveryClient)
{
    // A socket file whose daemon has gone refuses the connection; a missing file does too.
    vetrel::test::write_file(tova_socket(), "");
    char name[VETREL_VIRUS_NAME_SIZE] = "";
    EXPECT_EQ(Scan("/srv/file", name), -1);
    EXPECT_EQ(isInfected("/srv/file", name), -1);
    // This test puts nothing at the TOVAC path, so this call covers the missing file, the two
    // above the refused connection.
    EXPECT_EQ(isInfectedclam("/srv/file"), -1);
    EXPECT_TRUE(log_.contains("Error Connecting to AV engine\n"));
}

TEST_F(DaemonClients, ASlowScanIsAwaited)
{
    FakeTovaScript script = native_reply("2 Slow.Sample");
    // Scan has to block until the reply comes; taking the pause for an end without reply would
    // give -1 instead of 1.
    script.delay_ms = 150;
    FakeTova daemon(tova_socket(), script);
    char name[VETREL_VIRUS_NAME_SIZE];
    EXPECT_EQ(Scan("/srv/file", name), 1);
    EXPECT_STREQ(name, "Slow.Sample");
}

// Only isInfected bounds its wait (for the greeting); Scan and isInfectedclam wait for the
// daemon however long it takes, and end only when it closes the connection.
TEST_F(DaemonClients, ASilentDaemonHoldsScanAndClamUntilItCloses)
{
    // The lambdas capture nothing and so convert to a plain function pointer, which lets one loop
    // drive clients with different signatures.
    struct Client {
        const char *what;
        bool tovac;
        int (*call)();
    };
    const Client clients[] = {
        {"Scan", false, [] { char name[VETREL_VIRUS_NAME_SIZE]; return Scan("/srv/file", name); }},
        {"isInfectedclam", true, [] { return isInfectedclam("/srv/file"); }},
    };
    for (const Client &client : clients) {
        SCOPED_TRACE(client.what);
        FakeTovaScript script;
        script.silent = true;
        FakeTova daemon(client.tovac ? tovac_socket() : tova_socket(), script);
        // The async policy forces a thread of its own. A deferred call would not start before
        // get(), and the daemon would never see a request.
        auto verdict = std::async(std::launch::async, client.call);
        // Released in any case: the pending call ends only when the daemon lets go.
        bool holding = daemon.wait_until_holding(std::chrono::seconds(60));
        EXPECT_TRUE(holding) << "no request reached the daemon";
        if (holding) {
            // A wait of zero only polls: timeout means the call is still running. It is asked only
            // once the daemon holds the request, so a thread that has not yet got that far cannot
            // pass for a waiting one.
            EXPECT_EQ(verdict.wait_for(std::chrono::seconds(0)), std::future_status::timeout);
        }
        daemon.release();
        // The release ends the connection without a reply, which both clients report as -1.
        EXPECT_EQ(verdict.get(), -1);
    }
}

TEST_F(DaemonClients, IsInfectedGivesUpOnAMissingGreeting)
{
    FakeTovaScript script = line_reply("");
    script.silent = true;
    FakeTova daemon(tova_socket(), script);
    // Replaces the 10 s from SetUp, so the client gives up after one second. The daemon is
    // released only after the call has returned, so the -1 comes from the time-out and not from a
    // close.
    MAX_TIME_FOR_TOVA = 1;
    char name[VETREL_VIRUS_NAME_SIZE] = "";
    EXPECT_EQ(isInfected("/srv/file", name), -1);
    daemon.release();
}

struct LineCase {
    const char *what;
    std::string reply;
    int verdict;
    std::string name;  // the caller's "previous" stays unless a name line replaces it
};

TEST_F(DaemonClients, IsInfectedJudgesEveryKindOfReplyLine)
{
    const std::vector<LineCase> cases = {
        {"clean", "200 clean\r\n", 0, "previous"},
        {"any other 2xx is clean", "250 scanned\r\n", 0, "previous"},
        {"infected without a name line", "231 infected\r\n", 1, "previous"},
        {"infected 230 and 232", "100 working\r\n232 infected\r\n", 1, "previous"},
        {"name between blanks", "322 - Eicar \r\n230 infected\r\n", 1, "Eicar"},
        {"name ending the line keeps CR LF", "322 -Eicar\r\n230\r\n", 1, "Eicar\r\n"},
        {"323 and 324 name too", "323 virus-  W32.Bad more\r\n324 x- Second y\r\n231\r\n", 1,
         "Second"},
        {"a name line without a dash keeps the name", "324 no name\r\n230\r\n", 1, "previous"},
        {"other 3xx lines are skipped", "310 progress\r\n330 still\r\n220 done\r\n", 0, "previous"},
        {"other lines are skipped", "100 info\r\nxyz\r\n201 done\r\n", 0, "previous"},
        {"scan error", "322 -Named \r\n400 cannot scan\r\n", -2, "Named"},
        {"unrecoverable error", "500 engine down\r\n", -3, "previous"},
        {"a NUL ends the name", std::string("322 -Ev\0il \r\n230\r\n", 18), 1, "Ev"},
        {"10 000-byte line: clean by its first 2046 bytes", "2" + std::string(9999, 'x') + "\r\n", 0,
         "previous"},
        {"name cut to the buffer", "322 -" + std::string(3000, 'n') + " \r\n230\r\n", 1,
         std::string(VETREL_VIRUS_NAME_SIZE - 1, 'n')},
    };
    for (const LineCase &c : cases) {
        SCOPED_TRACE(c.what);
        FakeTova daemon(tova_socket(), line_reply(c.reply));
        // A known text in the buffer tells a name left alone from one set to empty.
        char name[VETREL_VIRUS_NAME_SIZE] = "previous";
        EXPECT_EQ(isInfected("/srv/scan/file.bin", name), c.verdict);
        EXPECT_EQ(std::string(name), c.name);
        auto exchanges = daemon.exchanges();
        ASSERT_EQ(exchanges.size(), 1u);
        EXPECT_EQ(exchanges[0].request, "SCAN abefghijkpqRSTUW /srv/scan/file.bin\r\n");
        // QUIT must follow every verdict, the error ones included.
        EXPECT_EQ(exchanges[0].after_reply, "QUIT\r\n");
    }
}

TEST_F(DaemonClients, IsInfectedEndsOnBrokenReplies)
{
    struct Case {
        const char *what;
        std::string reply;
        int verdict;
    };
    // A name line alone is no verdict, so a close after it gives -1. In the last case readline
    // hands over the unfinished line when the stream ends, and its 231 still counts.
    const std::vector<Case> cases = {
        {"closed without a reply", "", -1},
        {"closed after a partial exchange", "322 -Name \r\n", -1},
        {"last line without line end", "231 infected", 1},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        FakeTovaScript script = line_reply(c.reply);
        // Without the close the client would go on waiting for a further line, since none of these
        // replies is complete.
        script.close_after_reply = true;
        FakeTova daemon(tova_socket(), script);
        char name[VETREL_VIRUS_NAME_SIZE] = "";
        EXPECT_EQ(isInfected("/srv/file", name), c.verdict);
    }
}

TEST_F(DaemonClients, IsInfectedSendsNothingAfterARefusingGreeting)
{
    for (const char *greeting : {"421 busy\r\n", "554 go away\r\n"}) {
        SCOPED_TRACE(greeting);
        // The script holds a clean reply, so a client that ignored the greeting and sent its
        // request would return 0 instead of -1.
        FakeTova daemon(tova_socket(), line_reply("200 clean\r\n", greeting));
        char name[VETREL_VIRUS_NAME_SIZE] = "";
        EXPECT_EQ(isInfected("/srv/file", name), -1);
        auto exchanges = daemon.exchanges();
        ASSERT_EQ(exchanges.size(), 1u);
        EXPECT_EQ(exchanges[0].request, "");
        EXPECT_EQ(exchanges[0].after_reply, "");
    }
}

TEST_F(DaemonClients, ClamVerdictComesFromTheWordThatEndsTheLine)
{
    struct Case {
        const char *what;
        std::string reply;
        int verdict;
        // Left false, the open connection lets the daemon see an unwanted command after the reply.
        // It must be true where the reply has no line feed, because the client reads on until a
        // line feed or the close.
        bool close_after_reply = false;
    };
    // clamd repeats the path in its reply, so the three words may occur anywhere; only the one
    // that ends the line counts, a CR before the line feed being allowed. A line that ends in none
    // of them gives -2, as does one cut before its verdict. In the NUL case the word FOUND is
    // followed by more bytes and so does not end the line. The explicit length of 25 is needed
    // because a plain literal would stop at the NUL.
    const std::vector<Case> cases = {
        {"clean", "/srv/f: OK\n", 0},
        {"found", "/srv/f: Eicar.UNOFFICIAL FOUND\n", 1},
        {"error", "/srv/f: Access denied. ERROR\n", -2},
        {"found and error: error ends it", "/srv/f: Eicar FOUND ERROR\n", -2},
        {"no verdict word", "/srv/f: nothing to say\n", -2},
        {"path with the words, clean", "/srv/ERROR/FOUND.OK: OK\n", 0},
        {"path with the words, found", "/srv/OK.ERROR: Eicar FOUND\n", 1},
        {"path with OK, error", "/srv/OK: lstat() failed: No such file or directory. ERROR\n", -2},
        {"no line end, then the close", "/srv/f: OK", 0, true},
        {"CR LF", "/srv/f: Eicar FOUND\r\n", 1},
        {"empty reply", "", -1, true},
        {"10 000 bytes: cut before the verdict", std::string(9996, 'x') + ": OK\n", -2},
        {"NUL bytes", std::string("/srv/f: Eicar FOUND\0junk\n", 25), -2},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        FakeTovaScript script = native_reply(c.reply);
        script.close_after_reply = c.close_after_reply;
        FakeTova daemon(tovac_socket(), script);
        EXPECT_EQ(isInfectedclam("/srv/f"), c.verdict);
        auto exchanges = daemon.exchanges();
        ASSERT_EQ(exchanges.size(), 1u);
        EXPECT_EQ(exchanges[0].request, "SCAN /srv/f");
        // Never QUIT: to clamd it stops the whole daemon.
        EXPECT_EQ(exchanges[0].after_reply, "");
    }
}

TEST_F(DaemonClients, LineRequestsMustFitTheLineBuffer)
{
    FakeTova daemon(tovac_socket(), native_reply("/x: OK\n"));
    std::string fits = "/" + std::string(2041, 'p');  // "SCAN " and the path: 2047 characters
    // At 2048 characters the request is refused and not cut, unlike in Scan: a shortened path
    // could name another file.
    std::string too_long = fits + "p";
    EXPECT_EQ(isInfectedclam(fits.c_str()), 0);
    EXPECT_EQ(isInfectedclam(too_long.c_str()), -1);
    // Both calls connect, so two exchanges are expected although only the first carries a request.
    auto exchanges = daemon.exchanges(2);
    ASSERT_EQ(exchanges.size(), 2u);
    EXPECT_EQ(exchanges[0].request, "SCAN " + fits);
    EXPECT_EQ(exchanges[1].request, "") << "the connection closes without a request";
}

TEST(ReadLine, StopsAtLineFeedLimitOrStreamEnd)
{
    struct Case {
        const char *what;
        std::string input;
        bool close;
        int max;
        int result;
        std::string stored;
        std::string left;
    };
    // The result is not always the length. A line ended by its line feed returns the characters
    // stored, so "abc" and LF give 4; at the limit or the stream end it is one more, so "abc"
    // alone gives 4 too. The limit counts the terminator: max 4 stores three characters, max 1
    // none.
    const std::vector<Case> cases = {
        {"line", "abc\nrest", false, 100, 4, "abc\n", "rest"},
        {"stream end", "abc", true, 100, 4, "abc", ""},
        {"limit", "abcdef\n", false, 4, 4, "abc", "def\n"},
        {"max 1 stores nothing", "abc\n", false, 1, 1, "", "abc\n"},
        {"line feed at the limit", "ab\ncd", false, 4, 3, "ab\n", "cd"},
        {"NUL bytes are stored", std::string("a\0b\nz", 5), false, 100, 4, std::string("a\0b\n", 4),
         "z"},
        {"CR LF", "220 hi\r\nnext", false, 100, 8, "220 hi\r\n", "next"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        vetrel::test::SocketPair pair;
        pair.peer_send(c.input);
        if (c.close)
            pair.close_peer();
        // The # filling makes a missing terminator visible, and the extra byte keeps the index
        // checked below within the buffer.
        std::vector<char> buffer(static_cast<std::size_t>(c.max) + 1, '#');
        ASSERT_EQ(readline(pair.ours(), buffer.data(), c.max), c.result);
        // Built with an explicit length, so that bytes after a stored NUL are compared as well.
        EXPECT_EQ(std::string(buffer.data(), c.stored.size()), c.stored);
        EXPECT_EQ(buffer[c.stored.size()], '\0');
        if (!c.close) {
            // Whatever follows the line must still be in the socket, or the next readline would
            // lose the start of its line.
            EXPECT_EQ(pair.peek_ours(), c.left);
        }
    }
}

TEST(ReadLine, EmptyStreamLeavesTheBufferAndErrorsGiveMinusOne)
{
    vetrel::test::SocketPair pair;
    pair.close_peer();
    char buffer[8] = "untouch";
    // At an immediate end the result is 0 and not even a terminator is written, so a caller must
    // not use the buffer then.
    EXPECT_EQ(readline(pair.ours(), buffer, sizeof buffer), 0);
    EXPECT_STREQ(buffer, "untouch");
    EXPECT_EQ(readline(-1, buffer, sizeof buffer), -1);
}

TEST(ReadLine, ReadsFromAPipeTooLeavingTheRest)
{
    // A pipe is not a socket: calls such as recv fail on it, so readline has to manage with what
    // works on any descriptor.
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    ASSERT_EQ(write(fds[1], "xy\nz", 4), 4);
    char buffer[16];
    EXPECT_EQ(readline(fds[0], buffer, sizeof buffer), 3);
    EXPECT_STREQ(buffer, "xy\n");
    // With the writing end open the next call would wait for more after "z". Closed, the stream
    // ends there and the result is 2, one character plus one.
    close(fds[1]);
    EXPECT_EQ(readline(fds[0], buffer, sizeof buffer), 2);
    EXPECT_STREQ(buffer, "z");
    close(fds[0]);
}

TEST(AvRespCode, ThreeCharactersAsDigitsUnchecked)
{
    EXPECT_EQ(getAVRespCode("230 infected"), 230);
    EXPECT_EQ(getAVRespCode("000"), 0);
    // Each character counts as its distance from '0' with no check: 'a' gives 49, so the result is
    // 200 + 490 + 0 = 690. A caller cannot rely on a code of three digits.
    EXPECT_EQ(getAVRespCode("2a0"), 200 + 10 * ('a' - '0'));
}

// Runs isInfectedclam against a real clamd, launched anew for each test on the same socket path
// that the client uses.
class RealClamd : public DaemonClients {
protected:
    void SetUp() override
    {
        DaemonClients::SetUp();
        clamd_ = std::make_unique<vetrel::test::ClamdLauncher>(root_.path(), tovac_socket());
        // A fatal failure in SetUp skips the test body, so no scan runs without a daemon.
        ASSERT_TRUE(clamd_->ready()) << clamd_->error();
        samples_ = root_.path() + "/samples/ERROR FOUND OK";
        std::filesystem::create_directories(samples_);
        vetrel::test::write_file(samples_ + "/clean.txt", "an ordinary page of text\n");
        vetrel::test::write_file(samples_ + "/eicar.com", vetrel::test::eicar_text());
        vetrel::test::write_file(samples_ + "/marked.txt", vetrel::test::marked_file_text());
    }
    // Destroys the launcher here, while the root directory and the log capture of the base fixture
    // still exist.
    void TearDown() override { clamd_.reset(); }

    std::unique_ptr<vetrel::test::ClamdLauncher> clamd_;
    std::string samples_;  // a directory whose name holds all three verdict words
};

TEST_F(RealClamd, VerdictsForCleanInfectedAndMissingFiles)
{
    struct Case {
        const char *file;
        int verdict;
    };
    // For the missing file clamd answers with an error line, hence -2. The path in each reply
    // holds all three verdict words, so this also tries the end-of-line rule on real replies.
    for (const Case &c : {Case{"clean.txt", 0}, Case{"eicar.com", 1}, Case{"marked.txt", 1},
                          Case{"missing.txt", -2}}) {
        SCOPED_TRACE(c.file);
        EXPECT_EQ(isInfectedclam((samples_ + "/" + c.file).c_str()), c.verdict);
    }
    // clamd adds .UNOFFICIAL to the names of signatures that do not come from its official
    // databases.
    EXPECT_TRUE(log_.contains("VetrelTest.Eicar.UNOFFICIAL FOUND\n"));
}

TEST_F(RealClamd, StillServingAfter200ScansInARow)
{
    std::string clean = samples_ + "/clean.txt";
    std::string infected = samples_ + "/eicar.com";
    for (int i = 0; i < 200; ++i) {
        // Clean and infected files take turns, so a verdict left over from the scan before would
        // be wrong at the next step.
        bool odd = i % 2 == 1;
        ASSERT_EQ(isInfectedclam((odd ? infected : clean).c_str()), odd ? 1 : 0) << "scan " << i;
    }
    // Shows that no scan stopped the daemon; the call after it shows that the daemon still answers
    // correctly.
    EXPECT_TRUE(clamd_->running());
    EXPECT_EQ(isInfectedclam(infected.c_str()), 1);
}

}  // namespace
