#include "lists.h"

#include <sys/stat.h>
#include <unistd.h>

#include <bitset>
#include <cerrno>
#include <cstring>
#include <string>

#include "host_log.h"
#include "state_root.h"
#include "vetrel/globals.h"
#include "vetrel/paths.h"
#include "vetrel/phrase_filter.h"
#include "vetrel/url_lists.h"

namespace vetreld {

namespace {

// Starts at 0 and goes up by one per load or accepted URL: a first load and two reported URLs give
// 3. A reload adds one, not two, because freeing does not count.
unsigned generation = 0;

// The array ends at its first null entry; a null array counts as 0, so a list without patterns or
// domains can still be described.
std::size_t count_texts(char **texts)
{
    std::size_t count = 0;
    for (; texts && texts[count]; ++count) {
    }
    return count;
}

std::string describe_list(const UrlList &list)
{
    return std::to_string(list.urls ? list.urls->count : 0) + " URLs, " +
           std::to_string(count_texts(list.wildcards)) + " patterns, " +
           std::to_string(count_texts(list.domains)) + " domains";
}

// Joins one entry per category with "; ", each like "name (file): 3 URLs, 0 patterns, 1 domains".
// A null categories table gives "not loaded" instead, so this can run after a failed load.
std::string describe_black_lists()
{
    std::string text;
    for (int i = 0; i < numcategories; ++i)
        text += (i == 0 ? "" : "; ") + std::string(categname[i]) + " (" + categfiles[i] +
                "): " + (categories ? describe_list(categories[i]) : "not loaded");
    return text;
}

std::size_t count_phrases(const Phrase *list)
{
    std::size_t count = 0;
    for (; list; list = list->next)
        ++count;
    return count;
}

// A category without a list has an empty phrase file, or was not reached by a failed load.
std::string describe_phrase_categories()
{
    std::string text;
    for (int i = 0; i < numcategories1; ++i) {
        text += (i == 0 ? "" : ", ") + std::string(categfiles1[i]) + " (" + categname1[i] + ")";
        if (phraselists)
            text += phraselists[i] ? ": " + std::to_string(count_phrases(phraselists[i])) + " phrases"
                                   : ": no list";
    }
    return text;
}

// The scoring finds a phrase through the first run of phrases that begin with its first byte, and
// narrows that run as sorted (bytes compared as signed values): a phrase in a second run, or out of
// order in its run, may never be found, and the loader keeps the file's order.
bool before_in_scoring_order(const char *earlier, const char *later)
{
    for (;; ++earlier, ++later) {
        auto a = static_cast<signed char>(*earlier);
        auto b = static_cast<signed char>(*later);
        if (a != b || a == 0)
            return a <= b;
    }
}

using FileNames = std::vector<std::string>;

FileNames black_list_files()
{
    FileNames names;
    for (int i = 0; i < numcategories; ++i)
        for (const char *suffix : {".url.orig", ".phrase", ".dom"})
            names.push_back(std::string(categfiles[i]) + suffix);
    return names;
}

FileNames phrase_files()
{
    FileNames names;
    for (int i = 0; i < numcategories1; ++i)
        names.push_back(std::string(categfiles1[i]) + ".phrase");
    return names;
}

FileNames fixed_list_files(const char *name)
{
    return {std::string(name) + ".url", std::string(name) + ".dom"};
}

// Each step says whether the configuration wants it, loads and frees its list, and describes
// what it holds once loaded.
struct ListStep {
    const char *what;
    bool (*wanted)();
    bool (*load)();
    void (*release)();
    std::string (*describe)();
    FileNames (*files)();      // in the configuration directory
};

// Table order is both load order and release order. The loaders report success as 1, and the
// lambdas turn every other result into false.
const ListStep steps[] = {
    {"black lists", [] { return urlcheck == 1; }, [] { return makeBlackLists() == 1; },
     freeBlackLists, describe_black_lists, black_list_files},
    {"white list", [] { return enable_whitelist == 1; }, [] { return makeWhiteList() == 1; },
     freeWhiteList, [] { return describe_list(whitelist); }, [] { return fixed_list_files("whitelist"); }},
    {"ad-server list", [] { return blockad == 1; }, [] { return makeADList() == 1; }, freeADList,
     [] { return describe_list(adlist); }, [] { return fixed_list_files("adserver"); }},
    {"pop-up allow list", [] { return blockpopup == 1; }, [] { return makePOPUPList() == 1; },
     freePOPUPList, [] { return describe_list(popuplist); }, [] { return fixed_list_files("popup"); }},
    {"phrase lists", [] { return contentcheck != 0; }, [] { return makePhraseLists() == 1; },
     freePhraseLists, describe_phrase_categories, phrase_files},
};

}  // namespace

bool load_lists()
{
    ++generation;
    bool all_loaded = true;
    for (const ListStep &step : steps) {
        if (!step.wanted())
            continue;
        bool loaded = step.load();
        std::string details = step.describe();
        note(1, "lists: %s %s%s%s\n", step.what, loaded ? "loaded" : "did not load",
             details.empty() ? "" : ": ", details.c_str());
        all_loaded = all_loaded && loaded;
    }
    for (const std::string &problem : phrase_order_problems())
        note(1, "lists: warning: %s\n", problem.c_str());
    return all_loaded;
}

std::vector<std::string> phrase_order_problems()
{
    std::vector<std::string> problems;
    if (contentcheck == 0 || !phraselists)
        return problems;
    const std::string dir = rooted(VETREL_CONFIG_DIR);
    for (int i = 0; i < numcategories1; ++i) {
        std::bitset<256> runs_begun;
        const Phrase *phrase = phraselists[i];
        for (std::size_t number = 2; phrase && phrase->next; phrase = phrase->next, ++number) {
            auto first = static_cast<unsigned char>(phrase->text[0]);
            auto next_first = static_cast<unsigned char>(phrase->next->text[0]);
            runs_begun.set(first);
            bool in_order = first == next_first
                                ? before_in_scoring_order(phrase->text, phrase->next->text)
                                : !runs_begun.test(next_first);
            if (in_order)
                continue;
            problems.push_back(dir + categfiles1[i] + ".phrase: phrase " + std::to_string(number) +
                               " <" + phrase->next->text + "> comes after <" + phrase->text +
                               ">: phrases with the same first character must stand together in "
                               "byte order (LC_ALL=C sort does it), or some may never be found");
            break;
        }
    }
    return problems;
}

std::string loaded_lists_summary()
{
    std::string summary;
    for (const ListStep &step : steps)
        if (step.wanted())
            summary += std::string(step.what) + ": " + step.describe() + "\n";
    return summary;
}

std::vector<std::string> unreadable_list_files()
{
    std::vector<std::string> problems;
    const std::string dir = rooted(VETREL_CONFIG_DIR);
    for (const ListStep &step : steps) {
        if (!step.wanted())
            continue;
        for (const std::string &name : step.files()) {
            const std::string path = dir + name;
            struct stat status {};
            // Either call leaves its reason in errno. A directory can pass both, hence the
            // separate check for a regular file.
            if (stat(path.c_str(), &status) != 0 || access(path.c_str(), R_OK) != 0)
                problems.push_back(path + ": " + std::strerror(errno));
            else if (!S_ISREG(status.st_mode))
                problems.push_back(path + ": not a regular file");
        }
    }
    return problems;
}

// The switches must be as they were at loading: a step that is no longer wanted is skipped here,
// and its list stays allocated.
void free_lists()
{
    for (const ListStep &step : steps)
        if (step.wanted())
            step.release();
}

// The old lists are gone before the new ones load, so after a false result there is no earlier set
// to fall back on.
bool reload_lists()
{
    free_lists();
    return load_lists();
}

unsigned lists_generation() { return generation; }

void add_reported_url(int index, const char *url)
{
    // The index comes from another process and is used on categfiles1 below. With 5 categories, 0
    // to 4 pass.
    if (index < 0 || index >= numcategories1) {
        note(2, "lists: content category index %d is not one of the %u configured; URL %s "
                "dropped\n",
             index, static_cast<unsigned>(numcategories1), url);
        return;
    }
    note(4, "lists: URL %s reported for content category %s\n", url, categfiles1[index]);
    addURLToList(index, url);
    ++generation;
}

}  // namespace vetreld
