// Scanning while relaying: the merge of the two engines' verdicts, and tunnel_vs against a private
// clamd and scripted TOVA daemons, seen from the client's side of the relay.
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "clamd_launcher.h"
#include "fake_tova.h"
#include "file_modes.h"
#include "globals_snapshot.h"
#include "test_support.h"
#include "vetrel/globals.h"
#include "vetrel/httpHeader.h"
#include "vetrel/paths.h"
#include "vetrel/virusScan.h"

namespace {

using vetrel::test::FakeTova;
using vetrel::test::FakeTovaScript;

// Sets the reply alone; the rest of the script keeps its defaults, so the daemons in these tests
// differ from a default one only in what they answer.
FakeTovaScript native_reply(std::string reply)
{
    FakeTovaScript script;
    script.reply = std::move(reply);
    return script;
}

// The search resumes one character after the start of each hit, so overlapping occurrences count
// too: "aa" is counted twice in "aaa".
std::size_t count_of(const std::string &text, const std::string &needle)
{
    std::size_t count = 0;
    for (std::size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1))
        ++count;
    return count;
}

// The two daemons a case asks for, answering in the native protocol; none where the reply is
// absent (that daemon is then unreachable).
struct FakeEngines {
    // Built in place by emplace when a reply is given. The struct is declared inside the loop body
    // of a test, so both daemon objects go away before the next case creates its own at the same
    // socket paths.
    std::optional<FakeTova> tova;
    std::optional<FakeTova> tovac;

    FakeEngines(const vetrel::test::TempRoot &root, const std::optional<std::string> &tova_reply,
                const std::optional<std::string> &tovac_reply)
    {
        if (tova_reply)
            tova.emplace(root.under(VETREL_TOVA_SOCKET), native_reply(*tova_reply));
        if (tovac_reply)
            tovac.emplace(root.under(VETREL_TOVAC_SOCKET), native_reply(*tovac_reply));
    }
};

// The socket paths lie under root_, which is declared first and therefore outlives log_ and any
// engines a test creates locally.
class EngineMerge : public ::testing::Test {
protected:
    vetrel::test::TempRoot root_;
    vetrel::test::LogCapture log_;
};

// A TOVA verdict of infected settles the matter without TOVAC. After any other TOVA answer TOVAC
// is asked if it is switched on, and a clean verdict from one engine outweighs a failure of the
// other: TOVA "0" with a TOVAC error gives 0, while TOVA "32" with the same error gives TOVAC's
// -2.
TEST_F(EngineMerge, MergesTheVerdictsOfTheEnginesSwitchedOn)
{
    struct Case {
        const char *what;
        int use_tova;
        int use_tovac;
        std::optional<std::string> tova_reply;   // none: no TOVA daemon (-1)
        std::optional<std::string> tovac_reply;  // none: no TOVAC daemon (-1)
        int verdict;
        // True when the TOVAC branch ran far enough to log a result. That includes the rows
        // without a TOVAC daemon, since a failed attempt is logged as well.
        bool tovac_asked;
    };
    // The rows with a single engine show its verdict unmerged: "6" from TOVA alone is -1. In the
    // last row both switches are 2, so neither daemon is asked, although both would report an
    // infection, and the verdict is 0.
    const std::vector<Case> cases = {
        {"TOVA infected wins at once", 1, 1, "2 Sample", "/f: OK\n", 1, false},
        {"TOVA unreachable, TOVAC clean", 1, 1, std::nullopt, "/f: OK\n", 0, true},
        {"TOVA clean, TOVAC unreachable", 1, 1, "0", std::nullopt, 0, true},
        {"both unreachable", 1, 1, std::nullopt, std::nullopt, -1, true},
        {"TOVA clean, TOVAC infected", 1, 1, "0", "/f: X FOUND\n", 1, true},
        {"TOVA clean, TOVAC error", 1, 1, "0", "/f: Access denied. ERROR\n", 0, true},
        {"TOVA error defers to TOVAC error", 1, 1, "32", "/f: Access denied. ERROR\n", -2, true},
        {"only TOVA", 1, 0, "6", "/f: X FOUND\n", -1, false},
        {"only TOVAC", 0, 1, "2 Sample", "/f: X FOUND\n", 1, true},
        {"switches count only as 1", 2, 2, "2 Sample", "/f: X FOUND\n", 0, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        FakeEngines engines(root_, c.tova_reply, c.tovac_reply);
        // The capture runs through the whole test, so the text so far is remembered and cut off
        // below. Without that, a result line of an earlier case would count for this one.
        std::string before = log_.text();
        char name[VETREL_VIRUS_NAME_SIZE] = "";
        EXPECT_EQ(isVirusInfection("/f", name, c.use_tova, c.use_tovac), c.verdict);
        std::string trace = log_.text().substr(before.size());
        // The TOVAC side logs its result under either of two names, so one of them is enough.
        bool asked = trace.find("Scan result from TOVAC") != std::string::npos ||
                     trace.find("Scan result from CLAM") != std::string::npos;
        EXPECT_EQ(asked, c.tovac_asked) << trace;
        // Where a TOVAC daemon exists, its own record must agree with the log: one exchange if it
        // was asked, none if TOVA had decided or the switch was off. This catches a request that
        // is sent but not logged.
        if (engines.tovac) {
            EXPECT_EQ(engines.tovac->exchanges(c.tovac_asked ? 1 : 0).size(),
                      c.tovac_asked ? 1u : 0u);
        }
    }
}

// Goes to the relay as an already parsed header. The length the relay counts towards is a separate
// argument of tunnel_vs, so a case can pass -1 or 25000 while the header still says 20000.
const std::string response_header = "HTTP/1.1 200 OK\r\nContent-Length: 20000\r\n\r\n";
constexpr std::size_t body_size = 20000;  // read as pieces of 8192, 8192 and 3616 bytes

// Names the piece that holds the test virus, which decides the first scan able to find it.
enum class Virus { none, first_piece, last_piece };

// The last two fields of a violation line together with its line feed, so counting this text
// counts blocked responses.
const std::string virus_violation = "\"Virus\" \"Infected Content\"\n";

// Every line carries its own offset in the body, so no two full lines are equal and a lost,
// repeated or swapped piece shows up when the received text is compared.
std::string make_body(Virus virus)
{
    std::string body;
    while (body.size() < body_size)
        body += "harmless line of a downloaded file " + std::to_string(body.size()) + "\n";
    // The loop stops at the first length of at least 20000, so the last line usually overshoots
    // and is cut here to the exact size.
    body.resize(body_size);
    std::string eicar = vetrel::test::eicar_text();
    // As many bytes are replaced as are inserted, so the body stays at 20000 bytes. Offset 100
    // lies well inside the first piece, bytes 0 to 8191.
    if (virus == Virus::first_piece)
        body.replace(100, eicar.size(), eicar);
    // Offset 19800 is past 16384, where the third piece begins, so the first two pieces stay
    // harmless.
    if (virus == Virus::last_piece)
        body.replace(body_size - 200, eicar.size(), eicar);
    return body;
}

// The return value of one tunnel_vs run, with everything that had reached the two far ends by the
// time the near ends were closed.
struct RelayResult {
    int result;
    std::string client_received;
    std::string server_received;
};

// tunnel_vs takes its settings and the response header from globals, which SetUp and relay() fill.
// globals_ is the first member, so it is constructed before the others and destroyed after them,
// and SetUp changes the globals only once it exists.
class ScanningRelay : public ::testing::Test {
protected:
    void SetUp() override
    {
        scan_dir_ = root_.path() + "/s/";
        std::filesystem::create_directories(scan_dir_);
        // The relay appends "scanfile." and the process id directly to this text, so the trailing
        // slash is needed. The directory name is a single letter because a path of more than 49
        // characters is refused.
        std::snprintf(VIRFILE_DIR, sizeof VIRFILE_DIR, "%s", scan_dir_.c_str());
        std::snprintf(clientip, sizeof clientip, "10.0.0.7");
        // Must come from the heap: a block page frees the URL and sets the pointer to null.
        url = strdup("downloads.example/file.bin");
        logenable = 1;
        logfilename = const_cast<char *>("violations.log");
        // The block page is made from this template, with %r replaced by the reason; block_page()
        // below has to build the same text.
        vetrel::test::write_file(root_.under(VETREL_CONFIG_DIR) + "template.htm", "Blocked: %r");
    }
    void TearDown() override
    {
        // After a blocked response url is already null, and freeing null does nothing, so this is
        // right for relayed and blocked responses alike.
        std::free(url);
        destroyHeader(&respheader);
    }

    // clamd listens on the TOVAC socket, so a relay with use_tovac set to 1 reaches a real scanner
    // there instead of a scripted one.
    void start_clamd()
    {
        clamd_ = std::make_unique<vetrel::test::ClamdLauncher>(root_.path(),
                                                               root_.under(VETREL_TOVAC_SOCKET));
        ASSERT_TRUE(clamd_->ready()) << clamd_->error();
    }

    // The server has sent the whole response and closed its side when the relay starts; the
    // client has sent client_bytes.
    RelayResult relay(const std::string &body, int content_length, unsigned int threshold,
                      int use_tova, int use_tovac, const std::string &client_bytes = "")
    {
        // respheader is a global that the previous case may have filled, so it is emptied before
        // getHeader reads into it again.
        destroyHeader(&respheader);
        // The header comes through a socket pair of its own. The server's stream then holds the
        // body alone, and the header the client receives can only have been sent by the relay from
        // respheader.
        vetrel::test::SocketPair header_source;
        header_source.peer_send(response_header);
        EXPECT_EQ(getHeader(header_source.ours(), &respheader, 1), 1);
        vetrel::test::SocketPair client;
        vetrel::test::SocketPair server;
        if (!client_bytes.empty())
            client.peer_send(client_bytes);
        server.peer_send(body);
        // Gives the relay an end of stream after the body while the other direction stays open, so
        // that client bytes can still be delivered to the server.
        shutdown(server.peer(), SHUT_WR);
        int result = tunnel_vs(client.ours(), server.ours(), 1, use_tova, use_tovac, content_length,
                               threshold);
        // Closing the near ends gives the peers an end of stream after the last byte. What was
        // already sent stays readable.
        client.close_ours();
        server.close_ours();
        return {result, client.peer_receive(), server.peer_receive()};
    }

    // The relay leaves the path it used in the global virfilename, so this is meaningful after a
    // run and changes with the next one.
    std::string scan_file() const { return std::string(virfilename); }
    // The file grows from case to case, so a test that loops has to compare counts taken before
    // and after a run.
    std::string violation_log() const
    {
        return vetrel::test::read_file(root_.under(VETREL_LOG_DIR) + "violations.log");
    }

    // The complete answer a client gets for a block. The reason includes its line feed, which
    // counts towards the length: "Blocked: " is 9 bytes and "Content is infected\n" is 20, giving
    // Content-Length 29.
    std::string block_page(const std::string &why) const
    {
        std::string text = "Blocked: " + why;
        return "HTTP/1.1 200 OK\r\nContent-Type: text/html\r\nPragma: no-cache\r\nContent-Length: " +
               std::to_string(text.size()) + "\r\n\r\n" + text;
    }

    vetrel::test::GlobalsSnapshot globals_;
    vetrel::test::TempRoot root_;
    vetrel::test::LogCapture log_;
    std::string scan_dir_;
    std::unique_ptr<vetrel::test::ClamdLauncher> clamd_;
};

// Each piece is added to the scan file, scanned if it is due, and then forwarded. A scan is due
// once the bytes read have passed the threshold or reached the content length. With the running
// totals 8192, 16384 and 20000, threshold 0 gives three scans, 12000 gives two and 30000 gives
// one.
TEST_F(ScanningRelay, ThresholdDecidesWhatFlowsBeforeTheScan)
{
    start_clamd();
    struct Case {
        const char *what;
        Virus virus;
        unsigned int threshold;
        int content_length;
        int result;
        std::size_t forwarded;  // body bytes the client gets before any block page
        // Expected number of result lines clamd's scans leave in the log, which shows when
        // scanning began.
        std::size_t scans;
    };
    // In the last two rows the total never equals the given length, -1 or 25000, and stays below
    // the threshold of 30000, so no scan takes place and even the virus is relayed.
    const std::vector<Case> cases = {
        {"clean, threshold 0: every piece scanned", Virus::none, 0, 20000, 0, 20000, 3},
        {"clean, threshold below the length", Virus::none, 12000, 20000, 0, 20000, 2},
        {"clean, threshold above: one scan at the end", Virus::none, 30000, 20000, 0, 20000, 1},
        {"virus at the end, threshold 0", Virus::last_piece, 0, 20000, -9, 16384, 3},
        {"virus at the end, threshold below", Virus::last_piece, 12000, 20000, -9, 16384, 2},
        {"virus at the end, threshold above", Virus::last_piece, 30000, 20000, -9, 16384, 1},
        {"virus first, threshold 0: only the block page", Virus::first_piece, 0, 20000, -9, 0, 1},
        {"virus first, threshold below: first piece unscanned", Virus::first_piece, 12000, 20000, -9,
         8192, 1},
        {"virus first, threshold above", Virus::first_piece, 30000, 20000, -9, 16384, 1},
        {"length never reached: nothing scanned", Virus::first_piece, 30000, -1, 0, 20000, 0},
        {"wrong length never reached", Virus::last_piece, 30000, 25000, 0, 20000, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        std::string body = make_body(c.virus);
        std::string before = log_.text();
        std::size_t violations_before = count_of(violation_log(), virus_violation);
        RelayResult got = relay(body, c.content_length, c.threshold, 0, 1);
        std::string trace = log_.text().substr(before.size());
        EXPECT_EQ(got.result, c.result);
        EXPECT_EQ(count_of(violation_log(), virus_violation) - violations_before,
                  c.result == -9 ? 1u : 0u);
        EXPECT_EQ(count_of(trace, "Scan result from CLAM"), c.scans);
        // The header leaves together with the first forwarded piece. If that piece is blocked, the
        // client gets no trace of the original response, just the block page with a header of its
        // own.
        std::string expected = c.forwarded > 0 || c.result == 0
                                   ? response_header + body.substr(0, c.forwarded)
                                   : std::string();
        if (c.result == -9)
            expected += block_page("Content is infected\n");
        EXPECT_EQ(got.client_received, expected);
        // The blocked piece was stored before it was scanned, so the file is one piece ahead of
        // the client: 8192 bytes when none were forwarded, and 16384 + 8192 cut to 20000 when the
        // last piece was blocked.
        std::size_t scanned = c.result == -9 ? std::min(c.forwarded + 8192, body_size) : body_size;
        EXPECT_EQ(vetrel::test::read_file(scan_file()), body.substr(0, scanned));
    }
}

// A block has effects beyond the client's page: the global reason, the debug log, the violation
// log and the released URL. Each is checked after one infected response.
TEST_F(ScanningRelay, AnInfectedResponseLeavesItsTraceAndViolationLine)
{
    start_clamd();
    RelayResult got = relay(make_body(Virus::last_piece), 20000, 0, 0, 1);
    EXPECT_EQ(got.result, -9);
    EXPECT_STREQ(reason, "Content is infected\n");
    EXPECT_TRUE(log_.contains("Content is infected3\n"));
    // With clamd as the engine no name follows "Virus-"; the test with the scripted TOVA reply
    // covers the case where one does.
    EXPECT_TRUE(log_.contains(
        "Client IP:10.0.0.7,URL:downloads.example/file.bin,STATUS:BLOCKED,Infected Content:Virus-\n"));
    std::string violations = violation_log();
    EXPECT_NE(violations.find("\"10.0.0.7\" \"downloads.example/file.bin\" \"Virus\" \"Infected Content\"\n"),
              std::string::npos)
        << violations;
    EXPECT_EQ(url, nullptr) << "the block page releases the request";
}

TEST_F(ScanningRelay, EachResponseStartsWithAnEmptyScanFile)
{
    start_clamd();
    // The path the relay will choose for this process, worked out in advance so that a file can be
    // waiting there.
    std::string leftover = scan_dir_ + "scanfile." + std::to_string(getpid());
    // The old content is itself infected. If the relay appended to the file or kept its content,
    // the first scan would find the virus and the result would be -9 instead of 0.
    vetrel::test::write_file(leftover, vetrel::test::eicar_text());
    std::string body = make_body(Virus::none);
    RelayResult got = relay(body, 20000, 0, 0, 1);
    EXPECT_EQ(got.result, 0);
    EXPECT_EQ(got.client_received, response_header + body);
    EXPECT_EQ(scan_file(), leftover);
    EXPECT_EQ(vetrel::test::read_file(leftover), body);
    EXPECT_EQ(childpid, getpid());
}

// The scan file holds what a client downloaded: only the anti-virus daemons, as members of its
// group, may read it besides us, whatever the umask; one left wider by an older release is made
// anew.
TEST_F(ScanningRelay, TheScanFileIsReadableByItsGroupOnly)
{
    vetrel::test::UmaskScope open_umask(0);
    std::string body = make_body(Virus::none);
    for (const char *what : {"made", "made anew over a file open to all"}) {
        SCOPED_TRACE(what);
        RelayResult got = relay(body, 20000, 0, 0, 0);
        EXPECT_EQ(got.client_received, response_header + body);
        EXPECT_EQ(vetrel::test::read_file(scan_file()), body);
        EXPECT_EQ(vetrel::test::mode_of(scan_file()), 0640);
        ASSERT_EQ(chmod(scan_file().c_str(), 0666), 0);
    }
}

// A response that cannot be scanned is blocked just like an infected one. The result is -9 in
// every row, so only the reason on the page tells a missing daemon, a scan error and an infection
// apart.
TEST_F(ScanningRelay, DaemonFailuresEndWithTheBlockPage)
{
    struct Case {
        const char *what;
        int use_tova;
        int use_tovac;
        std::optional<std::string> tova_reply;
        std::optional<std::string> tovac_reply;
        std::string reason;
    };
    const std::vector<Case> cases = {
        {"no daemon at all", 1, 1, std::nullopt, std::nullopt, "Anti Virus Server Not Running\n"},
        {"TOVA engine error", 1, 0, "32", std::nullopt, "Anti Virus Server Not Running\n"},
        {"TOVAC scan error", 0, 1, std::nullopt, "/f: Access denied. ERROR\n",
         "Error In Scanning For Virus\n"},
        {"TOVA infected", 1, 0, "2 Fake.Sample", std::nullopt, "Content is infected\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        FakeEngines engines(root_, c.tova_reply, c.tovac_reply);
        // The block page of the previous case released the URL and left null, so each case needs a
        // new heap copy. In the first pass this frees the one from SetUp.
        std::free(url);
        url = strdup("downloads.example/file.bin");
        RelayResult got = relay(make_body(Virus::none), 20000, 0, c.use_tova, c.use_tovac);
        EXPECT_EQ(got.result, -9);
        // With threshold 0 the first piece is scanned before anything is sent, so the page is all
        // the client receives.
        EXPECT_EQ(got.client_received, block_page(c.reason));
    }
    // Comes from the last row: the word after the 2 in TOVA's reply is logged as the virus name.
    EXPECT_TRUE(log_.contains("Infected Content:Virus-Fake.Sample\n"));
}

// The body is infected, but with both switches at 0 nobody looks at it. The file is still written
// in full, and the client's bytes travel to the server at the same time.
TEST_F(ScanningRelay, WithoutEnginesItIsAPlainTunnelThatKeepsTheScanFile)
{
    std::string body = make_body(Virus::first_piece);
    RelayResult got = relay(body, 20000, 0, 0, 0, "GET /more HTTP/1.0\r\n\r\n");
    EXPECT_EQ(got.result, 0);
    EXPECT_EQ(got.client_received, response_header + body);
    EXPECT_EQ(got.server_received, "GET /more HTTP/1.0\r\n\r\n");
    EXPECT_EQ(vetrel::test::read_file(scan_file()), body);
    EXPECT_TRUE(log_.contains("in tunnel times read from client 1, times read from proxy 1\n"));
}

// The scan file's name is predictable, so another local user may have put something there before
// the response arrives. Nothing they planted is followed or written into: the file is made anew.
TEST_F(ScanningRelay, EntriesPlantedAtTheScanFileNameAreNeverWrittenThrough)
{
    namespace fs = std::filesystem;
    const std::string name = scan_dir_ + "scanfile." + std::to_string(getpid());
    // Stands for a file outside the scan directory that the planted entries lead to. Any change to
    // it means the relay wrote through one of them.
    const std::string victim = root_.path() + "/victim";
    struct Case {
        const char *what;
        std::function<void()> plant;
        // Whether the planted entry can be replaced. A directory cannot, and then the relay ends
        // without sending anything.
        bool relayed;
    };
    const std::vector<Case> cases = {
        {"symlink to an existing file",
         [&] {
             vetrel::test::write_file(victim, "precious");
             fs::create_symlink(victim, name);
         },
         true},
        {"symlink to nowhere", [&] { fs::create_symlink(victim, name); }, true},
        {"another user's file, also linked where its owner reads it",
         [&] {
             vetrel::test::write_file(name, "planted");
             fs::permissions(name, fs::perms::all);
             // Giving a file to another owner needs root. Without it the file stays our own, and
             // the case still covers the open permissions and the second link.
             if (geteuid() == 0) {
                 ASSERT_EQ(chown(name.c_str(), 65534, 65534), 0);
             }
             // Makes victim a second name of the same file, so writing to the planted file, even
             // after truncating it, would show there.
             fs::create_hard_link(name, victim);
         },
         true},
        {"a directory", [&] { fs::create_directory(name); }, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        // Clears what the previous case left. Both calls remove a symbolic link itself and not its
        // target, so victim needs its own removal.
        fs::remove_all(name);
        fs::remove(victim);
        c.plant();
        // "(none)" stands for a missing file, so the link to nowhere also checks that its target
        // is not created.
        const std::string victim_before =
            fs::exists(victim) ? vetrel::test::read_file(victim) : "(none)";
        std::string before = log_.text();
        std::string body = make_body(Virus::none);
        RelayResult got = relay(body, 20000, 0, 0, 0);
        EXPECT_EQ(got.result, 0);
        EXPECT_EQ(fs::exists(victim) ? vetrel::test::read_file(victim) : "(none)", victim_before);
        if (c.relayed) {
            EXPECT_EQ(got.client_received, response_header + body);
            struct stat status;
            // lstat does not follow links, so a symbolic link still in place would be seen as one
            // and fail the regular file check.
            ASSERT_EQ(lstat(name.c_str(), &status), 0);
            EXPECT_TRUE(S_ISREG(status.st_mode));
            EXPECT_EQ(status.st_uid, geteuid());
            // A planted file that had been reused would still have two links.
            EXPECT_EQ(status.st_nlink, 1u);
            EXPECT_EQ(vetrel::test::read_file(name), body);
        } else {
            EXPECT_EQ(got.client_received, "");
            EXPECT_NE(log_.text().find("error creating virus scan file\n", before.size()),
                      std::string::npos);
            EXPECT_TRUE(fs::is_directory(name));
        }
    }
}

TEST_F(ScanningRelay, AScanFilePathOver49CharactersIsNeverMade)
{
    // The directory part is 42 characters and "scanfile." adds 9, so the path exceeds 49 before
    // the temporary root and the process id are even counted.
    std::string long_dir = root_.path() + "/a-directory-name-long-enough-to-overflow/";
    std::filesystem::create_directories(long_dir);
    std::snprintf(VIRFILE_DIR, sizeof VIRFILE_DIR, "%s", long_dir.c_str());
    RelayResult got = relay(make_body(Virus::first_piece), 20000, 0, 0, 1);
    // The result is 0 as after a complete relay. The failure shows in the empty client side, the
    // empty virfilename and the log line.
    EXPECT_EQ(got.result, 0);
    EXPECT_EQ(got.client_received, "");
    EXPECT_STREQ(virfilename, "");
    EXPECT_TRUE(log_.contains("error creating virus scan file\n"));
    EXPECT_TRUE(std::filesystem::is_empty(long_dir));
}

TEST_F(ScanningRelay, AnUnwritableScanDirectoryEndsTheRelay)
{
    // A directory that does not exist makes the creation fail for every user, root included, which
    // removed permissions would not.
    std::snprintf(VIRFILE_DIR, sizeof VIRFILE_DIR, "%s/missing/", root_.path().c_str());
    RelayResult got = relay(make_body(Virus::none), 20000, 0, 0, 1);
    EXPECT_EQ(got.result, 0);
    EXPECT_EQ(got.client_received, "");
    EXPECT_TRUE(log_.contains("error creating virus scan file\n"));
}

}  // namespace
