// A connection process reporting to a real vetreld: the library's own messages on the parent
// socket reach the daemon's listener, which reads each until its connection ends and applies a
// reported URL to the content category's list.
#include <cstdio>
#include <string>

#include <gtest/gtest.h>

#include "vetrel/globals.h"
#include "vetrel/parent_channel.h"
#include "vetreld_harness.h"

namespace {

using namespace vetrel::e2e;

// Points the library in this process (the "child") at the daemon's root for the test's lifetime.
class ChildOf {
public:
    explicit ChildOf(const Vetreld &daemon)
    {
        std::snprintf(vetrel_root, sizeof vetrel_root, "%s", daemon.root().c_str());
    }
    ~ChildOf() { vetrel_root[0] = '\0'; }
    ChildOf(const ChildOf &) = delete;
    ChildOf &operator=(const ChildOf &) = delete;
};

TEST(ParentReports, ReportedUrlReachesTheDaemonsList)
{
    Vetreld daemon({"phrase_category = gambling Gambling", "phrase_category = malware Malware"});
    ASSERT_TRUE(daemon.start()) << daemon.failure();
    ChildOf child(daemon);
    sendURLToParent(1, "reported.example.test/page?x=1");
    EXPECT_TRUE(
        daemon.wait_for_log("parent channel: received URL:1 reported.example.test/page?x=1\n"))
        << daemon.debug_log();
    EXPECT_TRUE(daemon.wait_for_log(
        "lists: URL reported.example.test/page?x=1 reported for content category malware\n"))
        << daemon.debug_log();
}

TEST(ParentReports, CacheCountMessagesAreUnderstood)
{
    Vetreld daemon;
    ASSERT_TRUE(daemon.start()) << daemon.failure();
    ChildOf child(daemon);
    addtoURL_CACHESIZE("counted.example.test/");
    EXPECT_TRUE(daemon.wait_for_log(
        "parent channel: received ADD:counted.example.test/, URL cache count 1\n"))
        << daemon.debug_log();
    deletefromURL_CACHESIZE();
    EXPECT_TRUE(daemon.wait_for_log("parent channel: received DEL:, URL cache count 0\n"))
        << daemon.debug_log();
    EXPECT_EQ(daemon.debug_log().find("unreadable message"), std::string::npos);
}

}  // namespace
