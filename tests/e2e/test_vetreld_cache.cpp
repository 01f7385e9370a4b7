// vetreld and the verdict cache: the daemon starts each run and each reload of the lists with an
// empty cache, --dump-cache prints the records under the configured root, and a cache hit renews
// its record only when the record is old.
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <signal.h>
#include <string>

#include <gdbm.h>
#include <gtest/gtest.h>

#include "canned_origin.h"
#include "peers.h"
#include "vetreld_harness.h"
#include "vetrel/dbcache.h"
#include "vetrel/paths.h"

namespace {

using namespace vetrel::e2e;

const std::string dash_line = std::string(51, '-') + "\n";

TEST(VetreldCache, CreatedAtStartAndDumped)
{
    Vetreld daemon;
    ASSERT_TRUE(daemon.start()) << daemon.failure();
    ASSERT_EQ(daemon.stop(), 0);
    const std::string cache = daemon.root() + VETREL_CACHE_FILE;
    ASSERT_EQ(access(cache.c_str(), R_OK | W_OK), 0);

    RunResult empty = run_vetreld({"-c", daemon.config_path(), "--dump-cache"});
    EXPECT_EQ(empty.status, 0) << empty.err;
    EXPECT_EQ(empty.err, dash_line);

    ASSERT_EQ(InsertTok("www.example.com/a", "784111777170000000000", cache.c_str()), 1);
    RunResult one = run_vetreld({"-c", daemon.config_path(), "--dump-cache"});
    EXPECT_EQ(one.status, 0) << one.err;
    EXPECT_EQ(one.err, dash_line + "|www.example.com/a\t\t|784111777170000000000\t\t|\n" + dash_line);
    EXPECT_EQ(one.out, "");

    ASSERT_EQ(unlink(cache.c_str()), 0);
    RunResult missing = run_vetreld({"-c", daemon.config_path(), "--dump-cache"});
    EXPECT_EQ(missing.status, 1);
    EXPECT_NE(missing.err.find("no readable verdict cache at " + cache), std::string::npos) << missing.err;
}

// The one record that --dump-cache shows: its key and value.
std::pair<std::string, std::string> only_record(const Vetreld &daemon)
{
    RunResult dump = run_vetreld({"-c", daemon.config_path(), "--dump-cache"});
    std::size_t start = dump.err.find("\n|");
    if (start == std::string::npos)
        return {};
    std::size_t key_end = dump.err.find("\t\t|", start);
    std::size_t value_end = dump.err.find("\t\t|", key_end + 3);
    return {dump.err.substr(start + 2, key_end - start - 2),
            dump.err.substr(key_end + 3, value_end - key_end - 3)};
}

// Rewrites the store time of the record under key (its ten digits after the date's), keeping the
// rest of the stored value, the digest of the body judged included.
void age_record(const std::string &cache, const std::string &key, std::size_t date_digits,
                long stored_at)
{
    GDBM_FILE file = gdbm_open(cache.c_str(), 0, GDBM_WRITER, 0600, nullptr);
    ASSERT_NE(file, nullptr);
    datum name{const_cast<char *>(key.c_str()), static_cast<int>(key.size() + 1)};
    datum value = gdbm_fetch(file, name);
    ASSERT_NE(value.dptr, nullptr);
    std::string stored(value.dptr, static_cast<std::size_t>(value.dsize));
    std::free(value.dptr);
    stored.replace(date_digits, 10, std::to_string(stored_at));
    datum changed{stored.data(), static_cast<int>(stored.size())};
    EXPECT_EQ(gdbm_store(file, name, changed, GDBM_REPLACE), 0);
    gdbm_close(file);
}

TEST(VetreldCache, AHitRenewsItsRecordOnlyWhenTheRecordIsOld)
{
    const std::string modified = "Tue, 01 Dec 2026 10:00:00 GMT";
    CannedOrigin origin({{"/page.html", "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\n"
                                         "Last-Modified: " + modified + "\r\nContent-Length: 5\r\n\r\nhello"}});
    Vetreld daemon({"contentcheck = 1"});
    ASSERT_TRUE(daemon.start()) << daemon.failure();
    const std::string cache = daemon.root() + VETREL_CACHE_FILE;
    auto fetch = [&] {
        RunResult run = curl(through_proxy(daemon.port(), {"--max-time", "30", origin.url("/page.html")}));
        EXPECT_EQ(run.status, 0) << run.err;
        EXPECT_EQ(run.out, "hello");
    };
    fetch();  // a miss: the page is judged and its clean verdict stored
    const auto [key, first] = only_record(daemon);
    ASSERT_FALSE(key.empty()) << "no record was stored";
    const std::string date = std::to_string(convertTimeToEpoch(modified.c_str()));
    ASSERT_EQ(first.substr(0, date.size()), date);
    ASSERT_EQ(first.back(), '0');

    struct Case {
        const char *label;
        long age;      // of the record's store time, in seconds
        bool renewed;  // the hit stores the record again
    } cases[] = {
        {"stored a minute ago", 60, false},
        {"stored two hours ago", 7200, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.label);
        const long stored_at = static_cast<long>(std::time(nullptr)) - c.age;
        age_record(cache, key, date.size(), stored_at);
        const std::string planted = only_record(daemon).second;
        const long before = static_cast<long>(std::time(nullptr));
        fetch();  // a hit: the same body, delivered on the clean verdict
        EXPECT_TRUE(daemon.wait_for_log("is the page judged clean before\n")) << daemon.debug_log();
        const std::string after = only_record(daemon).second;
        if (!c.renewed) {
            EXPECT_EQ(after, planted);
        } else {
            ASSERT_EQ(after.size(), planted.size()) << after;
            const long renewed_at = std::stol(after.substr(date.size(), after.size() - date.size() - 1));
            EXPECT_GE(renewed_at, before);
        }
    }
    EXPECT_EQ(origin.requests("/page.html"), 3);
}

// A verdict speaks for the lists it was judged under: a page cached as clean before a restart or a
// reload (an added phrase, a new category) is examined again by the lists now in force.
TEST(VetreldCache, EachRunAndEachReloadBeginWithoutVerdicts)
{
    const std::string modified = "Tue, 01 Dec 2026 10:00:00 GMT";
    CannedOrigin origin({{"/page.html", "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\n"
                                         "Last-Modified: " + modified + "\r\nContent-Length: 5\r\n\r\nhello"}});
    Vetreld daemon({"contentcheck = 1"});
    ASSERT_TRUE(daemon.start()) << daemon.failure();
    auto fetch_leaves_a_verdict = [&] {
        RunResult run = curl(through_proxy(daemon.port(), {"--max-time", "30", origin.url("/page.html")}));
        ASSERT_EQ(run.status, 0) << run.err;
        ASSERT_FALSE(only_record(daemon).first.empty()) << "the clean page left no verdict";
    };
    fetch_leaves_a_verdict();
    daemon.signal(SIGHUP);
    ASSERT_TRUE(daemon.wait_for_log("verdict cache emptied for the new lists\n")) << daemon.debug_log();
    EXPECT_TRUE(only_record(daemon).first.empty()) << "a verdict survived the reload";

    fetch_leaves_a_verdict();
    ASSERT_EQ(daemon.stop(), 0);
    ASSERT_TRUE(daemon.start()) << daemon.failure();
    EXPECT_TRUE(only_record(daemon).first.empty()) << "a verdict of the earlier run survived the start";
    EXPECT_EQ(daemon.stop(), 0);
}

}  // namespace
