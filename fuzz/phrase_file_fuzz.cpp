// The phrase-file reader and the first-character index on arbitrary bytes (no '>', NUL, 0xFF,
// overlong phrases, huge or signless weights): every record read is at most 126 characters, and
// every run of the index starts where its first byte first appears and ends where the next begins.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "vetrel/phrase_filter.h"

namespace {

void check(bool condition)
{
    if (!condition)
        std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    FILE *file = fmemopen(const_cast<uint8_t *>(data), size ? size : 1, "r");
    if (!file)
        return 0;
    if (size == 0)
        std::fgetc(file);
    Phrase *head = nullptr;
    Phrase **tail = &head;
    while (Phrase *phrase = readPhrase(file)) {
        check(std::strlen(phrase->text) <= VETREL_PHRASE_MAX);
        *tail = phrase;
        tail = &phrase->next;
    }
    std::fclose(file);

    PhraseRun *index = buildIniList(head);
    check(index != nullptr);
    int runs = 0;
    for (; index[runs].first_char != 0; ++runs) {
        check(index[runs].first->text[0] == index[runs].first_char);
        check(returnIndex(index[runs].first_char, index) <= runs);
        if (index[runs + 1].first_char != 0)
            check(index[runs].end == index[runs + 1].first);
        else
            check(index[runs].end == nullptr);
    }
    check(returnIndex('\0', index) == -1);
    std::free(index);
    freeList(head);
    return 0;
}
