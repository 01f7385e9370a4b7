// HTML-to-text and PICS label throughput in MB/s, on 64 KB pieces as the content verdict passes
// them (lower-cased, white space folded): tag-dense markup with a tag every 20 bytes, an ordinary
// page (paragraphs, links, references, a script), and checkPICSRating on a page head whose label
// exceeds no limit, so that every meta tag is read up to the end of the head.
// Each ConvertHTMLToText iteration first copies the piece back into the work buffer (it converts
// in place); the copy is a small part of the time. VisibleText, the scoring's streaming
// converter, runs on the same pieces (each iteration one whole page of one piece, its output
// buffer reused), on prose without markup, and on the pages of 10 KB and 200 KB that the proxy
// benchmark serves (paragraphs of 90 words of licence text, lower case, between <p> tags).
// Run: html_text_bench [--benchmark_filter=...]
#include <algorithm>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include <benchmark/benchmark.h>

#include "vetrel/globals.h"
#include "vetrel/html_text.h"
#include "vetrel/ratings.h"
#include "visible_text.h"

namespace {

constexpr std::size_t piece_size = 64 * 1024;

std::string repeat_to_piece(const std::vector<std::string> &units)
{
    std::string text;
    for (std::size_t k = 0; text.size() < piece_size; ++k)
        text += units[k % units.size()];
    text.resize(piece_size);
    return text;
}

// Every unit is one tag and text, 20 bytes in all; some tags are font tags that must be looked
// at closely.
std::string tag_dense()
{
    return repeat_to_piece({"<td class=n>cell 12 ", "<a href=/x/y>link z ", "<font size=2>small  ",
                            "</td>next cell one  ", "<span id=q>word w   ", "<b>bold text here   ",
                            "<font color=red>red ", "<li>an item of a l  "});
}

std::string ordinary_page()
{
    return repeat_to_piece(
        {"<div class=\"article\"> <h2>latest news from the network</h2> <p>the proxy filters web "
         "pages for the <a href=\"/home\">local network</a>, scanning bodies and scoring their "
         "text &amp; their titles. prices start at &#36;10 &nbsp; per seat &mdash; see the "
         "<a href=\"/faq?q=1&amp;r=2\">questions</a> page.</p> <ul><li>first item</li> "
         "<li>second item</li></ul> <script>var a = b < c && d > e;</script> "
         "<p>ordinary prose follows here, long enough to look like a paragraph of a real page, "
         "with a sentence or two more about nothing in particular.</p></div> "});
}

std::string page_head()
{
    std::string head =
        "<html><head><meta charset=\"utf-8\"><title>a page with a label</title>"
        "<meta name=\"viewport\" content=\"width=device-width\">"
        "<link rel=\"stylesheet\" href=\"/style.css\">";
    for (int k = 0; k < 6; ++k)
        head += "<meta http-equiv=\"pics-label\" content='(pics-1.1 "
                "\"http://www.icra.org/ratingsv02.html\" l gen true for \"http://site.test\" "
                "r (cz 1 lz 1 nz 1 oz 1 vz 1) \"http://www.rsac.org/ratingsv01.html\" l gen true "
                "for \"http://site.test\" r (n 0 s 0 v 0 l 0) "
                "\"http://www.classify.org/safesurf/\" l r (ss~~000 1))'>"
                "<script src=\"/a.js\"></script><meta name=\"keywords\" content=\"a, b, c\">";
    head += "</head><body><p>the body is not read</p></body></html>";
    return head;
}

void convert(benchmark::State &state, const std::string &piece)
{
    std::vector<char> work(piece.size());
    for (auto _ : state) {
        std::memcpy(work.data(), piece.data(), piece.size());
        int length = static_cast<int>(piece.size());
        ConvertHTMLToText(work.data(), &length);
        benchmark::DoNotOptimize(length);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                            static_cast<int64_t>(piece.size()));
}

void BM_ConvertHTMLToText_TagEvery20Bytes(benchmark::State &state)
{
    static const std::string piece = tag_dense();
    convert(state, piece);
}

void BM_ConvertHTMLToText_OrdinaryPage(benchmark::State &state)
{
    static const std::string piece = ordinary_page();
    convert(state, piece);
}

std::string prose()
{
    return repeat_to_piece({"ordinary prose follows here, long enough to look like a paragraph of "
                            "a real page, with a sentence or two more about nothing at all. "});
}

void visible_text(benchmark::State &state, const std::string &piece)
{
    std::string text;
    text.reserve(piece.size() + 2);
    for (auto _ : state) {
        text.clear();
        vetrel::VisibleText converter(vetrel::VisibleText::Markup::html);
        converter.feed(piece, text);
        converter.finish(text);
        benchmark::DoNotOptimize(text.data());
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                            static_cast<int64_t>(piece.size()));
}

// A page as bench/proxy_common.sh's write_text_page writes it: its head, then paragraphs of 90
// words each, cut to the size less the tail.
std::string text_page(std::size_t size)
{
    constexpr std::string_view licence_text =
        "permission is hereby granted, free of charge, to any person obtaining a copy of this "
        "software and associated documentation files (the \"software\"), to deal in the software "
        "without restriction, including without limitation the rights to use, copy, modify, "
        "merge, publish, distribute, sublicense, and/or sell copies of the software, and to "
        "permit persons to whom the software is furnished to do so, subject to the following "
        "conditions: the above copyright notice and this permission notice shall be included in "
        "all copies or substantial portions of the software. version 2.0, january 2004 section 1. "
        "definitions. \"license\" shall mean the terms and conditions for use, reproduction, and "
        "distribution as defined by sections 1 through 9 of this document.";
    std::vector<std::string_view> words;
    for (std::size_t at = 0; at < licence_text.size();) {
        std::size_t space = std::min(licence_text.find(' ', at), licence_text.size());
        words.push_back(licence_text.substr(at, space - at));
        at = space + 1;
    }
    const std::string head = "<html>\n<head><title>Terms and conditions</title></head>\n<body>\n";
    const std::string tail = "\n</body>\n</html>\n";
    std::string body;
    std::string paragraph;
    std::size_t in_paragraph = 0;
    for (std::size_t k = 0; head.size() + body.size() + tail.size() < size; ++k) {
        paragraph += paragraph.empty() ? "" : " ";
        paragraph += words[k % words.size()];
        if (++in_paragraph == 90) {
            body += "<p>" + paragraph + "</p>\n";
            paragraph.clear();
            in_paragraph = 0;
        }
    }
    return (head + body).substr(0, size - tail.size()) + tail;
}

void BM_VisibleText_TagEvery20Bytes(benchmark::State &state)
{
    static const std::string piece = tag_dense();
    visible_text(state, piece);
}

void BM_VisibleText_OrdinaryPage(benchmark::State &state)
{
    static const std::string piece = ordinary_page();
    visible_text(state, piece);
}

void BM_VisibleText_Prose(benchmark::State &state)
{
    static const std::string piece = prose();
    visible_text(state, piece);
}

void BM_VisibleText_TextPage10K(benchmark::State &state)
{
    static const std::string page = text_page(10 * 1024);
    visible_text(state, page);
}

void BM_VisibleText_TextPage200K(benchmark::State &state)
{
    static const std::string page = text_page(200 * 1024);
    visible_text(state, page);
}

void BM_CheckPICSRating_PageHead(benchmark::State &state)
{
    static std::string page = page_head();
    icraenable = rsacenable = safesurfenable = 1;
    std::fill(std::begin(icra), std::end(icra), 10);
    std::fill(std::begin(rsac), std::end(rsac), 10);
    std::fill(std::begin(safesurf), std::end(safesurf), 10);
    std::size_t head_size = page.find("</head>") + 7;
    for (auto _ : state)
        benchmark::DoNotOptimize(checkPICSRating(page.data()));
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                            static_cast<int64_t>(head_size));
}

BENCHMARK(BM_ConvertHTMLToText_TagEvery20Bytes);
BENCHMARK(BM_ConvertHTMLToText_OrdinaryPage);
BENCHMARK(BM_VisibleText_TagEvery20Bytes);
BENCHMARK(BM_VisibleText_OrdinaryPage);
BENCHMARK(BM_VisibleText_Prose);
BENCHMARK(BM_VisibleText_TextPage10K);
BENCHMARK(BM_VisibleText_TextPage200K);
BENCHMARK(BM_CheckPICSRating_PageHead);

}  // namespace
