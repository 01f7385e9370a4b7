// A page scored in pieces: wherever the text is cut, the verdict, the weights and the recorded
// phrases are those of isOffensiveContent over the whole text in a fresh scoring state; before the
// page ends the verdict is nonzero as soon as the text so far makes the page offensive, and never
// goes back. Every case runs with the categories walked together and one by one (the walk used
// when memory for the combined table ran out).
#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "page_score.h"
#include "phrase_support.h"
#include "vetrel/vetrel.h"

namespace {

using vetrel::PageScore;
using vetrel::test::PhraseCategories;

enum class Walk { together, alone };
constexpr Walk both_walks[] = {Walk::together, Walk::alone};

PageScore fresh_page(Walk walk)
{
    vetrel::PhraseMatchers matchers = vetrel::loaded_phrase_matchers();
    if (walk == Walk::alone)
        matchers.together = nullptr;
    return PageScore(std::move(matchers), allowedweight, uniqueoccur != 0);
}

std::vector<std::string> texts_of(std::span<Phrase *const> phrases)
{
    std::vector<std::string> texts;
    for (const Phrase *phrase : phrases)
        texts.emplace_back(phrase->text);
    return texts;
}

// isOffensiveContent over text in a fresh scoring state, with what it leaves per category.
struct WholeVerdict {
    int answer;
    std::vector<int> weights;
    std::vector<std::vector<Phrase *>> recorded;
};

WholeVerdict whole_verdict(std::string text)
{
    iniContentFilter();
    WholeVerdict verdict{isOffensiveContent(text.data(), static_cast<int>(text.size())), {}, {}};
    for (int c = 0; c < numcategories1; ++c) {
        verdict.weights.push_back(categweight[c]);
        verdict.recorded.emplace_back(foundsofar[c], foundsofar[c] + numsofar[c]);
    }
    return verdict;
}

// The categories whose weights the verdict vouches for: up to the reported one, else all.
int vouched_categories(int answer)
{
    return answer ? answer : numcategories1;
}

// The page agrees with the whole text's verdict, weights and recorded phrases.
void expect_as_whole(const PageScore &page, const std::string &text)
{
    WholeVerdict whole = whole_verdict(text);
    ASSERT_EQ(page.offensive_category(), whole.answer);
    for (int c = 0; c < vouched_categories(whole.answer); ++c) {
        EXPECT_EQ(page.weight(c), whole.weights[static_cast<std::size_t>(c)]) << "category " << c;
        std::span<Phrase *const> recorded = page.recorded(c);
        EXPECT_EQ(std::vector<Phrase *>(recorded.begin(), recorded.end()), whole.recorded[static_cast<std::size_t>(c)])
            << "category " << c;
    }
}

struct CutCase {
    const char *what;
    std::string phrases;
    std::string text;
    int weight;
    std::vector<std::string> recorded;
};

class CutAnywhere : public ::testing::TestWithParam<CutCase> {};

// Every pair of cuts, so that the text arrives in three pieces (some of them empty) with the seams
// at every position of the phrases, also right after their last byte and at the page's end.
TEST_P(CutAnywhere, SameWeightAndRecordedPhrases)
{
    const CutCase &c = GetParam();
    PhraseCategories set({{"words", "Words", c.phrases}}, 1000000, false);
    ASSERT_EQ(set.load_result(), 1);
    const std::string &text = c.text;
    for (Walk walk : both_walks) {
        for (std::size_t first = 0; first <= text.size(); ++first) {
            for (std::size_t second = first; second <= text.size(); ++second) {
                PageScore page = fresh_page(walk);
                page.feed(std::string_view(text).substr(0, first));
                page.feed(std::string_view(text).substr(first, second - first));
                page.feed(std::string_view(text).substr(second));
                page.finish();
                SCOPED_TRACE("cut at " + std::to_string(first) + " and " + std::to_string(second) +
                             (walk == Walk::alone ? ", one by one" : ", together"));
                ASSERT_EQ(page.weight(0), c.weight);
                ASSERT_EQ(texts_of(page.recorded(0)), c.recorded);
                ASSERT_EQ(page.offensive_category(), 0);
            }
        }
    }
}

const std::string many_as(30 + 35, 'a');

INSTANTIATE_TEST_SUITE_P(
    Phrases, CutAnywhere,
    ::testing::Values(
        CutCase{"two words", "<free pics>5", "see free pics now", 5, {"free pics"}},
        CutCase{"a phrase that ends the page", "<cat>1 <dog>2", "cat and dog", 3, {"cat", "dog"}},
        CutCase{"a prefix first, the longer phrase at the next position", "<war>3 <warm>4", "warm",
                7, {"war", "warm"}},
        CutCase{"two phrases ending at one position: the older match only", "<ab>5 <b>1", "xab", 5,
                {"ab"}},
        CutCase{"quoted: a whole word, the unquoted phrase inside words too", "<\"cat\">5 <cat>1",
                "a cat b scatter", 7, {"cat", " cat ", "cat"}},
        CutCase{"bytes above 0x7F sort below ASCII", "<caf\xe9>2 <cafe>1", "un caf\xe9 cafe", 3,
                {"caf\xe9", "cafe"}},
        CutCase{"a 0 byte ends the match", "<cat>1", std::string("ca\0t cat", 8), 1, {"cat"}},
        CutCase{"all 30 cursors open: no match starts at that position",
                "<" + std::string(35, 'a') + "b>9", many_as + "b", 0, {}},
        CutCase{"a match started before the pool ran out is found",
                "<" + std::string(35, 'a') + "b>9", std::string(36, 'a') + "b", 9,
                {std::string(35, 'a') + "b"}}));

// A page of 128 KiB as the relay reads it, in pieces of 64 KiB: each half alone stays below the
// threshold of 30, the page does not.
TEST(LongPage, WeightsOfItsPiecesAddUp)
{
    constexpr std::size_t piece = 65536;
    std::string filler;
    while (filler.size() < 2 * piece)
        filler += "the quick brown fox jumps over the lazy dog ";
    filler.resize(2 * piece);
    struct Case {
        const char *what;
        std::size_t first, second;   // where "forbidden" starts
    };
    const Case cases[] = {
        {"one in each half", 1000, piece + 7000},
        {"the second one cut at the seam", 1000, piece - 4},
        {"the first one ends with the first piece", piece - 9, piece + 7000},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        PhraseCategories set({{"words", "Words", "<forbidden>20"}}, 30, false);
        std::string page_text = filler;
        page_text.replace(c.first, 9, "forbidden");
        page_text.replace(c.second, 9, "forbidden");
        std::string_view text(page_text);
        for (std::string half : {page_text.substr(0, piece), page_text.substr(piece)})
            EXPECT_EQ(whole_verdict(half).answer, 0);
        for (Walk walk : both_walks) {
            PageScore page = fresh_page(walk);
            page.feed(text.substr(0, piece));
            EXPECT_EQ(page.offensive_category(), 0);
            EXPECT_EQ(page.weight(0), c.first + 9 < piece ? 20 : 0);
            page.feed(text.substr(piece));
            EXPECT_EQ(page.offensive_category(), 1);
            page.finish();
            EXPECT_EQ(page.weight(0), 40);
            expect_as_whole(page, page_text);
        }
    }
}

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

TEST(OnceOnly, CoversTheWholePage)
{
    struct Case {
        const char *what;
        std::string phrases;
        std::vector<std::string> pieces;
        bool once_only;
        int weight;
        std::size_t recorded;
    };
    const Case cases[] = {
        {"a phrase earns once", "<x>2 <y>1", {"x y", " x", " y x", ""}, true, 3, 2},
        {"without the rule every time", "<x>2 <y>1", {"x y", " x", " y x", ""}, false, 8, 5},
        {"past 20 recorded phrases a phrase earns every time",
         numbered_phrases(22), {numbered_text(22).substr(0, 50), numbered_text(22).substr(50) + "wv w", "u"},
         true, 24, 20},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        PhraseCategories set({{"words", "Words", c.phrases}}, 1000000, c.once_only);
        std::string text;
        for (const std::string &piece : c.pieces)
            text += piece;
        for (Walk walk : both_walks) {
            PageScore page = fresh_page(walk);
            for (const std::string &piece : c.pieces)
                page.feed(piece);
            page.finish();
            EXPECT_EQ(page.weight(0), c.weight);
            EXPECT_EQ(page.recorded(0).size(), c.recorded);
            expect_as_whole(page, text);
        }
    }
}

struct FeedCase {
    const char *what;
    std::vector<std::string> lists;    // phrase files of categories 1, 2, ...
    int threshold;
    std::vector<std::string> pieces;
    std::vector<int> answers;          // before any text, after each piece, after the end
    std::vector<int> weights;          // at the end, of the categories the verdict vouches for
};

class AnswerAfterEachPiece : public ::testing::TestWithParam<FeedCase> {};

TEST_P(AnswerAfterEachPiece, AsFarAsTheTextSoFarDecides)
{
    const FeedCase &c = GetParam();
    std::vector<vetrel::test::PhraseCategory> categories;
    for (std::size_t k = 0; k < c.lists.size(); ++k)
        categories.push_back({"c" + std::to_string(k), "C" + std::to_string(k), c.lists[k]});
    PhraseCategories set(categories, c.threshold, false);
    std::string text;
    for (const std::string &piece : c.pieces)
        text += piece;
    for (Walk walk : both_walks) {
        SCOPED_TRACE(walk == Walk::alone ? "one by one" : "together");
        PageScore page = fresh_page(walk);
        std::vector<int> answers{page.offensive_category()};
        for (const std::string &piece : c.pieces) {
            page.feed(piece);
            answers.push_back(page.offensive_category());
        }
        page.finish();
        answers.push_back(page.offensive_category());
        EXPECT_EQ(answers, c.answers);
        std::vector<int> weights;
        for (int k = 0; k < vouched_categories(page.offensive_category()); ++k)
            weights.push_back(page.weight(k));
        EXPECT_EQ(weights, c.weights);
        expect_as_whole(page, text);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Verdicts, AnswerAfterEachPiece,
    ::testing::Values(
        FeedCase{"a phrase that ends with the last byte fed counts at once", {"<bad>10"}, 10,
                 {"so bad", " it is"}, {0, 1, 1, 1}, {10}},
        FeedCase{"a cut phrase counts once its last byte arrives", {"<bad>10"}, 10,
                 {"so ba", "d!", "!"}, {0, 0, 1, 1, 1}, {10}},
        FeedCase{"the pieces' weights add up", {"<bad>4"}, 10, {"bad ", "bad ", "bad "},
                 {0, 0, 0, 1, 1}, {12}},
        FeedCase{"a negative weight holds the page below until more comes", {"<bad>10 <good>-5"},
                 10, {"good ", "bad ", "bad"}, {0, 0, 0, 1, 1}, {15}},
        FeedCase{"once reached, later negative weights change nothing", {"<bad>10 <good>-5"}, 10,
                 {"bad ", "good good"}, {0, 1, 1, 1}, {10}},
        FeedCase{"a lower category that reaches later wins", {"<alpha>10", "<beta>10"}, 10,
                 {"beta ", "alpha"}, {0, 2, 1, 1}, {10}},
        FeedCase{"no category reaches", {"<alpha>10", "<beta>10"}, 30,
                 {"alpha beta ", "alpha"}, {0, 0, 0, 0}, {20, 10}},
        FeedCase{"an empty page", {"<bad>10"}, 10, {}, {0, 0}, {0}},
        FeedCase{"threshold 0: offensive in the first category with a list before any text",
                 {"", "<bad>1"}, 0, {"nothing ", "bad"}, {2, 2, 2, 2}, {0, 1}},
        FeedCase{"threshold 0, an empty page", {"<bad>1"}, 0, {}, {1, 1}, {0}},
        FeedCase{"threshold 0 and a list that can lower the weight: no phrase, offensive at the end",
                 {"<bad>-1"}, 0, {"fine"}, {0, 0, 1}, {0}},
        FeedCase{"threshold 0: a negative phrase clears the first category, not the next one",
                 {"<bad>-1", "<odd>1"}, 0, {"bad"}, {2, 2, 2}, {-1, 0}},
        FeedCase{"a negative threshold reached by a negative weight", {"<bad>-3"}, -5,
                 {"bad", " bad"}, {0, 1, 1, 1}, {-3}}));

// Random lists, texts and cuts against the whole text: after the end everything agrees; before it,
// with a threshold above 0, the verdict after each piece is isOffensiveContent's over the text so
// far, and with any threshold a nonzero verdict only falls and holds to the end. The whole-text
// scoring between the pieces shares the matcher's tables with the page, and empties them.
class Generator {
public:
    explicit Generator(unsigned seed) : rng_(seed) {}

    int pick(int bound) { return std::uniform_int_distribution<int>(0, bound - 1)(rng_); }

    // Now and then a phrase longer than the pool, whose runs in a text fill every cursor: then
    // the open cursors depend on more than the last bytes, states outgrow the table, and it is
    // emptied in the middle of a page.
    std::string phrase_file()
    {
        std::vector<std::string> phrases;
        if (pick(3) == 0)
            phrases.push_back(std::string(static_cast<std::size_t>(31 + pick(15)), 'a'));
        int count = static_cast<int>(phrases.size()) + 1 + pick(12);
        while (static_cast<int>(phrases.size()) < count) {
            if (!phrases.empty() && pick(3) == 0) {
                std::string base = phrases[static_cast<std::size_t>(pick(static_cast<int>(phrases.size())))];
                phrases.push_back(base.substr(0, static_cast<std::size_t>(pick(static_cast<int>(base.size()) + 1))) + word(1, 2));
            } else {
                phrases.push_back(word(1, 5));
            }
        }
        if (pick(4) != 0)
            std::sort(phrases.begin(), phrases.end(), [](const std::string &a, const std::string &b) {
                return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
                    return static_cast<signed char>(x) < static_cast<signed char>(y);
                });
            });
        std::string file;
        for (const std::string &phrase : phrases)
            file += "<" + phrase + ">" + std::to_string(pick(10) - 3) + "\n";
        return file;
    }

    std::string text(std::size_t length)
    {
        std::string text;
        while (text.size() < length) {
            switch (pick(40)) {
            case 0:
                text += '\0';
                break;
            case 1:
                text += std::string(static_cast<std::size_t>(pick(100)), 'a');
                break;
            default:
                text += word(1, 4);
            }
        }
        text.resize(length);
        return text;
    }

    // Ascending cut positions in [0, length].
    std::vector<std::size_t> cuts(std::size_t length)
    {
        std::vector<std::size_t> cuts;
        switch (pick(4)) {
        case 0:
            break;
        case 1:
            for (std::size_t at = 1; at < length && at < 64; ++at)
                cuts.push_back(at);
            break;
        default:
            for (int k = pick(12); k > 0; --k)
                cuts.push_back(static_cast<std::size_t>(pick(static_cast<int>(length) + 1)));
            std::sort(cuts.begin(), cuts.end());
        }
        return cuts;
    }

private:
    std::string word(int least, int most)
    {
        static const char alphabet[] = {'a', 'b', 'c', ' ', '\x80', '\xff'};
        std::string w;
        for (int k = least + pick(most - least + 1); k > 0; --k)
            w += alphabet[pick(sizeof alphabet)];
        return w;
    }

    std::mt19937 rng_;
};

void score_random_page(Generator &gen, Walk walk)
{
    std::vector<vetrel::test::PhraseCategory> categories;
    for (int k = 0; k < 3; ++k)
        categories.push_back({"c" + std::to_string(k), "C" + std::to_string(k), gen.pick(8) ? gen.phrase_file() : ""});
    const int thresholds[] = {1, 3, 6, 10, 20, 1000000, 0, -2};
    int threshold = thresholds[gen.pick(8)];
    PhraseCategories set(categories, threshold, gen.pick(2) == 1);
    ASSERT_EQ(set.load_result(), 1);
    const std::size_t lengths[] = {0, 1, 5, 30, 120, 700, 6000, 20000};
    std::string text = gen.text(lengths[gen.pick(8)]);
    std::vector<std::size_t> cuts = gen.cuts(text.size());
    cuts.push_back(text.size());

    PageScore page = fresh_page(walk);
    std::vector<int> before_end{page.offensive_category()};
    std::size_t at = 0;
    for (std::size_t cut : cuts) {
        page.feed(std::string_view(text).substr(at, cut - at));
        at = cut;
        before_end.push_back(page.offensive_category());
        if (threshold > 0) {
            ASSERT_EQ(before_end.back(), whole_verdict(text.substr(0, at)).answer) << "after " << at << " bytes";
        }
    }
    page.finish();
    expect_as_whole(page, text);
    int last = 0;
    for (int answer : before_end) {
        if (last != 0) {
            ASSERT_TRUE(answer != 0 && answer <= last);
        }
        last = answer;
    }
    if (last != 0) {
        ASSERT_TRUE(page.offensive_category() != 0 && page.offensive_category() <= last);
    }
}

TEST(AgainstWholeText, RandomListsTextsAndCuts)
{
    for (unsigned seed = 1; seed <= 1500; ++seed) {
        Generator gen(seed);
        SCOPED_TRACE("seed " + std::to_string(seed));
        score_random_page(gen, seed % 4 == 0 ? Walk::alone : Walk::together);
        if (HasFatalFailure())
            return;
    }
}

// Every category of a page that no category decides is walked to the end, each with its own
// record; the scoring state of the host is left as it was.
TEST(ScoringState, LeftAlone)
{
    PhraseCategories set({{"a", "A", "<x>1"}, {"b", "B", "<y>2"}}, 1000000, true);
    std::string earlier = "y y";
    ASSERT_EQ(isOffensiveContent(earlier.data(), static_cast<int>(earlier.size())), 0);
    PageScore page;
    page.feed("x y");
    page.feed(" y x");
    page.finish();
    EXPECT_EQ(page.weight(0), 1);
    EXPECT_EQ(page.weight(1), 2);
    EXPECT_EQ(page.weight(7), 0);
    EXPECT_TRUE(page.recorded(7).empty());
    EXPECT_EQ(categweight[0], 0);
    EXPECT_EQ(categweight[1], 2);
    EXPECT_EQ(numsofar[0], 0);
    EXPECT_EQ(set.recorded(1), std::vector<std::string>{"y"});
}

}  // namespace
