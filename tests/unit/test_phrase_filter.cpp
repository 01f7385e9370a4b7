// Phrase scoring: the phrase-file reader, the loaders and index, the cursor pool, crediting
// (one phrase per position, prefixes first, whole-word quotes, the once-only rule, the bounds of
// the pool and of the record) and the category-by-category verdict with its log lines.
#include <climits>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "phrase_support.h"
#include "vetrel/vetrel.h"

namespace {

using vetrel::test::log_messages;
using vetrel::test::LogCapture;
using vetrel::test::PhraseCategories;

// Text and weight copied out of a phrase node, so that results can still be compared once the node
// has been freed.
struct Record {
    std::string text;
    int weight;
};

// Drives readPhrase until it returns null and frees each node straight away. The bytes are opened
// with mode "r", so casting away const leads to no write. If fmemopen fails the result is an empty
// list, which a case expecting records then reports as a mismatch.
std::vector<Record> read_records(const std::string &bytes)
{
    std::vector<Record> records;
    FILE *file = fmemopen(const_cast<char *>(bytes.data()), bytes.size(), "r");
    if (!file)
        return records;
    while (Phrase *phrase = readPhrase(file)) {
        records.push_back({phrase->text, phrase->weight});
        freeList(phrase);
    }
    std::fclose(file);
    return records;
}

bool operator==(const Record &a, const Record &b)
{
    return a.text == b.text && a.weight == b.weight;
}

// googletest finds this by argument-dependent lookup. The brackets make added or missing spaces
// visible: the quoted cat of weight 4 prints as "< cat >4".
void PrintTo(const Record &record, std::ostream *out)
{
    *out << "<" << record.text << ">" << record.weight;
}

TEST(PhraseFile, RecordsAsWritten)
{
    struct Case {
        const char *what;
        std::string bytes;
        std::vector<Record> expected;
    };
    // One character past the longest text that is kept: 126 y's come back as a record, while these
    // 127 x's are dropped together with their 9, leaving z with 2.
    const std::string long_text(127, 'x');
    // Two rows show where a record starts. In "<a><b>1" the missing number leaves '<' unread, so b
    // follows normally. In "<a>x<b>1" the x is taken as the opening character, so the second text
    // is "<b".
    const Case cases[] = {
        {"plain records with line ends", "<free pics>5\n<war>3\r\n", {{"free pics", 5}, {"war", 3}}},
        {"opening character not examined", "[abc>2 (de>-4", {{"abc", 2}, {"de", -4}}},
        {"white space before and after the weight", "<a>  \t 7 \n\n <b>+8", {{"a", 7}, {"b", 8}}},
        {"no number: weight 0, next record read at once", "<a><b>1", {{"a", 0}, {"b", 1}}},
        {"a letter after the phrase opens the next record", "<a>x<b>1", {{"a", 0}, {"<b", 1}}},
        {"quoted phrase gets spaces", "<\"cat\">4", {{" cat ", 4}}},
        {"one quote only stays", "<\"cat>4", {{"\"cat", 4}}},
        {"end of file before '>' ends the list", "<a>1 <unfinished", {{"a", 1}}},
        {"weights beyond int are held at its ends",
         "<a>99999999999 <b>-99999999999", {{"a", INT_MAX}, {"b", INT_MIN}}},
        {"a phrase of 126 characters is kept", "<" + std::string(126, 'y') + ">1",
         {{std::string(126, 'y'), 1}}},
        {"a longer phrase is skipped with its weight", "<" + long_text + ">9 <z>2", {{"z", 2}}},
        {"bytes above 0x7F kept", "<caf\xc3\xa9>1", {{"caf\xc3\xa9", 1}}},
    };
    for (const Case &c : cases)
        EXPECT_EQ(read_records(c.bytes), c.expected) << c.what;
}

TEST(PhraseIndex, RunsOfFirstBytes)
{
    // Built from the tail, because each node needs the address of its successor; the list reads
    // "", a, ab, b, c. The nodes live on the stack, so this list must not be handed to freeList.
    Phrase c{const_cast<char *>("c"), 1, nullptr};
    Phrase b{const_cast<char *>("b"), 1, &c};
    Phrase a2{const_cast<char *>("ab"), 1, &b};
    Phrase a1{const_cast<char *>("a"), 1, &a2};
    Phrase empty{const_cast<char *>(""), 1, &a1};
    PhraseRun *index = buildIniList(&empty);
    ASSERT_NE(index, nullptr);
    // The empty phrase at the head gets no run: the first entry already points at "a".
    EXPECT_EQ(index[0].first_char, 'a');
    EXPECT_EQ(index[0].first, &a1);
    // The end of a run is exclusive. It is the first node of the next run, or null for the last
    // run, so "a" and "ab" are bounded by the node of "b".
    EXPECT_EQ(index[0].end, &b);
    EXPECT_EQ(index[1].first, &b);
    EXPECT_EQ(index[1].end, &c);
    EXPECT_EQ(index[2].first, &c);
    EXPECT_EQ(index[2].end, nullptr);
    // A zero first_char closes the table, so code can walk it without a count.
    EXPECT_EQ(index[3].first_char, 0);
    EXPECT_EQ(returnIndex('b', index), 1);
    EXPECT_EQ(returnIndex('z', index), -1);
    // Looking up the 0 byte has to fail; a search that compared before testing for the end would
    // return 3, the closing entry.
    EXPECT_EQ(returnIndex('\0', index), -1);
    std::free(index);
}

TEST(PhraseIndex, GrowsPastThirtyRuns)
{
    std::vector<std::string> texts;
    for (int i = 0; i < 70; ++i)
        texts.push_back(std::string(1, static_cast<char>('0' + i)));
    // Sized before any address is taken, since growing the vector would move the nodes that next
    // points to. The texts are complete by now for the same reason: data() must stay valid.
    std::vector<Phrase> phrases(texts.size());
    for (std::size_t i = 0; i < texts.size(); ++i)
        phrases[i] = Phrase{texts[i].data(), 1, i + 1 < texts.size() ? &phrases[i + 1] : nullptr};
    PhraseRun *index = buildIniList(phrases.data());
    ASSERT_NE(index, nullptr);
    // Seventy different first bytes give seventy runs in list order, so the byte '0' + 69 is at
    // position 69 and the closing entry at 70.
    EXPECT_EQ(returnIndex(static_cast<char>('0' + 69), index), 69);
    EXPECT_EQ(index[70].first_char, 0);
    std::free(index);
}

TEST(CursorPool, FirstInFirstOut)
{
    ASSERT_EQ(initialiseFifo(), 1);
    std::vector<MatchCursor *> taken;
    // Empties the pool. The null that ends the loop is how the pool says that no cursor is left,
    // and the count must match its fixed size.
    while (MatchCursor *cursor = getFromFifo())
        taken.push_back(cursor);
    EXPECT_EQ(taken.size(), static_cast<std::size_t>(VETREL_CURSOR_POOL));
    // Links two cursors into a chain, so that releaseAllToFifo has more than one to return from a
    // single call.
    taken[1]->next = taken[2];
    releaseToFifo(taken[0]);
    releaseAllToFifo(taken[1]);
    // Cursors come back in the order they were released: the single one, then the chain from its
    // head. The null after the third shows that nothing else was put back.
    EXPECT_EQ(getFromFifo(), taken[0]);
    EXPECT_EQ(getFromFifo(), taken[1]);
    EXPECT_EQ(getFromFifo(), taken[2]);
    EXPECT_EQ(getFromFifo(), nullptr);
    // All cursors are out again here. They are returned before freeFifo, which is thus tested with
    // a full pool.
    for (std::size_t i = 0; i < taken.size(); ++i)
        if (i > 2)
            releaseToFifo(taken[i]);
    releaseToFifo(taken[0]);
    releaseToFifo(taken[1]);
    releaseToFifo(taken[2]);
    freeFifo();
    EXPECT_EQ(fifohead, nullptr);
    EXPECT_EQ(fifotail, nullptr);
}

// One text scored against one category. The phrases are in phrase-file syntax, and recorded lists
// the credited texts in the order of crediting, repeats included.
struct ScoreCase {
    const char *what;
    std::string phrases;
    std::string text;
    bool once_only;
    int weight;
    std::vector<std::string> recorded;
};

class Scoring : public ::testing::TestWithParam<ScoreCase> {};

TEST_P(Scoring, WeightAndRecordedPhrases)
{
    const ScoreCase &c = GetParam();
    // The threshold is far above what these weights can add up to. A reachable one would end the
    // scan early and leave the sum and the record incomplete.
    PhraseCategories set({{"words", "Words", c.phrases}}, 1000000, c.once_only);
    ASSERT_EQ(set.load_result(), 1);
    std::string text = c.text;
    EXPECT_EQ(isOffensiveContent(text.data(), static_cast<int>(text.size())), 0);
    EXPECT_EQ(categweight[0], c.weight);
    EXPECT_EQ(set.recorded(0), c.recorded);
}

// With the 35-a phrase a match would have to start at position 65 - 35 = 30, but the cursors begun
// at positions 0 to 29 are all still open there. With 36 a's the start is position 1, which still
// gets a cursor.
const std::string many_as(30 + 35, 'a');

// Order in the file matters to several rows. In "<ab>1 <b>1 <ac>1" the lookup of 'a' stops at the
// run holding ab, so ac earns nothing and the sum is 2. The row with a 0 byte passes the length 8,
// because a string built from the bare literal would end at that byte.
INSTANTIATE_TEST_SUITE_P(
    Examples, Scoring,
    ::testing::Values(
        ScoreCase{"a prefix is credited when the next byte arrives, the longer one after it",
                  "<war>3 <warm>4", "warm", false, 7, {"war", "warm"}},
        ScoreCase{"two phrases ending at one position: the older match only", "<ab>5 <b>1", "ab",
                  false, 5, {"ab"}},
        ScoreCase{"first and last characters of the text", "<cat>1 <dog>2", "cat and dog", false,
                  3, {"cat", "dog"}},
        ScoreCase{"every occurrence counts", "<x>2", "x x x", false, 6, {"x", "x", "x"}},
        ScoreCase{"once only", "<x>2", "x x x", true, 2, {"x"}},
        ScoreCase{"inside words", "<cat>1", "scatter", false, 1, {"cat"}},
        ScoreCase{"a negative weight lowers the sum", "<bad>5 <good>-2", "bad good", false, 3,
                  {"bad", "good"}},
        ScoreCase{"quoted: a whole word", "<\"cat\">5", "a cat b", false, 5, {" cat "}},
        ScoreCase{"quoted: not inside a word", "<\"cat\">5", "scatter", false, 0, {}},
        ScoreCase{"bytes above 0x7F sort below ASCII", "<caf\xe9>2 <cafe>1", "un caf\xe9 cafe",
                  false, 3, {"caf\xe9", "cafe"}},
        ScoreCase{"a 0 byte ends the match", "<cat>1", std::string("ca\0t cat", 8), false, 1,
                  {"cat"}},
        ScoreCase{"unsorted file: the second run of a byte is never found", "<ab>1 <b>1 <ac>1",
                  "ab ac b", false, 2, {"ab", "b"}},
        ScoreCase{"all 30 cursors open: no match starts at that position",
                  "<" + std::string(35, 'a') + "b>9", many_as + "b", false, 0, {}},
        ScoreCase{"a match started before the pool ran out is found",
                  "<" + std::string(35, 'a') + "b>9", std::string(36, 'a') + "b", false, 9,
                  {std::string(35, 'a') + "b"}}));

// Gives wa, wb and so on, already sorted and all in one run. None is a prefix of another, so each
// occurrence earns exactly 1. The count must stay within the 26 letters.
std::string numbered_phrases(int count)
{
    std::string file;
    for (int i = 0; i < count; ++i)
        file += "<w" + std::string(1, static_cast<char>('a' + i)) + ">1\n";
    return file;
}

std::string numbered_text(int count)
{
    std::string text;
    for (int i = 0; i < count; ++i)
        text += "w" + std::string(1, static_cast<char>('a' + i)) + " ";
    return text;
}

TEST(ScoringBounds, RecordHoldsTwentyAndTheWeightStillCounts)
{
    struct Case {
        bool once_only;
        int pieces;
        int weight_of_last;
    };
    // 25 phrases in each piece: 20 are recorded; with once-only the 5 unrecorded earn again.
    for (Case c : {Case{false, 2, 25}, Case{true, 1, 25}, Case{true, 2, 5}}) {
        // Loaded anew for each case: a record left over from the case before would withhold
        // credits under the once-only rule.
        PhraseCategories set({{"w", "W", numbered_phrases(25)}}, 1000000, c.once_only);
        std::string text = numbered_text(25);
        // The weight starts again with each call while the record carries over. Two passes without
        // once-only therefore end at 25, not 50; with it the second pass skips the 20 recorded
        // phrases and ends at 5.
        for (int piece = 0; piece < c.pieces; ++piece)
            isOffensiveContent(text.data(), static_cast<int>(text.size()));
        EXPECT_EQ(categweight[0], c.weight_of_last) << c.once_only << " " << c.pieces;
        EXPECT_EQ(numsofar[0], VETREL_FOUND_SLOTS);
    }
}

TEST(ScoringBounds, HugeWeightsSaturate)
{
    // Wrapping would turn the second addition negative and miss the threshold.
    PhraseCategories set({{"w", "W", "<a>2000000000 <b>2000000000 <c>-5"}}, INT_MAX, false);
    std::string text = "a b c";
    // The sum of 4000000000 is held at INT_MAX, which equals the threshold, so scoring stops at b.
    // Had it gone on, c would have lowered the weight to INT_MAX - 5.
    EXPECT_EQ(isOffensiveContent(text.data(), static_cast<int>(text.size())), 1);
    EXPECT_EQ(categweight[0], INT_MAX);
}

TEST(Verdict, ThresholdStopsAtTheFirstOffensiveCategory)
{
    PhraseCategories set({{"one", "One", "<apple>1"},
                          {"two", "Two", "<pear>3 <plum>4"},
                          {"three", "Three", "<plum>9"}},
                         7, false);
    ASSERT_EQ(set.load_result(), 1);
    // A marker value: it would be overwritten if the third category were scored, although its plum
    // alone, at 9, is over the threshold.
    categweight[2] = 99;
    LogCapture log;
    std::string text = "apple pear plum";
    // The answer is the category's position counted from 1. The second reaches 3 + 4 = 7, and
    // equality with the threshold is enough.
    EXPECT_EQ(isOffensiveContent(text.data(), static_cast<int>(text.size())), 2);
    EXPECT_EQ(categweight[0], 1);
    EXPECT_EQ(categweight[1], 7);
    EXPECT_EQ(categweight[2], 99);
    EXPECT_EQ(numsofar[2], 0);
    // A category below the threshold ends with its name and weight, whereas the offensive one
    // lists its recorded phrases instead.
    EXPECT_EQ(log_messages(log.text()), "inside calcweight\n"
                                        " weight = 1 tot weight = 1 allowed = 7\n"
                                        " One weight 1\n"
                                        "inside calcweight\n"
                                        " weight = 7 tot weight = 7 allowed = 7\n"
                                        "pear\n"
                                        "plum\n");
}

TEST(Verdict, ThresholdAtOrBelowZeroMakesEveryPageOffensive)
{
    PhraseCategories set({{"empty", "Empty", ""}, {"b", "B", "<never>1"}}, 0, false);
    ASSERT_EQ(set.load_result(), 1);
    std::string text = "nothing here";
    // With nothing matched the weight is 0, and 0 >= 0 already counts as reached. The first
    // category has no phrases and is skipped, so the answer is 2 rather than 1.
    EXPECT_EQ(isOffensiveContent(text.data(), static_cast<int>(text.size())), 2);
}

TEST(Verdict, WithoutScoringStateNothingIsMatched)
{
    PhraseCategories set({{"b", "B", "<here>1"}}, 1, false);
    // Drops the scoring state while the lists stay loaded. The word in the text would otherwise
    // reach the threshold of 1.
    relContentFilter();
    std::string text = "here";
    EXPECT_EQ(isOffensiveContent(text.data(), static_cast<int>(text.size())), 0);
    EXPECT_EQ(categweight[0], 0);
}

TEST(Loading, EmptyFileKeepsLaterNumbersAndMissingFileStopsTheLoad)
{
    {
        // The empty file leaves a null list in its slot instead of closing the gap, so the third
        // category still answers 3. Each block ends the life of its set before the next one loads
        // into the same globals.
        PhraseCategories set({{"a", "A", "<x>1"}, {"b", "B", ""}, {"c", "C", "<y>5"}}, 5, false);
        EXPECT_EQ(set.load_result(), 1);
        EXPECT_EQ(phraselists[1], nullptr);
        std::string text = "y";
        EXPECT_EQ(isOffensiveContent(text.data(), 1), 3);
    }
    {
        LogCapture log;
        // The second file has content but no complete record, which fails the load. The list
        // loaded before it stays in place and the one after it is not loaded.
        PhraseCategories set({{"a", "A", "<x>1"}, {"b", "B", "no record here"}, {"c", "C", "<y>5"}},
                             5, false);
        EXPECT_EQ(set.load_result(), -1);
        EXPECT_NE(phraselists[0], nullptr);
        EXPECT_EQ(phraselists[2], nullptr);
    }
    {
        vetrel::test::TempRoot root;
        std::string file = "missing";
        // The globals are pointed at local arrays by hand, as no phrase file is to exist under
        // this root.
        char *files[] = {file.data()};
        char *names[] = {file.data()};
        numcategories1 = 1;
        categfiles1 = files;
        categname1 = names;
        LogCapture log;
        EXPECT_EQ(makePhraseLists(), -1);
        EXPECT_TRUE(log.contains("error opening phrase file " + root.under(VETREL_CONFIG_DIR) +
                                 "missing.phrase No such file or directory"));
        // %0A is a line feed in percent form inside the message, while the one that ends the line
        // is raw.
        EXPECT_TRUE(log.contains("inside makePhraseLists%0Ano. of catagories in pharase listlist = 1\n"));
        // Called while the count still says 1. The globals are cleared afterwards because the
        // arrays they point to end with this block.
        freePhraseLists();
        numcategories1 = 0;
        categfiles1 = nullptr;
        categname1 = nullptr;
    }
}

}  // namespace
