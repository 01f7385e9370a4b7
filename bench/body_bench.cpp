// Body-text normalisation throughput: preProcessBody in MB/s on one 64 KB piece of ordinary
// English-like prose with line breaks, and on one 64 KB piece of HTML-like markup (mixed case,
// indentation, CR LF line ends), the size of a body piece that the relay hands to the scoring.
// Run: body_bench [--benchmark_filter=...]
#include <cstdlib>
#include <string>

#include <benchmark/benchmark.h>

#include "vetrel/httpBody_iter.h"

namespace {

constexpr std::size_t piece_size = 64 * 1024;

// A fixed pseudo-random choice of words, so that every run measures the same bytes.
std::string prose()
{
    const char *words[] = {"the",    "filter", "reads",  "each",     "page",   "and",
                           "scores", "its",    "text",   "against",  "lists",  "of",
                           "phrases", "while", "The",    "Proxy",    "passes", "content",
                           "through", "a",     "network", "quickly", "to",     "browsers"};
    std::string text;
    unsigned seed = 12345;
    std::size_t line = 0;
    while (text.size() < piece_size) {
        seed = seed * 1103515245u + 12345u;
        text += words[(seed >> 16) % (sizeof words / sizeof *words)];
        line += 8;
        if (seed % 13 == 0)
            text += '.';
        if (line > 70) {
            text += "\n";
            line = 0;
        } else {
            text += ' ';
        }
    }
    text.resize(piece_size);
    return text;
}

std::string markup()
{
    const char *block =
        "<DIV class=\"Article\">\r\n"
        "    <H2>Latest News From The Network</H2>\r\n"
        "\t<P>The proxy filters Web pages for the <A HREF=\"/Home\">Local Network</A>,\r\n"
        "\t   scanning bodies and scoring   their text.</P>\r\n"
        "    <UL><LI>First Item</LI>  <LI>Second Item</LI></UL>\r\n"
        "</DIV>\r\n";
    std::string text;
    while (text.size() < piece_size)
        text += block;
    text.resize(piece_size);
    return text;
}

void run(benchmark::State &state, const std::string &body)
{
    for (auto _ : state) {
        int length = 0;
        char *text = preProcessBody(body.data(), static_cast<int>(body.size()), &length);
        benchmark::DoNotOptimize(text);
        std::free(text);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                            static_cast<int64_t>(body.size()));
}

void BM_PreProcessBody_Prose(benchmark::State &state)
{
    static const std::string body = prose();
    run(state, body);
}

void BM_PreProcessBody_Markup(benchmark::State &state)
{
    static const std::string body = markup();
    run(state, body);
}

BENCHMARK(BM_PreProcessBody_Prose);
BENCHMARK(BM_PreProcessBody_Markup);

}  // namespace
