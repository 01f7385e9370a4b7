// The access log: every request the proxy answers leaves one CSV record, and vt_tablegen sorts
// those records into its violation, infection and access tables.
#include <unistd.h>

#include <chrono>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "canned_origin.h"
#include "peers.h"
#include "processes.h"
#include "test_support.h"
#include "vetrel/paths.h"
#include "vetreld_harness.h"

namespace {

using namespace vetrel::e2e;
using namespace std::chrono_literals;

// The fields of one record written in the log's dialect (every field quoted).
std::vector<std::string> fields_of(const std::string &line)
{
    // Quotes only switch the state and are not kept, so a comma inside them is text: "a""b","c,d"
    // gives a"b and c,d. An empty line gives one empty field.
    std::vector<std::string> fields;
    std::string field;
    bool quoted = false;
    for (std::size_t i = 0; i < line.size(); ++i) {
        char c = line[i];
        // A doubled quote inside a quoted field stands for one quote; this test must come before
        // the next one, which would take the first of the pair for the end of the field.
        if (quoted && c == '"' && i + 1 < line.size() && line[i + 1] == '"') {
            field += '"';
            ++i;
        } else if (c == '"') {
            quoted = !quoted;
        } else if (c == ',' && !quoted) {
            fields.push_back(field);
            field.clear();
        } else {
            field += c;
        }
    }
    fields.push_back(field);
    return fields;
}

// One line is one record, so a line break inside a quoted field would split it in two.
std::vector<std::vector<std::string>> records_of(const std::string &log)
{
    std::vector<std::vector<std::string>> records;
    std::istringstream lines(log);
    for (std::string line; std::getline(lines, line);)
        records.push_back(fields_of(line));
    return records;
}

// vt_tablegen as ctest runs programs of this build (through the emulator when there is one).
RunResult run_tablegen(const std::string &csv, const std::string &target)
{
    return run_to_end(emulated_command(VT_TABLEGEN_PROGRAM, {csv, target}), 60s);
}

// Positions of the fields in a record, from 0 to 10; the order must follow the log's columns. The
// loops below declare a local variable named client, which hides the enumerator only inside their
// bodies.
enum Column { conn, pid, time, size, client, contenttype, status, categ, reason, domain, url };

TEST(AccessLog, EveryAnswerIsRecordedAndTheReportTablesSortThem)
{
    const std::string page = "<html><body>a plain page</body></html>\n";
    CannedOrigin origin({{"/page", response_with_length(page, "text/html; charset=utf-8")},
                         {"/banned/x", response_with_length("never\n", "text/html")}});
    // The category's files share the name "banned", the first word of its line; the second word,
    // "Banned", is what the record later shows as the reason.
    Vetreld daemon({"access_log = access.csv", "urlcheck = 1", "blacklist_category = banned Banned"});
    const std::string lists = daemon.root() + VETREL_CONFIG_DIR;
    // Host and path are matched together, so only the origin's URLs below /banned are caught and
    // /page passes.
    vetrel::test::write_file(lists + "banned.url.orig", "127.0.0.1/banned*\n");
    vetrel::test::write_file(lists + "banned.dom", "");
    vetrel::test::write_file(lists + "banned.phrase", "");
    ASSERT_TRUE(daemon.start()) << daemon.failure();

    // Requests go one at a time, and the count waited for grows with them: the second round needs
    // the message twice. That fixes the order of the records and lets the log be read after both
    // connections are done.
    int answered = 0;
    for (const std::string path : {"/page", "/banned/x"}) {
        int client = connect_loopback(daemon.port());
        ASSERT_GE(client, 0);
        ASSERT_TRUE(send_all(client, proxy_get(origin.url(path))));
        read_response(client, 30s);
        close(client);
        ASSERT_TRUE(daemon.wait_for_log("connectionHandle returned", ++answered));
    }

    const std::string log_path = daemon.dir() + "/access.csv";
    const auto records = records_of(vetrel::test::read_file(log_path));
    ASSERT_EQ(records.size(), 2u) << vetrel::test::read_file(log_path);
    for (const auto &record : records) {
        // Checked with ASSERT, as the lines below index the record by column.
        ASSERT_EQ(record.size(), 11u);
        EXPECT_EQ(record[client], "127.0.0.1");
        EXPECT_EQ(record[domain], "127.0.0.1");
        EXPECT_FALSE(record[time].empty());
        EXPECT_GT(std::stol(record[pid]), 0);
    }
    EXPECT_EQ(records[0][url], origin.url("/page"));
    EXPECT_EQ(records[0][status], "passed");
    // The origin sent "text/html; charset=utf-8"; the record holds the type without its parameter.
    EXPECT_EQ(records[0][contenttype], "text/html");
    // The size is that of the body alone, 39 bytes here, without the header.
    EXPECT_EQ(records[0][size], std::to_string(page.size()));
    EXPECT_EQ(records[0][categ], "");
    EXPECT_EQ(records[1][url], origin.url("/banned/x"));
    EXPECT_EQ(records[1][status], "blocked");
    EXPECT_EQ(records[1][categ], "Black listed");
    EXPECT_EQ(records[1][reason], "Banned");
    // The origin's 6-byte body is not counted, because the request was stopped before it reached
    // the origin, as the next check shows.
    EXPECT_EQ(records[1][size], "0");
    EXPECT_EQ(origin.requests("/banned/x"), 0);

    TempDir tables("vetrel-tables");
    RunResult run = run_tablegen(log_path, tables.path());
    ASSERT_EQ(run.status, 0) << run.out << run.err;
    const std::string violations = vetrel::test::read_file(tables.path() + "/V_0001_violation_log.html");
    const std::string infections = vetrel::test::read_file(tables.path() + "/V_0002_infection_log.html");
    const std::string accesses = vetrel::test::read_file(tables.path() + "/A_0001_access_log.html");
    EXPECT_EQ(count_of(violations, "<TR"), 2) << violations;   // the head's row and one record
    EXPECT_NE(violations.find("Black listed"), std::string::npos) << violations;
    // One row is the table's head, so no record was sorted in here.
    EXPECT_EQ(count_of(infections, "<TR"), 1) << infections;
    // The head and the record of /page; the blocked request must not appear a second time among
    // the accesses.
    EXPECT_EQ(count_of(accesses, "<TR"), 2) << accesses;
    EXPECT_NE(accesses.find(origin.url("/page")), std::string::npos) << accesses;
    EXPECT_EQ(accesses.find("/banned/x"), std::string::npos) << accesses;
}

// A client chooses the host that a record shows, and an origin the content type: a text that a
// spreadsheet would run as a formula is written with a leading apostrophe, and vt_tablegen tables
// it as written. Targets that name no host a peer reads alike ("=1+1") never reach the log: they
// are refused before they are read. In upstream mode, so that no name of these is ever resolved.
TEST(AccessLog, AFormulaInARequestIsRecordedAndTabledAsText)
{
    const std::string page = "<html><body>a page</body></html>\n";
    CannedOrigin upstream({{"/page", response_with_length(page, "+sum/x")},
                           {"/page.html", response_with_length(page, "text/html")}});
    // The canned origin plays the upstream proxy, so the made-up host names below go to it
    // unresolved. Port 25 is blocked so that a CONNECT can leave a violation record without any
    // connection to its target.
    Vetreld daemon({"access_log = access.csv", "ProxyPresent = 1", "proxyip = 127.0.0.1",
                    "proxyport = " + std::to_string(upstream.port()), "block_ports = 1",
                    "blockedports = 25"});
    ASSERT_TRUE(daemon.start()) << daemon.failure();
    const std::string requests[] = {
        "CONNECT -2-3:25 HTTP/1.1\r\nHost: -2-3:25\r\n\r\n",
        "GET http://-sum.test/page HTTP/1.0\r\n\r\n",
        "GET http://-sum.test/page.html HTTP/1.0\r\n\r\n",
        "CONNECT =1+1:25 HTTP/1.1\r\nHost: =1+1:25\r\n\r\n",
    };
    // The refused fourth request is waited for as well, so its absence from the log is certain
    // when the log is read and not a matter of timing.
    int answered = 0;
    for (const std::string &request : requests) {
        int client = connect_loopback(daemon.port());
        ASSERT_GE(client, 0);
        ASSERT_TRUE(send_all(client, request));
        read_response(client, 30s);
        close(client);
        ASSERT_TRUE(daemon.wait_for_log("connectionHandle returned", ++answered));
    }

    const std::string log_path = daemon.dir() + "/access.csv";
    const std::string log = vetrel::test::read_file(log_path);
    const auto records = records_of(log);
    // Four requests, three records: the CONNECT to "=1+1:25" leaves none.
    ASSERT_EQ(records.size(), 3u) << log;
    // The target of a CONNECT has no scheme, so the URL field itself starts with the minus sign
    // and gets the apostrophe, just as the domain does.
    EXPECT_EQ(records[0][url], "'-2-3:25");
    EXPECT_EQ(records[0][domain], "'-2-3");
    EXPECT_EQ(records[0][categ], "blocked port");
    // This URL starts with "http" and stays as it is, while the domain taken from it starts with a
    // minus sign and is changed.
    EXPECT_EQ(records[1][url], "http://-sum.test/page");
    EXPECT_EQ(records[1][domain], "'-sum.test");
    EXPECT_EQ(records[1][status], "passed");
    // The type comes from the upstream's answer, "+sum/x", so text chosen by an origin is treated
    // like text chosen by a client.
    EXPECT_EQ(records[1][contenttype], "'+sum/x");
    EXPECT_EQ(records[2][domain], "'-sum.test");

    TempDir tables("vetrel-tables");
    RunResult run = run_tablegen(log_path, tables.path());
    ASSERT_EQ(run.status, 0) << run.out << run.err;
    const std::string violations =
        vetrel::test::read_file(tables.path() + "/V_0001_violation_log.html");
    const std::string accesses =
        vetrel::test::read_file(tables.path() + "/A_0001_access_log.html");
    // The program also prints the sorted records, separated by tabs: category, reason (here the
    // port), domain and URL, with the apostrophes carried over from the log.
    EXPECT_NE(run.out.find("\tblocked port\t25\t'-2-3\t'-2-3:25\n"), std::string::npos) << run.out;
    // In the page the apostrophe is a character reference, shown as written; so is every other
    // character that HTML would read.
    EXPECT_NE(violations.find("title=&#39;-2-3:25><font color='#000080'>&#39;-2-3</font>"),
              std::string::npos)
        << violations;
    EXPECT_NE(accesses.find("<font color='#000080'>&#39;-sum.test</font>"), std::string::npos)
        << accesses;

    // The administrator's report page holds the tables as vt_tablegen wrote them.
    const std::string out = tables.path() + "/report";
    // Python runs directly, without the emulator; vt_report is handed the command for vt_tablegen
    // as one argument, emulator and program joined by a space.
    RunResult report =
        run_to_end({"/usr/bin/python3", VETREL_SOURCE_DIR "/report/vt_report", log_path, out,
                    "--tablegen", std::string(VETREL_EMULATOR) + " " + VT_TABLEGEN_PROGRAM},
                   60s);
    ASSERT_EQ(report.status, 0) << report.out << report.err;
    const std::string index = vetrel::test::read_file(out + "/index.html");
    EXPECT_NE(index.find("<font color='#000080'>&#39;-2-3</font>"), std::string::npos) << index;
    EXPECT_NE(index.find("<font color='#000080'>&#39;-sum.test</font>"), std::string::npos)
        << index;
    // A raw apostrophe before a minus sign would mean that a field reached the page without being
    // escaped. The quotes around the colour values are followed by "#" or ">", so they do not
    // match.
    EXPECT_EQ(index.find("'-"), std::string::npos) << index;
}

// The report page as a browser builds it: the log's three tables in one page, with their rows,
// and nothing that a hostile URL or host name puts in a record turns into markup.
TEST(AccessReport, ABrowserShowsTheThreeTablesAndNoInjectedMarkup)
{
    const std::string chromium = find_program("chromium");
    if (chromium.empty())
        GTEST_SKIP() << "chromium is not installed (scripts/setup installs it)";
    TempDir work("vetrel-report");
    const std::string csv = work.path() + "/access.csv";
    // Tries several ways out of the page's text: a quote and ">" to leave a quoted attribute, a
    // script that would change the title, an image with an error handler, and after a space a
    // handler that would become an attribute of its own if the value stood unquoted.
    const std::string hostile = "http://evil.test/\"><script>document.title='pwned'</script>"
                                "<img src=x onerror=alert(1)> onmouseover=alert(2)";
    std::string log;
    // Writes the dialect that fields_of reads: each field is quoted and its quotes are doubled, so
    // a"b becomes "a""b".
    auto record = [](std::vector<std::string> fields) {
        std::string line;
        for (std::string &field : fields) {
            std::string quoted;
            for (char c : field)
                quoted += c == '"' ? std::string("\"\"") : std::string(1, c);
            // An empty line marks the first field. After that the line holds at least a pair of
            // quotes, so a comma follows even when the first field was empty.
            line += (line.empty() ? "\"" : ",\"") + quoted + "\"";
        }
        return line + "\n";
    };
    // Records 1 and 5 passed, 2 and 4 are violations and 3 is an infection, which gives the 2, 2
    // and 1 expected below. The category "infected" is what sets record 3 apart from the other
    // blocked ones.
    log += record({"1", "100", "2026-12-15 08:00:01", "5120", "10.0.0.7", "text/html", "passed", "",
                   "", "news.test", "http://news.test/"});
    log += record({"2", "100", "2026-12-15 08:00:02", "0", "10.0.0.7", "", "blocked", "Black listed",
                   "Gambling", "casino.test", "http://casino.test/"});
    log += record({"3", "101", "2026-12-15 08:00:03", "0", "10.0.0.8", "application/octet-stream",
                   "blocked", "infected", "Eicar-Test-Signature", "files.test", "http://files.test/x.com"});
    // Markup stands in the category, the reason and the host as well as in the URL, so a field
    // written without escaping would add an element counted below. Record 5 brings the same URL
    // into the access table.
    log += record({"4", "101", "2026-12-15 08:00:04", "0", "10.0.0.8", "", "blocked",
                   "blocked port <em>8080</em>", "<i>8080</i>", "evil<em>.test", hostile});
    log += record({"5", "102", "2026-12-15 08:00:05", "2048", "10.0.0.9", "text/html", "passed", "",
                   "", "evil.test", hostile});
    vetrel::test::write_file(csv, log);

    const std::string out = work.path() + "/report";
    std::vector<std::string> words = {"/usr/bin/python3", VETREL_SOURCE_DIR "/report/vt_report", csv, out,
                                      "--tablegen", std::string(VETREL_EMULATOR) + " " + VT_TABLEGEN_PROGRAM};
    RunResult report = run_to_end(words, 60s);
    ASSERT_EQ(report.status, 0) << report.out << report.err;

    // The browser prints the document as it stands after parsing and running scripts, so an
    // injected element or a changed title would show in its output. Its profile lies in the work
    // directory and is removed with it.
    RunResult browser = run_to_end({chromium, "--headless=new", "--no-sandbox", "--disable-gpu",
                                    "--user-data-dir=" + work.path() + "/profile",
                                    "--dump-dom", "file://" + out + "/index.html"},
                                   120s);
    ASSERT_EQ(browser.status, 0) << browser.err;
    const std::string &dom = browser.out;
    EXPECT_EQ(count_of(dom, "<table"), 3) << dom;
    EXPECT_EQ(count_of(dom, "<script"), 0) << dom;
    EXPECT_EQ(count_of(dom, "<img"), 0) << dom;
    EXPECT_EQ(count_of(dom, "<em"), 0) << dom;
    EXPECT_EQ(count_of(dom, "<i>"), 0) << dom;
    // The dump writes attributes with double quotes, so this form appears only if the handler
    // became a real attribute; as plain text it reads onmouseover=alert(2).
    EXPECT_EQ(count_of(dom, "onmouseover=\""), 0) << dom;
    EXPECT_EQ(dom.find("pwned</title>"), std::string::npos) << dom;
    // The span runs from the time of the first record to that of the last.
    EXPECT_NE(dom.find("from 2026-12-15 08:00:01 to 2026-12-15 08:00:05, 5 records"), std::string::npos) << dom;
    EXPECT_NE(dom.find("Access violations: 2"), std::string::npos) << dom;
    EXPECT_NE(dom.find("Infected contents: 1"), std::string::npos) << dom;
    EXPECT_NE(dom.find("Web pages delivered: 2"), std::string::npos) << dom;
    EXPECT_NE(dom.find("casino.test"), std::string::npos);
    EXPECT_NE(dom.find("Eicar-Test-Signature"), std::string::npos);
    // Shows that the hostile record did reach the page, so the zero counts above do not hold
    // merely because it was left out.
    EXPECT_NE(dom.find("&lt;script&gt;"), std::string::npos) << "the hostile URL is shown as text";
}

}  // namespace
