// Verdict cache throughput on a 100 000-record database: lookups (hits and misses) and stores
// (replacing records) per second, each operation opening and closing the file as the filter does;
// and the digest that binds a clean verdict to its body, in bytes per second (set it beside the
// phrase scoring's MB/s of phrase_bench: a clean hit digests the page instead of scoring it).
// Run: dbcache_bench [--benchmark_filter=...]; the database is built once in a temporary root.
#include <gdbm.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>

#include <benchmark/benchmark.h>

#include "verdict_cache.h"
#include "vetrel/dbcache.h"
#include "vetrel/globals.h"
#include "vetrel/paths.h"

namespace {

constexpr int records = 100000;
const char *const last_modified = "Sun, 06 Nov 1994 08:49:37 GMT";

std::string url_of(int n)
{
    return "www.site" + std::to_string(n % 997) + ".example/page/" + std::to_string(n) + ".html";
}

// One database for the whole run, filled directly through gdbm with the values the filter writes.
class Database {
public:
    Database()
    {
        char pattern[] = "/tmp/dbcache-bench-XXXXXX";
        if (!mkdtemp(pattern)) {
            std::perror("mkdtemp");
            std::exit(1);
        }
        root_ = pattern;
        std::snprintf(vetrel_root, sizeof vetrel_root, "%s", root_.c_str());
        path_ = root_ + VETREL_CACHE_FILE;
        std::filesystem::create_directories(std::filesystem::path(path_).parent_path());
        fill();
    }
    ~Database()
    {
        std::error_code ignored;
        std::filesystem::remove_all(root_, ignored);
    }
    const std::string &path() const { return path_; }

private:
    void fill()
    {
        GDBM_FILE file = gdbm_open(path_.c_str(), 0, GDBM_NEWDB, 0666, nullptr);
        if (!file) {
            std::fprintf(stderr, "dbcache_bench: cannot create %s\n", path_.c_str());
            std::exit(1);
        }
        char value[32];
        std::snprintf(value, sizeof value, "%ld%ld%d", convertTimeToEpoch(last_modified), 1765000000L, 0);
        for (int n = 0; n < records; ++n) {
            std::string url = url_of(n);
            datum key{url.data(), static_cast<int>(url.size() + 1)};
            datum data{value, static_cast<int>(std::strlen(value) + 1)};
            gdbm_store(file, key, data, GDBM_REPLACE);
        }
        gdbm_close(file);
    }

    std::string root_;
    std::string path_;
};

const Database &database()
{
    static const Database instance;
    return instance;
}

void BM_LookupHit(benchmark::State &state)
{
    database();
    int n = 0;
    for (auto _ : state) {
        std::string url = url_of(n);
        benchmark::DoNotOptimize(if_url_scanned_check_ok(url.c_str(), last_modified));
        n = (n + 7919) % records;
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_LookupHit);

void BM_LookupMiss(benchmark::State &state)
{
    database();
    int n = 0;
    for (auto _ : state) {
        std::string url = url_of(n) + "?missing";
        benchmark::DoNotOptimize(if_url_scanned_check_ok(url.c_str(), last_modified));
        n = (n + 7919) % records;
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_LookupMiss);

// Each store syncs the file (the writer opens it with GDBM_SYNC), so the figure depends on the disk.
void BM_StoreReplace(benchmark::State &state)
{
    database();
    int n = 0;
    for (auto _ : state) {
        std::string url = url_of(n);
        benchmark::DoNotOptimize(addto_urlcache_db(url.c_str(), last_modified, n % 3));
        n = (n + 7919) % records;
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_StoreReplace);

// A page of the given size, digested in pieces of 16 KiB as the relay receives it.
void BM_BodyDigest(benchmark::State &state)
{
    const std::string page(static_cast<std::size_t>(state.range(0)), 'x');
    constexpr std::size_t piece = 16384;
    for (auto _ : state) {
        vetrel::BodyDigester digester("text/html; charset=utf-8", "");
        for (std::size_t at = 0; at < page.size(); at += piece)
            digester.update(std::string_view(page).substr(at, piece));
        benchmark::DoNotOptimize(digester.finish());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                            static_cast<std::int64_t>(page.size()));
}
BENCHMARK(BM_BodyDigest)->Arg(10 * 1024)->Arg(64 * 1024)->Arg(1024 * 1024);

}  // namespace
