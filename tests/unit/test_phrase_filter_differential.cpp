// The scoring against a plain cursor walk written here: phrase by phrase over each cursor's
// range, a pool of 30 cursors, one credit per position, bounded the same way (a 0 byte ends
// every match, no new match when the pool is empty, 20 recorded phrases, saturating sums).
// Generated lists (sorted, sorted with the terminator compared as signed, shuffled, with
// duplicates and empty phrases) and texts full of near misses, bytes above 0x7F, 0 bytes and
// prefixes; answers, weights, recorded phrases and log lines must agree.
#include <algorithm>
#include <climits>
#include <cstring>
#include <deque>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "phrase_support.h"
#include "vetrel/vetrel.h"

namespace {

using vetrel::test::log_messages;
using vetrel::test::LogCapture;
using vetrel::test::PhraseCategories;

// Bytes are read as signed char, so those from 0x80 up are negative and rank below the 0 that
// marks the end of a phrase: '\xff' gives -1 and '\x80' gives -128. Any depth past the end also
// gives 0, so callers may ask beyond it.
int byte_at(const Phrase *phrase, unsigned depth)
{
    return depth < std::strlen(phrase->text) ? static_cast<signed char>(phrase->text[depth]) : 0;
}

// An open match: the phrases from current up to, but not including, end are still in play after
// depth bytes of the text. The range can only narrow as bytes are read.
struct PlainCursor {
    Phrase *current;
    Phrase *end;
    unsigned depth;
};

// One category's record of credited phrases, kept by the plain walk.
struct PlainRecord {
    std::vector<Phrase *> phrases;
    // Compares nodes and not texts, so a duplicate of a recorded phrase counts as a phrase of its
    // own.
    bool holds(Phrase *phrase) const
    {
        return std::find(phrases.begin(), phrases.end(), phrase) != phrases.end();
    }
};

struct PlainScore {
    int total = 0;
    bool reached = false;
};

// The total starts from 0 on each call, while the record belongs to the caller and grows over
// several texts. Reaching the threshold returns at once, so later bytes add neither weight nor
// records.
PlainScore plain_walk(const std::string &text, PhraseRun *index, PlainRecord &record, bool once_only,
                      int threshold)
{
    PlainScore score;
    std::vector<PlainCursor> open;
    // Runs one round more than the text has bytes, because a phrase is credited in the round after
    // its last byte. For "ab" in the text "ab", round 0 opens the cursor, round 1 takes it to
    // depth 2 and round 2, with ch 0, credits it.
    for (std::size_t p = 0; p <= text.size(); ++p) {
        int ch = p < text.size() ? static_cast<signed char>(text[p]) : 0;
        bool credited = false;
        std::vector<PlainCursor> kept;
        // Cursors stand in the order they were opened and share one credit per round. When "aab"
        // and "ab" end at the same byte, the cursor of "aab" is older and takes the credit.
        for (PlainCursor cursor : open) {
            Phrase *n = cursor.current;
            if (byte_at(n, cursor.depth) == 0 && !credited) {
                // A phrase withheld here leaves credited false, so a younger cursor can still take
                // the credit of this position.
                if (!(once_only && record.holds(n))) {
                    // A full record does not stop the scoring. A phrase that found no slot is not
                    // held, so even under once_only it earns its weight again at each later match.
                    if (record.phrases.size() < VETREL_FOUND_SLOTS)
                        record.phrases.push_back(n);
                    long long sum = static_cast<long long>(score.total) + n->weight;
                    score.total = static_cast<int>(std::clamp<long long>(sum, INT_MIN, INT_MAX));
                    if (score.total >= threshold) {
                        score.reached = true;
                        return score;
                    }
                    credited = true;
                }
                // Steps past the ended phrase whether or not it earned credit. If another cursor
                // took the credit first, n stays on the ended phrase: the scan below passes it for
                // a positive ch, but stops on it for a negative one, since 0 <= ch fails, and the
                // cursor is dropped.
                n = n->next;
            }
            bool survives = false;
            // The scan gives up at the first byte greater than ch, so in a shuffled list a match
            // behind such a phrase is not reached. With ch 0 nothing is kept, which is how a 0
            // byte ends the open matches.
            for (; ch != 0 && n != cursor.end && byte_at(n, cursor.depth) <= ch; n = n->next) {
                if (byte_at(n, cursor.depth) == ch) {
                    // The new range is the unbroken block of phrases with this byte; the same byte
                    // further on, behind a different one, is left out.
                    Phrase *end = n->next;
                    while (end != cursor.end && byte_at(end, cursor.depth) == ch)
                        end = end->next;
                    kept.push_back({n, end, cursor.depth + 1});
                    survives = true;
                    break;
                }
            }
            (void)survives;
        }
        open = kept;
        // Survivors of this round are counted before the new cursor is added. A position met with
        // a full pool starts no match and is not tried again later. A ch of 0 must stay out of the
        // search, as 0 is the first_char that ends the index.
        if (ch != 0 && open.size() < VETREL_CURSOR_POOL) {
            for (PhraseRun *run = index; run->first_char != 0; ++run) {
                if (run->first_char == static_cast<char>(ch)) {
                    open.push_back({run->first, run->end, 1});
                    break;
                }
            }
        }
    }
    return score;
}

struct PlainVerdict {
    int answer = 0;
    std::string log;
};

// isOffensiveContent as documented, on the loaded lists, with the plain walk.
PlainVerdict plain_verdict(const std::string &text, std::vector<PlainRecord> &records,
                           std::vector<int> &weights, bool once_only, int threshold)
{
    PlainVerdict verdict;
    for (int c = 0; c < numcategories1; ++c) {
        // A skipped category writes no log line and keeps its former weight.
        if (!phraselists[c] || !initiallists[c])
            continue;
        verdict.log += "inside calcweight\n";
        PlainScore score = plain_walk(text, initiallists[c], records[c], once_only, threshold);
        weights[c] = score.total;
        verdict.log += " weight = " + std::to_string(score.total) + " tot weight = " +
                       std::to_string(score.total) + " allowed = " + std::to_string(threshold) + "\n";
        if (score.total >= threshold) {
            // Lists the whole record, including phrases credited in earlier texts.
            for (Phrase *phrase : records[c].phrases)
                verdict.log += vetrel::test::logged_text(phrase->text) + "\n";
            // Answers count categories from 1, because 0 means that none reached the threshold.
            // The categories after this one are not scored and keep their former weights.
            verdict.answer = c + 1;
            return verdict;
        }
        verdict.log += " " + vetrel::test::logged_text(categname1[c]) + " weight " + std::to_string(score.total) + "\n";
    }
    return verdict;
}

enum class Order { sorted, terminator_signed, shuffled };

// Bytes are compared signed in both modes; only the end of a string differs. With
// terminator_signed, "a\x80" comes before "a", since -128 < 0; without it the shorter string comes
// first.
bool signed_less(const std::string &a, const std::string &b, bool terminator_signed)
{
    std::size_t n = std::max(a.size(), b.size());
    for (std::size_t i = 0; i <= n; ++i) {
        int x = i < a.size() ? static_cast<signed char>(a[i]) : 0;
        int y = i < b.size() ? static_cast<signed char>(b[i]) : 0;
        if (!terminator_signed && (i == a.size() || i == b.size()))
            return a.size() < b.size();
        if (x != y)
            return x < y;
    }
    return false;
}

// One engine feeds every method, so the order of calls decides the data: an added or moved pick
// changes whatever is generated after it for the same seed.
class Generator {
public:
    explicit Generator(unsigned seed) : rng_(seed) {}

    // Phrases over a small alphabet so that they share prefixes and the texts hit them.
    std::vector<std::string> phrases(int count)
    {
        std::vector<std::string> list;
        while (static_cast<int>(list.size()) < count) {
            // One time in four a prefix of an earlier phrase is extended. A cut of 0 keeps none of
            // it, and a cut of the full size makes the old phrase a prefix of the new one.
            if (!list.empty() && pick(4) == 0) {
                std::string base = list[pick(static_cast<int>(list.size()))];
                int cut = pick(static_cast<int>(base.size()) + 1);
                list.push_back(base.substr(0, static_cast<std::size_t>(cut)) + word(1, 3));
            } else {
                list.push_back(word(1, 6));
            }
            // A repeat made after the last phrase leaves the list one longer than count.
            if (pick(25) == 0)
                list.push_back(list.back());
        }
        return list;
    }

    // Sorts or shuffles its own copy, so the caller's list keeps its order. Weights run from -2 to
    // 6, so a total can also fall.
    std::string file(std::vector<std::string> list, Order order)
    {
        if (order == Order::shuffled)
            std::shuffle(list.begin(), list.end(), rng_);
        else
            std::stable_sort(list.begin(), list.end(), [&](const std::string &a, const std::string &b) {
                return signed_less(a, b, order == Order::terminator_signed);
            });
        std::string bytes;
        for (const std::string &phrase : list)
            bytes += "<" + phrase + ">" + std::to_string(pick(9) - 2) + (pick(2) ? "\n" : " ");
        // The empty phrase has to be added here, since phrases() makes words of at least one byte.
        if (pick(10) == 0)
            bytes = "<>3\n" + bytes;
        return bytes;
    }

    // Whole phrases, cut phrases and phrases with one byte changed, between alphabet noise.
    std::string text(const std::vector<std::string> &list, std::size_t length)
    {
        // The length is a lower bound, as the last piece may run past it. The list must not be
        // empty.
        std::string text;
        while (text.size() < length) {
            const std::string &phrase = list[pick(static_cast<int>(list.size()))];
            switch (pick(5)) {
            case 0:
                text += phrase;
                break;
            case 1:
                text += phrase.substr(0, static_cast<std::size_t>(pick(static_cast<int>(phrase.size()) + 1)));
                break;
            case 2: {
                std::string near = phrase;
                // The new byte may equal the old one, in which case the phrase stays whole.
                if (!near.empty())
                    near[static_cast<std::size_t>(pick(static_cast<int>(near.size())))] = letter();
                text += near;
                break;
            }
            case 3:
                text += word(1, 3);
                break;
            default:
                text += pick(30) == 0 ? '\0' : ' ';
            }
        }
        return text;
    }

    // Gives 0 to bound - 1; a bound below 1 leaves the distribution without a valid range.
    int pick(int bound) { return std::uniform_int_distribution<int>(0, bound - 1)(rng_); }

private:
    char letter()
    {
        // Holds both ends of the signed range, 127 and -128, and neither '<' nor '>', which file()
        // puts around each phrase.
        static const char alphabet[] = {'a', 'b', 'c', ' ', '"', '\x7f', '\x80', '\xe9', '\xff'};
        return alphabet[pick(sizeof alphabet)];
    }

    std::string word(int least, int most)
    {
        std::string w;
        int length = least + pick(most - least + 1);
        for (int i = 0; i < length; ++i)
            w += letter();
        return w;
    }

    std::mt19937 rng_;
};

struct Scenario {
    Order order;
    int phrases_per_category;
    std::size_t text_length;
    // The threshold used is this value plus 0 to 39.
    int threshold_low;
};

class AgainstPlainWalk : public ::testing::TestWithParam<Scenario> {};

TEST_P(AgainstPlainWalk, SameAnswersWeightsRecordsAndLog)
{
    const Scenario &s = GetParam();
    for (unsigned seed = 1; seed <= 40; ++seed) {
        Generator gen(seed * 7919u + static_cast<unsigned>(s.order));
        std::vector<std::vector<std::string>> lists;
        std::vector<vetrel::test::PhraseCategory> set;
        for (int c = 0; c < 3; ++c) {
            lists.push_back(gen.phrases(s.phrases_per_category));
            set.push_back({"c" + std::to_string(c), "Cat" + std::to_string(c), gen.file(lists.back(), s.order)});
        }
        bool once_only = gen.pick(2) == 1;
        int threshold = s.threshold_low + gen.pick(40);
        PhraseCategories loaded(set, threshold, once_only);
        ASSERT_EQ(loaded.load_result(), 1);

        // These outlive the three pieces, so phrases recorded for one text still count for the
        // next, as they do in foundsofar.
        std::vector<PlainRecord> records(3);
        std::vector<int> weights(3, 0);
        for (int piece = 0; piece < 3; ++piece) {
            const std::vector<std::string> &source = lists[static_cast<std::size_t>(gen.pick(3))];
            std::string text = gen.text(source, s.text_length);
            // Computed before isOffensiveContent gets a writable pointer to the same bytes.
            PlainVerdict expected = plain_verdict(text, records, weights, once_only, threshold);
            LogCapture log;
            int answer = isOffensiveContent(text.data(), static_cast<int>(text.size()));
            SCOPED_TRACE("seed " + std::to_string(seed) + " piece " + std::to_string(piece));
            ASSERT_EQ(answer, expected.answer);
            ASSERT_EQ(log_messages(log.text()), expected.log);
            // Only categories scored for this text are compared: an answer of 2 checks categories
            // 0 and 1, and an answer of 0 checks all three.
            int scored = expected.answer ? expected.answer : 3;
            for (int c = 0; c < scored; ++c) {
                EXPECT_EQ(categweight[c], weights[static_cast<std::size_t>(c)]) << "category " << c;
                // Must hold before the loop below, which indexes foundsofar by the expected count.
                ASSERT_EQ(numsofar[c], records[static_cast<std::size_t>(c)].phrases.size());
                for (std::size_t k = 0; k < records[static_cast<std::size_t>(c)].phrases.size(); ++k)
                    EXPECT_EQ(foundsofar[c][k], records[static_cast<std::size_t>(c)].phrases[k]);
            }
        }
    }
}

// A threshold_low of 1000000 is out of reach: at no more than 6 per position, a text of 30000
// bytes earns about 180000, so the whole text is walked.
INSTANTIATE_TEST_SUITE_P(
    Generated, AgainstPlainWalk,
    ::testing::Values(Scenario{Order::sorted, 40, 400, 1000000},
                      Scenario{Order::sorted, 200, 3000, 1000000},
                      Scenario{Order::sorted, 60, 2000, 20},
                      Scenario{Order::terminator_signed, 60, 1500, 1000000},
                      Scenario{Order::shuffled, 60, 1500, 1000000},
                      Scenario{Order::shuffled, 30, 800, 10},
                      // Long texts are walked in segments at once: seams inside matches, inside
                      // runs that fill the pool, and a threshold reached in a later segment.
                      Scenario{Order::sorted, 60, 20000, 1000000},
                      Scenario{Order::terminator_signed, 200, 30000, 1000000},
                      Scenario{Order::shuffled, 60, 12000, 1000000},
                      Scenario{Order::sorted, 40, 9000, 400},
                      // The shortest texts walked in segments, whose last segment is barely
                      // longer than the window in which a seam must meet.
                      Scenario{Order::shuffled, 60, 5640, 1000000},
                      Scenario{Order::terminator_signed, 200, 5700, 1000000},
                      Scenario{Order::sorted, 40, 6000, 300}));

// Long runs of one byte keep every cursor of the pool busy: "ab" is found only when a cursor
// was free where it starts.
TEST(AgainstPlainWalkPool, RepeatedBytesExhaustThePool)
{
    // The long phrases give the state table room for the states of a long run.
    std::string file = "<" + std::string(40, 'a') + ">1\n<" + std::string(20, 'a') + "b>4\n<ab>2\n<" +
                       std::string(120, 'a') + "c>1\n";
    for (char filler = 'd'; filler <= 'm'; ++filler)
        file += "<" + std::string(120, filler) + ">1\n";
    // The lengths lie around the pool size. In a run of 30, the last 'a' meets 29 open cursors and
    // still gets one; in a run of 31 it meets 30 and gets none.
    for (std::size_t run : {29u, 30u, 31u, 32u, 45u, 64u, 100u, 3000u, 9000u}) {
        // In the second text the first run is one byte longer than the second, and the 'b' between
        // them empties the pool. For 30, the first run overfills the pool and the second just
        // fits.
        for (const std::string &text :
             {std::string(run, 'a') + "b", std::string(run, 'a') + "ab" + std::string(run, 'a') + "b"}) {
            // Lists are loaded anew for each text, to match the empty record below.
            PhraseCategories loaded({{"a", "A", file}}, 1000000, false);
            std::vector<PlainRecord> records(1);
            std::vector<int> weights(1, 0);
            plain_verdict(text, records, weights, false, 1000000);
            // The loop variable is const, while the call takes a writable buffer.
            std::string piece = text;
            isOffensiveContent(piece.data(), static_cast<int>(piece.size()));
            EXPECT_EQ(categweight[0], weights[0]) << run;
            EXPECT_EQ(numsofar[0], records[0].phrases.size()) << run;
        }
    }
}

}  // namespace
