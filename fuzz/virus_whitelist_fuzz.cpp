// inVirusWhiteList_hash on arbitrary whitelist files (NUL bytes, CR, lines past 255 bytes, "-" and
// "?" lines, no final line feed) against a plain reading of the rules with an ordered map: the
// same answer and the same lines on standard output.
// Input: the tested text, a 0x01 byte, the file's bytes (no 0x01: the whole input is the file).
#include <unistd.h>

#include <cctype>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <string_view>

#include "vetrel/virus_whitelist.h"

namespace {

void check(bool condition)
{
    if (!condition)
        std::abort();
}

std::string trimmed(const std::string &text)
{
    std::size_t begin = 0, end = text.size();
    while (begin < end && std::isspace(static_cast<unsigned char>(text[begin])))
        ++begin;
    while (end > begin && std::isspace(static_cast<unsigned char>(text[end - 1])))
        --end;
    return text.substr(begin, end - begin);
}

struct Expected {
    int result = 0;
    std::string printed;
};

Expected plain_reading(std::string_view file, std::string_view text)
{
    Expected expected;
    std::map<std::string, int> entries;
    for (std::size_t at = 0; at < file.size();) {
        std::size_t end = at;
        while (end < file.size() && end - at < 255 && file[end] != '\n')
            ++end;
        // A piece holds at most 255 bytes: a line feed right after them starts the next piece.
        bool ended = end - at < 255 && end < file.size() && file[end] == '\n';
        if (ended)
            ++end;
        if (!ended && end == file.size())
            break;
        std::string line(file.substr(at, end - at));
        line = line.substr(0, line.find('\0'));
        at = end;
        if (!line.empty() && line[0] == '-') {
            entries.erase(line.substr(1));
            expected.printed += "Removed\n";
        } else if (!line.empty() && line[0] == '?') {
            auto found = entries.find(line.substr(1));
            int times = found == entries.end() ? 0 : found->second;
            expected.printed += std::to_string(times) + " occurrence" + (times == 1 ? "" : "s") + " seen\n";
        } else {
            ++entries[line];
        }
    }
    for (const auto &entry : entries)
        if (text.find(trimmed(entry.first)) != std::string_view::npos)
            expected.result = 1;
    return expected;
}

struct Files {
    std::string whitelist;
    FILE *output = nullptr;
    Files()
    {
        char pattern[] = "/tmp/virus-whitelist-fuzz-XXXXXX";
        int fd = mkstemp(pattern);
        check(fd >= 0);
        close(fd);
        whitelist = pattern;
        // Standard output goes to a file that each run reads back.
        output = std::tmpfile();
        check(output != nullptr);
        std::fflush(stdout);
        check(dup2(fileno(output), STDOUT_FILENO) >= 0);
    }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    static Files files;
    std::string_view input(reinterpret_cast<const char *>(data), size);
    std::size_t split = input.find('\x01');
    std::string text(split == std::string_view::npos ? "" : input.substr(0, split));
    std::string_view file = split == std::string_view::npos ? input : input.substr(split + 1);
    text = text.substr(0, text.find('\0'));

    FILE *written = std::fopen(files.whitelist.c_str(), "wb");
    check(written != nullptr);
    check(std::fwrite(file.data(), 1, file.size(), written) == file.size());
    std::fclose(written);

    std::fflush(stdout);
    check(ftruncate(STDOUT_FILENO, 0) == 0);
    check(lseek(STDOUT_FILENO, 0, SEEK_SET) == 0);
    int result = inVirusWhiteList_hash(text.c_str(), files.whitelist.c_str());
    std::fflush(stdout);

    std::string printed;
    check(lseek(STDOUT_FILENO, 0, SEEK_SET) == 0);
    char block[4096];
    for (ssize_t got; (got = read(STDOUT_FILENO, block, sizeof block)) > 0;)
        printed.append(block, static_cast<std::size_t>(got));

    Expected expected = plain_reading(file, text);
    check(result == expected.result);
    check(printed == expected.printed);
    return 0;
}
