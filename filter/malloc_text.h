// Owning a text that the library's C functions return malloc'ed.
#pragma once

#include <cstdlib>
#include <memory>

namespace vetrel {

struct FreeDeleter {
    void operator()(char *text) const { std::free(text); }
};
using MallocText = std::unique_ptr<char, FreeDeleter>;

}  // namespace vetrel
