// URL list figures on a list set of black-list size: load time of the black lists (with the
// regeneration of every category's URL file) and of the white, ad-server and pop-up lists, the
// resident memory they take, and lookups per second of inBlackLists, inWhiteList, inADList and
// inPOPUPList over a mix of listed and unlisted requests.
// Run: bench/make_list_set.py /tmp/list-set && VETREL_LIST_SET=/tmp/list-set url_lists_bench
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "vetrel/globals.h"
#include "vetrel/url_lists.h"

namespace {

// One line of requests.txt, holding the three arguments of a lookup: the URL, the host and the
// numeric flag.
struct Request {
    std::string url;
    std::string host;
    int numeric;
};

std::vector<Request> requests;
// category_pointers, and through it the library's categfiles, points into these strings, so they
// must stay unchanged for as long as the lists are in use.
std::vector<std::string> category_names;
std::vector<char *> category_pointers;

long resident_kib()
{
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);)
        if (line.rfind("VmRSS:", 0) == 0)
            return std::strtol(line.c_str() + 6, nullptr, 10);
    return -1;
}

// Takes any of the list loaders, which report success as 1. Another result is only printed: the
// time is still returned and the run goes on.
double seconds_of(int (*load)())
{
    auto start = std::chrono::steady_clock::now();
    int result = load();
    double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (result != 1)
        std::printf("load failed (%d)\n", result);
    return seconds;
}

bool load_list_set(const char *root)
{
    std::snprintf(vetrel_root, sizeof vetrel_root, "%s", root);
    std::ifstream names(std::string(root) + "/categories.txt");
    for (std::string name; std::getline(names, name);)
        if (!name.empty())
            category_names.push_back(name);
    std::ifstream lines(std::string(root) + "/requests.txt");
    for (std::string line; std::getline(lines, line);) {
        std::size_t tab = line.find('\t');
        // Without a first tab, tab + 1 wraps to 0 and this search finds nothing either, so the
        // test below drops lines with fewer than two tabs.
        std::size_t second = line.find('\t', tab + 1);
        if (tab == std::string::npos || second == std::string::npos)
            continue;
        // For "a.test/x", "a.test" and "0" joined by tabs, the tabs are at 8 and 15: the host is
        // the 15 - 8 - 1 = 6 characters from 9, and atoi reads from 16.
        requests.push_back({line.substr(0, tab), line.substr(tab + 1, second - tab - 1),
                            std::atoi(line.c_str() + second + 1)});
    }
    if (category_names.empty() || requests.empty())
        return false;
    // Runs only after the last name is stored, since a growing vector could move the strings away
    // from under the pointers.
    for (std::string &name : category_names)
        category_pointers.push_back(name.data());
    // Narrowed to unsigned char, so the set may list at most 255 categories.
    numcategories = static_cast<unsigned char>(category_names.size());
    categfiles = category_pointers.data();

    // The requests and names are already in memory at this point, so they count in the "before"
    // figure and not as part of the lists. The black lists load first, with a reading straight
    // after them, so that their share can be told from that of the other three.
    long before = resident_kib();
    double black = seconds_of(makeBlackLists);
    long after_black = resident_kib();
    double white = seconds_of(makeWhiteList);
    double ad = seconds_of(makeADList);
    double popup = seconds_of(makePOPUPList);
    long after_all = resident_kib();

    std::size_t urls = 0, patterns = 0, domains = 0;
    // The exact URLs carry a stored count, while the wildcard and domain arrays end with a null
    // pointer and have to be walked to be counted.
    for (unsigned c = 0; c < numcategories; ++c) {
        urls += static_cast<std::size_t>(categories[c].urls->count);
        for (char **p = categories[c].wildcards; *p; ++p)
            ++patterns;
        for (char **p = categories[c].domains; *p; ++p)
            ++domains;
    }
    std::printf("black lists: %u categories, %zu exact URLs, %zu wildcard patterns, %zu domain entries\n",
                static_cast<unsigned>(numcategories), urls, patterns, domains);
    std::printf("load time: makeBlackLists %.2f s, makeWhiteList %.3f s, makeADList %.3f s, "
                "makePOPUPList %.3f s\n",
                black, white, ad, popup);
    std::printf("resident memory: %.1f MiB before, %.1f MiB with the black lists, %.1f MiB with all lists\n",
                before / 1024.0, after_black / 1024.0, after_all / 1024.0);
    std::printf("requests: %zu (listed exact URLs, hosts under listed domains, pattern matches, near misses)\n",
                requests.size());
    return true;
}

// Each lookup gets its own copy of the host, as the gate's host is trimmed in place.
template <int (*Test)(const char *, char *, int)>
void run_lookups(benchmark::State &state)
{
    // One writable copy per request, with its terminating null (the + 1), made before the timed
    // loop so that copying isn't measured. The copies are reused when the loop wraps around, so a
    // later pass sees a host as the earlier lookup left it.
    std::vector<std::vector<char>> hosts;
    for (const Request &r : requests)
        hosts.emplace_back(r.host.c_str(), r.host.c_str() + r.host.size() + 1);
    std::size_t i = 0;
    long listed = 0;
    for (auto _ : state) {
        const Request &r = requests[i];
        // Any non-zero result counts as one listed request, whatever its value. The sum also keeps
        // the result of the lookup in use.
        listed += Test(r.url.c_str(), hosts[i].data(), r.numeric) != 0;
        // A compare and reset costs less inside the timed loop than a division for the remainder.
        // load_list_set guarantees at least one request, so index 0 is valid.
        if (++i == requests.size())
            i = 0;
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
    // The share of lookups that found an entry: 300 hits in 1000 iterations give 0.3. It depends
    // on the mix of requests, and a run shorter than one pass reflects only the first of them.
    state.counters["listed_share"] =
        benchmark::Counter(static_cast<double>(listed) / static_cast<double>(state.iterations()));
}

// The list under test is a template argument, known at compile time, so the loop needs no call
// through a run-time pointer. All four benchmarks walk the same requests in the same order, which
// keeps their figures comparable.
void BM_InBlackLists(benchmark::State &state) { run_lookups<inBlackLists>(state); }
void BM_InWhiteList(benchmark::State &state) { run_lookups<inWhiteList>(state); }
void BM_InADList(benchmark::State &state) { run_lookups<inADList>(state); }
void BM_InPOPUPList(benchmark::State &state) { run_lookups<inPOPUPList>(state); }

BENCHMARK(BM_InBlackLists);
BENCHMARK(BM_InWhiteList);
BENCHMARK(BM_InADList);
BENCHMARK(BM_InPOPUPList);

}  // namespace

int main(int argc, char **argv)
{
    const char *root = std::getenv("VETREL_LIST_SET");
    // The null test comes first, so the loader never gets a missing path. An unset variable and a
    // set without categories or requests end with the same message.
    if (!root || !load_list_set(root)) {
        std::fprintf(stderr, "url_lists_bench needs a list set: bench/make_list_set.py DIR, then "
                             "VETREL_LIST_SET=DIR url_lists_bench\n");
        return 1;
    }
    std::printf("command: VETREL_LIST_SET=%s %s\n", root, argv[0]);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    // The lists are freed only after the last benchmark, since every lookup reads them.
    freeBlackLists();
    freeWhiteList();
    freeADList();
    freePOPUPList();
    return 0;
}
