// Virus scanning through vetreld in direct mode with a private real clamd: clean bodies arrive
// whole after their scans, infected ones are replaced by the block page, short and empty bodies
// are neither padded nor cached as clean, a missing anti-virus daemon or scan file blocks without
// leaking unscanned bytes, exempt responses pass unscanned, the pop-up blocker goes into scanned
// pages exactly once, and the scan-only mode relays or blocks alike.
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "canned_origin.h"
#include "clamd_launcher.h"
#include "peers.h"
#include "test_support.h"
#include "vetrel/paths.h"
#include "vetreld_harness.h"

namespace {

using namespace vetrel::e2e;
using vetrel::test::eicar_text;
using vetrel::test::read_file;
using vetrel::test::write_file;

constexpr auto client_wait = 60s;
const std::string scan_trace = "into the isinfectedclam funtion\n";

// Ends of an exchange in the debug log: a cycle on a kept connection, or the connection.
const std::string cycle_end = "here one request-response cycle completes\n";
const std::string connection_end = "connectionHandle returned";

std::string block_reason(const std::string &reason) { return "<dd>" + reason + "</dd>"; }

// A socket file that nothing listens on, as a stopped daemon leaves it: connecting is refused.
bool make_dead_socket(const std::string &path)
{
    int fd = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
    bool bound = fd >= 0 && bind(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) == 0;
    if (fd >= 0)
        close(fd);
    return bound;
}

// vetreld scanning every successful body with the clamd-protocol daemon, its scan files in a
// directory of their own. The library finds that daemon at a fixed path under the state root,
// which leads to the test's clamd, or to a dead socket when there is none.
class ScanningDaemon {
public:
    // scan_files: the directory of the scan files, the daemon's own when empty.
    ScanningDaemon(const std::vector<std::string> &settings, const std::string &clamd_socket,
                   const std::string &scan_files = "")
        : daemon_(config(scan_files.empty() ? scan_dir_.path() + "/" : scan_files, settings))
    {
        const std::string socket_path = daemon_.root() + VETREL_TOVAC_SOCKET;
        std::error_code error;
        namespace fs = std::filesystem;
        fs::create_directories(fs::path(socket_path).parent_path(), error);
        if (clamd_socket.empty()) {
            if (!make_dead_socket(socket_path))
                ADD_FAILURE() << "cannot make a dead socket at " << socket_path;
        } else {
            fs::create_symlink(clamd_socket, socket_path, error);
            if (error)
                ADD_FAILURE() << "cannot link " << socket_path << ": " << error.message();
        }
    }
    Vetreld &daemon() { return daemon_; }
    int port() const { return daemon_.port(); }
    std::string log() const { return daemon_.debug_log(); }
    // The log once the daemon has traced end one time more than before: the last traces of an
    // exchange may follow the client's last byte.
    std::string log_after(const std::string &end, int before) const
    {
        if (!daemon_.wait_for_log(end, before + 1))
            ADD_FAILURE() << "no \"" << end << "\" in time";
        return daemon_.debug_log();
    }

private:
    static std::vector<std::string> config(const std::string &scan_files,
                                           const std::vector<std::string> &settings)
    {
        std::vector<std::string> lines = {"virusscan = 1", "DoClamScan = 1",
                                          "VIRFILE_DIR = " + scan_files};
        lines.insert(lines.end(), settings.begin(), settings.end());
        return lines;
    }

    TempDir scan_dir_{"vt-scan"};
    Vetreld daemon_;
};

// One client connection to the proxy.
class ProxyClient {
public:
    explicit ProxyClient(int port) : fd_(connect_loopback(port)) {}
    ~ProxyClient()
    {
        if (fd_ >= 0)
            close(fd_);
    }
    ProxyClient(const ProxyClient &) = delete;
    ProxyClient &operator=(const ProxyClient &) = delete;
    bool connected() const { return fd_ >= 0; }

    // The answer to a GET by its framing.
    HttpResponse get(const std::string &url)
    {
        send_all(fd_, proxy_get(url));
        return read_response(fd_, client_wait);
    }
    // Everything the proxy sends for a GET up to its close.
    HttpResponse get_until_closed(const std::string &url)
    {
        send_all(fd_, proxy_get(url));
        return split_response(read_until_closed(fd_, client_wait));
    }
    // The proxy ends the connection without sending anything more.
    bool ends_quietly()
    {
        Received rest = read_until_closed(fd_, client_wait);
        return rest.closed && rest.bytes.empty();
    }

private:
    int fd_;
};

std::vector<std::string> pop_up_settings()
{
    return {"blockpopup = 1", "popup_script = " + etc_dir() + "/popup.js"};
}

// One clamd for every test of the suite: it takes a few seconds to start.
class VirusScanning : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        clamd_dir_ = std::make_unique<TempDir>("vt-clamd");
        clamd_ = std::make_unique<vetrel::test::ClamdLauncher>(clamd_dir_->path(),
                                                                clamd_socket());
    }
    static void TearDownTestSuite()
    {
        clamd_.reset();
        clamd_dir_.reset();
    }
    void SetUp() override { ASSERT_TRUE(clamd_->ready()) << clamd_->error(); }

    static std::string clamd_socket() { return clamd_dir_->path() + "/clamd.sock"; }
    static std::unique_ptr<ScanningDaemon> start_daemon(const std::vector<std::string> &settings)
    {
        auto daemon = std::make_unique<ScanningDaemon>(settings, clamd_socket());
        if (!daemon->daemon().start())
            ADD_FAILURE() << daemon->daemon().failure();
        return daemon;
    }

    static std::unique_ptr<TempDir> clamd_dir_;
    static std::unique_ptr<vetrel::test::ClamdLauncher> clamd_;
};

std::unique_ptr<TempDir> VirusScanning::clamd_dir_;
std::unique_ptr<vetrel::test::ClamdLauncher> VirusScanning::clamd_;

struct ScheduleCase {
    const char *label;
    std::string start_scan_size;
    std::string path;
    const std::string &body;
    int scans;
};

// 5 MB: with startScanSize 0 the first threshold is the length less 8 KiB, so one scan covers
// the whole body; from 1 MiB the thresholds double (1, 2 and 4 MiB), and the end is scanned too.
// A chunked body has no length, so its threshold stays 0 and every piece read is scanned: pieces
// of 64 KiB are read across the chunks, so 300000 bytes are four full pieces and the rest.
TEST_F(VirusScanning, CleanDownloadArrivesWholeAfterItsScans)
{
    const std::string body = pseudo_random_bytes(5 * 1024 * 1024, 17);
    const std::string chunked_file = pseudo_random_bytes(4 * 70000 + 20000, 19);
    CannedOrigin origin(
        {{"/download.bin", response_with_length(body, "application/octet-stream")},
         {"/chunked.bin",
          chunked_response(chunked_body(chunked_file, {70000, 70000, 70000, 70000}),
                           "application/octet-stream")}});
    const ScheduleCase cases[] = {
        {"first scan at the length less 8 KiB", "startScanSize = 0", "/download.bin", body, 1},
        {"thresholds doubling from 1 MiB", "startScanSize = 1024", "/download.bin", body, 4},
        {"chunked", "startScanSize = 0", "/chunked.bin", chunked_file, 5},
    };
    for (const ScheduleCase &test_case : cases) {
        SCOPED_TRACE(test_case.label);
        auto daemon = start_daemon({test_case.start_scan_size});
        ProxyClient client(daemon->port());
        ASSERT_TRUE(client.connected());
        HttpResponse got = client.get(origin.url(test_case.path));
        EXPECT_TRUE(got.whole) << got.header;
        EXPECT_EQ(checksum(body_data(got)), checksum(test_case.body));
        std::string log = daemon->log_after(cycle_end, 0);
        EXPECT_EQ(count_of(log, scan_trace), test_case.scans);
        EXPECT_EQ(log.find("STATUS:BLOCKED"), std::string::npos);
    }
}

struct EmptyBodyCase {
    const char *label;
    std::string response;
};

// A successful response whose body turns out empty has nothing to scan: the client gets the
// header and an empty body (the last chunk alone, when it goes on in chunks), never an error
// page.
TEST_F(VirusScanning, EmptyBodyPassesWithoutAnError)
{
    auto daemon = start_daemon({"startScanSize = 0"});
    const EmptyBodyCase cases[] = {
        {"only the last chunk", chunked_response("0\r\n\r\n", "text/plain")},
        {"no length, closed at once", response_until_close("", "text/plain")},
    };
    for (const EmptyBodyCase &test_case : cases) {
        SCOPED_TRACE(test_case.label);
        CannedOrigin origin({{"/empty", test_case.response}});
        ProxyClient client(daemon->port());
        ASSERT_TRUE(client.connected());
        HttpResponse got = client.get(origin.url("/empty"));
        EXPECT_TRUE(got.whole);
        EXPECT_EQ(got.header.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << got.header;
        EXPECT_EQ(body_data(got), "") << got.header << got.body;
    }
    std::string log = daemon->log();
    EXPECT_EQ(log.find("Error in scanning for virus"), std::string::npos);
}

struct InfectedCase {
    const char *label;
    std::string body;
    bool header_first;  // the scan runs after the file's own header went to the client
};

// No byte of a body found infected reaches the client; the block page ends the connection.
TEST_F(VirusScanning, InfectedBodyIsReplacedByTheBlockPage)
{
    const InfectedCase cases[] = {
        {"the EICAR file", eicar_text(), false},
        // Scanned first when 192 KiB are stored, after the header went out with the first piece.
        {"EICAR at the start of 200 KB", eicar_text() + pseudo_random_bytes(200000, 3), true},
    };
    auto daemon = start_daemon({"startScanSize = 0"});
    int blocked = 0;
    for (const InfectedCase &test_case : cases) {
        SCOPED_TRACE(test_case.label);
        CannedOrigin origin(
            {{"/file.bin", response_with_length(test_case.body, "application/octet-stream")}});
        ProxyClient client(daemon->port());
        ASSERT_TRUE(client.connected());
        HttpResponse got = client.get_until_closed(origin.url("/file.bin"));
        EXPECT_TRUE(got.closed);
        EXPECT_EQ(got.header.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << got.header;
        EXPECT_NE(got.body.find(block_reason("Content is infected\n")), std::string::npos)
            << got.body;
        EXPECT_EQ(got.body.find(eicar_text()), std::string::npos);
        EXPECT_EQ(got.body.find(test_case.body.substr(0, 64)), std::string::npos);
        const std::string file_length = "Content-Length: " + std::to_string(test_case.body.size());
        EXPECT_EQ(got.header.find(file_length) != std::string::npos, test_case.header_first)
            << got.header;
        EXPECT_TRUE(daemon->daemon().wait_for_log(
            "STATUS:BLOCKED,Infected Content:Virus-", ++blocked))
            << daemon->log();
    }
    // The process that blocked them serves the next connection with the same scan file name: a
    // clean body must be judged by its own bytes alone.
    const std::string clean = pseudo_random_bytes(5000, 53);
    CannedOrigin origin({{"/clean.bin", response_with_length(clean, "application/octet-stream")}});
    ProxyClient client(daemon->port());
    ASSERT_TRUE(client.connected());
    HttpResponse got = client.get(origin.url("/clean.bin"));
    EXPECT_TRUE(got.whole) << got.header;
    EXPECT_EQ(checksum(got.body), checksum(clean));
}

// What the origin sent before it closed early is scanned and delivered, the connection ends, and
// the truncated body is never stored as clean: a cache hit would later be tunnelled unscanned.
TEST_F(VirusScanning, BodyCutShortIsDeliveredShortAndNeverCached)
{
    const std::string body = pseudo_random_bytes(100000, 37);
    const std::size_t sent = 40000;
    const std::string whole = response_with_length(
        body, "application/octet-stream", "Last-Modified: Mon, 07 Dec 2026 10:00:00 GMT\r\n");
    ScriptedOrigin origin([&](int fd) {
        read_header(fd, 10s);
        send_all(fd, whole.substr(0, whole.size() - body.size() + sent));
    });
    auto daemon = start_daemon({"startScanSize = 0"});
    const std::string url = "http://127.0.0.1:" + std::to_string(origin.port()) + "/cut.bin";
    for (int fetch = 1; fetch <= 2; ++fetch) {
        SCOPED_TRACE("fetch " + std::to_string(fetch));
        ProxyClient client(daemon->port());
        ASSERT_TRUE(client.connected());
        HttpResponse got = client.get_until_closed(url);
        EXPECT_TRUE(got.closed);
        EXPECT_EQ(checksum(got.body), checksum(body.substr(0, sent)));
        std::string log = daemon->log_after(connection_end, fetch - 1);
        EXPECT_EQ(count_of(log, scan_trace), fetch);
        EXPECT_EQ(count_of(log, "===>Status of ifcache_eligible =  1\n"), fetch);
        EXPECT_EQ(count_of(log, "Caching Disabled. ifcache_eligible=0\n"), fetch);
        EXPECT_EQ(log.find("URL Added in Cache"), std::string::npos);
        EXPECT_EQ(log.find("making tunnel (2)"), std::string::npos);
    }
}

struct ExemptCase {
    const char *label;
    bool domain_list;        // the daemon with VirWL_Domain = 1 (localhost listed)
    std::string host;
    std::string path;
    bool origin_closes;      // the response asks for the connection to close
    bool scanned;
    std::vector<std::string> log_lines;
};

// An exempt response skips the scan only when it ends the connection; otherwise it is scanned
// like any other after all.
TEST_F(VirusScanning, ExemptResponsesGoUnscannedWhenTheyEndTheConnection)
{
    auto by_name = start_daemon({"startScanSize = 0"});
    auto by_domain = start_daemon({"startScanSize = 0", "VirWL_Domain = 1"});
    write_file(by_domain->daemon().root() + VETREL_CONFIG_DIR + "viruswhite_dom.conf",
               "localhost\nexample.org\n");
    const ExemptCase cases[] = {
        {".css", false, "127.0.0.1", "/site.css", true, false,
         {"Virus Sacnning is skipped.[Reason::The file is .css ", "Tunneling the .css file...\n"}},
        {".CSS is not exempt", false, "127.0.0.1", "/SITE.CSS", true, true, {}},
        {".css on a kept connection", false, "127.0.0.1", "/kept.css", false, true,
         {"/kept.css]\n"}},
        {"whitelisted domain", true, "localhost", "/file.bin", true, false,
         {"Virus Sacnning is skipped.[Reason::The domain (localhost) is whitelisted]\n",
          "Tunneling the whitelisted domain...\n"}},
        {"domain list leaves .css out", true, "127.0.0.1", "/site.css", true, true, {}},
    };
    for (const ExemptCase &test_case : cases) {
        SCOPED_TRACE(test_case.label);
        ScanningDaemon &daemon = test_case.domain_list ? *by_domain : *by_name;
        const std::string closing = test_case.origin_closes ? "Connection: close\r\n" : "";
        CannedOrigin origin(std::map<std::string, std::string>{
            {test_case.path, response_with_length(eicar_text(), "text/css", closing)}});
        const std::string log_before = daemon.log();
        ProxyClient client(daemon.port());
        ASSERT_TRUE(client.connected());
        HttpResponse got = client.get_until_closed(origin.url(test_case.path, test_case.host));
        EXPECT_TRUE(got.closed);
        if (test_case.scanned) {
            EXPECT_NE(got.body.find(block_reason("Content is infected\n")), std::string::npos)
                << got.header << got.body;
        } else {
            EXPECT_EQ(got.body, eicar_text()) << got.header;
        }
        std::string log = daemon.log_after(connection_end, count_of(log_before, connection_end));
        EXPECT_EQ(count_of(log, scan_trace) - count_of(log_before, scan_trace),
                  test_case.scanned ? 1 : 0);
        for (const std::string &line : test_case.log_lines)
            EXPECT_NE(log.find(line), std::string::npos) << line;
    }
}

struct PopUpCase {
    const char *label;
    std::size_t before_tag;  // bytes before the html tag
    std::size_t size;
    bool chunked;  // in chunks of 3000 bytes, each scanned as it comes
    std::string delivery_trace;
};

// With startScanSize 0 a page within 8 KiB is scanned on its only piece, its first byte trickled
// after the header and the rest sent by the end step; a longer page is scanned once all of it is
// stored, after the header, and delivered from the scan file in 8 KiB pieces.
TEST_F(VirusScanning, PopUpBlockerFollowsTheHtmlTagOnceInScannedDeliveries)
{
    const std::string script = read_file(etc_dir() + "/popup.js");
    ASSERT_FALSE(script.empty());
    std::vector<std::string> settings = pop_up_settings();
    settings.push_back("startScanSize = 0");
    auto daemon = start_daemon(settings);
    const PopUpCase cases[] = {
        {"trickle, then the end step", 0, 5000, false, "dataToSend=1. sendOneByte=< \n"},
        {"clean-scan delivery", 0, 100000, false, "---100000 bytes has been sent to the Client.\n"},
        // The blocker goes between the relay's first 64 KiB piece and the second; the 8 KiB
        // pieces of the delivery start again after it (34464 bytes: 4 pieces and 1696).
        {"tag ending the first piece", 65536 - 6, 100000, false, "dataToSend=1696.\n"},
        // Without a length: the chunks are read as one piece, its first byte trickles, the end
        // step delivers the rest (the blocker with it), all in chunks of the proxy's own.
        {"chunked", 0, 12000, true, "dataToSend=1. sendOneByte=< \n"},
    };
    // All pages on one connection: the raised length must frame each page exactly.
    ProxyClient client(daemon->port());
    ASSERT_TRUE(client.connected());
    int cycles = 0;
    for (const PopUpCase &test_case : cases) {
        SCOPED_TRACE(test_case.label);
        const std::string tag = "<html>";
        const std::string rest = "<head><title>scanned</title></head><body>";
        const std::string tail = "</body></html>\n";
        const std::size_t index = test_case.before_tag + tag.size();
        std::string page = std::string(test_case.before_tag, ' ') + tag + rest +
                           std::string(test_case.size - index - rest.size() - tail.size(), 'p') +
                           tail;
        const std::string response =
            test_case.chunked
                ? chunked_response(chunked_body(page, {3000, 3000, 3000}), "text/html")
                : response_with_length(page, "text/html");
        CannedOrigin origin({{"/page.html", response}});
        HttpResponse got = client.get(origin.url("/page.html"));
        EXPECT_TRUE(got.whole) << got.header;
        EXPECT_FALSE(got.closed);
        const std::string length = "Content-Length: " + std::to_string(page.size() + script.size());
        EXPECT_EQ(got.header.find(length) != std::string::npos, !test_case.chunked) << got.header;
        const std::string with_script = page.substr(0, index) + script + page.substr(index);
        EXPECT_EQ(checksum(body_data(got)), checksum(with_script));
        EXPECT_EQ(count_of(body_data(got), script), 1);
        std::string log = daemon->log_after(cycle_end, cycles++);
        EXPECT_EQ(count_of(log, "Content length modified\n"), cycles - (test_case.chunked ? 1 : 0));
        EXPECT_NE(log.find(test_case.delivery_trace), std::string::npos);
    }
}

// A length that cannot be raised by the blocker's size (negative, or beyond any number) leaves the
// page without the blocker, and its body is relayed up to the origin's close.
TEST_F(VirusScanning, APageWithAnUnusableLengthIsRefused)
{
    std::vector<std::string> settings = pop_up_settings();
    settings.push_back("startScanSize = 0");
    auto daemon = start_daemon(settings);
    const std::string page =
        "<html><head></head><body>" + std::string(3000, 'u') + "</body></html>";
    for (const std::string length : {"-5", "99999999999999999999999"}) {
        SCOPED_TRACE(length);
        CannedOrigin origin({{"/page.html", "HTTP/1.1 200 OK\r\nContent-Type: text/html\r\n"
                                            "Content-Length: " + length + "\r\n\r\n" + page}});
        ProxyClient client(daemon->port());
        ASSERT_TRUE(client.connected());
        HttpResponse got = client.get_until_closed(origin.url("/page.html"));
        EXPECT_TRUE(got.closed);
        // No length frames the page: it is refused, and nothing of it is relayed unscanned.
        EXPECT_TRUE(got.header.starts_with("HTTP/1.1 502 Bad Gateway\r\n")) << got.header;
        EXPECT_EQ(got.body.find("uuu"), std::string::npos) << got.body;
    }
}

struct ScanOnlyCase {
    const char *label;
    std::string body;
    bool announced;  // with a Content-Length
    bool blocked;
};

// Bodies are relayed without content filtering, scanned while relayed when their length is known;
// a body without a length is tunnelled unscanned.
TEST_F(VirusScanning, ScanOnlyModeRelaysCleanBodiesAndBlocksInfectedOnes)
{
    auto daemon = start_daemon({"vs_tunnel = 1", "startScanSize = 0"});
    // The infected body first: a process serves several connections with one scan file, and the
    // clean bodies after it must not be judged by its bytes.
    const ScanOnlyCase cases[] = {
        {"EICAR", eicar_text(), true, true},
        {"clean page", "<html><body>" + pseudo_random_bytes(300000, 29) + "</body></html>", true,
         false},
        {"5 MB download", pseudo_random_bytes(5 * 1024 * 1024, 47), true, false},
        {"EICAR without a length", eicar_text(), false, false},
    };
    for (const ScanOnlyCase &test_case : cases) {
        SCOPED_TRACE(test_case.label);
        const std::string response = test_case.announced
                                         ? response_with_length(test_case.body, "text/html")
                                         : response_until_close(test_case.body, "text/html");
        CannedOrigin origin({{"/file", response}});
        const std::string log_before = daemon->log();
        ProxyClient client(daemon->port());
        ASSERT_TRUE(client.connected());
        HttpResponse got = client.get_until_closed(origin.url("/file"));
        EXPECT_TRUE(got.closed);
        if (test_case.blocked) {
            EXPECT_NE(got.body.find(block_reason("Content is infected\n")), std::string::npos)
                << got.header << got.body;
            EXPECT_EQ(got.body.find(eicar_text()), std::string::npos);
        } else {
            EXPECT_EQ(checksum(got.body), checksum(test_case.body));
        }
        std::string log = daemon->log_after(connection_end, count_of(log_before, connection_end));
        EXPECT_EQ(count_of(log, scan_trace) > count_of(log_before, scan_trace),
                  test_case.announced);
        EXPECT_EQ(count_of(log, "Inside tunnel_vs") > count_of(log_before, "Inside tunnel_vs"),
                  test_case.announced);
        EXPECT_NE(log.find("IF ONLY VIRUS SCAN::vs_tunnel=1 inwhitelist=0\n"), std::string::npos);
    }
}

struct DaemonDownCase {
    const char *label;
    std::size_t size;
    bool connection_kept;
};

// A body scanned before its header went out is answered by the block page alone, and the
// connection carries the next request; one scanned after its header cannot be framed any more, so
// the connection ends after the block page.
TEST(AntiVirusDaemonDown, BlockPageSaysSoAndTheConnectionStaysWhenItCan)
{
    ScanningDaemon daemon({"startScanSize = 0"}, "");
    ASSERT_TRUE(daemon.daemon().start()) << daemon.daemon().failure();
    const DaemonDownCase cases[] = {
        {"scanned before the header", 5000, true},
        {"scanned after the header", 100000, false},
    };
    const std::string missing = "no such page\n";
    int failures = 0;
    for (const DaemonDownCase &test_case : cases) {
        SCOPED_TRACE(test_case.label);
        const std::string body = pseudo_random_bytes(test_case.size, 31);
        CannedOrigin origin(
            {{"/file.bin", response_with_length(body, "application/octet-stream")},
             {"/missing", response_with_length(missing, "text/plain", "", "404 Not Found")}});
        ProxyClient client(daemon.port());
        ASSERT_TRUE(client.connected());
        if (test_case.connection_kept) {
            HttpResponse blocked = client.get(origin.url("/file.bin"));
            EXPECT_TRUE(blocked.whole) << blocked.header;
            EXPECT_FALSE(blocked.closed);
            EXPECT_NE(blocked.body.find(block_reason("Anti Virus Server Not Running\n")),
                      std::string::npos)
                << blocked.body;
            HttpResponse next = client.get(origin.url("/missing"));
            EXPECT_TRUE(next.whole) << next.header;
            EXPECT_EQ(next.header.rfind("HTTP/1.1 404 Not Found\r\n", 0), 0u) << next.header;
            EXPECT_EQ(next.body, missing);
        } else {
            HttpResponse got = client.get_until_closed(origin.url("/file.bin"));
            EXPECT_TRUE(got.closed);
            EXPECT_NE(got.header.find("Content-Length: 100000\r\n"), std::string::npos)
                << got.header;
            EXPECT_NE(got.body.find(block_reason("Anti Virus Server Not Running\n")),
                      std::string::npos)
                << got.body;
            EXPECT_EQ(got.body.find(body.substr(0, 64)), std::string::npos);
        }
        EXPECT_TRUE(
            daemon.daemon().wait_for_log("--Anti Virus Server is not running\n", ++failures))
            << daemon.log();
    }
}


// Without a scan file nothing can be scanned: the client gets the error page instead of the
// unscanned body, and the connection ends. (The daemon creates the directory at start; it goes
// away while the daemon runs.)
TEST(ScanFileNotWritable, ErrorPageInsteadOfTheBody)
{
    TempDir scratch("vt-noscan");
    const std::string scan_dir = scratch.path() + "/vanishing/";
    ScanningDaemon daemon({"startScanSize = 0"}, "", scan_dir);
    ASSERT_TRUE(daemon.daemon().start()) << daemon.daemon().failure();
    ASSERT_EQ(rmdir(scan_dir.c_str()), 0) << std::strerror(errno);
    const std::string body = pseudo_random_bytes(5000, 41);
    CannedOrigin origin({{"/file.bin", response_with_length(body, "application/octet-stream")}});
    ProxyClient client(daemon.port());
    ASSERT_TRUE(client.connected());
    HttpResponse got = client.get_until_closed(origin.url("/file.bin"));
    EXPECT_TRUE(got.closed);
    EXPECT_EQ(got.header.find("Content-Length: 5000"), std::string::npos) << got.header;
    EXPECT_NE(got.body.find(block_reason("Error In Scanning For Virus\n")), std::string::npos)
        << got.header << got.body;
    EXPECT_EQ(got.body.find(body.substr(0, 64)), std::string::npos);
    EXPECT_TRUE(daemon.daemon().wait_for_log("error creating virus scan file\n"));
}

}  // namespace
