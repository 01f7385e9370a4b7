// The URL and domain lists: loading a list from its files in the configuration directory into a
// UrlList (exact URLs in a symbol table, wildcard patterns and domain entries in null-terminated
// arrays in file order), the white, ad-server, pop-up and black lists built from them, their
// tests, and URLs added to a black-list category at run time.
#include "vetrel/url_lists.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <span>
#include <string>
#include <string_view>

#include "canonical_target.h"
#include "debug_log.h"
#include "lists/list_files.h"
#include "lists/url_index.h"
#include "lists/wildcard.h"
#include "ownership.h"
#include "paths.h"
#include "util/safe_files.h"
#include "vetrel/debug_log.h"
#include "vetrel/globals.h"
#include "vetrel/util.h"

namespace {

using File = vetrel::UniqueFile;

// The array makeBlackLists made and how many lists it holds, so that a later change of
// `numcategories` never reads past it. An array the host made itself holds `numcategories`.
UrlList *made_categories;
unsigned made_count;

unsigned categories_held()
{
    return categories && categories == made_categories ? made_count : numcategories;
}

bool is_fixed_list(std::string_view name)
{
    return name == "adserver" || name == "whitelist" || name == "popup";
}

// A null-terminated array of owned texts that grows as lines are read.
class TextArray {
public:
    ~TextArray()
    {
        if (texts_)
            for (std::size_t i = 0; i < count_; ++i)
                std::free(texts_[i]);
        std::free(texts_);
    }

    bool start() { return grow(16); }

    // Takes text (malloc'ed) into the array: false, and text freed, when memory runs out.
    bool add(char *text)
    {
        if (count_ == capacity_ && !grow(capacity_ * 2)) {
            std::free(text);
            return false;
        }
        texts_[count_++] = text;
        texts_[count_] = nullptr;
        return true;
    }

    char **release()
    {
        char **texts = texts_;
        texts_ = nullptr;
        count_ = capacity_ = 0;
        return texts;
    }

private:
    bool grow(std::size_t capacity)
    {
        if (capacity > SIZE_MAX / sizeof(char *) - 1)
            return false;
        auto *grown = static_cast<char **>(std::realloc(texts_, (capacity + 1) * sizeof(char *)));
        if (!grown)
            return false;
        texts_ = grown;
        texts_[count_] = nullptr;
        capacity_ = capacity;
        return true;
    }

    char **texts_ = nullptr;
    std::size_t count_ = 0;
    std::size_t capacity_ = 0;
};

// An array that holds only its terminating null.
char **empty_text_array()
{
    return static_cast<char **>(std::calloc(1, sizeof(char *)));
}

// What a failed load leaves: every part not filled is empty, so that tests on the list find
// nothing there.
void fill_missing_parts(UrlList *list)
{
    if (!list->urls)
        list->urls = sym_create_table_(nullptr, 0);
    if (!list->wildcards)
        list->wildcards = empty_text_array();
    if (!list->domains)
        list->domains = empty_text_array();
}

// Steps 3 to 6 of a load: the URL file into the table and the wildcard array. The file is read
// once, through a block, instead of counting its lines and then reading them one byte at a time;
// the lines, and so the entries, are those of numLines, numWildCardLines and readURL, and the
// arrays grow as they fill. A line is taken as the C text it makes, up to a NUL byte it may hold,
// with its host part lower-cased to match the canonical URLs (the file keeps its case).
bool load_url_file(const std::string &path, UrlList *list)
{
    File file(std::fopen(path.c_str(), "r"));
    if (!file) {
        dprintf(1, "url file %s not found %s\n", path.c_str(), std::strerror(errno));
        return false;
    }
    TextArray wildcards;
    bool started = wildcards.start();
    list->urls = sym_create_table_(nullptr, 0);
    if (!started || !list->urls) {
        dprintf(1, "memory allocation failed in buildURLList\n");
        return false;
    }
    vetrel::LineReader reader(file.get());
    bool ok = true;
    for (std::span<char> line; ok && reader.next(line);) {
        char *text = line.data();
        vetrel::lower_case_host_part(text);
        if (std::strchr(text, '*')) {
            char *copy = vetrel::malloc_text(text);
            ok = copy && wildcards.add(copy);
        } else if (!sym_create_symbol_(list->urls, text, "", nullptr, 0)) {
            dprintf(1, "\n not enough memory in sym_create_symbol\n");
        }
    }
    list->wildcards = wildcards.release();
    if (!ok || reader.out_of_memory()) {
        dprintf(1, "memory allocation failed in buildURLList\n");
        return false;
    }
    return true;
}

// Steps 7 and 8: the domain file into the domain array, each entry lower-cased like the hosts it
// is held against.
bool load_domain_file(const std::string &path, UrlList *list)
{
    File file(std::fopen(path.c_str(), "r"));
    if (!file) {
        dprintf(1, "domain file %s not found %s", path.c_str(), std::strerror(errno));
        return false;
    }
    TextArray domains;
    if (!domains.start())
        return false;
    vetrel::LineReader reader(file.get());
    bool ok = true;
    for (std::span<char> line; ok && reader.next(line);) {
        vetrel::lower_case_host_part(line.data());
        char *copy = vetrel::malloc_text(line.data());
        ok = copy && domains.add(copy);
    }
    list->domains = domains.release();
    return ok && !reader.out_of_memory();
}

int load_list(const char *name, UrlList *list)
{
    if (!name || !list)
        return -1;
    *list = UrlList{};
    dprintf(1, "\nIn makeblacklist 1.5---------%s\n", name);
    std::string url_path, phrase_path, master_path, domain_path;
    try {
        url_path = vetrel::config_file_path(std::string(name) + ".url");
        phrase_path = vetrel::config_file_path(std::string(name) + ".phrase");
        master_path = vetrel::config_file_path(std::string(name) + ".url.orig");
        domain_path = vetrel::config_file_path(std::string(name) + ".dom");
    } catch (const std::bad_alloc &) {
        dprintf(1, "\nMemory allocation failure\n");
        return -1;
    }
    dprintf(1, "\nIn readphrase-----\n");
    if (!is_fixed_list(name))
        readPhrase1(phrase_path.c_str(), url_path.c_str(), master_path.c_str());
    bool loaded = load_url_file(url_path, list) && load_domain_file(domain_path, list);
    fill_missing_parts(list);
    return loaded ? 1 : -1;
}

void release_list(UrlList *list)
{
    if (!list)
        return;
    vetrel::forget_url_list(list);
    if (list->wildcards) {
        for (char **text = list->wildcards; *text; ++text)
            std::free(*text);
        std::free(list->wildcards);
    }
    sym_delete_table(list->urls);
    if (list->domains) {
        for (char **text = list->domains; *text; ++text)
            std::free(*text);
        std::free(list->domains);
    }
    *list = UrlList{};
}

const char *text_or_empty(char **array, std::size_t index)
{
    for (std::size_t i = 0; i <= index; ++i)
        if (!array || !array[i])
            return "";
    return array[index];
}

// The URL test, then the domain test: the white, ad-server and pop-up lists.
int list_test(UrlList *list, const char *url_text, char *host, int isipaddress)
{
    if (vetrel::url_test(list, url_text))
        return 1;
    return vetrel::domain_test(list, host, isipaddress != 0);
}

// A URL that would not stay one exact entry once written as a line of the master file.
bool breaks_list_line(const char *url_text)
{
    return std::strpbrk(url_text, "\r\n*") != nullptr;
}

}  // namespace

extern "C" {

int buildURLList(const char *name, UrlList *list) noexcept
{
    vetrel::forget_url_list(list);
    int result = load_list(name, list);
    if (list)
        vetrel::index_url_list(list);
    return result;
}

void freeURLList(UrlList *list) noexcept
{
    release_list(list);
}

int makeWhiteList(void) noexcept
{
    dprintf(7, "In WhiteList-----");
    if (buildURLList("whitelist", &whitelist) != 1) {
        dprintf(7, "build urlList -1\n");
        return -1;
    }
    dprintf(7, "domains whitelist ------------------------------------%s %s\n",
            text_or_empty(whitelist.domains, 0), text_or_empty(whitelist.domains, 1));
    dprintf(7, "url whitelist ------------------------------------%s %s\n",
            text_or_empty(whitelist.wildcards, 0), text_or_empty(whitelist.wildcards, 1));
    if (vetrel::debug_level_enabled(7) && whitelist.urls)
        for (Symbol *symbol = whitelist.urls->symbols; symbol; symbol = symbol->next)
            dprintf(7, "%s", symbol->name);
    return 1;
}

int makeADList(void) noexcept
{
    return buildURLList("adserver", &adlist);
}

int makePOPUPList(void) noexcept
{
    return buildURLList("popup", &popuplist);
}

int makeBlackLists(void) noexcept
{
    vetrel::forget_black_lists();
    unsigned count = numcategories;
    categories = static_cast<UrlList *>(std::calloc(count > 0 ? count : 1, sizeof(UrlList)));
    made_categories = categories;
    made_count = categories ? count : 0;
    if (!categories)
        return -1;
    int result = 1;
    for (unsigned i = 0; i < count; ++i) {
        if (load_list(categfiles ? categfiles[i] : nullptr, &categories[i]) != 1) {
            result = -1;
            break;
        }
    }
    vetrel::index_black_lists(categories, count);
    return result;
}

void freeWhiteList(void) noexcept
{
    release_list(&whitelist);
}

void freeADList(void) noexcept
{
    release_list(&adlist);
}

void freePOPUPList(void) noexcept
{
    release_list(&popuplist);
}

void freeBlackLists(void) noexcept
{
    vetrel::forget_black_lists();
    if (categories)
        for (unsigned i = 0, held = categories_held(); i < held; ++i)
            release_list(&categories[i]);
    std::free(categories);
    categories = nullptr;
    made_categories = nullptr;
    made_count = 0;
}

int inURLList(UrlList *list, const char *url_text) noexcept
{
    return vetrel::url_test(list, url_text);
}

int inDomainList(UrlList *list, char *host, int isipaddress) noexcept
{
    return vetrel::domain_test(list, host, isipaddress != 0);
}

int isDomainMatching(char *host, char *entry, int isipaddress) noexcept
{
    if (!host || !entry)
        return 0;
    return vetrel::trim_and_cover(host, entry, isipaddress != 0) ? 1 : 0;
}

int inWhiteList(const char *url_text, char *host, int isipaddress) noexcept
{
    if (list_test(&whitelist, url_text, host, isipaddress))
        return 1;
    dprintf(7, "In WhiteList------------------------------------------------------");
    return 0;
}

int inADList(const char *url_text, char *host, int isipaddress) noexcept
{
    return list_test(&adlist, url_text, host, isipaddress);
}

int inPOPUPList(const char *url_text, char *host, int isipaddress) noexcept
{
    return list_test(&popuplist, url_text, host, isipaddress);
}

int inBlackLists(const char *url_text, char *host, int isipaddress) noexcept
{
    if (!categories)
        return 0;
    return vetrel::black_list_test(categories, categories_held(), numcategories, url_text, host,
                                   isipaddress != 0);
}

void addURLToList(int index, const char *url_text) noexcept
{
    if (index < 0 || index >= numcategories1 || !categfiles1 || !categfiles1[index] || !url_text) {
        dprintf(2, "content category index %d refused in addURLToList\n", index);
        return;
    }
    const char *name = categfiles1[index];
    dprintf(5, "adding url to black list %s\n", name);
    if (breaks_list_line(url_text)) {
        dprintf(2, "url with a line break or '*' refused in addURLToList for %s\n", name);
        return;
    }
    UrlList *category = nullptr;
    if (categories && categfiles)
        for (unsigned i = 0, held = categories_held(); i < held && i < numcategories; ++i)
            if (categfiles[i] && std::strcmp(categfiles[i], name) == 0) {
                category = &categories[i];
                break;
            }
    // The table holds the entry as a load of the master file would; the file gets it as given.
    vetrel::MallocText entry(vetrel::malloc_text(url_text));
    if (!entry) {
        dprintf(2, "memory allocation failed in addURLToList\n");
        return;
    }
    vetrel::lower_case_host_part(entry.get());
    if (category && category->urls && sym_lookup_symbol(category->urls, entry.get()))
        return;
    std::string path;
    try {
        path = vetrel::config_file_path(std::string(name) + ".url.orig");
    } catch (const std::bad_alloc &) {
        dprintf(2, "memory allocation failed in addURLToList\n");
        return;
    }
    // The list files are the administrator's: readable by all, written by the daemon alone, and
    // never through a link put where one goes.
    int fd = vetrel::open_append_only(path.c_str(), 0644);
    File file(fd >= 0 ? fdopen(fd, "a") : nullptr);
    if (!file && fd >= 0)
        close(fd);
    if (!file) {
        dprintf(2, "error opening URL filein addURLToList\n");
        return;
    }
    if (category) {
        std::fputs(url_text, file.get());
        std::fputs("\n", file.get());
    }
    file.reset();
    dprintf(5, "url added to file\n");
    if (category && !sym_create_symbol_(category->urls, entry.get(), "", nullptr, 0))
        dprintf(2, "failed in adding URL to symtable\n");
}

}  // extern "C"
