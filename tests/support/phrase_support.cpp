/*
 * Drives the library's phrase filter through its global variables. The constructor writes the
 * phrase files and fills the globals before it loads the lists and opens the scoring state; the
 * destructor releases these in reverse order and then clears the globals. The globals point into
 * this object's vectors, so those must not change while it lives.
 */
#include "phrase_support.h"

#include <unistd.h>

#include "vetrel/globals.h"
#include "vetrel/paths.h"
#include "vetrel/phrase_filter.h"

namespace vetrel::test {

PhraseCategories::PhraseCategories(const std::vector<PhraseCategory> &set, int threshold,
                                   bool once_only)
{
    for (const PhraseCategory &category : set) {
        write_file(root_.under(VETREL_CONFIG_DIR) + category.file + ".phrase", category.contents);
        files_.push_back(category.file);
        names_.push_back(category.name);
    }
    // The pointers are taken in a second pass, because growing files_ or names_ can move the
    // strings and leave earlier pointers dangling.
    for (std::size_t i = 0; i < set.size(); ++i) {
        file_pointers_.push_back(files_[i].data());
        name_pointers_.push_back(names_[i].data());
    }
    numcategories1 = static_cast<unsigned char>(set.size());
    categfiles1 = file_pointers_.data();
    categname1 = name_pointers_.data();
    allowedweight = threshold;
    uniqueoccur = once_only ? 1 : 0;
    load_result_ = makePhraseLists();
    iniContentFilter();
}

PhraseCategories::~PhraseCategories()
{
    relContentFilter();
    freePhraseLists();
    numcategories1 = 0;
    categfiles1 = nullptr;
    categname1 = nullptr;
    allowedweight = 0;
    uniqueoccur = 0;
    totalweight = 0;
}

std::vector<std::string> PhraseCategories::recorded(int category) const
{
    std::vector<std::string> texts;
    if (!numsofar || !foundsofar)
        return texts;
    for (int k = 0; k < numsofar[category]; ++k)
        texts.emplace_back(foundsofar[category][k]->text);
    return texts;
}

std::string log_messages(const std::string &log)
{
    const std::string marker = "Vetrel[" + std::to_string(getpid()) + "]: ";
    std::string messages;
    std::size_t at = 0;
    while (at < log.size()) {
        std::size_t end = log.find('\n', at);
        // The newline stays with its line; a last line without one runs to the end of the log.
        end = end == std::string::npos ? log.size() : end + 1;
        std::string line = log.substr(at, end - at);
        std::size_t prefix = line.find(marker);
        messages += prefix == std::string::npos ? line : line.substr(prefix + marker.size());
        at = end;
    }
    return messages;
}

}  // namespace vetrel::test
