// A page scored in pieces against isOffensiveContent over the whole text: three categories loaded
// from the input's phrase bytes (all of them, their first half, their second half), the text cut at
// the input's points. After the end the verdict, and the weights and recorded phrases of the
// categories up to the reported one, must be the whole text's; with a threshold above 0 the verdict
// after each piece must be the whole verdict of the text so far; a nonzero verdict before the end
// may only fall and holds to the end. Any difference aborts.
// Input: threshold byte (signed), switch byte (bit 0: once only, bit 1: the categories walked one
// by one), 2-byte length of the phrase file, cut count byte, the phrase file, 2 bytes per cut
// (positions modulo the text's length + 1), then the text.
#include <sys/stat.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "page_score.h"
#include "vetrel/globals.h"
#include "vetrel/paths.h"
#include "vetrel/phrase_filter.h"

namespace {

constexpr int category_count = 3;

void check(bool condition)
{
    if (!condition)
        std::abort();
}

std::string make_root()
{
    char pattern[] = "/tmp/page-score-fuzz-XXXXXX";
    if (!mkdtemp(pattern))
        std::abort();
    std::string root = pattern;
    for (const char *part : {"/opt", "/opt/Korvane", "/opt/Korvane/etc", "/opt/Korvane/etc/vetrel"})
        mkdir((root + part).c_str(), 0700);
    std::snprintf(vetrel_root, sizeof vetrel_root, "%s", root.c_str());
    return root + VETREL_CONFIG_DIR;
}

void write_bytes(const std::string &path, const uint8_t *data, size_t size)
{
    FILE *file = std::fopen(path.c_str(), "wb");
    if (!file)
        std::abort();
    if (size)
        std::fwrite(data, 1, size, file);
    std::fclose(file);
}

struct WholeVerdict {
    int answer;
    std::vector<int> weights;
    std::vector<std::vector<Phrase *>> recorded;
};

WholeVerdict whole_verdict(std::string text)
{
    check(iniContentFilter() == 1);
    WholeVerdict verdict{isOffensiveContent(text.data(), static_cast<int>(text.size())), {}, {}};
    for (int c = 0; c < category_count; ++c) {
        verdict.weights.push_back(categweight[c]);
        verdict.recorded.emplace_back(foundsofar[c], foundsofar[c] + numsofar[c]);
    }
    return verdict;
}

void score_in_pieces(const std::string &text, const std::vector<size_t> &cuts, bool one_by_one)
{
    vetrel::PhraseMatchers matchers = vetrel::loaded_phrase_matchers();
    if (one_by_one)
        matchers.together = nullptr;
    vetrel::PageScore page(std::move(matchers), allowedweight, uniqueoccur != 0);
    int last = page.offensive_category();
    size_t at = 0;
    for (size_t cut : cuts) {
        page.feed(std::string_view(text).substr(at, cut - at));
        at = cut;
        int answer = page.offensive_category();
        check(last == 0 || (answer != 0 && answer <= last));
        if (allowedweight > 0)
            check(answer == whole_verdict(text.substr(0, at)).answer);
        last = answer;
    }
    page.finish();
    int answer = page.offensive_category();
    check(last == 0 || (answer != 0 && answer <= last));
    WholeVerdict whole = whole_verdict(text);
    check(answer == whole.answer);
    for (int c = 0; c < (answer ? answer : category_count); ++c) {
        check(page.weight(c) == whole.weights[static_cast<size_t>(c)]);
        std::span<Phrase *const> recorded = page.recorded(c);
        check(std::vector<Phrase *>(recorded.begin(), recorded.end()) == whole.recorded[static_cast<size_t>(c)]);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static const std::string config = make_root();
    static char first[] = "first", second[] = "second", third[] = "third";
    static char *files[] = {first, second, third};
    constexpr size_t header = 5;
    if (size < header)
        return 0;
    allowedweight = static_cast<int8_t>(data[0]);
    uniqueoccur = data[1] & 1;
    bool one_by_one = (data[1] & 2) != 0;
    size_t phrase_size = std::min<size_t>(size - header, static_cast<size_t>(data[2]) << 8 | data[3]);
    size_t cut_count = std::min<size_t>((size - header - phrase_size) / 2, data[4] % 32);
    const uint8_t *phrases = data + header;
    const uint8_t *cut_bytes = phrases + phrase_size;
    const uint8_t *text_bytes = cut_bytes + 2 * cut_count;
    std::string text(reinterpret_cast<const char *>(text_bytes), data + size - text_bytes);

    write_bytes(config + "first.phrase", phrases, phrase_size);
    write_bytes(config + "second.phrase", phrases, phrase_size / 2);
    write_bytes(config + "third.phrase", phrases + phrase_size / 2, phrase_size - phrase_size / 2);
    std::vector<size_t> cuts;
    for (size_t k = 0; k < cut_count; ++k)
        cuts.push_back((static_cast<size_t>(cut_bytes[2 * k]) << 8 | cut_bytes[2 * k + 1]) % (text.size() + 1));
    std::sort(cuts.begin(), cuts.end());
    cuts.push_back(text.size());

    numcategories1 = category_count;
    categfiles1 = files;
    categname1 = files;
    if (makePhraseLists() != 0) {
        score_in_pieces(text, cuts, one_by_one);
        relContentFilter();
    }
    freePhraseLists();
    numcategories1 = 0;
    categfiles1 = nullptr;
    categname1 = nullptr;
    return 0;
}
