// Header reading and URL decoding throughput.
//   getHeader: a typical 700-byte, 12-line request header and one body byte over a socket pair;
//   reports headers per second and the read-type system calls the library makes per header and
//   per line (counted by wrapping read, recv and recvfrom in this program).
//   decodeURL: MB/s on a realistic 200-byte URL and on a 64 KB one.
// Run: header_bench [--benchmark_filter=...]
#include <dlfcn.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "vetrel/vetrel.h"

namespace {

std::atomic<unsigned long> read_calls{0};

template <typename Function>
Function next_definition(const char *name)
{
    void *found = dlsym(RTLD_NEXT, name);
    if (!found) {
        std::fprintf(stderr, "header_bench: no %s after this program\n", name);
        std::abort();
    }
    return reinterpret_cast<Function>(found);
}

}  // namespace

// The library's calls to these resolve to the definitions of the executable, which count them
// and hand them on to the C library.
extern "C" ssize_t read(int fd, void *buffer, size_t count)
{
    static auto real = next_definition<ssize_t (*)(int, void *, size_t)>("read");
    read_calls.fetch_add(1, std::memory_order_relaxed);
    return real(fd, buffer, count);
}

extern "C" ssize_t recv(int fd, void *buffer, size_t count, int flags)
{
    static auto real = next_definition<ssize_t (*)(int, void *, size_t, int)>("recv");
    read_calls.fetch_add(1, std::memory_order_relaxed);
    return real(fd, buffer, count, flags);
}

extern "C" ssize_t recvfrom(int fd, void *buffer, size_t count, int flags, sockaddr *from,
                            socklen_t *from_length)
{
    static auto real =
        next_definition<ssize_t (*)(int, void *, size_t, int, sockaddr *, socklen_t *)>("recvfrom");
    read_calls.fetch_add(1, std::memory_order_relaxed);
    return real(fd, buffer, count, flags, from, from_length);
}

namespace {

// Twelve lines, the empty one included, padded to 700 bytes in the Cookie line.
std::string typical_request_header()
{
    std::vector<std::string> lines = {
        "GET http://www.site.test/news/2024/article.html?id=12345&ref=home HTTP/1.1\r\n",
        "Host: www.site.test\r\n",
        "User-Agent: Mozilla/5.0 (X11; Linux x86_64; rv:120.0) Gecko/20100101 Firefox/120.0\r\n",
        "Accept: text/html,application/xhtml+xml,application/xml;q=0.9,image/avif,*/*;q=0.8\r\n",
        "Accept-Language: en-US,en;q=0.5\r\n",
        "Accept-Encoding: gzip, deflate, br\r\n",
        "Referer: http://www.site.test/news/\r\n",
        "Cookie: session=",
        "Connection: keep-alive\r\n",
        "Upgrade-Insecure-Requests: 1\r\n",
        "Cache-Control: max-age=0\r\n",
        "\r\n",
    };
    std::size_t used = 0;
    for (const std::string &line : lines)
        used += line.size();
    lines[7] += std::string(700 - used - 2, 'c') + "\r\n";
    std::string header;
    for (const std::string &line : lines)
        header += line;
    return header;
}

void send_all(int sock, const std::string &bytes)
{
    std::size_t sent = 0;
    while (sent < bytes.size()) {
        ssize_t n = send(sock, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
        if (n <= 0)
            std::abort();
        sent += static_cast<std::size_t>(n);
    }
}

void BM_GetHeader(benchmark::State &state)
{
    int fds[2];
    if (socketpair(AF_UNIX, SOCK_STREAM, 0, fds) != 0) {
        state.SkipWithError("socketpair failed");
        return;
    }
    const std::string payload = typical_request_header() + "B";
    unsigned long reads = 0;
    unsigned long lines = 0;
    for (auto _ : state) {
        send_all(fds[1], payload);
        HttpHeader header{};
        // Only the calls inside getHeader count; the drain below is the benchmark's own.
        unsigned long before = read_calls.load(std::memory_order_relaxed);
        int complete = getHeader(fds[0], &header, 10);
        reads += read_calls.load(std::memory_order_relaxed) - before;
        lines += header.lineCount;
        destroyHeader(&header);

        state.PauseTiming();
        char body = 0;
        if (complete != 1 || recv(fds[0], &body, 1, MSG_DONTWAIT) != 1 || body != 'B') {
            state.SkipWithError("the header was not read exactly up to the body byte");
            break;
        }
        state.ResumeTiming();
    }
    double headers = static_cast<double>(state.iterations());
    state.counters["headers_per_s"] = benchmark::Counter(headers, benchmark::Counter::kIsRate);
    state.counters["reads_per_header"] = headers ? static_cast<double>(reads) / headers : 0;
    state.counters["reads_per_line"] = lines ? static_cast<double>(reads) / static_cast<double>(lines) : 0;
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(payload.size() - 1));
    close(fds[0]);
    close(fds[1]);
}
BENCHMARK(BM_GetHeader);

// A search URL with a few escapes, about 200 bytes, or that text repeated up to 64 KB.
std::string url_text(std::size_t length)
{
    const std::string piece =
        "www.site.test/search/results?q=caf%C3%A9+au+lait%21&lang=en-US&page=2&sort=relevance"
        "&filter=%5Bnews%2Cimages%5D&session=4f1c2a9e7b3d&ref=http%3A%2F%2Fwww.site.test%2Fhome"
        "&utm_source=newsletter&x=";
    std::string text;
    while (text.size() < length)
        text += piece;
    text.resize(length);
    return text;
}

void BM_DecodeURL(benchmark::State &state)
{
    const std::string text = url_text(static_cast<std::size_t>(state.range(0)));
    for (auto _ : state) {
        char *decoded = decodeURL(text.c_str());
        benchmark::DoNotOptimize(decoded);
        std::free(decoded);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(text.size()));
}
BENCHMARK(BM_DecodeURL)->Arg(200)->Arg(64 * 1024);

}  // namespace
