// Inspected HTTPS: vetreld with tls_inspect answers a tunnel with a certificate from the CA that
// vetreld --make-ca made, opens TLS to an nginx origin whose certificate it verifies against a CA of
// the test's own (tls_trust_file), and examines what goes through as it examines plain HTTP:
// black-listed paths, phrases and the pop-up blocker, with its block pages shown inside TLS. An
// origin whose certificate does not verify is never relayed: the page says why.
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "clamd_launcher.h"
#include "peers.h"
#include "test_support.h"
#include "vetrel/paths.h"
#include "vetreld_harness.h"

namespace {

using namespace vetrel::e2e;

bool openssl(const std::vector<std::string> &args, std::string &failure)
{
    std::vector<std::string> command = {"openssl"};
    command.insert(command.end(), args.begin(), args.end());
    RunResult run = run_program(command, 60s);
    if (run.status != 0)
        failure = run.err;
    return run.status == 0;
}

// Certificates of the test's own for the origins: a CA, and leaves it signs, or that sign
// themselves.
class OriginCertificates {
public:
    bool make_ca(std::string &failure)
    {
        return openssl({"req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
                        "-nodes", "-subj", "/CN=Test origin CA", "-days", "2", "-keyout",
                        path("ca.key"), "-out", ca(), "-addext",
                        "basicConstraints=critical,CA:TRUE", "-addext",
                        "keyUsage=critical,keyCertSign,cRLSign"},
                       failure);
    }
    // A leaf named `name` for the subject alternative name san, signed by the CA (or by itself),
    // valid for `days` from now (-1: it ended a day before it began, so it has expired).
    bool make_leaf(const std::string &name, const std::string &san, bool self_signed,
                   std::string &failure, int days = 1)
    {
        vetrel::test::write_file(path(name + ".ext"), "subjectAltName=" + san +
                                                          "\nbasicConstraints=CA:FALSE\n"
                                                          "extendedKeyUsage=serverAuth\n");
        if (!openssl({"req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
                      "-subj", "/CN=" + name, "-keyout", key(name), "-out", path(name + ".csr")},
                     failure))
            return false;
        std::vector<std::string> sign = {"x509", "-req", "-in", path(name + ".csr"), "-days",
                                         std::to_string(days),
                                         "-extfile", path(name + ".ext"), "-out", certificate(name)};
        if (self_signed) {
            sign.insert(sign.end(), {"-signkey", key(name)});
        } else {
            sign.insert(sign.end(), {"-CA", ca(), "-CAkey", path("ca.key"), "-CAcreateserial"});
        }
        return openssl(sign, failure);
    }
    std::string ca() const { return path("ca.crt"); }
    std::string certificate(const std::string &name) const { return path(name + ".crt"); }
    std::string key(const std::string &name) const { return path(name + ".key"); }

private:
    std::string path(const std::string &name) const { return dir_.path() + "/" + name; }
    TempDir dir_{"vetrel-origin-ca"};
};

// nginx whose access log names the Host field each request arrived with: "HOST" "REQUEST LINE".
class HostLoggingNginx : public Nginx {
public:
    std::string access_log() const { return vetrel::test::read_file(dir() + "/access.log"); }

protected:
    std::vector<std::string> arguments() override
    {
        std::vector<std::string> args = Nginx::arguments();
        const std::string path = dir() + "/nginx.conf";
        std::string config = vetrel::test::read_file(path);
        const std::string plain = "  access_log " + dir() + "/access.log;\n";
        std::size_t at = config.find(plain);
        if (at == std::string::npos) {
            fail("the nginx configuration has no access_log line to name the Host in");
            return args;
        }
        config.replace(at, plain.size(),
                       "  log_format hosts '\"$http_host\" \"$request\"';\n  access_log " + dir() +
                           "/access.log hosts;\n");
        // Types as some servers write them, and types that browsers render as documents.
        const std::string types = "types { text/html html; text/plain txt; }";
        std::size_t types_at = config.find(types);
        if (types_at == std::string::npos) {
            fail("the nginx configuration has no types line to add to");
            return args;
        }
        config.replace(types_at, types.size(),
                       "types { text/html html; text/plain txt; TEXT/HTML upper; "
                       "application/xhtml+xml xhtml; }");
        vetrel::test::write_file(path, config);
        return args;
    }
};

const std::string clean_page =
    "<html><head><title>Tomatoes</title></head><body><p>Tomatoes want sun.</p></body></html>\n";
const std::string betting_page =
    "<html><body>" + [] {
        std::string text;
        for (int i = 0; i < 20; ++i)
            text += "<p>place your bets at the online casino</p>";
        return text;
    }() + "</body></html>\n";

class TlsInspection : public ::testing::Test {
protected:
    void SetUp() override
    {
        std::string failure;
        ASSERT_TRUE(origins.make_ca(failure)) << failure;
        ASSERT_TRUE(origins.make_leaf("localhost", "DNS:localhost", false, failure)) << failure;
        ASSERT_TRUE(origins.make_leaf("other.test", "DNS:other.test", false, failure)) << failure;
        ASSERT_TRUE(origins.make_leaf("self", "DNS:localhost", true, failure)) << failure;
        ASSERT_TRUE(origins.make_leaf("expired", "DNS:localhost", false, failure, -1)) << failure;
        good.serve_tls(origins.certificate("localhost"), origins.key("localhost"));
        wrong_name.serve_tls(origins.certificate("other.test"), origins.key("other.test"));
        unknown_issuer.serve_tls(origins.certificate("self"), origins.key("self"));
        expired.serve_tls(origins.certificate("expired"), origins.key("expired"));
        Nginx *const all[] = {&good, &wrong_name, &unknown_issuer, &expired};
        for (Nginx *origin : all) {
            origin->add_file("page.html", clean_page);
            origin->add_file("bets.html", betting_page);
            origin->add_file("casino.html", clean_page);
            ASSERT_TRUE(origin->start()) << origin->failure();
        }

        vetrel::test::write_file(ca_dir.path() + "/empty.conf", "");
        RunResult made =
            run_vetreld({"-c", ca_dir.path() + "/empty.conf", "--make-ca", ca_dir.path() + "/ca"});
        ASSERT_EQ(made.status, 0) << made.err;
        start_daemon({});
    }

    // before_start runs once the daemon's root exists, before the daemon runs on it.
    void start_daemon(const std::vector<std::string> &upstream,
                      const std::function<void(const std::string &root)> &before_start = {})
    {
        std::vector<std::string> config = {
            "tls_inspect = 1", "tls_ca_cert = " + our_ca(),
            "tls_ca_key = " + ca_dir.path() + "/ca/vetrel-ca.key",
            "tls_trust_file = " + origins.ca(),
            "connect_ports = " + std::to_string(good.port()) + ", " +
                std::to_string(wrong_name.port()) + ", " + std::to_string(unknown_issuer.port()) +
                ", " + std::to_string(expired.port()),
            "access_log = access.csv", "urlcheck = 1", "blacklist_category = gambling Gambling",
            "contentcheck = 1", "phrase_category = gambling Gambling", "blockpopup = 1",
            "popup_script = " + etc_dir() + "/popup.js"};
        config.insert(config.end(), upstream.begin(), upstream.end());
        daemon = std::make_unique<Vetreld>(config);
        // The daemon's root gets its lists when it starts: the black-listed path is added then.
        ASSERT_TRUE(daemon->start()) << daemon->failure();
        daemon->stop();
        const std::string lists = daemon->root() + "/opt/Korvane/etc/vetrel/";
        vetrel::test::write_file(lists + "gambling.url.orig", "localhost/casino.html\n");
        if (before_start)
            before_start(daemon->root());
        ASSERT_TRUE(daemon->start()) << daemon->failure();
    }

    std::string our_ca() const { return ca_dir.path() + "/ca/vetrel-ca.crt"; }

    RunResult fetch(const Nginx &origin, const std::string &path,
                    std::vector<std::string> more = {}, std::string trusted = "") const
    {
        std::vector<std::string> args = {"-v", "--max-time", "30", "--cacert",
                                         trusted.empty() ? our_ca() : trusted, "--proxy",
                                         "http://127.0.0.1:" + std::to_string(daemon->port()),
                                         "https://localhost:" + std::to_string(origin.port()) + path};
        args.insert(args.end(), more.begin(), more.end());
        return curl(args);
    }

    OriginCertificates origins;
    HostLoggingNginx good;
    Nginx wrong_name, unknown_issuer, expired;
    TempDir ca_dir{"vetrel-our-ca"};
    std::unique_ptr<Vetreld> daemon;
};

TEST_F(TlsInspection, PagesInsideTlsAreExaminedAsPlainOnesAre)
{
    struct Row {
        const char *what;
        const char *path;
        const char *shows;
        const char *hides;
    };
    const Row rows[] = {
        {"a clean page, with the pop-up blocker", "/page.html", "Pop-up blocker inserted by the proxy", ""},
        {"a black-listed path of an allowed host", "/casino.html",
         "Black Listed URL  in category Gambling", "Tomatoes want sun."},
        {"a page with gambling phrases", "/bets.html",
         "Offensive content found on the site in category Gambling", "place your bets"},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.what);
        RunResult run = fetch(good, row.path);
        ASSERT_EQ(run.status, 0) << run.err << daemon->debug_log();
        // curl trusted the leaf because our CA signed it for the name it asked for.
        EXPECT_NE(run.err.find("issuer: CN=Vetrel"), std::string::npos) << run.err;
        EXPECT_NE(run.err.find("subject: CN=localhost"), std::string::npos) << run.err;
        EXPECT_NE(run.out.find(row.shows), std::string::npos) << run.out;
        if (*row.hides) {
            EXPECT_EQ(run.out.find(row.hides), std::string::npos) << run.out;
        }
    }
    // A browser's requests follow one another in one inspected tunnel, each judged (both pages
    // were judged above, so their verdicts come from the cache now).
    const int inspected_before = count_of(daemon->debug_log(), "STATUS:INSPECTED,HTTPS REQUEST");
    RunResult two = fetch(good, "/page.html",
                          {"https://localhost:" + std::to_string(good.port()) + "/bets.html"});
    ASSERT_EQ(two.status, 0) << two.err;
    EXPECT_NE(two.err.find("Re-using existing connection"), std::string::npos) << two.err;
    EXPECT_NE(two.out.find("Tomatoes want sun."), std::string::npos) << two.out;
    EXPECT_NE(two.out.find("<title>Page blocked</title>"), std::string::npos) << two.out;
    EXPECT_EQ(two.out.find("place your bets"), std::string::npos) << two.out;
    EXPECT_EQ(count_of(daemon->debug_log(), "STATUS:INSPECTED,HTTPS REQUEST"), inspected_before + 1);

    // The tunnel leads to its own host: a request in it that names another (a black-listed one
    // behind the same address, say) is refused, neither judged by the wrong name nor sent on.
    RunResult fronted = fetch(good, "/page.html", {"-H", "Host: casino.example"});
    EXPECT_NE(fronted.err.find("< HTTP/1.1 421 Misdirected Request"), std::string::npos) << fronted.err;
    EXPECT_EQ(fronted.out.find("Tomatoes want sun."), std::string::npos) << fronted.out;
    // A second Host line, the tunnel's host in one and a black-listed one in the other, is
    // refused as it is in plain HTTP: the origin could take either.
    // (curl sends one Host line of several: s_client sends the bytes as written.)
    RunResult doubled = run_program(
        {"sh", "-c",
         "printf 'GET /page.html HTTP/1.1\\r\\nHost: localhost\\r\\nHost: casino.example\\r\\n\\r\\n' | "
         "exec openssl s_client -quiet -proxy 127.0.0.1:" + std::to_string(daemon->port()) +
             " -connect localhost:" + std::to_string(good.port()) + " -servername localhost -CAfile " +
             our_ca()},
        30s);
    EXPECT_TRUE(doubled.out.starts_with("HTTP/1.1 400 Bad Request\r\n")) << doubled.out << doubled.err;
    EXPECT_EQ(doubled.out.find("Tomatoes want sun."), std::string::npos) << doubled.out;
    EXPECT_TRUE(daemon->wait_for_log("STATUS:INSPECTED,HTTPS REQUEST")) << daemon->debug_log();
    daemon->stop();
    // The CA's key signed every leaf of this run; none of its lines is in the debug log (level 7).
    const std::string log = daemon->debug_log();
    std::istringstream key(vetrel::test::read_file(ca_dir.path() + "/ca/vetrel-ca.key"));
    for (std::string line; std::getline(key, line);) {
        if (!line.starts_with("-----")) {
            EXPECT_EQ(log.find(line), std::string::npos) << "a line of the CA key is in the log";
        }
    }
    std::string accesses = vetrel::test::read_file(daemon->dir() + "/access.csv");
    EXPECT_NE(accesses.find("\"https://localhost:" + std::to_string(good.port()) + "/bets.html\""),
              std::string::npos)
        << accesses;
}

// Inside the tunnel as in plain HTTP: the type a browser goes by, weight spread over the whole
// page, and no part of a judged page as a byte range.
TEST_F(TlsInspection, InspectedPagesAreJudgedAsTheBrowserShowsThemAndWhole)
{
    std::string spread = "<html><body>";
    auto bets = [&spread](int times) {
        for (int i = 0; i < times; ++i)
            spread += "<p>place your bets at the online casino</p>";
    };
    auto filler = [&spread](std::size_t up_to) {
        while (spread.size() < up_to)
            spread += "<p>Tomatoes want sun, water and patience.</p>\n";
    };
    // 60 of the limit of 100 in the first 64 KiB, 60 more after them.
    bets(3);
    filler(70000);
    bets(3);
    filler(140000);
    spread += "</body></html>\n";
    good.add_file("spread.html", spread);
    good.add_file("bets.upper", betting_page);
    good.add_file("bets.xhtml", betting_page);
    struct Row {
        const char *what;
        const char *path;
        std::vector<std::string> more;
        const char *shows;
    };
    const Row rows[] = {
        {"a type in capitals", "/bets.upper", {}, "Offensive content found on the site"},
        {"an XHTML document", "/bets.xhtml", {}, "Offensive content found on the site"},
        {"weight over the whole page", "/spread.html", {}, "Offensive content found on the site"},
        {"a byte range of a judged page", "/bets.html", {"-r", "0-99"},
         "a part of a page cannot be examined"},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.what);
        RunResult run = fetch(good, row.path, row.more);
        ASSERT_EQ(run.status, 0) << run.err;
        EXPECT_NE(run.err.find("issuer: CN=Vetrel"), std::string::npos) << run.err;
        EXPECT_NE(run.out.find(row.shows), std::string::npos) << run.out.substr(0, 2000);
        EXPECT_EQ(run.out.find("place your bets"), std::string::npos) << run.out.substr(0, 2000);
    }
}

// A clean verdict holds for the bytes judged, inside a tunnel too: a page that changes and keeps
// its date is judged again.
TEST_F(TlsInspection, ACleanVerdictDoesNotLetAChangedPageThrough)
{
    namespace fs = std::filesystem;
    good.add_file("garden.html", clean_page);
    const fs::path file = good.docroot() + "/garden.html";
    const fs::file_time_type dated = fs::last_write_time(file);
    for (int round = 0; round < 2; ++round) {
        RunResult run = fetch(good, "/garden.html");
        ASSERT_EQ(run.status, 0) << run.err;
        EXPECT_NE(run.out.find("Tomatoes want sun."), std::string::npos) << run.out;
    }
    EXPECT_TRUE(daemon->wait_for_log("is the page judged clean before\n")) << daemon->debug_log();
    good.add_file("garden.html", betting_page);
    fs::last_write_time(file, dated);
    RunResult changed = fetch(good, "/garden.html");
    ASSERT_EQ(changed.status, 0) << changed.err;
    EXPECT_NE(changed.out.find("Offensive content found on the site"), std::string::npos)
        << changed.out;
    EXPECT_EQ(changed.out.find("place your bets"), std::string::npos) << changed.out;
}

// Inside the tunnel as in plain HTTP: an exact entry covers its URL with any query and fragment, a
// target that peers could read otherwise gets 400, and the origin is told the host that was judged,
// whatever Host the client wrote beside an absolute URL.
TEST_F(TlsInspection, EverySpellingOfAListedUrlIsJudgedAndTheOriginToldTheJudgedHost)
{
    const std::string authority = "localhost:" + std::to_string(good.port());
    struct Row {
        const char *target;
        const char *shows;
    };
    const Row rows[] = {
        {"/casino.html?", "Black Listed URL  in category Gambling"},
        {"/casino.html?x=1", "Black Listed URL  in category Gambling"},
        {"/casino.html#x", "Black Listed URL  in category Gambling"},
        {"/casino.html/?x=1", "Black Listed URL  in category Gambling"},
        {"/casino.html%3Fx=1", "Black Listed URL  in category Gambling"},
        {"/x%3F/../casino.html", "400 Bad Request"},
        {"/x\\..\\casino.html", "400 Bad Request"},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.target);
        RunResult run = fetch(good, "/page.html", {"--request-target", row.target});
        ASSERT_EQ(run.status, 0) << run.err << daemon->debug_log();
        EXPECT_NE(run.out.find(row.shows), std::string::npos) << run.out;
        EXPECT_EQ(run.out.find("Tomatoes want sun."), std::string::npos) << run.out;
    }
    EXPECT_EQ(good.access_log().find("casino.html"), std::string::npos) << good.access_log();
    RunResult fragment = fetch(good, "/page.html", {"--request-target", "/page.html#casino"});
    EXPECT_NE(fragment.out.find("Tomatoes want sun."), std::string::npos) << fragment.out;
    EXPECT_EQ(good.access_log().find('#'), std::string::npos) << good.access_log();

    RunResult fronted = fetch(good, "/page.html",
                              {"--request-target", "https://" + authority + "/page.html", "-H",
                               "Host: casino.example"});
    ASSERT_EQ(fronted.status, 0) << fronted.err;
    EXPECT_NE(fronted.out.find("Tomatoes want sun."), std::string::npos) << fronted.out;
    const std::string log = good.access_log();
    const std::string judged = "\"" + authority + "\" \"GET https://" + authority + "/page.html";
    EXPECT_NE(log.find(judged), std::string::npos) << log;
    EXPECT_EQ(log.find("casino.example"), std::string::npos) << log;
}

// A refused HTTPS site shows the block page inside its own address: for a black-listed CONNECT host
// and for a tunnel whose ClientHello names a black-listed server. The origin is never contacted.
TEST_F(TlsInspection, RefusedHttpsSitesGetTheBlockPageInsideTls)
{
    const std::string port = std::to_string(good.port());
    const std::string proxy = "http://127.0.0.1:" + std::to_string(daemon->port());
    struct Row {
        const char *what;
        std::vector<std::string> args;
    };
    const Row rows[] = {
        {"a black-listed CONNECT host", {"https://casino.example:" + port + "/"}},
        {"a black-listed server named in the ClientHello of an allowed tunnel",
         {"--connect-to", "casino.example:" + port + ":localhost:" + port,
          "https://casino.example:" + port + "/"}},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.what);
        std::vector<std::string> args = {"-v", "--max-time", "30", "--cacert", our_ca(), "--proxy", proxy};
        args.insert(args.end(), row.args.begin(), row.args.end());
        RunResult run = curl(args);
        ASSERT_EQ(run.status, 0) << run.err << daemon->debug_log();
        EXPECT_NE(run.err.find("subject: CN=casino.example"), std::string::npos) << run.err;
        EXPECT_NE(run.out.find("Black Listed URL  in category Gambling"), std::string::npos) << run.out;
    }
    EXPECT_TRUE(daemon->wait_for_log("Refusing the tunnel with the block page inside TLS.", 2))
        << daemon->debug_log();
}

// Behind an upstream proxy the tunnel is the upstream's; the TLS to the origin goes through it.
TEST_F(TlsInspection, ThroughAnUpstreamProxyTheSameChecksHold)
{
    Squid squid;
    ASSERT_TRUE(squid.start()) << squid.failure();
    daemon.reset();
    start_daemon({"ProxyPresent = 1", "proxyip = 127.0.0.1", "proxyport = " + std::to_string(squid.port())});
    RunResult page = fetch(good, "/page.html");
    ASSERT_EQ(page.status, 0) << page.err << daemon->debug_log();
    EXPECT_NE(page.out.find("Pop-up blocker inserted by the proxy"), std::string::npos) << page.out;
    RunResult bets = fetch(good, "/bets.html");
    EXPECT_NE(bets.out.find("Offensive content found on the site in category Gambling"),
              std::string::npos) << bets.out;
    RunResult untrusted = fetch(unknown_issuer, "/page.html");
    EXPECT_NE(untrusted.out.find("certificate is not signed by an authority this proxy trusts"),
              std::string::npos) << untrusted.out;
}

// The decrypted body is what the anti-virus daemon scans.
TEST_F(TlsInspection, AVirusOverHttpsIsRefusedByTheScanner)
{
    TempDir clamd_dir("vt-clamd");
    vetrel::test::ClamdLauncher clamd(clamd_dir.path(), clamd_dir.path() + "/clamd.sock");
    ASSERT_TRUE(clamd.ready()) << clamd.error();
    TempDir scan_dir("vt-scan");
    good.add_file("eicar.com", vetrel::test::eicar_text());
    daemon.reset();
    start_daemon({"virusscan = 1", "DoClamScan = 1", "VIRFILE_DIR = " + scan_dir.path() + "/"},
                 [&](const std::string &root) {
                     const std::filesystem::path socket = root + VETREL_TOVAC_SOCKET;
                     std::filesystem::create_directories(socket.parent_path());
                     std::filesystem::create_symlink(clamd_dir.path() + "/clamd.sock", socket);
                 });
    RunResult infected = fetch(good, "/eicar.com");
    ASSERT_EQ(infected.status, 0) << infected.err;
    EXPECT_NE(infected.out.find("Content is infected"), std::string::npos) << infected.out;
    EXPECT_EQ(infected.out.find("EICAR-STANDARD"), std::string::npos) << infected.out;
    RunResult clean = fetch(good, "/page.html");
    EXPECT_NE(clean.out.find("Tomatoes want sun."), std::string::npos) << clean.out;
}

// tls_noinspect: the tunnel goes on after the server name check, and the client sees the site's
// own certificate. tls_noverify: the site is inspected without asking its certificate to verify.
TEST_F(TlsInspection, ListedDomainsAreTunnelledOrNotVerified)
{
    daemon.reset();
    start_daemon({"tls_noinspect = .LocalHost"});
    RunResult tunnelled = fetch(good, "/page.html", {}, origins.ca());
    ASSERT_EQ(tunnelled.status, 0) << tunnelled.err;
    EXPECT_NE(tunnelled.err.find("issuer: CN=Test origin CA"), std::string::npos) << tunnelled.err;
    EXPECT_EQ(tunnelled.out, clean_page);
    EXPECT_TRUE(daemon->wait_for_log("STATUS:TUNNELED,HTTPS REQUEST")) << daemon->debug_log();

    daemon.reset();
    start_daemon({"tls_noverify = localhost"});
    RunResult unverified = fetch(unknown_issuer, "/page.html");
    ASSERT_EQ(unverified.status, 0) << unverified.err;
    EXPECT_NE(unverified.err.find("issuer: CN=Vetrel"), std::string::npos) << unverified.err;
    EXPECT_NE(unverified.out.find("Tomatoes want sun."), std::string::npos) << unverified.out;
    EXPECT_NE(unverified.out.find("Pop-up blocker inserted by the proxy"), std::string::npos);
}

// An exemption is for one site: the host the tunnel leads to and the server its ClientHello names
// must be covered by the same tls_noinspect (or tls_noverify) entry. Otherwise a client names an
// exempt site in its handshake to reach any other host uninspected (or unverified); the tunnel is
// inspected, and the origin's certificate verified, instead. Without a name in the ClientHello
// the tunnel's own host decides. Every tunnel here leads to localhost; behind Squid too.
TEST_F(TlsInspection, AnExemptionHoldsOnlyWhereTheHostAndTheNamedServerAreOneListedSite)
{
    struct Row {
        const char *what;
        std::vector<std::string> settings;
        const Nginx *origin;
        const char *named;   // the server the client's ClientHello names; "": an address, no name
        const char *issuer;  // of the certificate the client is shown
        const char *shows;   // in the answer
        bool behind_squid = false;
    };
    const char *const ours = "issuer: CN=Vetrel";
    const char *const the_origins = "issuer: CN=Test origin CA";
    const char *const inspected_page = "Pop-up blocker inserted by the proxy";
    const Row rows[] = {
        {"an allowed host, the handshake naming an uninspected site", {"tls_noinspect = other.test"},
         &wrong_name, "other.test", ours, inspected_page},
        {"the same behind Squid", {"tls_noinspect = other.test"}, &wrong_name, "other.test", ours,
         inspected_page, true},
        {"two uninspected sites, each on an entry of its own",
         {"tls_noinspect = localhost, other.test"}, &wrong_name, "other.test", ours, inspected_page},
        {"an uninspected host, the handshake naming another site", {"tls_noinspect = localhost"},
         &wrong_name, "other.test", ours, inspected_page},
        {"control: an uninspected host, the handshake naming it", {"tls_noinspect = localhost"},
         &good, "localhost", the_origins, clean_page.c_str()},
        {"control: a sub-domain of the same entry named", {"tls_noinspect = localhost"}, &good,
         "www.localhost", the_origins, clean_page.c_str()},
        {"control: no name in the handshake, an uninspected host", {"tls_noinspect = 127.0.0.1"},
         &good, "", the_origins, clean_page.c_str()},
        {"an allowed host, the handshake naming an unverified site", {"tls_noverify = other.test"},
         &unknown_issuer, "other.test", ours,
         "certificate is not signed by an authority this proxy trusts"},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.what);
        std::unique_ptr<Squid> squid;
        std::vector<std::string> settings = row.settings;
        if (row.behind_squid) {
            squid = std::make_unique<Squid>();
            ASSERT_TRUE(squid->start()) << squid->failure();
            settings.insert(settings.end(), {"ProxyPresent = 1", "proxyip = 127.0.0.1",
                                             "proxyport = " + std::to_string(squid->port())});
        }
        daemon.reset();
        start_daemon(settings);
        const std::string port = std::to_string(row.origin->port());
        // -k: the client takes whichever certificate it is shown, so that the issuer tells who
        // answered the handshake.
        std::vector<std::string> args = {"-v", "-k", "--max-time", "30", "--proxy",
                                         "http://127.0.0.1:" + std::to_string(daemon->port())};
        if (*row.named) {
            args.insert(args.end(), {"--connect-to", std::string(row.named) + ":" + port +
                                                         ":localhost:" + port,
                                     "https://" + std::string(row.named) + ":" + port + "/page.html"});
        } else {
            args.push_back("https://127.0.0.1:" + port + "/page.html");
        }
        RunResult run = curl(args);
        ASSERT_EQ(run.status, 0) << run.err << daemon->debug_log();
        EXPECT_NE(run.err.find(row.issuer), std::string::npos) << run.err;
        EXPECT_NE(run.out.find(row.shows), std::string::npos) << run.out;
        const bool tunnelled = std::string_view(row.issuer) == the_origins;
        EXPECT_EQ(count_of(daemon->debug_log(), "STATUS:TUNNELED,HTTPS REQUEST"), tunnelled ? 1 : 0)
            << daemon->debug_log();
    }
}

TEST_F(TlsInspection, AnOriginWhoseCertificateDoesNotVerifyGetsAPageThatSaysWhy)
{
    struct Row {
        const char *what;
        const Nginx *origin;
        const char *says;
    };
    const Row rows[] = {
        {"a certificate for another name", &wrong_name, "certificate is for another name"},
        {"an expired certificate", &expired, "certificate has expired"},
        {"a certificate nobody trusted signed", &unknown_issuer,
         "certificate is not signed by an authority this proxy trusts"},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.what);
        RunResult run = fetch(*row.origin, "/page.html");
        ASSERT_EQ(run.status, 0) << run.err;
        EXPECT_EQ(run.out.find("Tomatoes want sun."), std::string::npos) << run.out;
        EXPECT_NE(run.out.find(row.says), std::string::npos) << run.out;
    }
}

// A real browser that trusts our CA (in its NSS database, as an administrator installs it) loads
// an inspected page and a refused one through the proxy. The screenshots go to the test's working
// directory (browser-screenshots/), for a person to look at; the DOM says what rendered.
TEST_F(TlsInspection, ABrowserTrustingOurCaShowsThePageAndTheBlockPageInsideTheSite)
{
    const std::string chromium = find_program("chromium");
    ASSERT_FALSE(chromium.empty()) << "chromium is not installed (scripts/setup installs it)";
    TempDir home("vetrel-browser");
    const std::string nss = "sql:" + home.path() + "/.pki/nssdb";
    std::filesystem::create_directories(home.path() + "/.pki/nssdb");
    RunResult made = run_program({"certutil", "-d", nss, "-N", "--empty-password"});
    ASSERT_EQ(made.status, 0) << made.err;
    RunResult added = run_program({"certutil", "-d", nss, "-A", "-t", "C,,", "-n", "vetrel", "-i", our_ca()});
    ASSERT_EQ(added.status, 0) << added.err;
    std::filesystem::create_directories("browser-screenshots");

    struct Row {
        const char *name;
        const char *path;
        const char *rendered;
    };
    const Row rows[] = {
        {"inspected-page", "/page.html", "Tomatoes want sun."},
        {"blocked-page", "/bets.html", "Offensive content found on the site in category Gambling"},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        const std::string url = "https://localhost:" + std::to_string(good.port()) + row.path;
        std::vector<std::string> browser = {
            "env", "HOME=" + home.path(), chromium, "--headless=new", "--disable-gpu",
            "--disable-quic", "--no-first-run", "--disable-background-networking",
            "--disable-component-update", "--disable-sync",
            "--user-data-dir=" + home.path() + "/profile-" + row.name,
            "--proxy-server=http://127.0.0.1:" + std::to_string(daemon->port()),
            "--proxy-bypass-list=<-loopback>", "--window-size=1024,768"};
        if (geteuid() == 0)
            browser.push_back("--no-sandbox");
        std::vector<std::string> dump = browser;
        dump.insert(dump.end(), {"--dump-dom", url});
        RunResult dom = run_program(dump, 120s);
        ASSERT_EQ(dom.status, 0) << dom.err;
        EXPECT_NE(dom.out.find(row.rendered), std::string::npos) << dom.out << dom.err;
        std::vector<std::string> shot = browser;
        const std::string picture = std::filesystem::absolute(
            std::string("browser-screenshots/") + row.name + ".png").string();
        shot.insert(shot.end(), {"--screenshot=" + picture, url});
        RunResult taken = run_program(shot, 120s);
        EXPECT_EQ(taken.status, 0) << taken.err;
        EXPECT_TRUE(std::filesystem::exists(picture)) << taken.err;
        std::printf("screenshot of %s: %s\n", url.c_str(), picture.c_str());
    }
}

}  // namespace
