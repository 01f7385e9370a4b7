#include "lists.h"

#include <string>

#include "host_log.h"
#include "vetrel/globals.h"

namespace vetreld {

namespace {

// Each step says whether the configuration wants it, and loads and frees its list. The library's
// loaders (makeBlackLists, makeWhiteList, makeADList, makePOPUPList, makePhraseLists, their free
// twins and addURLToList) are still to come: until they do, a step reports what it would load.
struct ListStep {
    const char *what;
    bool (*wanted)();
    std::string (*describe)();
    bool (*load)();
    void (*release)();
};

std::string describe_categories(unsigned char count, char **files, char **names)
{
    std::string text = std::to_string(count) + " categories";
    for (int i = 0; i < count; ++i)
        text += (i == 0 ? ": " : ", ") + std::string(files[i]) + " (" + names[i] + ")";
    return text;
}

std::string nothing_more() { return {}; }

bool pending_loader() { return true; }

void pending_release() {}

const ListStep steps[] = {
    {"black lists", [] { return urlcheck == 1; },
     [] { return describe_categories(numcategories, categfiles, categname); }, pending_loader,
     pending_release},
    {"white list", [] { return enable_whitelist == 1; }, nothing_more, pending_loader,
     pending_release},
    {"ad-server list", [] { return blockad == 1; }, nothing_more, pending_loader,
     pending_release},
    {"pop-up allow list", [] { return blockpopup == 1; }, nothing_more, pending_loader,
     pending_release},
    {"phrase lists", [] { return contentcheck != 0; },
     [] { return describe_categories(numcategories1, categfiles1, categname1); }, pending_loader,
     pending_release},
};

}  // namespace

bool load_lists()
{
    bool all_loaded = true;
    for (const ListStep &step : steps) {
        if (!step.wanted())
            continue;
        std::string details = step.describe();
        note(1, "lists: the configuration asks for the %s%s%s\n", step.what, details.empty() ? "" : ", ",
             details.c_str());
        if (!step.load()) {
            note(1, "lists: the %s did not load\n", step.what);
            all_loaded = false;
        }
    }
    return all_loaded;
}

void free_lists()
{
    for (const ListStep &step : steps)
        if (step.wanted())
            step.release();
}

bool reload_lists()
{
    free_lists();
    return load_lists();
}

void add_reported_url(int index, const char *url)
{
    if (index < 0 || index >= numcategories1) {
        note(2, "lists: content category index %d is not one of the %u configured; URL %s "
                "dropped\n",
             index, static_cast<unsigned>(numcategories1), url);
        return;
    }
    // addURLToList(index, url) takes over here once the library has it.
    note(4, "lists: URL %s reported for content category %s\n", url, categfiles1[index]);
}

}  // namespace vetreld
