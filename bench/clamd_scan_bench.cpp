// Scan latency through isInfectedclam: one private clamd (the test launcher, with its two-signature
// database) scans a 1 MB scan file per iteration, clean or with the EICAR test text at its end, and
// a 64 KB file (the size of one body piece). Figures include clamd's own scanning time.
// Run: clamd_scan_bench [--benchmark_filter=...] (needs /usr/sbin/clamd; runs as root here)
#include <stdlib.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include <benchmark/benchmark.h>

#include "vetrel/globals.h"
#include "vetrel/paths.h"
#include "vetrel/virusScan.h"

// The benchmarks link only the library, so the launcher of the test support is compiled in.
#include "../tests/support/clamd_launcher.cpp"

namespace {

// A temporary root with a running clamd and the sample files, shared by every benchmark.
class ScanSetup {
public:
    ScanSetup()
    {
        std::string pattern = (std::filesystem::temp_directory_path() / "vetrel-bench-XXXXXX").string();
        if (!mkdtemp(pattern.data()))
            return;
        root_ = pattern;
        std::snprintf(vetrel_root, sizeof vetrel_root, "%s", root_.c_str());
        std::filesystem::create_directories(root_ + "/opt/Korvane/var/run");
        clamd_ = std::make_unique<vetrel::test::ClamdLauncher>(root_, root_ + VETREL_TOVAC_SOCKET);
        if (!clamd_->ready())
            std::fprintf(stderr, "clamd_scan_bench: %s\n", clamd_->error().c_str());
        write_sample("clean-1m", 1 << 20, false);
        write_sample("eicar-1m", 1 << 20, true);
        write_sample("clean-64k", 64 << 10, false);
    }
    ~ScanSetup()
    {
        clamd_.reset();
        std::error_code ignored;
        if (!root_.empty())
            std::filesystem::remove_all(root_, ignored);
    }

    bool ready() const { return clamd_ && clamd_->ready(); }
    std::string sample(const char *name) const { return root_ + "/" + name; }

private:
    // Text-like bytes that differ from line to line, so the engine sees no repeated block.
    void write_sample(const char *name, std::size_t size, bool infected)
    {
        std::string text;
        unsigned seed = 2024;
        while (text.size() < size) {
            seed = seed * 1103515245u + 12345u;
            text += "line " + std::to_string(seed) + " of an ordinary download\n";
        }
        text.resize(size);
        if (infected) {
            std::string eicar = vetrel::test::eicar_text();
            text.replace(size - eicar.size() - 1, eicar.size(), eicar);
        }
        std::ofstream(sample(name), std::ios::binary) << text;
    }

    std::string root_;
    std::unique_ptr<vetrel::test::ClamdLauncher> clamd_;
};

ScanSetup &setup()
{
    static ScanSetup instance;
    return instance;
}

void scan_file(benchmark::State &state, const char *name, int expected, std::size_t size)
{
    if (!setup().ready()) {
        state.SkipWithError("clamd is not running");
        return;
    }
    std::string path = setup().sample(name);
    for (auto _ : state) {
        int verdict = isInfectedclam(path.c_str());
        if (verdict != expected) {
            state.SkipWithError("unexpected verdict");
            break;
        }
        benchmark::DoNotOptimize(verdict);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(size));
}

void BM_ScanClean1MB(benchmark::State &state)
{
    scan_file(state, "clean-1m", 0, 1 << 20);
}

void BM_ScanInfected1MB(benchmark::State &state)
{
    scan_file(state, "eicar-1m", 1, 1 << 20);
}

void BM_ScanClean64KB(benchmark::State &state)
{
    scan_file(state, "clean-64k", 0, 64 << 10);
}

BENCHMARK(BM_ScanClean1MB)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_ScanInfected1MB)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_ScanClean64KB)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace
