// vetreld as a process: configuration checks, the parent channel, signals, and clients that do
// not behave.
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <string>
#include <chrono>
#include <vector>
#include <thread>
#include <sstream>

#include <gtest/gtest.h>

#include "canned_origin.h"
#include "file_modes.h"
#include "processes.h"
#include "test_support.h"
#include "vetrel/paths.h"
#include "vetreld_harness.h"

namespace {

using namespace vetrel::e2e;
using vetrel::test::write_file;

// Drives the vetreld program from outside and judges it by exit status, output, log text, files
// and sockets. The check tests run it once with -t or --check-url on a scratch copy of the sample
// tree. The others start a daemon, act on it through its TCP port, its parent socket or a signal,
// and wait for a log record before the next step, because the daemon works at its own pace. Those
// waits often count records, so the order of steps within a test matters.
int connect_unix(const std::string &path)
{
    int fd = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // The address is zero-filled and the copy stops one byte short of the field, so the path stays
    // terminated.
    std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
    if (fd >= 0 && connect(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) == 0)
        return fd;
    // clamd_answers below calls this in a loop, so a failed attempt must not leave its descriptor
    // open.
    if (fd >= 0)
        close(fd);
    return -1;
}

void send_all(int fd, const std::string &bytes)
{
    // MSG_NOSIGNAL turns a write to a closed connection into an error instead of a SIGPIPE that
    // would end the test program. A short send counts as a failure too; nothing is sent again.
    ASSERT_EQ(send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL),
              static_cast<ssize_t>(bytes.size()));
}

// Waits until the peer closes: true on end of stream, false when time_limit passes first.
bool closed_by_peer(int fd, int time_limit_ms)
{
    pollfd waiting{fd, POLLIN, 0};
    char byte;
    // The limit starts anew after each byte, so it bounds the silence and not the whole wait. A
    // poll that fails ends the loop like a timeout.
    while (poll(&waiting, 1, time_limit_ms) > 0) {
        ssize_t got = recv(fd, &byte, 1, 0);
        // Zero is an orderly end and a negative result an error such as a reset; both mean that
        // the connection is gone.
        if (got <= 0)
            return true;
    }
    return false;
}

// The sample configuration and its lists in a scratch tree, prepared as scripts/run prepares it
// (the state root lies beside etc/); returns the directory of the lists.
std::string copy_sample_tree(const vetrel::test::TempRoot &scratch)
{
    namespace fs = std::filesystem;
    fs::copy(etc_dir(), scratch.path() + "/etc", fs::copy_options::recursive);
    const std::string lists = scratch.path() + "/state/opt/Korvane/etc/vetrel";
    // fs::copy makes the last directory of its target but not the ones above it, so those are made
    // first.
    fs::create_directories(scratch.path() + "/state/opt/Korvane/etc");
    fs::copy(etc_dir() + "/vetrel", lists, fs::copy_options::recursive);
    return lists;
}

struct BrokenConfig {
    const char *text;
    const char *expected;  // after "FILE:"
};

TEST(VetreldCheck, BrokenConfigurationFailsWithFileAndLine)
{
    const BrokenConfig cases[] = {
        {"listen_port = 3128\n# next\nlisten_port = 3129\n", ":3: listen_port: already set on line 1"},
        {"maxchild = 0\n", ":1: maxchild: 0 is out of range 1 to 100000"},
        {"\npopup_script = nowhere.js\n", ":2: popup_script: cannot read "},
        {"speed = fast\n", ":1: speed: unknown key"},
        {"virusscan = yes\n", ":1: virusscan: \"yes\" must be 0 or 1"},
    };
    vetrel::test::TempRoot dir;
    const std::string path = dir.path() + "/broken.conf";
    for (const BrokenConfig &broken : cases) {
        SCOPED_TRACE(broken.text);
        write_file(path, broken.text);
        RunResult result = run_vetreld({"-t", "-c", path});
        EXPECT_NE(result.status, 0);
        // The message must begin with the path as given to -c, directly followed by the line
        // number.
        EXPECT_NE(result.err.find(path + broken.expected), std::string::npos) << result.err;
        EXPECT_EQ(result.out.find("configuration OK"), std::string::npos);
    }
}

TEST(VetreldCheck, SampleConfigurationIsGoodAndItsListsLoad)
{
    vetrel::test::TempRoot scratch;
    copy_sample_tree(scratch);
    RunResult result = run_vetreld({"-t", "-c", scratch.path() + "/etc/vetreld.conf"});
    EXPECT_EQ(result.status, 0) << result.err;
    // Counts include the empty entry that a file's final line end makes.
    for (const char *line : {"black lists: Gambling (gambling): 3 URLs, 8 patterns, 3 domains; "
                             "Malware sites (malware): 3 URLs, 4 patterns, 2 domains\n",
                             "\nphrase lists: gambling (Gambling): 7 phrases, malware (Malware sites): "
                             "5 phrases\n",
                             "\nwhite list: 2 URLs, 0 patterns, 2 domains\n",
                             "\nad-server list: 2 URLs, 1 patterns, 3 domains\n"})
        EXPECT_NE(result.out.find(line), std::string::npos) << line << "\n" << result.out;
    // The verdict must be the last line, after the list counts.
    EXPECT_TRUE(result.out.ends_with("configuration OK\n")) << result.out;
}

// --check-url explains the gate's decision on a URL with the sample's lists: the step, the entry
// and its file, in the canonical form the daemon judges; exit 0 passes, 1 refused, 2 unusable.
struct UrlCheck {
    std::vector<std::string> arguments;  // after -c FILE
    int status;
    std::vector<std::string> expected;  // in the output, "LISTS/" standing for the lists' directory
};

TEST(VetreldCheck, CheckUrlSaysWhichStepDecidesAndWhy)
{
    const UrlCheck cases[] = {
        {{"--check-url", "http://casino.example/"}, 1,
         {"request: GET http://casino.example/\n",
          "refused: black-list category \"Gambling\" (gambling): domain entry \"casino.example\" "
          "of LISTS/gambling.dom\n"}},
        {{"--check-url", "http://WWW.Casino.Example./games"}, 1,
         {"the lists see: www.casino.example/games (host www.casino.example, port 80)\n",
          "domain entry \"casino.example\" of LISTS/gambling.dom\n"}},
        {{"--check-url", "http://casino.example.test/index.html"}, 1,
         {"URL entry \"casino.example.test/index.html\" of LISTS/gambling.url\n"}},
        {{"--check-url", "http://www.example.test/ads/b.gif"}, 1,
         {"refused: on the ad-server list: wildcard entry \"*.example.test/ads/*\" of "
          "LISTS/adserver.url\n"}},
        {{"--check-url", "http://example.org/casino"}, 0,
         {"on the white list: domain entry \"example.org\" of LISTS/whitelist.dom",
          "passes the gate\n"}},
        {{"--check-url", "http://news.example/today"}, 0, {"passes the gate\n"}},
        {{"--check-url", "http://news.example:25/"}, 1, {"refused: port 25 is in blockedports\n"}},
        {{"--check-url", "https://bet.example/login"}, 1,
         {"request: CONNECT bet.example:443\n", "domain entry \"bet.example\" of LISTS/gambling.dom"}},
        {{"--check-url", "news.example:8443"}, 1,
         {"request: CONNECT news.example:8443\n", "not allowed (connect_ports)"}},
        {{"-o", "blockip=1", "--check-url", "http://10.0.0.1/"}, 1,
         {"refused: URLs naming an IP address are blocked (blockip)\n"}},
        {{"-o", "acllist=10.0.0.0/255.0.0.0 00:00-23:59 3", "--check-url", "http://news.example/",
          "--client", "10.1.2.3"},
         1, {"client 10.1.2.3: refused by the access rules now (action 3)", "passes the gate\n"}},
        {{"--check-url", "http://news.example/", "--client", "10.1.2.3"}, 0,
         {"client 10.1.2.3: no access rules"}},
        {{"-o", "tunnelmessengers=1", "-o", "tunnellist=chat.example/Messenger.", "--check-url",
          "http://Chat.Example/Messenger.login"},
         0,
         {"passes unexamined as a messenger exchange: the tunnellist entry \"chat.example/Messenger.\""}},
        {{"-o", "tunnelmessengers=1", "-o", "tunnellist=chat.example/Messenger.", "--check-url",
          "http://casino.example/chat.example/Messenger."},
         1, {"refused: black-list category \"Gambling\""}},
        {{"--check-url", "http://news example/"}, 2, {}},
        {{"--check-url", "http://news.example/", "--client", "ten"}, 2, {}},
    };
    vetrel::test::TempRoot scratch;
    const std::string lists = copy_sample_tree(scratch);
    for (const UrlCheck &check : cases) {
        std::vector<std::string> arguments = {"-c", scratch.path() + "/etc/vetreld.conf"};
        arguments.insert(arguments.end(), check.arguments.begin(), check.arguments.end());
        SCOPED_TRACE(check.arguments.back());
        RunResult result = run_vetreld(arguments);
        EXPECT_EQ(result.status, check.status) << result.out << result.err;
        for (std::string expected : check.expected) {
            if (std::size_t at = expected.find("LISTS/"); at != std::string::npos)
                expected.replace(at, 5, lists);
            EXPECT_NE(result.out.find(expected), std::string::npos) << expected << "\n" << result.out;
        }
    }
}

// -t names each list file that the configuration needs and that is missing, and fails.
TEST(VetreldCheck, MissingListFilesAreNamed)
{
    vetrel::test::TempRoot scratch;
    const std::string lists = copy_sample_tree(scratch) + "/";
    // One black-list file and one white-list file go. Both must be named by the single run below,
    // so the check may not stop at the first missing file.
    std::filesystem::remove(lists + "gambling.dom");
    std::filesystem::remove(lists + "whitelist.url");
    const std::string config = scratch.path() + "/etc/vetreld.conf";
    RunResult result = run_vetreld({"-t", "-c", config});
    EXPECT_NE(result.status, 0);
    for (const char *file : {"gambling.dom", "whitelist.url"})
        EXPECT_NE(result.err.find(config + ": list file missing or unreadable: " + lists + file +
                                  ": No such file or directory\n"),
                  std::string::npos) << result.err;
    EXPECT_EQ(result.out.find("configuration OK"), std::string::npos);
}

// The README's scanning recipe: clamd from scripts/clamd-sample (with the test signature when the
// machine has no database) and the sample configuration with the settings scripts/run --scan
// adds: the anti-virus test file is refused, a plain page passes.
TEST(VetreldSampleScanning, TheTestFileIsRefusedAndAPlainPagePasses)
{
    vetrel::test::TempRoot scratch;
    copy_sample_tree(scratch);
    const std::string state = scratch.path() + "/state";

    // Declared after scratch and so destroyed before it, while the tree it works in still exists.
    ChildProcess clamd;
    std::string error;
    ASSERT_TRUE(clamd.start({"/bin/bash", etc_dir() + "/../scripts/clamd-sample", state},
                            scratch.path() + "/clamd.out", "", error)) << error;
    const std::string socket = state + "/opt/Korvane/var/run/tovacd.sock";
    // One deadline serves both waits: time that clamd takes to load its database is no longer
    // there for vetreld's start.
    const auto deadline = std::chrono::steady_clock::now() + 120s;
    // An accepted connection is proof enough; nothing is sent on it.
    auto clamd_answers = [&] {
        int fd = connect_unix(socket);
        if (fd >= 0)
            close(fd);
        return fd >= 0;
    };
    // Looking at running() ends the wait early when clamd dies, and its output is then shown by
    // the assertion below.
    while (!clamd_answers() && std::chrono::steady_clock::now() < deadline && clamd.running())
        std::this_thread::sleep_for(50ms);
    ASSERT_TRUE(clamd.running()) << vetrel::test::read_file(scratch.path() + "/clamd.out");

    // Joined from two literals, so that this source file does not hold the whole test string and
    // is not itself taken for an infected file.
    const std::string eicar = std::string("X5O!P%@AP[4\\PZX54(P^)7CC)7}$") +
                              "EICAR-STANDARD-ANTIVIRUS-TEST-FILE!$H+H*";
    const std::string page = "<html><body>nothing to see</body></html>\n";
    CannedOrigin origin({{"/eicar.com", response_with_length(eicar, "application/octet-stream")},
                         {"/plain.html", response_with_length(page, "text/html")}});
    const int port = free_loopback_port();
    // The -o settings change the sample configuration for this run, so the copied file stays as it
    // was.
    const std::vector<std::string> words = emulated_command(
        VETRELD_PROGRAM, {"-f", "-c", scratch.path() + "/etc/vetreld.conf", "-o",
                          "listen_port=" + std::to_string(port), "-o", "virusscan=1", "-o",
                          "DoClamScan=1", "-o", "VIRFILE_DIR=/tmp/vetrel-scan/"});
    ChildProcess vetreld;
    ASSERT_TRUE(vetreld.start(words, scratch.path() + "/vetreld.out", "", error)) << error;
    int probe = -1;
    // The assignment in the condition keeps the first good descriptor; when the wait fails, probe
    // is still -1 for the assertion.
    while ((probe = connect_loopback(port)) < 0 && std::chrono::steady_clock::now() < deadline &&
           vetreld.running())
        std::this_thread::sleep_for(50ms);
    ASSERT_GE(probe, 0) << vetrel::test::read_file(scratch.path() + "/vetreld.out");
    // The probe was a real client connection to vetreld, so it is closed before the requests that
    // count.
    close(probe);

    // Each call opens a connection of its own, so the refusal of the infected file cannot affect
    // how the plain page is carried.
    auto fetch = [&](const std::string &path) {
        int client = connect_loopback(port);
        send_all(client, proxy_get(origin.url(path)));
        HttpResponse answer = read_response(client, 60s);
        close(client);
        return answer;
    };
    HttpResponse infected = fetch("/eicar.com");
    EXPECT_NE(infected.body.find("Content is infected"), std::string::npos) << infected.header << infected.body;
    // A block page alone would not be enough: the file's own text must not come along with it.
    EXPECT_EQ(infected.body.find("EICAR-STANDARD"), std::string::npos);
    HttpResponse plain = fetch("/plain.html");
    EXPECT_NE(plain.body.find("nothing to see"), std::string::npos) << plain.header << plain.body;
}

// A site whose name cannot be resolved gets the error page that says so. vetreld and the client
// run in a private network namespace with loopback alone, where the resolver fails at once and
// no query leaves the machine.
TEST(VetreldOriginErrors, AnUnresolvableNameGetsTheErrorPageThatSaysSo)
{
    // Making a network namespace and bringing up its loopback need root, so without it the test is
    // skipped rather than failed.
    if (geteuid() != 0 || find_program("unshare").empty() || find_program("ip").empty())
        GTEST_SKIP() << "needs root, unshare and ip (scripts/setup installs them)";
    vetrel::test::TempRoot dir;
    const int port = free_loopback_port();
    const std::string config = dir.path() + "/vetreld.conf";
    write_file(config, "listen_port = " + std::to_string(port) + "\nvetrel_root = " + dir.path() +
                           "\ndebug_log = " + dir.path() + "/vetreld.log\n");
    // copy_file makes no directories, so the configuration directory must already be there in the
    // scratch root. The template is the one file copied, since the answer is built from it.
    std::filesystem::copy_file(etc_dir() + "/vetrel/errortemplate.htm",
                               dir.path() + VETREL_CONFIG_DIR "errortemplate.htm");
    // A new namespace starts with its loopback down, so that comes first. The loop tries the port
    // up to 600 times, 0.1 seconds apart, about a minute; the subshell closes the probing
    // descriptor again. Just curl's output is of interest, and the final wait lets the daemon
    // finish before the log is read.
    const std::string script =
        "ip link set lo up || exit 3\n"
        "\"$@\" -f -c " + config + " & daemon=$!\n"
        "for i in $(seq 600); do (exec 3<>/dev/tcp/127.0.0.1/" + std::to_string(port) +
        ") 2>/dev/null && break; sleep 0.1; done\n"
        "curl -s --max-time 60 -x http://127.0.0.1:" + std::to_string(port) +
        " http://no-such-name.invalid/\n"
        "kill $daemon; wait $daemon\n";
    // After -c and the script, bash takes "netns" as $0 and the words added below as "$@", so the
    // daemon's command reaches the script without being quoted into its text. /dev/tcp is a
    // feature of bash, hence the named shell.
    std::vector<std::string> words = {find_program("unshare"), "-n", "/bin/bash", "-c", script, "netns"};
    for (const std::string &word : emulated_command(VETRELD_PROGRAM, {}))
        words.push_back(word);
    RunResult run = run_to_end(words, 120s);
    // The apostrophe is expected as an HTML entity: the reason is escaped before it goes into the
    // page.
    EXPECT_NE(run.out.find("<dd>The site&#39;s name could not be resolved</dd>"), std::string::npos)
        << run.out << run.err << vetrel::test::read_file(dir.path() + "/vetreld.log");
    EXPECT_NE(vetrel::test::read_file(dir.path() + "/vetreld.log")
                  .find("error in resolving the origin's name [ no-such-name.invalid ]"),
              std::string::npos);
}

// Origins are reached at every address their name has, IPv6 and IPv4, tried in turn: a name with
// only an IPv6 address, and a name with both whose server listens on one family alone (on one port
// IPv4, on another IPv6, so that whichever order the resolver gives, one of them is reached only
// after the other address refused). In a private network namespace with loopback alone and a hosts
// file of the test's own, so that no query leaves it.
TEST(VetreldOriginAddresses, AnOriginIsReachedAtWhicheverOfItsAddressesAnswers)
{
    if (geteuid() != 0 || find_program("unshare").empty() || find_program("ip").empty())
        GTEST_SKIP() << "needs root, unshare and ip (scripts/setup installs them)";
    vetrel::test::TempRoot dir;
    const int port = free_loopback_port();
    const int v6_port = free_loopback_port();
    const int v4_only = free_loopback_port();
    const int v6_only = free_loopback_port();
    const std::string config = dir.path() + "/vetreld.conf";
    write_file(config, "listen_port = " + std::to_string(port) + "\nvetrel_root = " + dir.path() +
                           "\ndebug_log = " + dir.path() + "/vetreld.log\n");
    write_file(dir.path() + "/hosts",
               "127.0.0.1 localhost\n::1 v6only.test\n127.0.0.1 dual.test\n::1 dual.test\n");
    // Each origin's page names the family it listens on.
    write_file(dir.path() + "/origins.py",
               "import socket, sys, threading\n"
               "def serve(family, host, port, body):\n"
               "    s = socket.socket(family)\n"
               "    s.bind((host, port))\n"
               "    s.listen()\n"
               "    while True:\n"
               "        c, _ = s.accept()\n"
               "        data = b''\n"
               "        while b'\\r\\n\\r\\n' not in data:\n"
               "            more = c.recv(4096)\n"
               "            if not more:\n"
               "                break\n"
               "            data += more\n"
               "        c.sendall(b'HTTP/1.1 200 OK\\r\\nContent-Type: text/plain\\r\\n'\n"
               "                  b'Content-Length: %d\\r\\n\\r\\n%s' % (len(body), body))\n"
               "        c.close()\n"
               "six, four, only_four, only_six = (int(p) for p in sys.argv[1:5])\n"
               "for family, host, port, body in ((socket.AF_INET6, '::1', six, b'over IPv6'),\n"
               "                                 (socket.AF_INET, '127.0.0.1', only_four, b'over IPv4'),\n"
               "                                 (socket.AF_INET6, '::1', only_six, b'over IPv6')):\n"
               "    threading.Thread(target=serve, args=(family, host, port, body), daemon=True).start()\n"
               "threading.Event().wait()\n");
    const std::string proxy = "http://127.0.0.1:" + std::to_string(port);
    auto through = [&proxy](const std::string &label, const std::string &url) {
        return "echo \"" + label + ": $(curl -s --max-time 60 -x " + proxy + " " + url + ")\"\n";
    };
    auto wait_for = [](const std::string &address, int on) {
        return "for i in $(seq 600); do (exec 3<>/dev/tcp/" + address + "/" + std::to_string(on) +
               ") 2>/dev/null && break; sleep 0.1; done\n";
    };
    const std::string script =
        "ip link set lo up || exit 3\n"
        "mount --bind " + dir.path() + "/hosts /etc/hosts || exit 4\n"
        "python3 " + dir.path() + "/origins.py " + std::to_string(v6_port) + " 0 " +
        std::to_string(v4_only) + " " + std::to_string(v6_only) + " & origins=$!\n"
        "\"$@\" -f -c " + config + " & daemon=$!\n" + wait_for("127.0.0.1", port) +
        wait_for("::1", v6_port) + wait_for("127.0.0.1", v4_only) + wait_for("::1", v6_only) +
        through("v6only", "http://v6only.test:" + std::to_string(v6_port) + "/page") +
        through("dual, IPv4 server", "http://dual.test:" + std::to_string(v4_only) + "/page") +
        through("dual, IPv6 server", "http://dual.test:" + std::to_string(v6_only) + "/page") +
        "kill $daemon $origins; wait $daemon\n";
    std::vector<std::string> words = {find_program("unshare"), "-n", "-m", "/bin/bash", "-c", script,
                                      "netns"};
    for (const std::string &word : emulated_command(VETRELD_PROGRAM, {}))
        words.push_back(word);
    RunResult run = run_to_end(words, 120s);
    const std::string log = vetrel::test::read_file(dir.path() + "/vetreld.log");
    for (const char *line : {"v6only: over IPv6\n", "dual, IPv4 server: over IPv4\n",
                             "dual, IPv6 server: over IPv6\n"})
        EXPECT_NE(run.out.find(line), std::string::npos) << line << run.out << run.err << log;
}

// Scanning needs a directory for its scan files and an anti-virus daemon: -t names what is
// missing (as warnings: the daemon may start later), and vetreld creates the directory at start.
TEST(VetreldScanSetup, AMissingScanDirectoryIsNamedByTheCheckAndCreatedAtStart)
{
    // The scan directory's path must be short: it is made here, not in the daemon's directory.
    const std::string scan_top = "/tmp/vetrel-scan-" + std::to_string(getpid());
    const std::string scan_dir = scan_top + "/files/";
    std::filesystem::remove_all(scan_top);
    Vetreld daemon({"virusscan = 1", "DoClamScan = 1", "VIRFILE_DIR = " + scan_dir});
    // Whatever the umask: the scan files in it are for the anti-virus daemon's group only.
    daemon.set_umask(0);
    ASSERT_TRUE(daemon.start()) << daemon.failure();
    struct stat status {};
    ASSERT_EQ(stat(scan_dir.c_str(), &status), 0) << "vetreld did not create " << scan_dir;
    EXPECT_TRUE(S_ISDIR(status.st_mode));
    EXPECT_EQ(status.st_mode & 0777, 0750u);
    EXPECT_EQ(vetrel::test::mode_of(scan_top), 0755);
    daemon.stop();

    std::filesystem::remove_all(scan_top);
    RunResult check = run_vetreld({"-t", "-c", daemon.config_path()});
    std::filesystem::remove_all(scan_top);
    EXPECT_EQ(check.status, 0) << check.err;
    EXPECT_NE(check.out.find("warning: VIRFILE_DIR " + scan_dir + " does not exist yet"),
              std::string::npos) << check.out;
    EXPECT_NE(check.out.find("warning: no clamd-protocol (DoClamScan) anti-virus daemon answers at " +
                             daemon.root() + "/opt/Korvane/var/run/tovacd.sock"),
              std::string::npos) << check.out;
    EXPECT_TRUE(check.out.ends_with("configuration OK\n")) << check.out;
}

// The scoring finds a phrase only in the first run of phrases with its first character, narrowed
// as sorted; the loader keeps the file's order, so -t names the first phrase that would be lost.
TEST(VetreldListCheck, APhraseListOutOfScoringOrderIsNamed)
{
    struct Row {
        const char *what;
        const char *phrases;
        const char *warning;  // "" for none
    };
    const Row rows[] = {
        {"sorted", "<blackjack>5\n<place your bets>10\n<poker>5\n", ""},
        {"a second run of one first character", "<poker>5\n<blackjack>5\n<place your bets>10\n",
         "gambling.phrase: phrase 3 <place your bets> comes after <blackjack>"},
        {"out of order within a run", "<roulette>5\n<runner>5\n<rob>5\n",
         "gambling.phrase: phrase 3 <rob> comes after <runner>"},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.what);
        Vetreld daemon({"contentcheck = 1", "phrase_category = gambling Gambling"});
        ASSERT_TRUE(daemon.start()) << daemon.failure();
        daemon.stop();
        vetrel::test::write_file(daemon.root() + "/opt/Korvane/etc/vetrel/gambling.phrase", row.phrases);
        RunResult check = run_vetreld({"-t", "-c", daemon.config_path()});
        EXPECT_EQ(check.status, 0) << check.err;
        if (*row.warning) {
            EXPECT_NE(check.out.find(std::string("warning: ") + daemon.root() +
                                     "/opt/Korvane/etc/vetrel/" + row.warning),
                      std::string::npos) << check.out;
        } else {
            EXPECT_EQ(check.out.find("warning:"), std::string::npos) << check.out;
        }
    }
}

// The pid file names the daemon while it runs; its directory (one under /run, gone after a
// reboot) is made when missing.
TEST(VetreldLogs, ThePidFileNamesTheDaemonWhileItRuns)
{
    Vetreld daemon({"pid_file = run/vetrel/vetreld.pid"});
    ASSERT_TRUE(daemon.start()) << daemon.failure();
    // The setting is a relative path and is expected under the daemon's directory, not under the
    // test's own.
    const std::string pid_file = daemon.dir() + "/run/vetrel/vetreld.pid";
    EXPECT_EQ(vetrel::test::read_file(pid_file), std::to_string(daemon.pid()) + "\n");
    // A clean stop is what removes the file, so the exit status is checked before the file's
    // absence.
    EXPECT_EQ(daemon.stop(), 0);
    EXPECT_FALSE(std::filesystem::exists(pid_file));
}

// The settings that make the daemon write each of its files: a black-listed path (the violation
// log), a messenger path (the tunnel log), the access log and the pid file.
const std::vector<std::string> every_file_written = {
    "access_log = access.csv",  "pid_file = run/vetrel/vetreld.pid",
    "urlcheck = 1",             "blacklist_category = banned Banned",
    "logenable = 1",            "logurl = 1",
    "tunnelmessengers = 1",     "tunnellist = 127.0.0.1/Messenger.",
    "logtunnel = 1"};

void write_banned_list(const Vetreld &daemon)
{
    const std::string lists = daemon.root() + VETREL_CONFIG_DIR;
    write_file(lists + "banned.url.orig", "127.0.0.1/banned*\n");
    write_file(lists + "banned.dom", "");
    write_file(lists + "banned.phrase", "");
}

void fetch_each(const Vetreld &daemon, const CannedOrigin &origin,
                const std::vector<std::string> &paths)
{
    int answered = 0;
    for (const std::string &path : paths) {
        int client = connect_loopback(daemon.port());
        ASSERT_GE(client, 0);
        send_all(client, proxy_get(origin.url(path)));
        read_response(client, 30s);
        close(client);
        ASSERT_TRUE(daemon.wait_for_log("connectionHandle returned", ++answered))
            << daemon.debug_log();
    }
}

// Started under umask 000, the daemon still makes every file and directory with its own mode:
// nobody else may rewrite the verdict cache (a clean page refused for everyone) or a log, and
// what the logs tell of the clients is for the daemon's group only. A directory of its state tree
// that an older release left open to all is closed, and the debug log says so.
TEST(VetreldFiles, UnderAnOpenUmaskEverythingItMakesHasItsOwnMode)
{
    CannedOrigin origin({{"/page", response_with_length("a page\n", "text/html")},
                         {"/Messenger.login", response_with_length("hello\n", "text/plain")}});
    Vetreld daemon(every_file_written);
    write_banned_list(daemon);
    const std::string etc = daemon.root() + "/opt/Korvane/etc";
    ASSERT_EQ(chmod(etc.c_str(), 0777), 0);
    daemon.set_umask(0);
    ASSERT_TRUE(daemon.start()) << daemon.failure();
    fetch_each(daemon, origin, {"/page", "/banned/x", "/Messenger.login"});

    const std::string log_dir = daemon.root() + VETREL_LOG_DIR;
    const struct {
        std::string path;
        int mode;
    } made[] = {
        {daemon.root() + "/var", 0755},
        {daemon.root() + "/var/Korvane", 0750},
        {daemon.root() + "/var/Korvane/var", 0750},
        {log_dir, 0750},
        {daemon.root() + "/opt/Korvane/var", 0750},
        {daemon.root() + "/opt/Korvane/var/run", 0750},
        {etc, 0755},
        {daemon.root() + VETREL_CACHE_FILE, 0600},
        {daemon.parent_socket_path(), 0600},
        {daemon.dir() + "/vetreld.log", 0640},
        {daemon.dir() + "/access.csv", 0640},
        {log_dir + "violation.log", 0640},
        {log_dir + "127.0.0.1.log", 0640},
        {daemon.dir() + "/run/vetrel", 0755},
        {daemon.dir() + "/run/vetrel/vetreld.pid", 0644},
    };
    for (const auto &file : made)
        EXPECT_EQ(vetrel::test::mode_of(file.path), file.mode)
            << file.path << " has mode " << std::oct << vetrel::test::mode_of(file.path);
    EXPECT_NE(vetrel::test::read_file(log_dir + "violation.log").find("\"BlackListed\""),
              std::string::npos);
    EXPECT_NE(vetrel::test::read_file(log_dir + "127.0.0.1.log").find("\nProxy:HTTP/1.1 200"),
              std::string::npos);
    EXPECT_NE(daemon.debug_log().find("state tree: " + etc +
                                      " was writable by others (mode 0777): now 0755\n"),
              std::string::npos)
        << daemon.debug_log();
}

// The daemon runs as root: a link planted where the violation log goes, or where the pid file is
// written before its rename, would have it make or truncate a file wherever the link points. The
// violation line is lost and the debug log says why; the pid file is made afresh.
TEST(VetreldFiles, LinksWhereItsFilesGoAreNeverFollowed)
{
    namespace fs = std::filesystem;
    CannedOrigin origin;
    Vetreld daemon(every_file_written);
    write_banned_list(daemon);
    const std::string log_dir = daemon.root() + VETREL_LOG_DIR;
    const std::string pid_file = daemon.dir() + "/run/vetrel/vetreld.pid";
    fs::create_directories(log_dir);
    fs::create_directories(daemon.dir() + "/run/vetrel");
    const std::string log_target = daemon.dir() + "/made-through-the-log-link";
    const std::string pid_target = daemon.dir() + "/made-through-the-pid-link";
    fs::create_symlink(log_target, log_dir + "violation.log");
    fs::create_symlink(pid_target, pid_file + ".new");
    daemon.set_umask(0);
    ASSERT_TRUE(daemon.start()) << daemon.failure();
    fetch_each(daemon, origin, {"/banned/x"});
    EXPECT_TRUE(daemon.wait_for_log(std::string("error opening log file ") + std::strerror(ELOOP)))
        << daemon.debug_log();
    EXPECT_TRUE(fs::is_symlink(log_dir + "violation.log"));
    EXPECT_EQ(vetrel::test::read_file(pid_file), std::to_string(daemon.pid()) + "\n");
    EXPECT_EQ(vetrel::test::mode_of(pid_file), 0644);
    EXPECT_FALSE(fs::exists(log_target));
    EXPECT_FALSE(fs::exists(pid_target));
}

// Log rotation: once the debug log has been moved away, SIGUSR1 makes the daemon write to a new
// file at the configured path, and the connections after it are served by processes that write
// there too.
TEST(VetreldLogs, SigusrOneOpensTheDebugLogAgain)
{
    CannedOrigin origin({{"/a", response_with_length("page a\n", "text/plain")}});
    Vetreld daemon;
    ASSERT_TRUE(daemon.start()) << daemon.failure();
    auto fetch = [&] {
        int client = connect_loopback(daemon.port());
        ASSERT_GE(client, 0);
        send_all(client, proxy_get(origin.url("/a")));
        EXPECT_EQ(read_response(client, 30s).body, "page a\n");
        close(client);
    };
    fetch();
    // The first connection's record must be in the log before the file is moved, or it could land
    // in the new one and spoil the count at the end.
    ASSERT_TRUE(daemon.wait_for_log("connectionHandle returned"));
    const std::string log = daemon.dir() + "/vetreld.log";
    // A rename does not touch an open file: the daemon goes on writing to the moved one until the
    // signal.
    ASSERT_EQ(std::rename(log.c_str(), (log + ".1").c_str()), 0);
    daemon.signal(SIGUSR1);
    ASSERT_TRUE(daemon.wait_for_log("SIGUSR1: the debug log was opened again")) << daemon.stderr_text();
    fetch();
    EXPECT_TRUE(daemon.wait_for_log("connectionHandle returned"));
    // Exactly one record stays in the old file, that of the first connection; the second
    // connection must have written to the new one.
    EXPECT_EQ(count_of(vetrel::test::read_file(log + ".1"), "connectionHandle returned"), 1);
    EXPECT_TRUE(daemon.running());
}

TEST(VetreldParentChannel, UrlMessageInThreeWritesIsLogged)
{
    Vetreld daemon;
    ASSERT_TRUE(daemon.start()) << daemon.failure();
    int fd = connect_unix(daemon.parent_socket_path());
    ASSERT_GE(fd, 0) << std::strerror(errno);
    send_all(fd, "URL:");
    send_all(fd, "3 ");
    // The length is given because the string would otherwise end at the NUL: 14 characters and the
    // NUL make 15 bytes. The three sends cut the message inside its prefix and its fields, so the
    // daemon has to join them.
    send_all(fd, std::string("example.test/x\0", 15));
    close(fd);
    EXPECT_TRUE(daemon.wait_for_log("parent channel: received URL:3 example.test/x\n"))
        << daemon.debug_log();
}

TEST(VetreldSignals, SighupReloadsTheLists)
{
    // The sample lists are copied into every daemon's root.
    Vetreld daemon({"urlcheck = 1", "blacklist_category = gambling Gambling"});
    ASSERT_TRUE(daemon.start()) << daemon.failure();
    // The text stops before the counts, so it matches each load whatever the lists hold.
    const std::string asked = "lists: black lists loaded: Gambling (gambling): ";
    // The load at start must be seen first; a second record then proves that the signal caused
    // another.
    ASSERT_TRUE(daemon.wait_for_log(asked, 1));
    daemon.signal(SIGHUP);
    EXPECT_TRUE(daemon.wait_for_log("SIGHUP: reloading the lists\n")) << daemon.debug_log();
    EXPECT_TRUE(daemon.wait_for_log(asked, 2)) << daemon.debug_log();
    EXPECT_TRUE(daemon.running());
}

TEST(VetreldSignals, SigtermEndsConnectionsRemovesTheSocketAndExitsZero)
{
    Vetreld daemon;
    ASSERT_TRUE(daemon.start()) << daemon.failure();
    // Seen while the daemon runs, so that its absence after the stop means that it was removed.
    ASSERT_EQ(access(daemon.parent_socket_path().c_str(), F_OK), 0);
    int client = connect_loopback(daemon.port());
    ASSERT_GE(client, 0);
    // The stop has to wait for this record: a connection still in the backlog would be closed
    // without a connection process being involved.
    ASSERT_TRUE(daemon.wait_for_log("connection process "));

    EXPECT_EQ(daemon.stop(), 0) << daemon.stderr_text();
    EXPECT_NE(access(daemon.parent_socket_path().c_str(), F_OK), 0);
    // The client has sent nothing and has not closed, so the end of the stream can come only from
    // the other side.
    EXPECT_TRUE(closed_by_peer(client, 30000)) << "the connection outlived the daemon";
    EXPECT_NE(daemon.debug_log().find("stopped\n"), std::string::npos);
    close(client);
}

TEST(VetreldClients, SilentClientIsDroppedAfterTenSeconds)
{
    Vetreld daemon;
    ASSERT_TRUE(daemon.start()) << daemon.failure();
    int client = connect_loopback(daemon.port());
    ASSERT_GE(client, 0);
    // The connection's request header must arrive within 10 seconds; allow for the emulator.
    EXPECT_TRUE(closed_by_peer(client, 30000));
    close(client);
    // The timeout must end just this connection, with -1 in the log, while the daemon runs on.
    EXPECT_TRUE(daemon.wait_for_log("connectionHandle returned -1")) << daemon.debug_log();
    EXPECT_TRUE(daemon.running());
}

TEST(VetreldClients, DaemonSurvivesClientsThatCloseAtOnce)
{
    Vetreld daemon;
    ASSERT_TRUE(daemon.start()) << daemon.failure();
    for (int i = 0; i < 3; ++i) {
        // Nothing is sent: the connection's process finds the stream ended where it expects a
        // request.
        int client = connect_loopback(daemon.port());
        ASSERT_GE(client, 0);
        close(client);
    }
    EXPECT_TRUE(daemon.wait_for_log("connectionHandle returned", 3)) << daemon.debug_log();
    EXPECT_TRUE(daemon.running());
    // Running is not enough; the daemon must still take a connection after the three that broke
    // off.
    int another = connect_loopback(daemon.port());
    EXPECT_GE(another, 0);
    close(another);
    EXPECT_EQ(daemon.stop(), 0);
}

TEST(VetreldClients, MaxchildBoundsTheConnectionsServed)
{
    Vetreld daemon({"maxchild = 1"});
    ASSERT_TRUE(daemon.start()) << daemon.failure();
    int first = connect_loopback(daemon.port());
    ASSERT_GE(first, 0);
    // The record shows that the first connection has filled the bound; without the wait the second
    // might be opened before that.
    ASSERT_TRUE(daemon.wait_for_log("the maxchild bound")) << daemon.debug_log();
    // The second client waits in the backlog until the first connection ends, then the same
    // process serves it.
    int second = connect_loopback(daemon.port());
    ASSERT_GE(second, 0);
    close(first);
    close(second);
    EXPECT_TRUE(daemon.wait_for_log("connectionHandle returned", 2)) << daemon.debug_log();
    // The log keeps the whole run, so a moment with two live processes would still show here.
    EXPECT_EQ(daemon.debug_log().find("2 live"), std::string::npos) << daemon.debug_log();
}

}  // namespace

namespace {

// The search goes on one character after a match, so overlapping matches count: "aa" is found
// twice in "aaa".
std::size_t count_of(const std::string &text, const std::string &needle)
{
    std::size_t count = 0;
    for (std::size_t at = text.find(needle); at != std::string::npos;
         at = text.find(needle, at + 1))
        ++count;
    return count;
}

TEST(VetreldProcesses, ServeSeveralConnectionsUntilTheListsChange)
{
    Vetreld daemon({"child_connections = 2"});
    ASSERT_TRUE(daemon.start()) << daemon.failure();
    // Waits until this connection has been logged as finished before returning, so the connections
    // come one at a time and two never need a process at once. served_before is the number of
    // records already in the log.
    auto connect_and_close = [&](int served_before) {
        int client = connect_loopback(daemon.port());
        ASSERT_GE(client, 0);
        close(client);
        ASSERT_TRUE(daemon.wait_for_log("connectionHandle returned", served_before + 1))
            << daemon.debug_log();
    };
    for (int served = 0; served < 3; ++served)
        connect_and_close(served);
    // The first process served two connections and ended; the second serves the third.
    EXPECT_EQ(count_of(daemon.debug_log(), " started, "), 2u) << daemon.debug_log();
    EXPECT_TRUE(daemon.wait_for_log(" ended, ", 1)) << daemon.debug_log();

    // After a reload the idle process ends: its lists are stale.
    daemon.signal(SIGHUP);
    // The second " ended, " record is the idle process leaving. Connecting before it would leave
    // open which process takes the client.
    ASSERT_TRUE(daemon.wait_for_log(" ended, ", 2)) << daemon.debug_log();
    connect_and_close(3);
    // The second process had served one of its two connections. Without the reload it would have
    // taken the fourth as well and the count would have stayed at 2.
    EXPECT_EQ(count_of(daemon.debug_log(), " started, "), 3u) << daemon.debug_log();
    EXPECT_TRUE(daemon.running());
}

}  // namespace
