// The URL verdict cache on a real gdbm file: stores and checks, the date rule, key limits, records
// written by other programs, files that cannot be opened, and many processes at once.
#include <fcntl.h>
#include <gdbm.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <functional>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "test_support.h"
#include "vetrel/dbcache.h"
#include "vetrel/paths.h"
#include "vetrel/vetrel.h"

namespace {

using vetrel::test::LogCapture;
using vetrel::test::StreamCapture;
using vetrel::test::read_file;
using vetrel::test::TempRoot;
using vetrel::test::write_file;

bool create_empty_database(const std::string &path)
{
    GDBM_FILE file = gdbm_open(path.c_str(), 0, GDBM_NEWDB, 0666, nullptr);
    if (!file)
        return false;
    // The file has to be closed before the library under test opens it, since an open writer keeps
    // others out through gdbm's lock.
    gdbm_close(file);
    return true;
}

// Stores raw bytes, as a program other than the library may.
bool store_raw(const std::string &path, const std::string &key, const std::string &value)
{
    // GDBM_WRITER opens an existing file only and does not create one, so a wrong path fails here.
    GDBM_FILE file = gdbm_open(path.c_str(), 0, GDBM_WRITER, 0666, nullptr);
    if (!file)
        return false;
    // The bytes are stored exactly as given: a caller who wants the NUL that the library puts
    // after its keys has to append it. The casts are needed because datum holds a non-const
    // pointer; gdbm_store() only reads through it.
    datum k{const_cast<char *>(key.data()), static_cast<int>(key.size())};
    datum v{const_cast<char *>(value.data()), static_cast<int>(value.size())};
    int stored = gdbm_store(file, k, v, GDBM_REPLACE);
    gdbm_close(file);
    return stored == 0;
}

// Every record as raw key and value bytes; false when the file cannot be read whole.
bool read_all(const std::string &path, std::map<std::string, std::string> &records)
{
    // GDBM_XVERIFY makes gdbm check the structure of the file more thoroughly, so damage can
    // already show as a failed open.
    GDBM_FILE file = gdbm_open(path.c_str(), 0, GDBM_READER | GDBM_XVERIFY, 0666, nullptr);
    if (!file)
        return false;
    bool whole = true;
    // gdbm hands out keys and values in malloc'ed memory that the caller frees. The current key
    // must live until gdbm_nextkey() has used it to find the next one, so it is freed only after
    // that call.
    for (datum key = gdbm_firstkey(file); key.dptr;) {
        datum value = gdbm_fetch(file, key);
        // A key without a readable value marks the file as damaged, but the walk goes on and
        // collects the other records.
        if (!value.dptr)
            whole = false;
        else
            records[std::string(key.dptr, key.dsize)] = std::string(value.dptr, value.dsize);
        std::free(value.dptr);
        datum next = gdbm_nextkey(file, key);
        std::free(key.dptr);
        key = next;
    }
    gdbm_close(file);
    return whole;
}

// Runs body in a child process; its exit status (or -1 when it did not exit normally).
int in_child(const std::function<int()> &body)
{
    // Output still in the buffers would be copied into the child and could appear twice.
    std::fflush(nullptr);
    pid_t pid = fork();
    // _exit() ends the child without returning into the test, so the fixture's destructors, which
    // belong to the parent, do not run a second time.
    if (pid == 0)
        _exit(body());
    int status = 0;
    if (pid < 0 || waitpid(pid, &status, 0) != pid || !WIFEXITED(status))
        return -1;
    return WEXITSTATUS(status);
}

const std::string dash_line = std::string(51, '-') + "\n";
const char *const date_a = "Sun, 06 Nov 1994 08:49:37 GMT";
const char *const date_b = "Mon, 07 Nov 1994 08:49:37 GMT";

class DbCache : public ::testing::Test {
protected:
    void SetUp() override
    {
        // A fixed time zone keeps the expected epoch numbers the same on machines set to other
        // zones.
        setenv("TZ", "UTC", 1);
        tzset();
        ASSERT_TRUE(create_empty_database(path));
    }

    TempRoot root;
    const std::string path = root.under(VETREL_CACHE_FILE);
};

TEST_F(DbCache, StoreThenCheck)
{
    LogCapture log;
    ASSERT_EQ(addto_urlcache_db("www.example.com/index.html", date_a, 0), 1);
    ASSERT_EQ(addto_urlcache_db("www.example.com/virus.exe", date_a, 1), 1);
    ASSERT_EQ(addto_urlcache_db("www.example.com/bad.html", date_b, 2), 1);
    // The rows after the three hits cover both ways to miss: a known URL with another date or
    // none, and a URL that is not stored. "index.htm" is there because a mere prefix of a stored
    // key must not match.
    struct Case {
        const char *url;
        const char *date;
        int expected;
        const char *logged;
    } cases[] = {
        {"www.example.com/index.html", date_a, 0, "Last Modification date matched.\n"},
        {"www.example.com/virus.exe", date_a, 1, "Flag =========> 1 \n"},
        {"www.example.com/bad.html", date_b, 2, "Flag =========> 2 \n"},
        {"www.example.com/index.html", date_b, -1, "Modification date has changed.\n"},
        {"www.example.com/index.html", nullptr, -1, "Modification date has changed.\n"},
        {"www.example.com/other.html", date_a, -1, "URL Not found in Cache.\n"},
        {"www.example.com/index.htm", date_a, -1, "URL Not found in Cache.\n"},
    };
    for (const Case &c : cases) {
        // A capture of its own for each row, so that a message from an earlier row cannot satisfy
        // this one.
        LogCapture one;
        EXPECT_EQ(if_url_scanned_check_ok(c.url, c.date), c.expected) << c.url;
        EXPECT_TRUE(one.contains(c.logged)) << c.url << "\n" << one.text();
    }
}

TEST_F(DbCache, RecordLayout)
{
    // The clock is read on both sides of the store, and the time in the record must lie between
    // the two readings.
    std::time_t before = std::time(nullptr);
    ASSERT_EQ(addto_urlcache_db("host.example/a", date_a, 2), 1);
    std::time_t after = std::time(nullptr);

    std::map<std::string, std::string> records;
    ASSERT_TRUE(read_all(path, records));
    ASSERT_EQ(records.size(), 1u);
    // The key and the value carry their NULs.
    const std::string key("host.example/a\0", 15);
    ASSERT_EQ(records.count(key), 1u);
    const std::string &value = records[key];
    // The value is 9 digits of the page's date, 10 digits of the time of storing, one verdict
    // digit and a NUL: 9 + 10 + 1 + 1 = 21 bytes. The verdict is therefore at index 19.
    ASSERT_EQ(value.size(), 21u);
    EXPECT_EQ(value.back(), '\0');
    EXPECT_EQ(value.substr(0, 9), "784111777");
    long stored_at = std::stol(value.substr(9, 10));
    EXPECT_GE(stored_at, before);
    EXPECT_LE(stored_at, after);
    EXPECT_EQ(value[19], '2');

    char *found = SearchTok("host.example/a", path.c_str());
    ASSERT_NE(found, nullptr);
    // SearchTok() returns a heap copy that the caller frees; as a C string it holds the 20
    // characters before the NUL.
    EXPECT_EQ(std::string(found), value.substr(0, 20));
    std::free(found);
}

TEST_F(DbCache, StoringAgainReplaces)
{
    ASSERT_EQ(addto_urlcache_db("host.example/page", date_a, 0), 1);
    ASSERT_EQ(addto_urlcache_db("host.example/page", date_b, 1), 1);
    std::map<std::string, std::string> records;
    ASSERT_TRUE(read_all(path, records));
    EXPECT_EQ(records.size(), 1u);
    // The second store replaced the date along with the verdict, so the first date no longer
    // matches.
    EXPECT_EQ(if_url_scanned_check_ok("host.example/page", date_a), -1);
    EXPECT_EQ(if_url_scanned_check_ok("host.example/page", date_b), 1);

    ASSERT_EQ(InsertTok("k", "first", path.c_str()), 1);
    ASSERT_EQ(InsertTok("k", "second", path.c_str()), 1);
    char *found = SearchTok("k", path.c_str());
    ASSERT_NE(found, nullptr);
    EXPECT_STREQ(found, "second");
    std::free(found);
}

TEST_F(DbCache, KeyLengthLimit)
{
    // "h.example/" has 10 characters, and 246 more make 256, the longest key that is accepted.
    const std::string longest = "h.example/" + std::string(246, 'a');
    const std::string too_long = longest + "b";
    ASSERT_EQ(longest.size(), 256u);
    ASSERT_EQ(too_long.size(), 257u);

    EXPECT_EQ(addto_urlcache_db(longest.c_str(), date_a, 1), 1);
    EXPECT_EQ(if_url_scanned_check_ok(longest.c_str(), date_a), 1);

    EXPECT_EQ(addto_urlcache_db(too_long.c_str(), date_a, 1), -1);
    EXPECT_EQ(if_url_scanned_check_ok(too_long.c_str(), date_a), -1);
    EXPECT_EQ(InsertTok(too_long.c_str(), "1", path.c_str()), -1);
    EXPECT_EQ(SearchTok(too_long.c_str(), path.c_str()), nullptr);
    // For a key that is too long UpdateDB() answers 0, where the store and the check above answer
    // -1.
    EXPECT_EQ(UpdateDB(too_long.c_str(), path.c_str()), 0);

    // A stored 257-character key (written by another program) stays out of reach as well.
    ASSERT_TRUE(store_raw(path, too_long + std::string(1, '\0'), "7846000000784600000000"));
    EXPECT_EQ(SearchTok(too_long.c_str(), path.c_str()), nullptr);
    std::map<std::string, std::string> records;
    ASSERT_TRUE(read_all(path, records));
    // The two records are the 256-character URL and the raw one; the refused stores added nothing.
    EXPECT_EQ(records.size(), 2u);
}

TEST_F(DbCache, NoLastModifiedStoresNothing)
{
    LogCapture log;
    // A null date is refused before anything reaches the file, as the empty list of records shows.
    EXPECT_EQ(addto_urlcache_db("host.example/nodate", nullptr, 0), -1);
    EXPECT_TRUE(log.contains("Error In Inserting URL in cache.\n"));
    std::map<std::string, std::string> records;
    ASSERT_TRUE(read_all(path, records));
    EXPECT_TRUE(records.empty());
}

TEST_F(DbCache, DatesThatDoNotParse)
{
    // Conversion keeps what was parsed before a mismatch. A date that stops after the year gives
    // midnight, 784080000, which is 31777 seconds (8 h 49 min 37 s) before the full date. The last
    // two rows sit on the edge of 32 bits: 2147483647 is still converted, and one second later
    // gives -1.
    struct Case {
        const char *date;
        long epoch;
    } cases[] = {
        {date_a, 784111777},
        {"Sun, 06 Nov 1994 08:49:37 UTC", 784111777},  // mismatch after the seconds
        {"Sun, 06 Nov 1994", 784080000},               // stops after the year
        {"Sunday, 06 Nov 1994 08:49:37 GMT", 784111777},
        {"06 Nov 1994 08:49:37 GMT", -1},  // nothing parsed: day 0 of 1900 is out of range
        {"", -1},
        {"Tue, 19 Jan 2038 03:14:07 GMT", 2147483647},
        {"Tue, 19 Jan 2038 03:14:08 GMT", -1},
    };
    for (const Case &c : cases)
        EXPECT_EQ(convertTimeToEpoch(c.date), c.epoch) << c.date;

    // Only equality of the conversions counts: two unreadable dates are the same date.
    ASSERT_EQ(addto_urlcache_db("host.example/odd", "yesterday", 2), 1);
    EXPECT_EQ(if_url_scanned_check_ok("host.example/odd", "not a date"), 2);
    EXPECT_EQ(if_url_scanned_check_ok("host.example/odd", date_a), -1);
}

TEST_F(DbCache, RecordsOfOtherPrograms)
{
    const std::string nul(1, '\0');
    // The verdict is read from the last character and the date from the start of the value. In u4
    // the first 31 characters are 784111777 and 22 nines, so the verdict read is 9 and is refused.
    // In u6 the value starts with 784111777, which is enough for the date, and its last character
    // gives verdict 0.
    struct Case {
        const char *what;
        const char *url;
        std::string value;
        int expected;
    } cases[] = {
        {"verdict digit out of range", "u1", "78411177717000000005" + nul, -1},
        {"value that is not a verdict", "u2", "784111777x" + nul, -1},
        {"value without its NUL", "u3", "78411177717000000001", 1},
        // Only the first 31 characters count: their last one is a 9.
        {"value longer than 31 characters", "u4", "784111777" + std::string(40, '9') + "0" + nul, -1},
        {"empty value", "u5", "", -1},
        {"date of another epoch that starts alike", "u6", "7841117770" + nul, 0},
    };
    for (const Case &c : cases) {
        ASSERT_TRUE(store_raw(path, c.url + nul, c.value)) << c.what;
        EXPECT_EQ(if_url_scanned_check_ok(c.url, date_a), c.expected) << c.what;
    }

    // A value without a NUL comes back as exactly its stored bytes.
    ASSERT_TRUE(store_raw(path, std::string("raw\0", 4), "abc"));
    // The stored value has no terminator of its own, so SearchTok() must add one for the
    // comparison below to stop after "abc".
    char *found = SearchTok("raw", path.c_str());
    ASSERT_NE(found, nullptr);
    EXPECT_STREQ(found, "abc");
    std::free(found);
}

TEST_F(DbCache, DeleteTakesTheKeyWithoutItsNul)
{
    ASSERT_EQ(InsertTok("stored.example", "1", path.c_str()), 1);
    ASSERT_TRUE(store_raw(path, "bare.example", "1"));
    // InsertTok() stores the key with its NUL and UpdateDB() looks for it without, so the two do
    // not meet: the answer is -1 and the record stays. The bare key is deleted with 0, and asking
    // again gives -1.
    EXPECT_EQ(UpdateDB("stored.example", path.c_str()), -1);
    EXPECT_EQ(UpdateDB("bare.example", path.c_str()), 0);
    EXPECT_EQ(UpdateDB("bare.example", path.c_str()), -1);
    std::map<std::string, std::string> records;
    ASSERT_TRUE(read_all(path, records));
    EXPECT_EQ(records.size(), 1u);
    EXPECT_EQ(records.count(std::string("stored.example\0", 15)), 1u);
}

TEST_F(DbCache, KeysAsPartsOfADomain)
{
    ASSERT_EQ(InsertTok("example.com", "1", path.c_str()), 1);
    ASSERT_EQ(InsertTok("downloads.vendor.example.org", "1", path.c_str()), 1);
    // The key must lie within the domain and not the other way round: "vendor.example.org" is part
    // of the longer stored key and gives 0. Case counts too, so "EXAMPLE.COM" does not match.
    struct Case {
        const char *domain;
        int expected;
    } cases[] = {
        {"www.example.com", 1},
        {"example.com", 1},
        {"example.co", 0},  // the key is longer than the domain
        {"vendor.example.org", 0},
        {"EXAMPLE.COM", 0},
        {"", 0},
    };
    for (const Case &c : cases)
        EXPECT_EQ(isDom_vir_wl(path.c_str(), c.domain), c.expected) << c.domain;

    LogCapture log;
    isDom_vir_wl(path.c_str(), "cdn.example.com");
    EXPECT_TRUE(log.contains("::key=[example.com]::domain=[cdn.example.com]::ret=[1]\n")) << log.text();
    EXPECT_TRUE(log.contains("dbcache.cpp:")) << log.text();

    // A key stored without a NUL by another program is read by its length.
    ASSERT_TRUE(store_raw(path, "bare.net", "x"));
    EXPECT_EQ(isDom_vir_wl(path.c_str(), "www.bare.net"), 1);
}

TEST_F(DbCache, Dump)
{
    {
        // The inner block ends this capture before the next one takes over stderr. An empty
        // database still prints the closing dash line.
        StreamCapture err(stderr);
        EXPECT_EQ(DumpDB(path.c_str()), 1);
        EXPECT_EQ(err.text(), dash_line);
    }
    ASSERT_EQ(InsertTok("a.example/x", "784111777170000000001", path.c_str()), 1);
    ASSERT_TRUE(store_raw(path, "bare", "value"));
    // One key and value carry a NUL and the others do not; both rows must print alike, without a
    // stray NUL in the text.
    StreamCapture err(stderr);
    EXPECT_EQ(DumpDB(path.c_str()), 1);
    std::string text = err.text();
    // The order is the file's own; each record is a dash line and its row, then one more dash line.
    const std::string first = dash_line + "|a.example/x\t\t|784111777170000000001\t\t|\n";
    const std::string second = dash_line + "|bare\t\t|value\t\t|\n";
    // gdbm walks its records in hash order, so either sequence is accepted.
    EXPECT_TRUE(text == first + second + dash_line || text == second + first + dash_line) << text;
}

// A writer of another process holds the file until the returned guard is destroyed.
class LockingWriter {
public:
    explicit LockingWriter(const std::string &path)
    {
        // The child reports over ready whether it got the file; the parent ends it by closing its
        // end of stop. If a pipe cannot be made, the members keep their defaults, holding() is
        // false and the destructor has nothing to do.
        int ready[2], stop[2];
        if (pipe(ready) != 0 || pipe(stop) != 0)
            return;
        std::fflush(nullptr);
        pid_ = fork();
        if (pid_ == 0) {
            close(ready[0]);
            // The child must drop its own copy of the write end. While any copy is open, the read
            // below cannot see end of file, and the child would hold the lock forever.
            close(stop[1]);
            GDBM_FILE file = gdbm_open(path.c_str(), 0, GDBM_WRITER, 0666, nullptr);
            char byte = file ? 'y' : 'n';
            if (write(ready[1], &byte, 1) != 1)
                _exit(1);
            // Nothing is ever written to this pipe: the read returns 0 once the parent closes it.
            // A signal only interrupts the wait, so the read is tried again.
            while (read(stop[0], &byte, 1) < 0 && errno == EINTR) {
            }
            if (file)
                gdbm_close(file);
            _exit(0);
        }
        // With this copy closed, a child that dies before it reports gives end of file here
        // instead of leaving the parent waiting.
        close(ready[1]);
        close(stop[0]);
        stop_ = stop[1];
        char byte = 0;
        // This blocks until the child has tried to open the file, so the lock is already held when
        // the constructor returns.
        holding_ = read(ready[0], &byte, 1) == 1 && byte == 'y';
        close(ready[0]);
    }
    ~LockingWriter()
    {
        // The pipe has to be closed before waiting, or parent and child would wait for each other.
        // The wait then makes sure that the lock is gone when the destructor returns.
        if (stop_ >= 0)
            close(stop_);
        if (pid_ > 0)
            waitpid(pid_, nullptr, 0);
    }
    bool holding() const { return holding_; }

private:
    pid_t pid_ = -1;
    int stop_ = -1;
    bool holding_ = false;
};

TEST_F(DbCache, FilesThatCannotBeOpened)
{
    ASSERT_EQ(addto_urlcache_db("host.example/kept", date_a, 1), 1);
    const std::string saved = read_file(path);
    // The library opens the file by its own name only: a link to a good cache file is refused,
    // and so is a FIFO (which would hold an open), and a missing file is never created.
    const std::string elsewhere = root.path() + "/elsewhere.db";
    struct Case {
        const char *what;
        std::function<void()> spoil;
        bool missing;
    } cases[] = {
        {"not a gdbm file", [&] { write_file(path, std::string(4096, 'g')); }, false},
        {"no file", [&] { unlink(path.c_str()); }, true},
        {"a symbolic link to a cache file",
         [&] {
             write_file(elsewhere, saved);
             ASSERT_EQ(symlink(elsewhere.c_str(), path.c_str()), 0);
         },
         false},
        {"a FIFO",
         [&] {
             unlink(path.c_str());
             ASSERT_EQ(mkfifo(path.c_str(), 0600), 0);
         },
         false},
    };
    for (const Case &c : cases) {
        c.spoil();
        LogCapture log;
        EXPECT_EQ(if_url_scanned_check_ok("host.example/kept", date_a), -1) << c.what;
        EXPECT_EQ(addto_urlcache_db("host.example/new", date_a, 0), -1) << c.what;
        EXPECT_TRUE(log.contains("Error in opening dbfile " + path + "\n")) << c.what;
        EXPECT_EQ(UpdateDB("host.example/kept", path.c_str()), -1) << c.what;
        EXPECT_EQ(isDom_vir_wl(path.c_str(), "host.example/kept"), 0) << c.what;
        StreamCapture err(stderr);
        EXPECT_EQ(DumpDB(path.c_str()), 1) << c.what;
        EXPECT_EQ(err.text(), "") << c.what;
        struct stat status {};
        EXPECT_EQ(lstat(path.c_str(), &status) != 0, c.missing) << c.what;
    }
    EXPECT_EQ(read_file(elsewhere), saved) << "written through the link";
    unlink(path.c_str());

    write_file(path, saved);
    {
        LockingWriter writer(path);
        ASSERT_TRUE(writer.holding());
        LogCapture log;
        EXPECT_EQ(addto_urlcache_db("host.example/new", date_a, 0), -1);
        EXPECT_TRUE(log.contains("Error in opening dbfile " + path + "\n"));
        EXPECT_EQ(if_url_scanned_check_ok("host.example/kept", date_a), -1);
        EXPECT_EQ(isDom_vir_wl(path.c_str(), "host.example/kept"), 0);
        EXPECT_EQ(UpdateDB("host.example/kept", path.c_str()), -1);
    }
    // Once the other writer is gone, the record is there and the store goes through.
    EXPECT_EQ(if_url_scanned_check_ok("host.example/kept", date_a), 1);
    EXPECT_EQ(addto_urlcache_db("host.example/new", date_a, 0), 1);
}

// A store that fails gives -1 at once, a lock held by another process included (it is never
// waited for), and leaves this process's writer turn free: the next store goes through.
TEST_F(DbCache, FailedStoresLeaveTheNextStoreFree)
{
    const std::string missing = root.path() + "/missing.db";
    const std::string long_key(257, 'k');
    struct Case {
        const char *what;
        // Each of these must fail for its own reason; the loop then proves with an ordinary store
        // that the failure left nothing locked.
        std::function<int()> store;
        const char *trace;
    } cases[] = {
        {"another process holds the writer lock",
         [&] {
             // The writer lives until the lambda returns, so the lock is held during the store and
             // released before the next one is tried.
             LockingWriter writer(path);
             EXPECT_TRUE(writer.holding());
             return InsertTok("locked.example/", "1", path.c_str());
         },
         "Error in opening dbfile "},
        {"no database file", [&] { return InsertTok("gone.example/", "1", missing.c_str()); },
         "Error in opening dbfile "},
        {"key over 256 characters", [&] { return InsertTok(long_key.c_str(), "1", path.c_str()); },
         "In the InsertTok function.\n"},
        {"no key", [&] { return InsertTok(nullptr, "1", path.c_str()); },
         "In the InsertTok function.\n"},
    };
    int stored = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        LogCapture log;
        EXPECT_EQ(c.store(), -1);
        EXPECT_TRUE(log.contains(c.trace)) << log.text();
        EXPECT_FALSE(log.contains("store given up")) << log.text();
        // A new key for each case, next.example/0 to next.example/3, so that an earlier success
        // cannot pass for this one.
        const std::string next = "next.example/" + std::to_string(stored++);
        EXPECT_EQ(InsertTok(next.c_str(), "0", path.c_str()), 1);
        std::unique_ptr<char, decltype(&std::free)> found(SearchTok(next.c_str(), path.c_str()),
                                                           &std::free);
        EXPECT_STREQ(found.get(), "0");
    }
    std::map<std::string, std::string> records;
    ASSERT_TRUE(read_all(path, records));
    EXPECT_EQ(records.count(std::string("locked.example/", 16)), 0u);
    // One successful store follows each of the four failed ones, and the failed ones leave no
    // record.
    EXPECT_EQ(records.size(), 4u);
}

TEST_F(DbCache, ReadOnlyFile)
{
    ASSERT_EQ(addto_urlcache_db("host.example/kept", date_a, 2), 1);
    ASSERT_EQ(chmod(path.c_str(), 0444), 0);
    // The ordinary user that the child turns into must be able to pass through the directory to
    // reach the file.
    ASSERT_EQ(chmod(root.path().c_str(), 0755), 0);
    // Permission bits do not stop root: the checks run as an ordinary user then.
    int result = in_child([&] {
        // The group has to change first: after setuid() the process no longer has the right to
        // change it.
        if (geteuid() == 0 && (setgid(65534) != 0 || setuid(65534) != 0))
            return 10;
        // The child reports through its exit status, because expectations that fail in it would
        // not reach the parent. A different number for each check tells which one failed.
        if (addto_urlcache_db("host.example/new", date_a, 0) != -1)
            return 11;
        if (UpdateDB("host.example/kept", path.c_str()) != -1)
            return 12;
        if (if_url_scanned_check_ok("host.example/kept", date_a) != 2)
            return 13;
        if (isDom_vir_wl(path.c_str(), "www.host.example/kept") != 1)
            return 14;
        return 0;
    });
    EXPECT_EQ(result, 0);
}

// Eight processes store and read verdicts at once. Opens that the lock refuses fail at once, so
// some stores fail; every store that succeeded must be readable afterwards, and the file whole.
TEST_F(DbCache, ManyProcessesAtOnce)
{
    constexpr int processes = 8;
    constexpr int rounds = 40;
    constexpr int urls_per_process = 10;
    // Each process has URLs of its own, so it can know the last verdict stored for them without
    // asking the others.
    auto url_of = [](int process, int n) {
        return "p" + std::to_string(process) + ".example/page" + std::to_string(n);
    };
    std::vector<pid_t> children;
    std::fflush(nullptr);
    for (int p = 0; p < processes; ++p) {
        pid_t pid = fork();
        if (pid == 0) {
            // Each line: URL and the verdict of a store that reported success.
            FILE *stored = std::fopen((root.path() + "/stored." + std::to_string(p)).c_str(), "w");
            std::map<std::string, int> last;
            int status = stored ? 0 : 3;
            for (int r = 0; r < rounds && status == 0; ++r) {
                // A page comes round every 10 rounds with a different verdict: page0 gets 0, 1, 2
                // and 0 in rounds 0, 10, 20 and 30. An old record left in place would therefore
                // show.
                std::string url = url_of(p, r % urls_per_process);
                int verdict = r % 3;
                // Only a store that reported success is written down; a refused one leaves the
                // earlier verdict as the expected one.
                if (addto_urlcache_db(url.c_str(), date_a, verdict) == 1) {
                    std::fprintf(stored, "%s %d\n", url.c_str(), verdict);
                    std::fflush(stored);
                    last[url] = verdict;
                }
                std::string earlier = url_of(p, (r + 3) % urls_per_process);
                int seen = if_url_scanned_check_ok(earlier.c_str(), date_a);
                int expected = last.count(earlier) ? last[earlier] : -1;
                // An answer of -1 is accepted, since the lock may have refused the read. Any other
                // answer must be the last verdict this process stored: in round 10, page3 must
                // still give the 0 of round 3.
                if (seen != -1 && seen != expected)
                    status = 4;
            }
            if (stored)
                std::fclose(stored);
            _exit(status);
        }
        ASSERT_GT(pid, 0);
        children.push_back(pid);
    }
    for (pid_t pid : children) {
        int status = 0;
        ASSERT_EQ(waitpid(pid, &status, 0), pid);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "child status " << status;
    }

    std::map<std::string, int> expected;
    for (int p = 0; p < processes; ++p) {
        std::istringstream lines(read_file(root.path() + "/stored." + std::to_string(p)));
        std::string url;
        int verdict;
        // Later lines overwrite earlier ones, so the last successful store of each URL is what
        // counts.
        while (lines >> url >> verdict)
            expected[url] = verdict;
    }
    // If every store had been refused, the checks below would pass without testing anything.
    EXPECT_FALSE(expected.empty());
    std::map<std::string, std::string> records;
    ASSERT_TRUE(read_all(path, records));
    EXPECT_LE(records.size(), static_cast<std::size_t>(processes * urls_per_process));
    EXPECT_GE(records.size(), expected.size());
    // All children have ended by now, so no lock stands in the way and each lookup must give the
    // exact verdict.
    for (const auto &[url, verdict] : expected)
        EXPECT_EQ(if_url_scanned_check_ok(url.c_str(), date_a), verdict) << url;
}

}  // namespace
