// The request policy end to end: curl through vetreld in upstream proxy mode, in front of a
// recording upstream, so that any host name reaches it without a resolver. Refused requests must
// get the block page (or the ad server's empty answer) and must not reach the upstream; passing
// ones must arrive there.
#include <sys/socket.h>
#include <unistd.h>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "peers.h"
#include "test_support.h"
#include "vetrel/paths.h"
#include "vetreld_harness.h"

namespace {

using namespace vetrel::e2e;
using vetrel::test::read_file;
using vetrel::test::write_file;

// Puts a recording upstream behind vetreld and judges the request policy from both ends: what the
// client gets, and which bytes went on. Each test calls start with its switches, which writes the
// lists into the daemon's root before the daemon runs, and then sends requests with curl or a raw
// socket. The recording grows over a whole test and is not cleared between requests, so a check
// that something did not arrive has to come before a request that sends it.
const char upstream_answer[] = "answered by the upstream";

// The announced Content-Length of a request header, or 0.
std::size_t announced_length(const std::string &header)
{
    // The line end in front ties the match to the start of a field, so a name such as
    // X-Content-Length is not taken for it. The request line supplies that line end for the first
    // field.
    const std::string field = "\r\ncontent-length:";
    std::string lower = header;
    for (char &c : lower)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    std::size_t at = lower.find(field);
    // Lower-casing changes bytes one for one, so a position in the copy is valid in the original.
    // stoul skips the blank after the colon and throws when no number follows.
    return at == std::string::npos ? 0 : std::stoul(header.substr(at + field.size()));
}

// An upstream proxy that records every byte it receives and answers each request with a short
// page, then closes.
class RecordingUpstream {
public:
    RecordingUpstream()
        : origin_([this](int fd) { serve(fd); })
    {
    }
    int port() const { return origin_.port(); }
    std::string received() const
    {
        // The copy is made under the lock because serve may be adding bytes while a test reads.
        std::lock_guard<std::mutex> hold(lock_);
        return received_;
    }

private:
    void serve(int fd)
    {
        Received header = read_header(fd, 10s);
        std::string bytes = header.bytes;
        std::size_t end = bytes.find("\r\n\r\n");
        if (end != std::string::npos && !header.closed) {
            // With the blank line at 100 and 12 bytes announced, the request is 116 bytes long; if
            // 110 have come with the header, 6 more are read. The part up to end + 2 keeps the
            // last field's line end.
            std::size_t wanted = end + 4 + announced_length(bytes.substr(0, end + 2));
            if (bytes.size() < wanted)
                bytes += read_bytes(fd, wanted - bytes.size(), 10s).bytes;
        }
        {
            std::lock_guard<std::mutex> hold(lock_);
            // The bytes are stored before the answer goes out, so a client that has its answer can
            // count on finding its request in received().
            received_ += bytes;
        }
        // A request that breaks off inside its header is recorded but gets no answer.
        if (end == std::string::npos)
            return;
        std::string body = upstream_answer;
        send_all(fd, "HTTP/1.0 200 OK\r\nContent-Type: text/plain\r\nContent-Length: " +
                         std::to_string(body.size()) + "\r\n\r\n" + body);
    }

    mutable std::mutex lock_;
    std::string received_;
    // Declared last: the lock and the buffer exist before the origin can call serve, and they are
    // destroyed after it.
    ScriptedOrigin origin_;
};

class RequestPolicy : public ::testing::Test {
protected:
    // Starts vetreld with the policy switches and this test's lists.
    void start(std::vector<std::string> lines)
    {
        // The upstream is a member and so already has its port here, which the configuration
        // needs.
        lines.insert(lines.end(), {"ProxyPresent = 1", "proxyip = 127.0.0.1",
                                   "proxyport = " + std::to_string(upstream_.port()),
                                   "logenable = 1", "logurl = 1", "logport = 1", "logip = 1"});
        // Constructed but not yet started: the root is there to take the lists, and they must be
        // in place when the daemon loads them.
        daemon_ = std::make_unique<Vetreld>(lines);
        const std::string lists = daemon_->root() + VETREL_CONFIG_DIR;
        write_file(lists + "gambling.url.orig", "poker.example.test/tables\n");
        // The trusted domain is on the black list and on the white list, so the exemption test
        // shows which of the two wins.
        write_file(lists + "gambling.dom", "casino.example.test\ntrusted.example.test\n");
        // The lists without entries are written too, so that no sample entry left in the root can
        // decide a request.
        write_file(lists + "gambling.phrase", "");
        write_file(lists + "whitelist.url", "");
        write_file(lists + "whitelist.dom", "trusted.example.test\n");
        write_file(lists + "adserver.url", "");
        write_file(lists + "adserver.dom", "ads.example.test\n");
        ASSERT_TRUE(daemon_->start()) << daemon_->failure();
    }

    RunResult fetch(const std::string &url, std::vector<std::string> extra = {})
    {
        std::vector<std::string> args = {"--max-time", "60"};
        args.insert(args.end(), extra.begin(), extra.end());
        args.push_back(url);
        return curl(through_proxy(daemon_->port(), args));
    }

    std::string violation_log() const
    {
        return read_file(daemon_->root() + VETREL_LOG_DIR + "violation.log");
    }

    RecordingUpstream upstream_;
    std::unique_ptr<Vetreld> daemon_;
};

// The checks are all switched on together, so a refusal or a pass is also tested against the other
// rules and not just its own.
const std::vector<std::string> all_checks = {
    "urlcheck = 1",          "blacklist_category = gambling Gambling",
    "enable_whitelist = 1",  "blockad = 1",
    "block_ports = 1",       "blockedports = 25",
    "blockip = 1",           "WhiteIP1 = 10.9.*",
    "tunnelmessengers = 1",  "tunnellist = chat.example.test/Messenger.",
};

struct Refusal {
    const char *name;
    const char *url;
    const char *reason;     // on the block page
    const char *log_words;  // in the violation log
};

TEST_F(RequestPolicy, RefusedRequestsGetTheBlockPageAndNeverReachTheUpstream)
{
    start(all_checks);
    const Refusal refusals[] = {
        {"black-listed URL", "http://poker.example.test/tables",
         "Black Listed URL  in category Gambling", "\"BlackListed\""},
        {"black-listed domain", "http://www.casino.example.test/roulette?bet=1",
         "Black Listed URL  in category Gambling", "\"Gambling\""},
        {"blocked port", "http://mail.example.test:25/", "access to port:25 not allowed",
         "\"Port Blocked\""},
        {"IP-based URL", "http://10.1.2.3/", "access to IP based URLS not allowed",
         "\"IP Blocking\""},
    };
    for (const Refusal &refusal : refusals) {
        SCOPED_TRACE(refusal.name);
        // The log grows from case to case. Cutting off the old length, say 120 of 200 characters,
        // leaves the 80 that this request added, so an earlier record cannot satisfy the check.
        std::string log_before = violation_log();
        RunResult run = fetch(refusal.url);
        ASSERT_EQ(run.status, 0) << run.err;
        EXPECT_NE(run.out.find(refusal.reason), std::string::npos) << run.out;
        EXPECT_EQ(run.out.find(upstream_answer), std::string::npos) << run.out;
        std::string new_lines = violation_log().substr(log_before.size());
        EXPECT_NE(new_lines.find(refusal.log_words), std::string::npos) << new_lines;
    }
    // Checked once after the loop: the recording covers the four requests together.
    EXPECT_EQ(upstream_.received(), "");
}

TEST_F(RequestPolicy, ExemptedRequestsReachTheUpstream)
{
    start(all_checks);
    // The first two expectations stop at "HTTP/1." and leave the minor version open. The tunnelled
    // request must show HTTP/1.1, the version curl sent.
    const struct {
        const char *name;
        const char *url;
        const char *upstream_sees;
    } passing[] = {
        {"white-listed although black-listed", "http://trusted.example.test/page",
         "GET http://trusted.example.test/page HTTP/1."},
        {"IP URL exempted by WhiteIP1", "http://10.9.8.7/status",
         "GET http://10.9.8.7/status HTTP/1."},
        {"messenger URL tunnelled", "http://chat.example.test/Messenger.login",
         "GET http://chat.example.test/Messenger.login HTTP/1.1\r\n"},
    };
    for (const auto &request : passing) {
        SCOPED_TRACE(request.name);
        RunResult run = fetch(request.url);
        ASSERT_EQ(run.status, 0) << run.err;
        EXPECT_EQ(run.out, upstream_answer);
        // This searches everything received so far; the URLs differ, so an earlier request cannot
        // stand in for this one.
        EXPECT_NE(upstream_.received().find(request.upstream_sees), std::string::npos)
            << upstream_.received();
    }
    // The messenger request went on as the client sent it, in a tunnel.
    EXPECT_TRUE(daemon_->wait_for_log("messenger connected ==>")) << daemon_->debug_log();
    // curl adds this field for its proxy, so finding it upstream shows that the header was not
    // rewritten.
    EXPECT_NE(upstream_.received().find("Proxy-Connection: Keep-Alive\r\n"), std::string::npos)
        << upstream_.received();
    // The exemption of one IP URL does not carry over to the next request of the process.
    RunResult after = fetch("http://10.1.2.3/");
    EXPECT_NE(after.out.find("access to IP based URLS not allowed"), std::string::npos)
        << after.out;
}

TEST_F(RequestPolicy, AdServerGetsTheExactEmptyAnswerAndNoLogRecord)
{
    start(all_checks);
    // A raw socket, because the answer is compared to the last byte, header included.
    int client = connect_loopback(daemon_->port());
    ASSERT_GE(client, 0);
    ASSERT_TRUE(send_all(client, "GET http://ads.example.test/banner.gif HTTP/1.0\r\n"
                                 "Host: ads.example.test\r\n\r\n"));
    Received answer = read_until_closed(client, 30s);
    close(client);
    EXPECT_EQ(answer.bytes, "HTTP/1.1 200 OK\r\nContent-Type: text/html\r\nPragma: no-cache\r\n"
                            "Content-Length: 0\r\n\r\n");
    EXPECT_EQ(violation_log(), "");
    EXPECT_EQ(upstream_.received(), "");
}

TEST_F(RequestPolicy, UploadToASiteWithoutPermissionSendsNoFileByte)
{
    // Just the upload switches are set, so the black lists and port rules play no part in the
    // answers.
    start({"blockupload = 1", "uploadwhitelist = www.uploads.example.test"});
    const std::string marker = "FILE-CONTENT-THAT-MUST-NOT-LEAVE";
    vetrel::e2e::TempDir scratch("vetrel-e2e-upload");
    const std::string file = scratch.path() + "/report.txt";
    std::string content;
    // The file is 200 lines of 33 bytes, 6600 in all. A run of 64 of its bytes holds the marker
    // whole, so even a short leaked piece shows up.
    for (int i = 0; i < 200; ++i)
        content += marker + "\n";
    write_file(file, content);

    // The empty Expect field stops curl from asking for a 100 Continue first, so it sends the
    // form's body without waiting for permission.
    RunResult blocked = fetch("http://files.example.test/upload",
                              {"-H", "Expect:", "-F", "file=@" + file});
    ASSERT_EQ(blocked.status, 0) << blocked.err;
    EXPECT_NE(blocked.out.find("Attachments are not allowed to this server"), std::string::npos)
        << blocked.out;
    // The file's text is what must be missing here; a request header that arrived would not fail
    // the check.
    EXPECT_EQ(upstream_.received().find(marker), std::string::npos) << upstream_.received();

    // A site on the upload white list receives the file whole.
    RunResult allowed = fetch("http://www.uploads.example.test/upload",
                              {"-H", "Expect:", "-F", "file=@" + file});
    ASSERT_EQ(allowed.status, 0) << allowed.err;
    EXPECT_EQ(allowed.out, upstream_answer);
    // The form's own lines surround the file, so its content is searched for as one unbroken
    // piece.
    EXPECT_NE(upstream_.received().find(content), std::string::npos);
}

}  // namespace
