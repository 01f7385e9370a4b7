// The list-file reader and the loader on arbitrary bytes (NUL, 0xFF, CR-only line ends, long
// lines): the line counts and readURL against a plain split; the same bytes loaded as a URL file
// and a domain file, the loaded structures and every line's answer against a plain scan; and the
// bytes as a phrase file, the regenerated URL file against the documented reading of it.
// Input: the URL-file bytes, a 0x01 byte, the domain-file bytes (and the phrase file is the whole).
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "vetrel/globals.h"
#include "vetrel/paths.h"
#include "url_lists_reference.h"
#include "vetrel/url_lists.h"

namespace {

using vetrel::reference::as_held;
using vetrel::reference::covers;
using vetrel::reference::matches;
using vetrel::reference::split_lines;
using vetrel::reference::trimmed;

void check(bool condition)
{
    if (!condition)
        std::abort();
}

std::string c_text(const std::string &line)
{
    return line.substr(0, line.find('\0'));
}

void write_file(const std::string &path, const std::string &bytes)
{
    std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

std::string read_file(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream contents;
    contents << in.rdbuf();
    return contents.str();
}

const std::string &config_dir()
{
    static const std::string dir = [] {
        char pattern[] = "/dev/shm/list-file-fuzz-XXXXXX";
        std::string root = mkdtemp(pattern);
        std::snprintf(vetrel_root, sizeof vetrel_root, "%s", root.c_str());
        std::string path = root;
        for (const char *part : {"/opt", "/opt/Korvane", "/opt/Korvane/etc", "/opt/Korvane/etc/vetrel"}) {
            path = root + part;
            mkdir(path.c_str(), 0700);
        }
        return path + "/";
    }();
    return dir;
}

void check_reader(const std::string &bytes)
{
    FILE *file = std::tmpfile();
    check(file != nullptr);
    std::fwrite(bytes.data(), 1, bytes.size(), file);
    std::rewind(file);
    std::vector<std::string> lines = split_lines(bytes);
    int wildcards = 0;
    for (const std::string &line : lines)
        wildcards += line.find('*') != std::string::npos;
    check(numLines(file) == static_cast<int>(lines.size()));
    check(numWildCardLines(file) == wildcards);
    for (const std::string &line : lines) {
        char *read = readURL(file);
        check(read && c_text(line) == read);
        std::free(read);
    }
    char *end = readURL(file);
    check(end && *end == '\0');
    std::free(end);
    std::fclose(file);
}

void check_loader(const std::string &url_bytes, const std::string &domain_bytes)
{
    write_file(config_dir() + "popup.url", url_bytes);
    write_file(config_dir() + "popup.dom", domain_bytes);
    UrlList list{};
    check(buildURLList("popup", &list) == 1);
    std::set<std::string> exact;
    std::vector<std::string> wildcards, domains;
    for (const std::string &line : split_lines(url_bytes)) {
        std::string text = as_held(c_text(line));
        if (text.find('*') != std::string::npos)
            wildcards.push_back(text);
        else
            exact.insert(text);
    }
    for (const std::string &line : split_lines(domain_bytes))
        domains.push_back(as_held(c_text(line)));
    std::size_t i = 0;
    for (char **p = list.wildcards; *p; ++p, ++i)
        check(i < wildcards.size() && wildcards[i] == *p);
    check(i == wildcards.size());
    i = 0;
    for (char **p = list.domains; *p; ++p, ++i)
        check(i < domains.size() && domains[i] == *p);
    check(i == domains.size());

    // Every line is a probe as URL and as host; a bounded sample of them keeps the plain scan,
    // quadratic in the lines, from slowing the search down.
    std::vector<std::string> lines = split_lines(url_bytes + "\n" + domain_bytes);
    std::size_t stride = lines.size() / 24 + 1;
    for (std::size_t n = 0; n < lines.size(); n += stride) {
        std::string probe = c_text(lines[n]);
        bool url_expected = exact.count(probe) > 0;
        for (const std::string &pattern : wildcards)
            url_expected = url_expected || matches(probe, pattern);
        check(inURLList(&list, probe.c_str()) == (url_expected ? 1 : 0));
        for (int numeric = 0; numeric < 2; ++numeric) {
            bool expected = false;
            for (const std::string &entry : domains)
                expected = expected || covers(trimmed(probe), trimmed(entry), numeric != 0);
            std::string host = probe;
            check(inDomainList(&list, host.data(), numeric) == (expected ? 1 : 0));
            check(domains.empty() ? host.c_str() == probe : host.c_str() == trimmed(probe));
        }
    }
    freeURLList(&list);
}

// The phrase file read as the regeneration reads it: up to 999 bytes at a time, ending after a
// line feed; a read is seen as a C text.
std::string expected_patterns(const std::string &phrases, bool anywhere)
{
    std::string out;
    for (std::size_t pos = 0; pos < phrases.size();) {
        std::size_t end = std::min(phrases.size(), pos + 999);
        std::size_t line_feed = phrases.find('\n', pos);
        if (line_feed != std::string::npos && line_feed < end)
            end = line_feed + 1;
        std::string read = c_text(phrases.substr(pos, end - pos));
        pos = end;
        if (read.find(' ') != std::string::npos)
            continue;
        std::size_t start = read.find_first_not_of("<>");
        if (start == std::string::npos)
            continue;
        std::string phrase = trimmed(read.substr(start, read.find_first_of("<>", start) - start));
        if (phrase.empty())
            continue;
        out += anywhere ? "*" + phrase + "*\n" : phrase + "*\nwww." + phrase + "*\n";
    }
    return out;
}

void check_regeneration(const std::string &phrases, bool anywhere)
{
    std::string dir = config_dir();
    write_file(dir + "cat.phrase", phrases);
    write_file(dir + "cat.url.orig", "m\n");
    phraseinurl = anywhere ? 1 : 0;
    check(readPhrase1((dir + "cat.phrase").c_str(), (dir + "cat.url").c_str(),
                      (dir + "cat.url.orig").c_str()) == 0);
    check(read_file(dir + "cat.url") == "m\n" + expected_patterns(phrases, anywhere) + "\n");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    std::string input(reinterpret_cast<const char *>(data), size);
    std::size_t split = input.find('\x01');
    std::string url_bytes = input.substr(0, split);
    std::string domain_bytes = split == std::string::npos ? "" : input.substr(split + 1);
    check_reader(input);
    check_loader(url_bytes, domain_bytes);
    check_regeneration(input, size % 2 == 1);
    return 0;
}
