// checkPICSRating and the per-vocabulary checks on an arbitrary NUL-terminated page in an
// allocation of exactly its size: the result is one of 0, 1, 2, 4, it agrees with the vocabulary
// check where that alone decides, and the page is left as it was.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "vetrel/globals.h"
#include "vetrel/ratings.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    if (size < 1 || size > 1u << 20)
        return 0;
    // The first byte picks the switches and the limits (-1 to 10).
    std::uint8_t settings = data[0];
    icraenable = (settings & 1) ? 1 : 0;
    rsacenable = (settings & 2) ? 1 : 2;
    safesurfenable = (settings & 4) ? 1 : 0;
    int limit = (settings >> 3) % 12 - 1;
    for (int &value : icra)
        value = limit;
    for (int &value : rsac)
        value = limit;
    for (int &value : safesurf)
        value = limit;
    ++data;
    --size;

    std::unique_ptr<char[]> text(new char[size + 1]);
    std::memcpy(text.get(), data, size);
    text[size] = '\0';
    int result = checkPICSRating(text.get());
    if (result != 0 && result != 1 && result != 2 && result != 4)
        std::abort();
    if (std::memcmp(text.get(), data, size) != 0 || text[size] != '\0')
        std::abort();
    if (result == 1 && icraenable != 1)
        std::abort();
    if (result == 2 && rsacenable != 1)
        std::abort();

    int icra_result = checkICRARating(text.get());
    int rsac_result = checkRSACRating(text.get());
    int safesurf_result = checkSafeSurfRating(text.get());
    if ((icra_result | rsac_result | safesurf_result) & ~1)
        std::abort();
    const char *open = findRating(text.get());
    if (open && (open < text.get() || open >= text.get() + size || *open != '('))
        std::abort();
    if (open) {
        int allowed = isRatingAllowed(open, "na ", limit);
        if (allowed != 0 && allowed != 1)
            std::abort();
    }
    return 0;
}
