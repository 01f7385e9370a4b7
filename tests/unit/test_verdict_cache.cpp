// The filter's verdict cache: keys that name one URL whole, clean verdicts bound to the digest of
// the response judged, and records that the exported cache operations and a host's tools still
// read as they always did.
#include <gdbm.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <ctime>
#include <map>
#include <set>
#include <string>

#include <gtest/gtest.h>

#include "test_support.h"
#include "verdict_cache.h"
#include "vetrel/dbcache.h"
#include "vetrel/paths.h"

namespace {

using vetrel::BodyDigest;
using vetrel::BodyDigester;
using vetrel::CachedVerdict;
using vetrel::Verdict;
using vetrel::test::StreamCapture;
using vetrel::test::TempRoot;

// The same clock time one day apart: date_a is 784111777 seconds after the epoch and date_b is
// 784198177. The records written out by hand below begin with the first number, so a change to
// date_a must be made in them too.
const char *const date_a = "Sun, 06 Nov 1994 08:49:37 GMT";
const char *const date_b = "Mon, 07 Nov 1994 08:49:37 GMT";
// Built by count, because a std::string made from the plain literal "\0" would be empty. The
// stored records end their keys with this byte, so the raw helpers are given key + nul.
const std::string nul(1, '\0');

// EXPECT is used because an ASSERT can only stand in a function that returns void. If finish()
// yields nothing, the test is marked failed and the caller goes on with a default digest.
BodyDigest digest_of(std::string_view body, std::string_view type = "text/html")
{
    BodyDigester digester(type, "");
    digester.update(body);
    std::optional<BodyDigest> digest = digester.finish();
    EXPECT_TRUE(digest.has_value());
    return digest.value_or(BodyDigest{});
}

// Puts a record into the file without going through the cache module, so a test can choose bytes
// that store_verdict would not write. GDBM_WRITER opens an existing file only, so the fixture has
// to create it first.
bool store_raw(const std::string &path, const std::string &key, const std::string &value)
{
    GDBM_FILE file = gdbm_open(path.c_str(), 0, GDBM_WRITER, 0666, nullptr);
    if (!file)
        return false;
    // datum wants a pointer to non-const characters, hence the cast. Key and value are passed with
    // their sizes, so NUL bytes inside them reach the file.
    datum k{const_cast<char *>(key.data()), static_cast<int>(key.size())};
    datum v{const_cast<char *>(value.data()), static_cast<int>(value.size())};
    int stored = gdbm_store(file, k, v, GDBM_REPLACE);
    // Closing also releases gdbm's writer lock, which would otherwise keep the cache functions
    // from opening the file right after this.
    gdbm_close(file);
    return stored == 0;
}

// Reads the exact bytes under a key, digest and NULs included. The two bracketed texts let a
// failed comparison tell a file that would not open from a record that is not there.
std::string fetch_raw(const std::string &path, const std::string &key)
{
    GDBM_FILE file = gdbm_open(path.c_str(), 0, GDBM_READER, 0666, nullptr);
    if (!file)
        return "(no file)";
    datum k{const_cast<char *>(key.data()), static_cast<int>(key.size())};
    datum value = gdbm_fetch(file, k);
    // A null dptr means that the key is absent. The copy goes by dsize, as the value holds NULs in
    // its middle and has no terminator of its own.
    std::string bytes = value.dptr ? std::string(value.dptr, value.dsize) : "(none)";
    // gdbm_fetch returns malloc'd memory that the caller must free; for an absent key this is
    // free(nullptr), which does nothing.
    std::free(value.dptr);
    gdbm_close(file);
    return bytes;
}

TEST(VerdictCacheKey, NamesSchemeHostPortPathAndQuery)
{
    // The scheme is put in lower case and the port is written even when it is the scheme's
    // default. An empty path becomes "/", a query without a path gets "/" in front, and the case
    // of path and query is kept.
    struct Case {
        const char *scheme;
        const char *host;
        int port;
        const char *path_and_query;
        const char *key;
    } cases[] = {
        {"http", "www.example.com", 80, "/index.html", "http://www.example.com:80/index.html"},
        {"HTTPS", "www.example.com", 443, "/a/b?x=1&y", "https://www.example.com:443/a/b?x=1&y"},
        {"http", "www.example.com", 8080, "/index.html", "http://www.example.com:8080/index.html"},
        {"http", "10.0.0.1", 80, "", "http://10.0.0.1:80/"},
        {"http", "www.example.com", 80, "?q=1", "http://www.example.com:80/?q=1"},
        {"http", "www.example.com", 80, "/Case/Kept?Q", "http://www.example.com:80/Case/Kept?Q"},
    };
    for (const Case &c : cases)
        EXPECT_EQ(vetrel::verdict_cache_key(c.scheme, c.host, c.port, c.path_and_query), c.key)
            << c.key;
}

bool is_hashed_key(const std::string &key)
{
    // The 7 is the length of "sha256:" and 64 is the number of hex digits in 32 bytes, so a hashed
    // key has 71 characters. Upper-case digits do not count.
    return key.size() == 7 + 64 && key.starts_with("sha256:") &&
           key.find_first_not_of("0123456789abcdef", 7) == std::string::npos;
}

TEST(VerdictCacheKey, LongKeysAreHashedWhole)
{
    const std::string prefix = "http://h.example:80/";
    // The prefix has 20 characters, so 236 letters bring the key to exactly 256, the longest that
    // is still kept as plain text. One more letter, below, has it hashed.
    const std::string longest_path = "/" + std::string(256 - prefix.size(), 'a');
    EXPECT_EQ(vetrel::verdict_cache_key("http", "h.example", 80, longest_path),
              prefix + longest_path.substr(1));
    EXPECT_TRUE(is_hashed_key(vetrel::verdict_cache_key("http", "h.example", 80, longest_path + "a")));

    // URLs that the library's form would cut at the same place keep keys of their own.
    const std::string long_path = "/" + std::string(1990, 'p');
    std::string first = vetrel::verdict_cache_key("http", "h.example", 80, long_path + "?a");
    std::string second = vetrel::verdict_cache_key("http", "h.example", 80, long_path + "?b");
    EXPECT_TRUE(is_hashed_key(first)) << first;
    EXPECT_NE(first, second);
    // The hash must come out the same for the same URL, since a lookup builds its key anew.
    EXPECT_EQ(first, vetrel::verdict_cache_key("http", "h.example", 80, long_path + "?a"));
}

TEST(VerdictCacheKey, UrlsThatDifferOnlyInSchemeOrPortDiffer)
{
    // 400 characters take the last three keys over the 256 limit, so this also shows that scheme
    // and port go into the hash and are not lost with the plain text.
    const std::string long_path = "/" + std::string(400, 'x');
    std::set<std::string> keys = {
        vetrel::verdict_cache_key("http", "h.example", 80, "/x"),
        vetrel::verdict_cache_key("http", "h.example", 8080, "/x"),
        vetrel::verdict_cache_key("https", "h.example", 443, "/x"),
        vetrel::verdict_cache_key("https", "h.example", 80, "/x"),
        vetrel::verdict_cache_key("http", "h.example", 80, long_path),
        vetrel::verdict_cache_key("http", "h.example", 8080, long_path),
        vetrel::verdict_cache_key("https", "h.example", 80, long_path),
    };
    // The set drops duplicates, so any two keys that coincide would bring the count below seven.
    EXPECT_EQ(keys.size(), 7u);
}

TEST(VerdictCacheKey, OfTheResponseAsTheCycleHoldsIt)
{
    vetrel::ConnectionState plain;
    vetrel::ConnectionState inspected;
    // A connection with an inspected host gives an https key with the inspected port, 8443, in
    // place of the cycle's 8080.
    inspected.inspected_host = "h.example";
    inspected.inspected_port = 8443;
    vetrel::CycleState cycle;
    cycle.port = 8080;

    EXPECT_EQ(vetrel::response_verdict_cache_key(plain, cycle, "h.example/a/b").value_or(""),
              "http://h.example:8080/a/b");
    EXPECT_EQ(vetrel::response_verdict_cache_key(inspected, cycle, "h.example/a/b").value_or(""),
              "https://h.example:8443/a/b");
    EXPECT_EQ(vetrel::response_verdict_cache_key(plain, cycle, "h.example").value_or(""),
              "http://h.example:8080/");
    // The library's form of a URL over 500 characters is cut and ends in "...".
    std::string cut = "h.example/" + std::string(490, 'a') + "...";
    // This URL has 10 + 490 + 3 = 503 characters. Two long URLs may be cut to the same text, so no
    // key is given, and a verdict on one cannot be found for the other.
    EXPECT_FALSE(vetrel::response_verdict_cache_key(plain, cycle, cut).has_value());
}

TEST(BodyDigest, CoversTheBodyWithItsTypeAndCoding)
{
    const std::string body = "<html><body>" + std::string(100000, 'w') + "</body></html>";
    BodyDigester in_pieces("text/html", "gzip");
    // The body has 100026 bytes, so this makes 24 pieces of 4093 and a last one of 1794, which
    // substr shortens by itself. The digest must not depend on how the body is divided, because a
    // response arrives in pieces of any size.
    for (std::size_t at = 0; at < body.size(); at += 4093)
        in_pieces.update(std::string_view(body).substr(at, 4093));
    BodyDigester whole("text/html", "gzip");
    whole.update(body);
    std::optional<BodyDigest> reference = whole.finish();
    // Without this check two failed digests would compare equal as empty optionals, and the next
    // line would pass for nothing.
    ASSERT_TRUE(reference.has_value());
    EXPECT_EQ(in_pieces.finish(), reference);

    // In the last two cases type, coding and body, written one after the other, give the same
    // bytes as the reference. They differ only if the digest also covers where each part ends.
    struct Case {
        const char *what;
        const char *type;
        const char *coding;
        std::string body;
    } others[] = {
        {"one byte of the body changed", "text/html", "gzip", "<html><body>" + std::string(100000, 'w') + "</body></html!"},
        {"another type", "application/octet-stream", "gzip", body},
        {"no coding", "text/html", "", body},
        {"a byte moved from the type to the coding", "text/htm", "lgzip", body},
        {"a byte moved from the coding to the body", "text/html", "gzi", "p" + body},
    };
    for (const Case &c : others) {
        BodyDigester digester(c.type, c.coding);
        digester.update(c.body);
        EXPECT_NE(digester.finish(), reference) << c.what;
    }
}

class VerdictCache : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Pins the process to UTC, so that a conversion that goes through local time still gives
        // 784111777 for date_a on a machine in another zone.
        setenv("TZ", "UTC", 1);
        tzset();
        // GDBM_NEWDB makes an empty database. It has to exist before the tests run, since neither
        // store_raw nor store_verdict creates one.
        GDBM_FILE file = gdbm_open(path.c_str(), 0, GDBM_NEWDB, 0666, nullptr);
        ASSERT_NE(file, nullptr);
        gdbm_close(file);
    }

    // Members are initialised in the order of their declaration, and path is computed from root,
    // so root must stay first.
    TempRoot root;
    const std::string path = root.under(VETREL_CACHE_FILE);
    const std::string key = vetrel::verdict_cache_key("http", "www.example.com", 80, "/page.html");
};

TEST_F(VerdictCache, CleanVerdictComesBackWithItsDigest)
{
    BodyDigest judged = digest_of("a clean page");
    ASSERT_TRUE(vetrel::store_verdict(key, date_a, Verdict::clean, &judged));
    CachedVerdict found = vetrel::look_up_verdict(key, date_a);
    EXPECT_EQ(found.verdict, Verdict::clean);
    // An empty optional is unequal to any digest, so this also fails if the digest was not stored.
    EXPECT_EQ(found.digest, judged);
    EXPECT_NE(found.digest, digest_of("an offensive page"));
    // The store time is taken inside store_verdict, so two seconds are allowed for the clock
    // moving on between the two readings.
    EXPECT_LE(std::abs(found.stored_at - static_cast<long>(std::time(nullptr))), 2);

    // Each case changes one thing against the record just stored. The https case keeps port 80 so
    // that the scheme alone differs.
    struct Case {
        const char *what;
        std::string key;
        const char *date;
    } misses[] = {
        {"another Last-Modified", key, date_b},
        {"no Last-Modified", key, nullptr},
        {"another port", vetrel::verdict_cache_key("http", "www.example.com", 8080, "/page.html"), date_a},
        {"another scheme", vetrel::verdict_cache_key("https", "www.example.com", 80, "/page.html"), date_a},
    };
    for (const Case &c : misses)
        EXPECT_EQ(vetrel::look_up_verdict(c.key, c.date).verdict, Verdict::miss) << c.what;
}

TEST_F(VerdictCache, RefusalsNeedNoDigest)
{
    for (Verdict verdict : {Verdict::infected, Verdict::offensive}) {
        ASSERT_TRUE(vetrel::store_verdict(key, date_a, verdict, nullptr));
        CachedVerdict found = vetrel::look_up_verdict(key, date_a);
        EXPECT_EQ(found.verdict, verdict);
        EXPECT_FALSE(found.digest.has_value());
        EXPECT_EQ(vetrel::look_up_verdict(key, date_b).verdict, Verdict::miss);
    }
    // A clean verdict stored over a refusal takes its digest along.
    BodyDigest judged = digest_of("cleaned up");
    // A key has one record, so this replaces the refusal together with its date; the lookup with
    // date_a below then finds nothing.
    ASSERT_TRUE(vetrel::store_verdict(key, date_b, Verdict::clean, &judged));
    EXPECT_EQ(vetrel::look_up_verdict(key, date_b).digest, judged);
    EXPECT_EQ(vetrel::look_up_verdict(key, date_a).verdict, Verdict::miss);
}

TEST_F(VerdictCache, CleanWithoutDigestIsAMiss)
{
    EXPECT_FALSE(vetrel::store_verdict(key, date_a, Verdict::clean, nullptr));
    // The file itself is read here, as a lookup would report a miss whether nothing was stored or
    // a clean record without digest was.
    EXPECT_EQ(fetch_raw(path, key + nul), "(none)");
    // Without a Last-Modified date there is nothing to compare at the next lookup, so even a
    // refusal is not stored.
    EXPECT_FALSE(vetrel::store_verdict(key, nullptr, Verdict::offensive, nullptr));
    EXPECT_EQ(fetch_raw(path, key + nul), "(none)");

    // Stored by a host (or an older build) through the exported operation: the exported lookup
    // still honours it, the filter's own does not.
    ASSERT_EQ(addto_urlcache_db(key.c_str(), date_a, 0), 1);
    EXPECT_EQ(if_url_scanned_check_ok(key.c_str(), date_a), 0);
    EXPECT_EQ(vetrel::look_up_verdict(key, date_a).verdict, Verdict::miss);
    // In the exported operations 0 means clean and 2 offensive. A refusal stored this way does
    // count for the filter, because it needs no digest.
    ASSERT_EQ(addto_urlcache_db(key.c_str(), date_a, 2), 1);
    EXPECT_EQ(vetrel::look_up_verdict(key, date_a).verdict, Verdict::offensive);
}

TEST_F(VerdictCache, RecordsOfAnotherShapeAreMisses)
{
    const std::string digest_hex(64, 'a');
    // A record is nine digits of Last-Modified time, ten digits of store time, one verdict digit
    // and a NUL; a clean one goes on with "sha256:", 64 lower-case hex digits and a NUL. In the
    // first case that reads 784111777, 1700000000 and 0. With the ten-digit date 7841117770 the
    // fields shift by one, so the verdict's place holds 0 and a 2 stands where the NUL belongs.
    struct Case {
        const char *what;
        std::string value;
        Verdict expected;
    } cases[] = {
        {"the form this module writes", "7841117771700000000" "0" + nul + "sha256:" + digest_hex + nul, Verdict::clean},
        {"digest without its NUL", "7841117771700000000" "0" + nul + "sha256:" + digest_hex, Verdict::clean},
        {"digest of another length", "7841117771700000000" "0" + nul + "sha256:" + digest_hex + "aa" + nul, Verdict::miss},
        {"digest that is not hexadecimal", "7841117771700000000" "0" + nul + "sha256:" + std::string(64, 'A') + nul, Verdict::miss},
        {"digest under another tag", "7841117771700000000" "0" + nul + "md5:" + digest_hex + nul, Verdict::miss},
        {"store time of nine digits", "784111777170000000" "2" + nul, Verdict::miss},
        {"date that only starts alike", "78411177701700000000" "2" + nul, Verdict::miss},
        {"verdict out of range", "7841117771700000000" "5" + nul, Verdict::miss},
        {"refusal without its NUL", "7841117771700000000" "1", Verdict::infected},
        {"empty", "", Verdict::miss},
    };
    for (const Case &c : cases) {
        // All cases share one key and each replaces the one before, so a verdict left from an
        // earlier case cannot be found.
        ASSERT_TRUE(store_raw(path, key + nul, c.value)) << c.what;
        EXPECT_EQ(vetrel::look_up_verdict(key, date_a).verdict, c.expected) << c.what;
    }
}

TEST_F(VerdictCache, ExportedReadersSeeTheRecordAsTheyAlwaysDid)
{
    BodyDigest judged = digest_of("a clean page");
    const std::string offensive_key = vetrel::verdict_cache_key("https", "bad.example", 443, "/");
    ASSERT_TRUE(vetrel::store_verdict(key, date_a, Verdict::clean, &judged));
    ASSERT_TRUE(vetrel::store_verdict(offensive_key, date_a, Verdict::offensive, nullptr));

    EXPECT_EQ(if_url_scanned_check_ok(key.c_str(), date_a), 0);
    EXPECT_EQ(if_url_scanned_check_ok(key.c_str(), date_b), -1);
    EXPECT_EQ(if_url_scanned_check_ok(offensive_key.c_str(), date_a), 2);

    char *text = SearchTok(key.c_str(), path.c_str());
    ASSERT_NE(text, nullptr);
    std::string value = text;
    std::free(text);
    // 9 + 10 + 1 characters: the text ends at the NUL after the verdict digit, which is why these
    // readers do not see the digest behind it.
    ASSERT_EQ(value.size(), 20u);
    EXPECT_EQ(value.substr(0, 9), "784111777");
    EXPECT_EQ(value.back(), '0');

    {
        // The dump goes to standard error. The braces end the capture before the checks that
        // follow.
        StreamCapture err(stderr);
        EXPECT_EQ(DumpDB(path.c_str()), 1);
        std::string dump = err.text();
        EXPECT_NE(dump.find("|" + key + "\t\t|" + value + "\t\t|\n"), std::string::npos) << dump;
        EXPECT_EQ(dump.find("sha256"), std::string::npos) << dump;
    }

    // No key of these records occurs in a domain; an old record's still does.
    EXPECT_EQ(isDom_vir_wl(path.c_str(), "www.example.com"), 0);
    EXPECT_EQ(isDom_vir_wl(path.c_str(), "bad.example"), 0);
    ASSERT_EQ(InsertTok("example.com", "1", path.c_str()), 1);
    EXPECT_EQ(isDom_vir_wl(path.c_str(), "www.example.com"), 1);
}

TEST_F(VerdictCache, UrlOfTwoThousandCharacters)
{
    const std::string long_path = "/" + std::string(1999, 'l');
    const std::string long_key = vetrel::verdict_cache_key("http", "www.example.com", 80, long_path);
    // The path's first 2000 characters are those of long_path, so a key made from a cut URL would
    // find the other page's verdict.
    const std::string neighbour = vetrel::verdict_cache_key("http", "www.example.com", 80, long_path + "m");
    BodyDigest judged = digest_of("long");
    ASSERT_TRUE(vetrel::store_verdict(long_key, date_a, Verdict::clean, &judged));
    EXPECT_EQ(vetrel::look_up_verdict(long_key, date_a).digest, judged);
    EXPECT_EQ(vetrel::look_up_verdict(neighbour, date_a).verdict, Verdict::miss);
    // Its hashed key is one that the exported operations take as well.
    EXPECT_EQ(if_url_scanned_check_ok(long_key.c_str(), date_a), 0);
}

TEST_F(VerdictCache, RenewalKeepsTheDigest)
{
    BodyDigest judged = digest_of("a clean page");
    // Written raw because store_verdict stamps the current time, while renewal needs a record that
    // is long past its hour.
    const std::string old = "784111777" "1000000000" "0" + nul + "sha256:" +
                            std::string(64, '0') + nul;
    ASSERT_TRUE(store_raw(path, key + nul, old));
    CachedVerdict found = vetrel::look_up_verdict(key, date_a);
    ASSERT_EQ(found.verdict, Verdict::clean);
    EXPECT_EQ(found.stored_at, 1000000000);
    // Renewal writes the digest it is handed, so the caller has to fill it in; the old record's
    // digest is gone afterwards.
    found.digest = judged;
    ASSERT_TRUE(vetrel::renew_verdict(key, date_a, found));
    CachedVerdict renewed = vetrel::look_up_verdict(key, date_a);
    EXPECT_EQ(renewed.verdict, Verdict::clean);
    EXPECT_EQ(renewed.digest, judged);
    EXPECT_GT(renewed.stored_at, 1000000000);

    // A record renewed within the hour is not stored again.
    ASSERT_TRUE(store_raw(path, key + nul, "tampered"));
    EXPECT_TRUE(vetrel::renew_verdict(key, date_a, renewed));
    EXPECT_EQ(fetch_raw(path, key + nul), "tampered");
    EXPECT_FALSE(vetrel::renew_verdict(key, date_a, CachedVerdict{}));
}

TEST_F(VerdictCache, FileOnlyByItsOwnNameAndNeverCreated)
{
    BodyDigest judged = digest_of("page");
    ASSERT_TRUE(vetrel::store_verdict(key, date_a, Verdict::clean, &judged));
    const std::string real = root.path() + "/elsewhere.db";
    // With the file moved away both operations must fail quietly: the store returns false, the
    // lookup is a miss, and no new database appears under the name.
    ASSERT_EQ(rename(path.c_str(), real.c_str()), 0);

    EXPECT_FALSE(vetrel::store_verdict(key, date_a, Verdict::offensive, nullptr));
    EXPECT_EQ(vetrel::look_up_verdict(key, date_a).verdict, Verdict::miss);
    struct stat status {};
    // lstat looks at the name itself, so a link left there would be noticed too.
    EXPECT_NE(lstat(path.c_str(), &status), 0) << "the cache file was created";

    // The link leads to a valid database with a matching record, so the miss below can only come
    // from refusing the link.
    ASSERT_EQ(symlink(real.c_str(), path.c_str()), 0);
    EXPECT_FALSE(vetrel::store_verdict(key, date_a, Verdict::offensive, nullptr));
    EXPECT_EQ(vetrel::look_up_verdict(key, date_a).verdict, Verdict::miss);
    ASSERT_EQ(unlink(path.c_str()), 0);

    ASSERT_EQ(rename(real.c_str(), path.c_str()), 0);
    // The clean verdict is still there, so neither refused store of an offensive one reached the
    // file.
    EXPECT_EQ(vetrel::look_up_verdict(key, date_a).digest, judged);
}

}  // namespace
