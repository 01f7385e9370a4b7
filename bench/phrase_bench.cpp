// Phrase scoring figures: load time of the phrase lists, and MB/s of isOffensiveContent over all
// ten categories on 64 KB pieces of ordinary English text (the threshold is out of reach, so that
// every category is scored): once in a fresh process right after loading (as a connection's child
// starts) and in steady state; and MB/s of a page scored as one whole, all the pieces fed one
// after another into one PageScore.
// Run: bench/make_phrase_lists.py /tmp/phrase-set && VETREL_PHRASE_SET=/tmp/phrase-set phrase_bench
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "page_score.h"
#include "vetrel/globals.h"
#include "vetrel/phrase_filter.h"

namespace {

constexpr std::size_t piece_size = 65536;

// These strings own the text that name_pointers, and through it categfiles1 and categname1, point
// into. They live at namespace scope so that the pointers stay valid until main has freed the
// lists.
std::vector<std::string> names;
std::vector<char *> name_pointers;
std::vector<std::string> pieces;

long resident_kib()
{
    // The figure follows the six characters of the prefix; strtol skips the blanks before it and
    // stops at the unit, so "VmRSS:   20480 kB" gives 20480. Without such a line the result is -1.
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);)
        if (line.rfind("VmRSS:", 0) == 0)
            return std::strtol(line.c_str() + 6, nullptr, 10);
    return -1;
}

// A steady clock never jumps when the system time is adjusted, so a difference can't come out
// negative.
double seconds_since(std::chrono::steady_clock::time_point start)
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

bool load_set(const char *root)
{
    std::snprintf(vetrel_root, sizeof vetrel_root, "%s", root);
    std::ifstream list(std::string(root) + "/categories.txt");
    for (std::string name; std::getline(list, name);)
        if (!name.empty())
            names.push_back(name);
    // Taken in a second pass, once names has stopped growing: another push_back could move the
    // strings and leave the earlier pointers dangling.
    for (std::string &name : names)
        name_pointers.push_back(name.data());
    std::ifstream source(std::string(root) + "/text.txt", std::ios::binary);
    std::string text((std::istreambuf_iterator<char>(source)), std::istreambuf_iterator<char>());
    // Only whole pieces are kept, so that each scoring call covers the same number of bytes. A
    // text of 150000 bytes gives pieces at 0 and 65536, and the last 18928 bytes are dropped.
    for (std::size_t at = 0; at + piece_size <= text.size(); at += piece_size)
        pieces.push_back(text.substr(at, piece_size));
    if (names.empty() || pieces.empty())
        return false;
    // The count is narrowed to unsigned char, so a set may list at most 255 categories.
    numcategories1 = static_cast<unsigned char>(names.size());
    // One array serves both as the file names and as the display names of the categories.
    categfiles1 = name_pointers.data();
    categname1 = name_pointers.data();
    allowedweight = INT_MAX;
    uniqueoccur = 0;
    // Read after the names and the sample text are in memory, so that the growth printed below
    // leaves them out.
    long before = resident_kib();
    auto start = std::chrono::steady_clock::now();
    int loaded = makePhraseLists();
    std::printf("makePhraseLists: %d in %.1f ms for %zu categories, resident memory %.1f MiB more\n",
                loaded, seconds_since(start) * 1e3, names.size(),
                static_cast<double>(resident_kib() - before) / 1024.0);
    // The filter is initialised only if the lists loaded, and before main forks, so the child
    // inherits it ready for use.
    return loaded == 1 && iniContentFilter() == 1;
}

// The first pieces a connection's child scores start from the tables as they were at fork time.
void fresh_process_figures()
{
    int channel[2];
    if (pipe(channel) != 0)
        return;
    // The scoring runs in a child so that whatever it changes in memory stays there, and the
    // parent enters the steady-state benchmark without having scored anything. The result comes
    // back as text through the pipe.
    pid_t child = fork();
    if (child == 0) {
        char line[512];
        int used = 0;
        // At most four pieces are scored, each with its own figures, so that the cost of first
        // touching the inherited pages shows up apart from the later pieces.
        for (std::size_t i = 0; i < pieces.size() && i < 4; ++i) {
            rusage before{}, after{};
            getrusage(RUSAGE_SELF, &before);
            auto start = std::chrono::steady_clock::now();
            isOffensiveContent(pieces[i].data(), static_cast<int>(pieces[i].size()));
            double seconds = seconds_since(start);
            getrusage(RUSAGE_SELF, &after);
            // User plus system time. The microsecond difference may be negative and the sum is
            // still right: from 1.9 s to 2.1 s it is 1 - 0.8 = 0.2 s.
            double cpu = static_cast<double>(after.ru_utime.tv_sec - before.ru_utime.tv_sec) +
                         static_cast<double>(after.ru_utime.tv_usec - before.ru_utime.tv_usec) / 1e6 +
                         static_cast<double>(after.ru_stime.tv_sec - before.ru_stime.tv_sec) +
                         static_cast<double>(after.ru_stime.tv_usec - before.ru_stime.tv_usec) / 1e6;
            // Each entry is appended where the previous one ended. MB means 10^6 bytes here, so
            // 65536 bytes in 1 ms print as 65.5. The CPU time can read as zero on a short run,
            // hence the guard on the division.
            used += std::snprintf(line + used, sizeof line - static_cast<std::size_t>(used),
                                  " [%.1f wall, %.1f CPU, %ld page faults]",
                                  static_cast<double>(piece_size) / seconds / 1e6,
                                  cpu > 0 ? static_cast<double>(piece_size) / cpu / 1e6 : 0.0,
                                  after.ru_minflt - before.ru_minflt);
        }
        ssize_t written = write(channel[1], line, static_cast<std::size_t>(used));
        // _exit skips the stdio flush; exit would print a second time any buffered output
        // inherited from the parent.
        _exit(written == used ? 0 : 1);
    }
    // With the parent's write end closed, read returns 0 instead of blocking if the child ends
    // without writing.
    close(channel[1]);
    // Zero-filled and read one byte short, so the text is always terminated for printf.
    char text[512] = {};
    ssize_t got = read(channel[0], text, sizeof text - 1);
    close(channel[0]);
    waitpid(child, nullptr, 0);
    if (got > 0)
        std::printf("fresh process, first pieces one by one (MB/s):%s\n", text);
}

void BM_IsOffensiveContent(benchmark::State &state)
{
    std::size_t next = 0;
    for (auto _ : state) {
        // Taken by non-const reference because data() must yield a writable pointer. The index
        // wraps around; load_set has made sure that there is at least one piece.
        std::string &piece = pieces[next];
        benchmark::DoNotOptimize(isOffensiveContent(piece.data(), static_cast<int>(piece.size())));
        next = (next + 1) % pieces.size();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(piece_size));
}
BENCHMARK(BM_IsOffensiveContent)->Unit(benchmark::kMicrosecond);

// An iteration is one piece; the page ends after the last piece and the next one starts.
void BM_PageScoreIn64KiBPieces(benchmark::State &state)
{
    auto page = std::make_unique<vetrel::PageScore>();
    std::size_t next = 0;
    for (auto _ : state) {
        page->feed(pieces[next]);
        benchmark::DoNotOptimize(page->offensive_category());
        if (++next == pieces.size()) {
            page->finish();
            page = std::make_unique<vetrel::PageScore>();
            next = 0;
        }
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(piece_size));
}
BENCHMARK(BM_PageScoreIn64KiBPieces)->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char **argv)
{
    const char *root = std::getenv("VETREL_PHRASE_SET");
    if (!root) {
        std::fprintf(stderr, "phrase_bench needs a phrase set: bench/make_phrase_lists.py DIR, then "
                             "VETREL_PHRASE_SET=DIR %s\n", argv[0]);
        return 1;
    }
    std::printf("command: VETREL_PHRASE_SET=%s %s\n", root, argv[0]);
    if (!load_set(root)) {
        std::fprintf(stderr, "the phrase set under %s did not load\n", root);
        return 1;
    }
    std::printf("text: %zu pieces of %zu bytes\n", pieces.size(), piece_size);
    // Has to come before the benchmarks: a child forked after them would inherit whatever state
    // their scoring left behind.
    fresh_process_figures();
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    // Teardown runs in the reverse order of load_set: first the filter, then the phrase lists.
    relContentFilter();
    freePhraseLists();
    return 0;
}
