// The list tests against a plain implementation of the documented scan (every exact entry by set
// lookup, every wildcard pattern and every domain entry tried in file order with a naive matcher),
// over generated lists and requests full of near misses: shared suffixes, repeated suffixes
// (a.ex.com.ex.com), white space around entries and hosts, '*' in domain entries, entries too long
// for the pattern buffer, numeric prefixes, duplicates across categories, and URLs added while the
// lists are in use. The answers, the hosts after the call (trimmed in place) and the domain arrays
// (entries trimmed in place as the scan tries them) must agree.
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <map>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "globals_snapshot.h"
#include "test_support.h"
#include "url_lists_reference.h"
#include "vetrel/debug_log.h"
#include "vetrel/globals.h"
#include "vetrel/paths.h"
#include "vetrel/url_lists.h"
#include "vetrel/util.h"

namespace {

using vetrel::reference::split_lines;
using vetrel::test::GlobalsSnapshot;
using vetrel::test::LogCapture;
using vetrel::test::TempRoot;
using vetrel::test::read_file;
using vetrel::test::write_file;

// ---- the documented scan, written plainly -----------------------------------------------------

// The literal scan trims the host and the entry in place, and the trimmed texts stay.
bool ref_covers(std::string &host, std::string &entry, bool numeric)
{
    // Both arguments are overwritten, so one call affects later ones: a host trimmed against the
    // first entry is already trimmed for the second. A host that is never tried against an entry
    // keeps its blanks.
    host = vetrel::reference::trimmed(host);
    entry = vetrel::reference::trimmed(entry);
    return vetrel::reference::covers(host, entry, numeric);
}

// What one category should hold. The set collapses repeated exact URLs, while the vectors keep
// file order and duplicates. Domain entries change during a run because the scan trims them, so
// one RefList must see the same sequence of requests as the list it mirrors.
struct RefList {
    std::set<std::string> exact;
    std::vector<std::string> wildcards;
    std::vector<std::string> domains;
};

// The list is const because a URL test changes nothing; only the domain test trims.
bool ref_url_test(const RefList &list, const std::string &url)
{
    if (list.exact.count(url))
        return true;
    for (const std::string &pattern : list.wildcards)
        if (vetrel::reference::matches(url, pattern))
            return true;
    return false;
}

// Stops at the first entry that covers the host, so the entries after it stay untrimmed.
// entries_trimmed_alike() relies on this to see how far the real scan went.
bool ref_domain_test(RefList &list, std::string &host, bool numeric)
{
    for (std::string &entry : list.domains)
        if (ref_covers(host, entry, numeric))
            return true;
    return false;
}

// Returns the 1-based number of the first category that matches, or 0 for none. Categories come
// before kinds of test: a domain hit in category 1 beats a URL hit in category 2, and the answer
// is 1.
int ref_black_lists(std::vector<RefList> &lists, const std::string &url, std::string &host,
                    bool numeric)
{
    for (std::size_t c = 0; c < lists.size(); ++c) {
        // The short circuit matters: a URL hit skips this category's domain scan, leaving its
        // entries and the host untrimmed. Otherwise the host goes on to the next category already
        // trimmed.
        if (ref_url_test(lists[c], url) || ref_domain_test(lists[c], host, numeric))
            return static_cast<int>(c) + 1;
    }
    return 0;
}

RefList ref_load(const std::string &url_file, const std::string &domain_file)
{
    RefList list;
    for (const std::string &line : split_lines(url_file)) {
        std::string entry = vetrel::reference::as_held(line);
        // The star is looked for in the held form of the line. Only URL lines are split this way;
        // a domain entry with '*' stays among the domains.
        if (entry.find('*') != std::string::npos)
            list.wildcards.push_back(entry);
        else
            list.exact.insert(entry);
    }
    for (const std::string &line : split_lines(domain_file))
        list.domains.push_back(vetrel::reference::as_held(line));
    return list;
}

// ---- generated lists and requests ---------------------------------------------------------------

// Upper-case words: entries are held with lower-case hosts, requests' hosts are taken as given.
const std::vector<std::string> host_words = {"a",   "b",   "ab",  "ba",  "ex", "exa", "com", "co",
                                             "m",   "x",   "net", "org", "foo", "bar", "q",  "zz",
                                             "Ex",  "COM"};
// The words overlap on purpose: "ad" joined to "s" by a dot gives the same text as the single word
// "ad.s", and "ads" differs from it by one character.
const std::vector<std::string> path_words = {"ads", "ad",  "s",   "x",    "img",  "a",   "ab",
                                             "gif", "ad.s", "b",  "news", "page", "cgi", "top"};
// Literal parts of "*text*" patterns and phrases: not single letters, which nearly every URL holds.
const std::vector<std::string> inner_words = {"ads", "img", "gif", "bet", "casino", "ad.s", "exa", "news/a"};
// Several numbers are text prefixes of others, so "10.1" and "10.12" can meet as entry and host
// although their last parts differ.
const std::vector<std::string> numbers = {"1", "10", "12", "2", "192", "168", "0", "5", "01"};
const std::vector<std::string> blanks = {" ", "\t", "  ", "\v", "\f", " \t"};

// Source of all the random choices. Every draw advances the one engine, so adding, removing or
// moving a draw changes everything generated after it, and with it the cases a fixed seed
// produces.
class Generator {
public:
    explicit Generator(unsigned seed) : random_(seed) {}

    // Whether "*" and "**" may be drawn; they match every URL, so only the last category gets them.
    bool allow_universal = false;

    bool chance(int percent) { return static_cast<int>(random_() % 100) < percent; }
    // n must not be 0, since the remainder would be undefined. The same holds for pick(), so
    // callers check that a pool has content before drawing from it.
    std::size_t below(std::size_t n) { return random_() % n; }
    template <typename T>
    const T &pick(const std::vector<T> &from) { return from[below(from.size())]; }

    // From `least` to `most` words.
    std::string join(const std::vector<std::string> &words, int most, const std::string &glue,
                     int least = 1)
    {
        // The first word is always taken, then `more` others. With least 2 and most 3, more is 1 +
        // below(2), so the text has 2 or 3 words. `most` must not be less than `least`.
        std::string text = pick(words);
        int more = least - 1 + static_cast<int>(below(static_cast<std::size_t>(most - least + 1)));
        for (; more > 0; --more)
            text += glue + pick(words);
        return text;
    }

    std::string host_name() { return chance(20) ? join(numbers, 4, ".") : join(host_words, 4, "."); }

    // The two sides are drawn independently, so about a quarter of the texts get blanks on both
    // sides and a quarter come back unchanged.
    std::string padded(std::string text)
    {
        if (chance(50))
            text = pick(blanks) + text;
        if (chance(50))
            text += pick(blanks);
        return text;
    }

    // One in ten entries repeats an earlier one, once there are any. The rest are split by
    // percentage: 4 empty, 8 possibly padded, 4 with a star, 2 very long, 2 with an inner blank, 4
    // single words, 11 numeric, and the remaining 65 ordinary names of two or three words.
    std::string domain_entry(const std::vector<std::string> &seen)
    {
        if (!seen.empty() && chance(10))
            return pick(seen);
        int kind = static_cast<int>(below(100));
        if (kind < 4)
            return "";
        if (kind < 12)
            return padded(host_name());
        if (kind < 16) {
            std::string text = host_name();
            // The + 1 lets the star land after the last character as well as before the first.
            text.insert(below(text.size() + 1), "*");
            return text;
        }
        if (kind < 18) {
            const std::vector<std::string> &words = chance(50) ? host_words : numbers;
            // Words are added until the text has at least 1019 characters. The longest step is
            // four characters, so it ends between 1019 and 1022. With "*." in front that makes
            // 1021 to 1024, on both sides of the 1023 characters a pattern can keep.
            std::string text = join(words, 3, ".");
            while (text.size() < 1019)
                text += "." + pick(words);
            return text.substr(0, 1019 + below(6));
        }
        // This blank is inside the entry, where trimming the ends does not reach it.
        if (kind < 20)
            return host_name() + " " + pick(host_words);
        if (kind < 24)
            return pick(host_words);
        if (kind < 35)
            return join(numbers, 3, ".", 2);
        return join(host_words, 3, ".", 2);
    }

    // Turns an entry into a host that should match or narrowly miss. From "ex.com" come "a.ex.com"
    // (a subdomain), "aex.com" (same ending, no dot), "ex.com.a" (entry in front), "ex.com.ex.com"
    // (entry twice) and "ex.com." (trailing dot). Otherwise the entry is kept as it is, or one
    // character becomes a dot.
    std::string host_from(const std::string &entry)
    {
        std::string text = entry;
        switch (below(10)) {
        case 0: text = pick(host_words) + "." + entry; break;
        case 1: text = pick(host_words) + entry; break;
        case 2: text = entry + "." + pick(host_words); break;
        case 3: text = entry + "." + entry; break;
        case 4: text = pick(host_words) + "." + entry + "." + pick(host_words) + "." + entry; break;
        case 5:
            // Entries may be empty, and below(0) is not allowed.
            if (!text.empty())
                text[below(text.size())] = '.';
            break;
        case 6: text = entry + "."; break;
        // A cut pattern keeps "*." and the first 1021 characters of the entry. A host with exactly
        // those 1021 after its dot fits it, while one with 1020 is a character short and one with
        // 1022 a character over.
        case 7:
            // Near the end of the pattern buffer: "*." + entry is cut after 1023 characters.
            text = entry.size() > 1000 ? pick(host_words) + "." + entry.substr(0, 1018 + below(6))
                                       : entry;
            break;
        default: break;
        }
        return chance(10) ? padded(text) : text;
    }

    // About a third of the hosts are built from a known entry, as unrelated names would seldom
    // match. The others include a few empty hosts, lone dots and padded names.
    std::string host(const std::vector<std::string> &entries)
    {
        if (!entries.empty() && chance(35))
            return host_from(pick(entries));
        int kind = static_cast<int>(below(100));
        if (kind < 3)
            return "";
        if (kind < 6)
            return ".";
        if (kind < 10)
            return padded(host_name());
        return host_name();
    }

    std::string path() { return join(path_words, 4, chance(50) ? "/" : "."); }

    // One URL in ten is the bare host with no slash or path. The host text goes in unchanged,
    // including blanks and stars.
    std::string url(const std::string &host_text) { return chance(10) ? host_text : host_text + "/" + path(); }

    std::string wildcard()
    {
        // Each call draws afresh, so the parts on the two sides of a star are independent.
        auto part = [this]() { return chance(50) ? path() : join(host_words, 2, "."); };
        switch (below(12)) {
        case 0: return part() + "*";
        case 1: return "*" + pick(inner_words) + (chance(50) ? "/" + part() : "") + "*";
        case 2: return "*" + part();
        case 3: return part() + "*" + part();
        case 4: return "*" + part() + "*" + part() + "*";
        case 5: return part() + "*" + part() + "*";
        case 6:
            // Patterns that match (nearly) everything: rare, or every answer would be theirs.
            if (allow_universal && chance(20))
                return chance(50) ? "**" : "*";
            // Also the fallback when a universal pattern is not allowed or not drawn, so this case
            // still yields a pattern.
            return "*" + pick(inner_words) + "*" + pick(path_words);
        case 7: return part() + "**";
        case 8: return "*" + part() + "**" + part();
        case 9: return "*." + join(host_words, 2, ".");
        case 10: return "www." + pick(path_words) + "*";
        default: return "*" + pick(inner_words) + "*";
        }
    }

    // A URL made to come near a pattern: its stars filled, sometimes changed a little after.
    std::string url_near(const std::string &pattern)
    {
        // Each star becomes zero to two words, so before the later edits the text fits its
        // pattern: "*ads*" may give "img.ads" or just "ads". Dropping one character or adding a
        // word then produces near misses along with matches.
        std::string text;
        for (char c : pattern) {
            if (c != '*')
                text += c;
            else
                for (int n = static_cast<int>(below(3)); n > 0; --n)
                    text += pick(path_words) + (chance(50) ? "." : "");
        }
        if (chance(30) && !text.empty())
            text.erase(below(text.size()), 1);
        if (chance(20))
            text += pick(path_words);
        return text;
    }

    // Half the texts come back unchanged, to hit the exact lookup. The others lose their last
    // character or gain a word, and so usually miss it by a little.
    std::string mutated(std::string text)
    {
        if (text.empty() || chance(50))
            return text;
        if (chance(50))
            text.pop_back();
        else
            text += pick(path_words);
        return text;
    }

private:
    std::mt19937 random_;
};

// The texts of one category's files, held in memory until the fixture writes them. A
// default-constructed value is three empty files, which is how a blank category is made.
struct ListFiles {
    std::string master;   // .url.orig, or .url for the lists loaded without regeneration
    std::string domains;
    std::string phrases;
};

// The three vectors are pools that the caller keeps across calls. Each category adds to them and
// sometimes draws from them, which is how the same entry, pattern or URL gets into several
// categories. They keep the text as generated, not the form in which the lists hold it.
ListFiles generate_files(Generator &g, std::vector<std::string> &entries,
                         std::vector<std::string> &patterns, std::vector<std::string> &urls,
                         int domain_count, int pattern_count, int url_count)
{
    ListFiles files;
    // Most lines end in "\n", with a few in "\r\n" or a lone "\r", so that the splitting of lines
    // is exercised too.
    auto line_end = [&g]() { return g.chance(5) ? std::string("\r\n") : g.chance(3) ? "\r" : "\n"; };
    for (int i = 0; i < domain_count; ++i) {
        std::string entry = g.domain_entry(entries);
        entries.push_back(entry);
        files.domains += entry + line_end();
    }
    // Half the time the last character is dropped, leaving the final entry without a newline.
    // After "\r\n" this leaves a lone "\r".
    if (g.chance(50) && !files.domains.empty())
        files.domains.pop_back();
    // The patterns come first, then the URLs.
    for (int i = 0; i < url_count + pattern_count; ++i) {
        std::string line;
        if (i < pattern_count) {
            line = g.chance(15) && !patterns.empty() ? g.pick(patterns) : g.wildcard();
            patterns.push_back(line);
        } else {
            // The host may derive from a domain entry with '*'. Such a line goes into the URL
            // pool, but ref_load() files it under the wildcards.
            line = g.chance(15) && !urls.empty() ? g.pick(urls) : g.url(g.host(entries));
            urls.push_back(line);
        }
        files.master += line + line_end();
    }
    for (int i = static_cast<int>(g.below(6)); i > 0; --i) {
        std::string phrase = g.chance(80) ? g.pick(inner_words) : g.pick(host_words) + " " + g.pick(host_words);
        files.phrases += "<" + phrase + ">" + std::to_string(g.below(9)) + "\n";
        patterns.push_back(phrase + "*");
        patterns.push_back("www." + phrase + "*");
        patterns.push_back("*" + phrase + "*");
    }
    return files;
}

// Keeps the lists under test and their reference side by side. A request has to go to both, in the
// same order, because scanning trims entries on each side.
class Differential : public ::testing::Test {
protected:
    // Runs before the members are destroyed, so the category names and the temporary root still
    // exist while the lists are freed.
    void TearDown() override
    {
        freeBlackLists();
        freeWhiteList();
        freeADList();
        freePOPUPList();
    }

    std::string config(const std::string &file) const { return root_.under(VETREL_CONFIG_DIR) + file; }

    // Writes and loads `count` black-list categories; the empty ones have no entries at all.
    void load_black_lists(Generator &g, int count, const std::vector<int> &empty,
                          bool catch_all = false)
    {
        names_.clear();
        for (int c = 0; c < count; ++c) {
            std::string name = "cat" + std::to_string(c);
            bool blank = std::find(empty.begin(), empty.end(), c) != empty.end();
            // The scan stops at the first matching category, so a universal pattern in an earlier
            // one would hide all those after it.
            g.allow_universal = c == count - 1;
            ListFiles files = blank ? ListFiles{}
                                    : generate_files(g, entries_, patterns_, urls_, 25, 20, 25);
            // The leading newline puts "**" on a line of its own, however the generated text
            // ended.
            if (catch_all && c == count - 1)
                files.master += "\n**\n";
            write_file(config(name + ".url.orig"), files.master);
            write_file(config(name + ".dom"), files.domains);
            write_file(config(name + ".phrase"), files.phrases);
            names_.push_back(name);
        }
        // Pointers are taken once names_ has stopped growing. Growth moves the strings, and short
        // ones such as "cat0" keep their characters inside the string object, so earlier pointers
        // would dangle.
        name_pointers_.clear();
        for (std::string &name : names_)
            name_pointers_.push_back(name.data());
        // The counts are stored in an unsigned char, so `count` must not exceed 255.
        numcategories = static_cast<unsigned char>(count);
        categfiles = name_pointers_.data();
        numcategories1 = static_cast<unsigned char>(count);
        categfiles1 = name_pointers_.data();
        ASSERT_EQ(makeBlackLists(), 1);
        refs_.clear();
        // The test writes .url.orig, and the .url file read here is there once makeBlackLists()
        // has run. The reference therefore checks loading and scanning, and takes the regenerated
        // file as given.
        for (const std::string &name : names_)
            refs_.push_back(ref_load(read_file(config(name + ".url")), read_file(config(name + ".dom"))));
        for (int c = 0; c < count; ++c)
            expect_same_structures(categories[c], refs_[static_cast<std::size_t>(c)]);
    }

    // Run right after loading, so a loading difference shows here and not as a puzzling answer
    // later. Patterns and domains are compared with their order and duplicates; exact URLs are
    // compared as sets, so symbol order and repeats do not count.
    static void expect_same_structures(const UrlList &list, const RefList &ref)
    {
        std::vector<std::string> wildcards, domains;
        for (char **p = list.wildcards; *p; ++p)
            wildcards.emplace_back(*p);
        for (char **p = list.domains; *p; ++p)
            domains.emplace_back(*p);
        EXPECT_EQ(wildcards, ref.wildcards);
        EXPECT_EQ(domains, ref.domains);
        std::set<std::string> names;
        for (Symbol *s = list.urls->symbols; s; s = s->next)
            names.insert(s->name);
        EXPECT_EQ(names, ref.exact);
    }

    // One request against the black lists; false (with a failure recorded) on a disagreement.
    bool check_black(const std::string &url, const std::string &host, bool numeric)
    {
        std::string host_copy = host;
        // The host is trimmed in place, so the call needs a writable, terminated copy. For an
        // empty host the added terminator still gives it one valid byte.
        std::vector<char> host_buffer(host.begin(), host.end());
        host_buffer.push_back('\0');
        int got = inBlackLists(url.c_str(), host_buffer.data(), numeric ? 1 : 0);
        int expected = ref_black_lists(refs_, url, host_copy, numeric);
        ++cases_;
        ++answers_[expected];
        // Counts hosts the reference changed, so the run can show that trimming was reached at
        // all.
        if (host_copy != host)
            ++trimmed_hosts_;
        if (got != expected || host_copy != host_buffer.data()) {
            ADD_FAILURE() << "url [" << url << "] host [" << host << "] numeric " << numeric
                          << ": got " << got << " host [" << host_buffer.data() << "], expected "
                          << expected << " host [" << host_copy << "]";
            return false;
        }
        return true;
    }

    // The domain arrays as the scan leaves them: the entries it tried are trimmed in place.
    bool entries_trimmed_alike()
    {
        for (std::size_t c = 0; c < refs_.size(); ++c) {
            const std::vector<std::string> &ref = refs_[c].domains;
            std::size_t i = 0;
            for (char **p = categories[c].domains; *p; ++p, ++i) {
                // The bound is tested before ref[i] is read, which catches a real array longer
                // than the reference. The check after the loop catches a shorter one.
                if (i >= ref.size() || ref[i] != *p) {
                    ADD_FAILURE() << "category " << c << " entry " << i << " [" << *p << "]";
                    return false;
                }
            }
            if (i != ref.size()) {
                ADD_FAILURE() << "category " << c << " holds " << i << " entries";
                return false;
            }
        }
        return true;
    }

    // A URL added while the lists are in use: through addURLToList, or by the host itself.
    void add_url(Generator &g)
    {
        // Blank categories can be chosen too, so one that started without entries may later give
        // answers.
        std::size_t c = g.below(refs_.size());
        std::string url = g.chance(50) && !urls_.empty() ? g.mutated(g.pick(urls_)) : g.url(g.host(entries_));
        std::string held = url;
        if (g.chance(50)) {
            addURLToList(static_cast<int>(c), url.c_str());
            // A URL with '*' would be a pattern in the master file: refused.
            if (url.find('*') != std::string::npos)
                return;
            // addURLToList() is expected to store the held form, while the direct symbol call
            // below stores the text exactly as given. There, even a '*' is part of an exact name
            // and not a pattern.
            held = vetrel::reference::as_held(url);
        } else {
            sym_create_symbol_(categories[c].urls, url.c_str(), "", nullptr, 0);
        }
        refs_[c].exact.insert(held);
        // Pooled as given, so later requests can repeat the new URL or come close to it.
        urls_.push_back(url);
    }

    // In the first two kinds the URL is unrelated to the host, so the URL test and the domain test
    // can point to different categories. Otherwise, or when a pool is empty, the URL starts with
    // the host.
    std::pair<std::string, std::string> request(Generator &g)
    {
        std::string host = g.host(entries_);
        std::string url;
        int kind = static_cast<int>(g.below(100));
        if (kind < 30 && !patterns_.empty())
            url = g.url_near(g.pick(patterns_));
        else if (kind < 50 && !urls_.empty())
            url = g.mutated(g.pick(urls_));
        else
            url = g.url(host);
        return {url, host};
    }

    // Usually set when the last character is a digit: "10.1" gives true, while "ex.com" and "10.1
    // " with a trailing blank give false. One time in ten it is drawn at random, so flags that do
    // not fit the host are covered.
    bool numeric_flag(Generator &g, const std::string &host)
    {
        if (g.chance(10))
            return g.chance(50);
        return !host.empty() && host.back() >= '0' && host.back() <= '9';
    }

    // With a catch-all, the last category also holds "**", which matches every non-empty URL.
    void run_black_lists(unsigned seed, int count, const std::vector<int> &empty, int requests,
                         bool catch_all = false)
    {
        Generator g(seed);
        load_black_lists(g, count, empty, catch_all);
        for (int i = 0; i < requests; ++i) {
            // Adds a URL just before requests 999, 1999 and so on, which makes 30 additions in
            // 30000 requests. The request that follows already sees the new entry.
            if (i % 1000 == 999)
                add_url(g);
            auto [url, host] = request(g);
            // Stops at the first disagreement: the two sides may then hold differently trimmed
            // entries, and later failures would only repeat the first.
            if (!check_black(url, host, numeric_flag(g, host)) || !entries_trimmed_alike())
                return;
        }
        RecordProperty("cases", cases_);
        std::printf("differential cases: %d; answers:", cases_);
        for (auto [number, times] : answers_)
            std::printf(" %d:%d", number, times);
        std::printf("; hosts trimmed: %d\n", trimmed_hosts_);
        // The generated requests must reach every kind of answer, or they test little.
        EXPECT_GT(answers_[catch_all ? count : 0], requests / 20);
        EXPECT_GT(trimmed_hosts_, 0);
        for (int c = 1; c <= count; ++c) {
            bool blank = std::find(empty.begin(), empty.end(), c - 1) != empty.end();
            // A blank category need not be hit, though an added URL may cause it.
            EXPECT_TRUE(blank || answers_[c] > 0) << "category " << c;
        }
    }

    // Declared first, so it is constructed before the other members and destroyed after them.
    GlobalsSnapshot globals_;
    TempRoot root_;
    // Owns the characters that categfiles and categfiles1 point to, through name_pointers_.
    // Neither vector may change while those globals are in use.
    std::vector<std::string> names_;
    std::vector<char *> name_pointers_;
    std::vector<RefList> refs_;
    // The pools that requests draw from. They grow with each load and are not cleared, so requests
    // also come near the entries of lists loaded earlier.
    std::vector<std::string> entries_, patterns_, urls_;
    int cases_ = 0;
    std::map<int, int> answers_;
    int trimmed_hosts_ = 0;
};

TEST_F(Differential, BlackListsPhrasesAsPrefixes)
{
    run_black_lists(1, 6, {2}, 30000);
}

TEST_F(Differential, BlackListsPhrasesAnywhere)
{
    // Must be set before the run, since the lists are made inside it. The last category is blank
    // here, so no universal pattern is drawn in this test.
    phraseinurl = 1;
    run_black_lists(2, 6, {0, 5}, 30000);
}

TEST_F(Differential, BlackListsManyCategories)
{
    // Twelve categories leave few URLs unmatched, so the catch-all takes what remains, and the
    // share of answers is checked on category 12.
    run_black_lists(3, 12, {1, 3, 4, 7}, 25000, true);
}

// The single lists: the white, ad-server and pop-up lists, loaded without regeneration, and the
// URL and domain tests called on one black-list category at a time.
TEST_F(Differential, SingleLists)
{
    Generator g(4);
    struct Fixed {
        const char *name;
        int (*make)();
        int (*test)(const char *, char *, int);
    };
    const Fixed fixed[] = {{"whitelist", makeWhiteList, inWhiteList},
                           {"adserver", makeADList, inADList},
                           {"popup", makePOPUPList, inPOPUPList}};
    for (const Fixed &list : fixed) {
        ListFiles files = generate_files(g, entries_, patterns_, urls_, 40, 30, 40);
        write_file(config(std::string(list.name) + ".url"), files.master);
        write_file(config(std::string(list.name) + ".dom"), files.domains);
        // This phrase is left out of the reference. If making the list turned it into a pattern,
        // URLs containing "zz" would disagree.
        write_file(config(std::string(list.name) + ".phrase"), "<zz>1\n");
        ASSERT_EQ(list.make(), 1);
        // Built from the text in memory and not read back, because these lists are loaded from the
        // file as written.
        RefList ref = ref_load(files.master, files.domains);
        for (int i = 0; i < 6000; ++i) {
            auto [url, host] = request(g);
            bool numeric = numeric_flag(g, host);
            std::string expected_host = host;
            bool expected = ref_url_test(ref, url) || ref_domain_test(ref, expected_host, numeric);
            std::vector<char> buffer(host.begin(), host.end());
            buffer.push_back('\0');
            int got = list.test(url.c_str(), buffer.data(), numeric ? 1 : 0);
            ++cases_;
            ASSERT_EQ(got, expected ? 1 : 0) << list.name << " url [" << url << "] host [" << host << "]";
            ASSERT_EQ(std::string(buffer.data()), expected_host) << list.name;
        }
    }
    load_black_lists(g, 4, {});
    for (int i = 0; i < 12000; ++i) {
        std::size_t c = g.below(refs_.size());
        auto [url, host] = request(g);
        bool numeric = numeric_flag(g, host);
        ++cases_;
        // The URL test alone touches neither the host nor the domain entries, so there is no
        // trimming to compare on this branch.
        if (g.chance(50)) {
            ASSERT_EQ(inURLList(&categories[c], url.c_str()), ref_url_test(refs_[c], url) ? 1 : 0) << url;
            continue;
        }
        std::string expected_host = host;
        bool expected = ref_domain_test(refs_[c], expected_host, numeric);
        std::vector<char> buffer(host.begin(), host.end());
        buffer.push_back('\0');
        ASSERT_EQ(inDomainList(&categories[c], buffer.data(), numeric ? 1 : 0), expected ? 1 : 0) << host;
        ASSERT_EQ(std::string(buffer.data()), expected_host);
        ASSERT_TRUE(entries_trimmed_alike());
    }
    RecordProperty("cases", cases_);
    std::printf("differential cases: %d\n", cases_);
}

// The trace lines too: each category's URL test says whether the exact lookup hit, and the
// winner is logged by URL or by domain; compared line for line with what the scan writes.
TEST_F(Differential, TraceLines)
{
    Generator g(5);
    load_black_lists(g, 5, {3});
    std::string pid_prefix = "Vetrel[" + std::to_string(getpid()) + "]: ";
    for (int i = 0; i < 1500; ++i) {
        auto [url, host] = request(g);
        // A log line holds at most 1024 bytes; the long hosts and URLs would be cut.
        if (url.size() + host.size() > 900)
            continue;
        bool numeric = numeric_flag(g, host);
        std::string expected_host = host;
        std::string expected;
        int number = 0;
        // Replays the scan step by step instead of calling ref_black_lists(), because every
        // category reached writes a line, including the blank one and those that do not match.
        for (std::size_t c = 0; c < refs_.size() && number == 0; ++c) {
            bool exact = refs_[c].exact.count(url) > 0;
            // The texts must match byte for byte, odd spelling and spaces included. A wildcard hit
            // still counts as a failed lookup: a URL matched by a pattern in category 2 gives two
            // "did nt matched" lines, then the winner's line.
            expected += exact ? "funtction inURLList returning 1  \n" : "did nt matched wid symbol lookup table  \n";
            if (ref_url_test(refs_[c], url)) {
                expected += vetrel::test::logged_text(url) + " in blacklisted url";
                number = static_cast<int>(c) + 1;
            } else if (ref_domain_test(refs_[c], expected_host, numeric)) {
                // Logs the host as trimmed by the scan so far, not as it was requested.
                expected += vetrel::test::logged_text(expected_host) + " in blacklisted domain";
                number = static_cast<int>(c) + 1;
            }
        }
        std::vector<char> buffer(host.begin(), host.end());
        buffer.push_back('\0');
        std::string messages;
        {
            // The capture is confined to this block, so every request starts with a new one.
            LogCapture log(7);
            ASSERT_EQ(inBlackLists(url.c_str(), buffer.data(), numeric ? 1 : 0), number);
            std::string text = log.text();
            // Each line starts with the date, the time and the process id: keep what follows.
            for (std::size_t at = 0, next; at < text.size(); at = next) {
                std::size_t start = text.find(pid_prefix, at);
                ASSERT_NE(start, std::string::npos);
                start += pid_prefix.size();
                next = text.find(pid_prefix, start);
                // The date and time in front of the next process id take 20 bytes and belong to
                // the next line, so they are left out. Without a next line, the rest of the text
                // is taken.
                next = next == std::string::npos ? text.size() : next - 20;
                messages += text.substr(start, next - start);
            }
        }
        ++cases_;
        ASSERT_EQ(messages, expected) << "url [" << url << "] host [" << host << "]";
    }
}

}  // namespace
