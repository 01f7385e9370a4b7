// vetreld and the verdict cache: the daemon creates an empty cache at start, and --dump-cache
// prints the records under the configured root.
#include <unistd.h>

#include <string>

#include <gtest/gtest.h>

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

}  // namespace
