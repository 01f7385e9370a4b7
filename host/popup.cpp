#include "popup.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>

namespace vetreld {

namespace {

struct FileCloser {
    void operator()(FILE *file) const { std::fclose(file); }
};

}  // namespace

std::string load_popup_script(const char *path, std::span<char> buffer, int &length)
{
    length = 0;
    if (!path || path[0] == '\0')
        return {};
    std::unique_ptr<FILE, FileCloser> file(std::fopen(path, "rb"));
    if (!file)
        return std::string("cannot read ") + path + ": " + std::strerror(errno);
    std::size_t got = std::fread(buffer.data(), 1, buffer.size(), file.get());
    if (std::ferror(file.get()))
        return std::string("cannot read ") + path + ": " + std::strerror(errno);
    // One byte more than fits tells a file that is too large from one that fills the buffer.
    if (got == buffer.size() && std::fgetc(file.get()) != EOF)
        return std::string(path) + " is larger than " + std::to_string(buffer.size()) + " bytes";
    length = static_cast<int>(got);
    return {};
}

}  // namespace vetreld
