#include "popup.h"

#include <cerrno>
#include <cstring>
#include <fstream>

namespace vetreld {

std::string load_popup_script(const char *path, std::span<char> buffer, int &length)
{
    length = 0;
    if (!path || path[0] == '\0')
        return {};
    std::ifstream file(path, std::ios::binary);
    if (!file)
        return std::string("cannot read ") + path + ": " + std::strerror(errno);
    file.read(buffer.data(), static_cast<std::streamsize>(buffer.size()));
    auto got = static_cast<std::size_t>(file.gcount());
    if (file.bad())
        return std::string("cannot read ") + path + ": " + std::strerror(errno);
    // One byte more than fits tells a file that is too large from one that fills the buffer.
    if (got == buffer.size() && file.peek() != std::ifstream::traits_type::eof())
        return std::string(path) + " is larger than " + std::to_string(buffer.size()) + " bytes";
    length = static_cast<int>(got);
    return {};
}

}  // namespace vetreld
