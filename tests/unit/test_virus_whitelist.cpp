// The virus-scan whitelist: the hash map's bucket numbers, growth, shrink and iteration order, the
// pair lists, the whitelist file's line rules, and the fixed host-name table.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "test_support.h"
#include "vetrel/vetrel.h"
#include "vetrel/virus_whitelist.h"

namespace {

using vetrel::test::LogCapture;
using vetrel::test::StreamCapture;
using vetrel::test::TempRoot;
using vetrel::test::write_file;

// Keys held by the test (the map never owns them).
std::vector<std::string> numbered_keys(int count)
{
    // The tests hand the map pointers into these strings, so a caller must keep the vector alive
    // and leave the strings alone while the map holds them. Growing the vector or assigning to an
    // element could move the text away.
    std::vector<std::string> keys;
    for (int i = 0; i < count; ++i)
        keys.push_back("key" + std::to_string(i));
    return keys;
}

std::vector<std::string> iteration_order(StringIntHash &map)
{
    // Copies the keys as std::string, so an order taken earlier stays readable after the map is
    // rebuilt or cleared. The key accessor yields a pointer to the stored key pointer, hence the
    // extra dereference.
    std::vector<std::string> keys;
    for (StringIntHashIterator it = string_int_hash_first(&map); !string_int_hash_done(&it);
         string_int_hash_next(&it))
        keys.emplace_back(*string_int_hash_key(&it));
    return keys;
}

TEST(VirusWhitelistHash, BucketNumbers)
{
    // The expected numbers pin the hash itself, because iteration order follows from it. The two
    // text/html rows agree with one sum reduced by the size: a sum that leaves 28 modulo 42 leaves
    // 0 modulo 14.
    struct Case {
        const char *key;
        int size;
        int bucket;
    } cases[] = {
        {"ab", 14, 10},
        {"text/html", 14, 0},
        {"image/gif", 14, 12},
        {"text/html", 42, 28},
        {"application/x-shockwave-flash", 14, 5},
        // Bytes above 0x7f count as negative; 0x7f and '~' are lowered by 0x28 first.
        {"\xe9t\xc3\xa9~\x7f", 17, 11},
        // Long enough for the sum to wrap many times.
        {"zzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzz", 1000003, 415109},
        {"", 14, 0},
    };
    for (const Case &c : cases)
        EXPECT_EQ(hash_string(c.key, c.size), c.bucket) << c.key << " in " << c.size;
}

TEST(VirusWhitelistHash, EmptyMap)
{
    StringIntHash map = string_int_hash_new();
    EXPECT_EQ(map.size, 0);
    EXPECT_EQ(string_int_hash_get(map, "x"), nullptr);
    EXPECT_EQ(string_int_hash_contains_key(map, "x"), 0);
    EXPECT_EQ(string_int_hash_empty(map), 1);
    // An iterator over a map without buckets is finished from the start, and its key and value
    // accessors answer null rather than reading a bucket.
    StringIntHashIterator it = string_int_hash_first(&map);
    EXPECT_EQ(string_int_hash_done(&it), 1);
    EXPECT_EQ(string_int_hash_key(&it), nullptr);
    EXPECT_EQ(string_int_hash_value(&it), nullptr);
    string_int_hash_remove(&map, "x");  // nothing at all without buckets: no shrink to 2 buckets
    EXPECT_EQ(map.size, 0);
    EXPECT_EQ(map.buckets, nullptr);
}

TEST(VirusWhitelistHash, GrowthAndShrinkNumbers)
{
    // Fourteen keys are enough to cross both limits: the thirteenth set call meets 12 entries and
    // grows the map, and dropping from 14 entries to 13 shrinks it.
    std::vector<std::string> keys = numbered_keys(14);
    StringIntHash map = string_int_hash_new();
    ASSERT_EQ(string_int_hash_set(&map, keys[0].data(), 0), 1);
    // The first set allocates the 14 starting buckets; a new map has none.
    EXPECT_EQ(map.size, 14);
    for (int i = 1; i < 12; ++i)
        ASSERT_EQ(string_int_hash_set(&map, keys[i].data(), i), 1);
    EXPECT_EQ(map.count, 12);
    // The twelfth insert saw only 11 entries when it checked for growth, so 14 buckets were still
    // enough. The next set call sees 12 and triples the size, whether or not it adds a key.
    EXPECT_EQ(map.size, 14);

    // Replacing a value also runs the growth check first.
    ASSERT_EQ(string_int_hash_set(&map, keys[5].data(), 55), 1);
    EXPECT_EQ(map.count, 12);
    EXPECT_EQ(map.size, 42);
    // The assertion ends the test on null, so the dereference below it runs only when the key was
    // found.
    ASSERT_NE(string_int_hash_get(map, "key5"), nullptr);
    EXPECT_EQ(*string_int_hash_get(map, "key5"), 55);
    for (int i = 0; i < 12; ++i)
        EXPECT_TRUE(string_int_hash_contains_key(map, keys[i].c_str())) << keys[i];

    string_int_hash_set(&map, keys[12].data(), 12);
    string_int_hash_set(&map, keys[13].data(), 13);
    ASSERT_EQ(map.count, 14);
    ASSERT_EQ(map.size, 42);
    string_int_hash_remove(&map, "absent");  // not found: still no shrink at 14 entries
    EXPECT_EQ(map.size, 42);
    // The entry goes first and the new size comes from what is left: 13 * 6 / 5 + 2 = 15 + 2 = 17
    // in integer arithmetic. Counting the removed entry as well would give 16 + 2 = 18.
    string_int_hash_remove(&map, "key0");
    EXPECT_EQ(map.count, 13);
    EXPECT_EQ(map.size, 17);
    EXPECT_FALSE(string_int_hash_contains_key(map, "key0"));
    for (int i = 1; i < 14; ++i)
        EXPECT_TRUE(string_int_hash_contains_key(map, keys[i].c_str())) << keys[i];
    EXPECT_EQ(*string_int_hash_get(map, "key13"), 13);

    // Clearing brings back the state of a new map, with a null bucket array and size 0, not merely
    // zero entries.
    string_int_hash_clear(&map);
    EXPECT_EQ(map.count, 0);
    EXPECT_EQ(map.size, 0);
    EXPECT_EQ(map.buckets, nullptr);
}

TEST(VirusWhitelistHash, KeysAreComparedByText)
{
    // Two separate strings with equal text have different addresses, so a map that compared
    // pointers would end up with two entries here.
    std::string stored = "text/html";
    StringIntHash map = string_int_hash_new();
    string_int_hash_set(&map, stored.data(), 1);
    std::string other_copy = "text/html";
    string_int_hash_set(&map, other_copy.data(), 2);
    EXPECT_EQ(map.count, 1);
    StringIntHashIterator it = string_int_hash_first(&map);
    // Both sides are character pointers, so EXPECT_EQ compares addresses and not text. Replacing a
    // value keeps the old key pointer, which means the first string has to outlive the entry, not
    // the latest one passed in.
    EXPECT_EQ(*string_int_hash_key(&it), stored.data());  // the first pointer stays
    EXPECT_EQ(*string_int_hash_value(&it), 2);
    EXPECT_FALSE(string_int_hash_contains_key(map, "TEXT/HTML"));
    string_int_hash_clear(&map);
}

TEST(VirusWhitelistHash, IterationOrderIsBucketsUpwardNewestFirst)
{
    // Two keys that share a bucket both among 14 and among 42 buckets.
    std::vector<std::string> candidates = numbered_keys(400);
    std::string first, second;
    // The inner break leaves only the inner loop; the test for an empty second key is what stops
    // the outer one.
    for (std::size_t i = 0; i < candidates.size() && second.empty(); ++i)
        for (std::size_t j = i + 1; j < candidates.size(); ++j)
            if (hash_string(candidates[i].c_str(), 14) == hash_string(candidates[j].c_str(), 14) &&
                hash_string(candidates[i].c_str(), 42) == hash_string(candidates[j].c_str(), 42)) {
                first = candidates[i];
                second = candidates[j];
                break;
            }
    ASSERT_FALSE(second.empty());

    StringIntHash map = string_int_hash_new();
    // The pair replaces the first two keys before anything is inserted, because assigning to a
    // string later could invalidate a pointer the map holds. Index order makes first the older
    // entry and second the newer.
    std::vector<std::string> keys = numbered_keys(12);
    keys[0] = first;
    keys[1] = second;
    for (int i = 0; i < 12; ++i)
        string_int_hash_set(&map, keys[i].data(), i);
    std::vector<std::string> order = iteration_order(map);
    // Also proves that the chosen pair did not repeat one of key2 to key11, since a repeated key
    // would replace a value and leave fewer than 12 entries.
    ASSERT_EQ(order.size(), 12u);
    int previous_bucket = -1;
    for (const std::string &key : order) {
        int bucket = hash_string(key.c_str(), map.size);
        EXPECT_GE(bucket, previous_bucket) << key;
        previous_bucket = bucket;
    }
    // Captures order by reference, so the same lambda reads the new sequence after order is
    // reassigned below.
    auto position = [&](const std::string &key) {
        return std::find(order.begin(), order.end(), key) - order.begin();
    };
    // The two are neighbours even if other keys share the bucket: first and second were inserted
    // back to back, and later keys go in front of both.
    EXPECT_EQ(position(second) + 1, position(first));  // the newer key comes first

    // The rebuild re-inserts in iteration order at the front of each chain: the pair turns round.
    string_int_hash_set(&map, keys[2].data(), 2);
    // With 12 entries present, setting an existing key is enough to trigger the rebuild. The pair
    // was chosen to share a bucket among 42 as well, so its order still shows the order within one
    // chain.
    ASSERT_EQ(map.size, 42);
    order = iteration_order(map);
    EXPECT_EQ(position(first) + 1, position(second));
    string_int_hash_clear(&map);
}

TEST(VirusWhitelistHash, RemovingThroughTheIterator)
{
    std::vector<std::string> keys = numbered_keys(40);
    StringIntHash map = string_int_hash_new();
    for (int i = 0; i < 40; ++i)
        string_int_hash_set(&map, keys[i].data(), i);

    // Removing the odd values shrinks the map on the way; the iterator stays usable.
    for (StringIntHashIterator it = string_int_hash_first(&map); !string_int_hash_done(&it);) {
        // Removal already moves the iterator to the following entry, so next is called only when
        // the entry is kept. Calling both would skip an entry.
        if (*string_int_hash_value(&it) % 2)
            string_int_hash_remove_iterator(&it);
        else
            string_int_hash_next(&it);
    }
    // The count together with the loop below shows that no entry was skipped or lost when the
    // buckets were rebuilt in the middle of the walk.
    EXPECT_EQ(map.count, 20);
    for (int i = 0; i < 40; ++i)
        EXPECT_EQ(string_int_hash_contains_key(map, keys[i].c_str()), i % 2 == 0) << keys[i];

    for (StringIntHashIterator it = string_int_hash_first(&map); !string_int_hash_done(&it);)
        string_int_hash_remove_iterator(&it);
    EXPECT_EQ(map.count, 0);
    EXPECT_EQ(string_int_hash_empty(map), 1);
    EXPECT_EQ(map.size, 2);  // the last shrink rebuilds with 0 * 6 / 5 + 2 buckets
    // A map emptied by removals still has its 2 buckets, unlike a cleared one, so the clear is
    // still needed.
    string_int_hash_clear(&map);
}

std::string list_keys(const StringIntPairList &list)
{
    // Joins the keys without a separator; with one-letter keys the result spells the list order,
    // such as "abcde".
    std::string keys;
    for (StringIntPairListPosition at = string_int_hash_pair_list_first(&list);
         !string_int_hash_pair_list_done(&at); string_int_hash_pair_list_next(&at))
        keys += string_int_hash_pair_list_value(&at)->key;
    return keys;
}

TEST(VirusWhitelistPairList, HeadAndTailFollowEveryChange)
{
    char a[] = "a", b[] = "b", c[] = "c", d[] = "d", e[] = "e";
    StringIntPairList list = string_int_hash_pair_list_new();
    EXPECT_EQ(string_int_hash_pair_list_empty(&list), 1);

    StringIntPairNode *node_b = string_int_hash_pair_list_push_front(&list, b, 2);
    EXPECT_EQ(list.tail, node_b);  // the first node is head and tail
    string_int_hash_pair_list_push_front(&list, a, 1);
    StringIntPairNode *node_d = string_int_hash_pair_list_push_back(&list, d, 4);
    EXPECT_EQ(list.tail, node_d);
    // Inserts between b and d, so the tail has to stay at d; the next call inserts after the tail
    // itself and has to move it.
    string_int_hash_pair_list_add_after(&list, node_b, c, 3);
    StringIntPairNode *node_e = string_int_hash_pair_list_add_after(&list, node_d, e, 5);
    EXPECT_EQ(list.tail, node_e);
    EXPECT_EQ(list_keys(list), "abcde");
    EXPECT_EQ(string_int_hash_pair_list_first_data(node_e), node_e);

    // Removing the tail through a position moves the tail back to the node before it.
    StringIntPairListPosition at = string_int_hash_pair_list_first(&list);
    // The loop has no end check and relies on node_e being linked in the list.
    while (string_int_hash_pair_list_value(&at) != node_e)
        string_int_hash_pair_list_next(&at);
    string_int_hash_pair_list_remove(&list, &at);
    EXPECT_EQ(string_int_hash_pair_list_done(&at), 1);
    EXPECT_EQ(list.tail, node_d);

    // add_before with no next node appends; with no previous node it becomes the head.
    StringIntPairNode *appended = string_int_hash_pair_list_add_before(&list, nullptr, node_d, e, 5);
    EXPECT_EQ(list.tail, appended);
    // The next node is passed before the previous one. The letter e now stands at both ends, with
    // value 0 in front and 5 at the back, which gives "eabcde".
    StringIntPairNode *front = string_int_hash_pair_list_add_before(&list, list.head, nullptr, e, 0);
    EXPECT_EQ(list.head, front);
    EXPECT_EQ(list_keys(list), "eabcde");

    // The earlier position ran past the end, so a new one is needed. Removing through it leaves it
    // on the successor, which is now the head.
    at = string_int_hash_pair_list_first(&list);
    string_int_hash_pair_list_remove(&list, &at);  // removing the head
    EXPECT_EQ(string_int_hash_pair_list_value(&at), list.head);
    EXPECT_EQ(list_keys(list), "abcde");

    for (int i = 0; i < 5; ++i)
        string_int_hash_pair_list_pop_front(&list);
    // Popping the last node has to reset the tail along with the head; a tail left behind would
    // point at a node no longer in the list, and the push_back below would start from it.
    EXPECT_EQ(list.head, nullptr);
    EXPECT_EQ(list.tail, nullptr);
    string_int_hash_pair_list_pop_front(&list);  // nothing to pop

    string_int_hash_pair_list_push_back(&list, a, 1);
    string_int_hash_pair_list_push_back(&list, b, 2);
    string_int_hash_pair_list_clear(&list);
    EXPECT_EQ(string_int_hash_pair_list_empty(&list), 1);
    EXPECT_EQ(list.tail, nullptr);
}

TEST(VirusWhitelistFile, LineRules)
{
    // Exactly the longest piece read at once. In the long-line case the x's form one entry and
    // "image/" the next; as a single entry the whole line could not occur in "image/gif".
    const std::string long_piece(255, 'x');
    struct Case {
        const char *what;
        // A std::string and not a C string, because the last case holds a NUL byte. Its explicit
        // length of 8 keeps the bytes after the NUL; the entry then reads "ima", which occurs in
        // "image/gif".
        std::string file;
        const char *text;
        // 1 when some entry occurs anywhere inside the text, with case respected. An empty entry
        // occurs in every text, which is why a blank line matches everything.
        int expected;
        // The exact standard output. "Removed" appears even when no entry was dropped, so the
        // result, not the message, tells whether a removal took effect.
        const char *printed;
    } cases[] = {
        {"prefix entry", "image/\n", "image/gif", 1, ""},
        {"prefix entry, other type", "image/\n", "image/png", 1, ""},
        {"entry text", "text\n", "text/plain", 1, ""},
        {"case matters", "IMAGE/\n", "image/gif", 0, ""},
        {"not listed", "image/\ntext/\n", "application/pdf", 0, ""},
        {"CR LF and blanks are trimmed", "  \timage/gif \r\n", "image/gif", 1, ""},
        {"blanks inside stay", "video/ mp4\n", "video/mp4", 0, ""},
        {"blank line matches everything", "zzz\n   \n", "application/pdf", 1, ""},
        {"empty line matches everything", "zzz\n\n", "application/pdf", 1, ""},
        {"last line without line feed is not read", "image/", "image/gif", 0, ""},
        {"only the last line is lost", "text/\nimage/", "image/gif", 0, ""},
        {"removal of the same text", "image/\n-image/\n", "image/gif", 0, "Removed\n"},
        {"removal differing in trailing blanks", "image/  \n-image/\n", "image/gif", 1, "Removed\n"},
        {"twice then removed once", "image/\nimage/\n-image/\n", "image/gif", 0, "Removed\n"},
        {"removal of nothing", "-image/\n", "-image/", 0, "Removed\n"},
        {"queries", "image/\nimage/\n?image/\n?text\n", "image/gif", 1,
         "2 occurrences seen\n0 occurrences seen\n"},
        {"one occurrence", "image/\n?image/\n", "text/html", 0, "1 occurrence seen\n"},
        {"a query is never an entry", "?image/gif\n", "?image/gif", 0, "0 occurrences seen\n"},
        {"a long line is read as pieces", long_piece + "image/\n", "image/gif", 1, ""},
        {"a 255-character line leaves its line feed as a blank entry", long_piece + "\n", "a", 1, ""},
        {"a NUL ends the line's text", std::string("ima\0ge/\n", 8), "image/gif", 1, ""},
    };
    TempRoot root;
    const std::string path = root.path() + "/viruswhite.conf";
    for (const Case &c : cases) {
        // Every case reuses one path, so the results also depend on the file being read anew on
        // each call, with no entries left from the case before.
        write_file(path, c.file);
        StreamCapture out(stdout);
        EXPECT_EQ(inVirusWhiteList_hash(c.text, path.c_str()), c.expected) << c.what;
        EXPECT_EQ(out.text(), c.printed) << c.what;
    }
}

TEST(VirusWhitelistFile, ManyEntriesAndMissingFile)
{
    TempRoot root;
    const std::string path = root.path() + "/viruswhite_dom.conf";
    // 300 entries go far beyond the 14 starting buckets, and the match looked for is the last one
    // written, so it must survive the growth.
    std::string file;
    for (int i = 0; i < 300; ++i)
        file += "host" + std::to_string(i) + ".example\n";
    write_file(path, file);
    EXPECT_EQ(inVirusWhiteList_hash("www.host299.example", path.c_str()), 1);
    EXPECT_EQ(inVirusWhiteList_hash("www.host300.example", path.c_str()), 0);
    // The host is listed in the file written above, so the 0 comes from the missing file and shows
    // that nothing was kept from the earlier calls.
    EXPECT_EQ(inVirusWhiteList_hash("host7.example", (root.path() + "/missing.conf").c_str()), 0);
}

TEST(VirusWhitelistTable, FragmentsUpToTheFirstEmptySlot)
{
    // The table is a global array, so it is zeroed first to make every slot empty. Slot 2 stays
    // empty on purpose: it ends the search before slot 3 is reached.
    std::memset(viruswhitelist, 0, sizeof viruswhitelist);
    std::snprintf(viruswhitelist[0], sizeof viruswhitelist[0], "%s", "update.example");
    std::snprintf(viruswhitelist[1], sizeof viruswhitelist[1], "%s", "cdn.");
    std::snprintf(viruswhitelist[3], sizeof viruswhitelist[3], "%s", "after.the.gap");
    struct Case {
        const char *host;
        int expected;
    } cases[] = {
        {"www.update.example", 1},
        {"cdn.other.org", 1},
        {"CDN.other.org", 0},
        {"after.the.gap", 0},
        {"update.exampl", 0},
    };
    for (const Case &c : cases)
        EXPECT_EQ(inVirusWhiteList(c.host), c.expected) << c.host;

    LogCapture log;
    // Slot 0 is tried and logged without matching, then "cdn." in slot 1 is found inside the host
    // name and reported as the listed domain.
    EXPECT_EQ(inVirusWhiteList("x.cdn.example"), 1);
    EXPECT_TRUE(log.contains("[update.example]\n"));
    EXPECT_TRUE(log.contains("The listed domain is:[cdn.]"));

    // A table filled to the last slot ends after the 100th.
    for (auto &slot : viruswhitelist)
        std::memset(slot, 'q', sizeof slot);
    // No slot is empty and none holds a terminating zero, so the search has to stop at the table's
    // end by itself. Taking each slot by reference keeps its array type, so sizeof covers the full
    // slot.
    EXPECT_EQ(inVirusWhiteList("plain.host"), 0);
    // Leaves the shared table empty for whatever runs later in the same process.
    std::memset(viruswhitelist, 0, sizeof viruswhitelist);
}

}  // namespace
