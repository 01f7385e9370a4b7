// Prints the text that VisibleText gives for a file (the page), for the differential test
// against an HTML5 parser. Usage: visible_text_print [--plain] FILE [PIECE_SIZE]
// The page is fed in pieces of PIECE_SIZE bytes (default: all at once).
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>

#include "visible_text.h"

int main(int argc, char **argv)
{
    int first = 1;
    auto markup = vetrel::VisibleText::Markup::html;
    if (argc > first && std::strcmp(argv[first], "--plain") == 0) {
        markup = vetrel::VisibleText::Markup::plain;
        ++first;
    }
    if (argc <= first) {
        std::fprintf(stderr, "usage: visible_text_print [--plain] FILE [PIECE_SIZE]\n");
        return 2;
    }
    std::ifstream file(argv[first], std::ios::binary);
    if (!file) {
        std::fprintf(stderr, "visible_text_print: cannot read %s\n", argv[first]);
        return 2;
    }
    std::string page((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    std::size_t piece = argc > first + 1 ? std::strtoul(argv[first + 1], nullptr, 10) : 0;
    if (piece == 0)
        piece = page.size() + 1;

    vetrel::VisibleText converter(markup);
    std::string text;
    for (std::size_t at = 0; at < page.size(); at += piece)
        converter.feed(std::string_view(page).substr(at, piece), text);
    converter.finish(text);
    std::fwrite(text.data(), 1, text.size(), stdout);
    return 0;
}
