// Scoring on arbitrary phrase files and texts: two categories loaded from the input's phrase
// bytes, then two pieces of text scored in one scoring state, with the threshold and the
// once-only switch taken from the input. No crash, no read outside the text, the answer is a
// category or 0, and no category records more than 20 phrases.
// Input: threshold byte, switch byte, 2-byte length of the phrase file, the phrase file, then the
// text (its first half is one piece, the rest the other).
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "vetrel/globals.h"
#include "vetrel/paths.h"
#include "vetrel/phrase_filter.h"

namespace {

void check(bool condition)
{
    if (!condition)
        std::abort();
}

std::string make_root()
{
    char pattern[] = "/tmp/offensive-fuzz-XXXXXX";
    if (!mkdtemp(pattern))
        std::abort();
    std::string root = pattern;
    std::string dir = root;
    for (const char *part : {"/opt", "/opt/Korvane", "/opt/Korvane/etc", "/opt/Korvane/etc/vetrel"}) {
        dir = root + part;
        mkdir(dir.c_str(), 0700);
    }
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

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static const std::string config = make_root();
    static char first[] = "first", second[] = "second";
    static char *files[] = {first, second};
    if (size < 4)
        return 0;
    allowedweight = static_cast<int8_t>(data[0]) * 3;
    uniqueoccur = data[1] & 1;
    size_t phrase_size = std::min<size_t>(size - 4, static_cast<size_t>(data[2]) << 8 | data[3]);
    const uint8_t *phrases = data + 4;
    write_bytes(config + "first.phrase", phrases, phrase_size);
    write_bytes(config + "second.phrase", phrases, phrase_size / 2);

    numcategories1 = 2;
    categfiles1 = files;
    categname1 = files;
    if (makePhraseLists() == 1 && iniContentFilter() == 1) {
        const uint8_t *text = phrases + phrase_size;
        size_t text_size = size - 4 - phrase_size;
        size_t half = text_size / 2;
        for (auto [start, length] : {std::pair<size_t, size_t>{0, half}, {half, text_size - half}}) {
            std::vector<char> piece(text + start, text + start + length);
            piece.push_back('\0');
            int answer = isOffensiveContent(piece.data(), static_cast<int>(length));
            check(answer >= 0 && answer <= 2);
            check(numsofar[0] <= VETREL_FOUND_SLOTS && numsofar[1] <= VETREL_FOUND_SLOTS);
        }
        relContentFilter();
    }
    freePhraseLists();
    numcategories1 = 0;
    categfiles1 = nullptr;
    categname1 = nullptr;
    return 0;
}
