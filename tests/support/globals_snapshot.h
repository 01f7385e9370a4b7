// A copy of every variable the library exports, taken on construction and written back on
// destruction, so that a test leaves the host contract's globals as it found them whatever it set.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace vetrel::test {

// Arrays and structures are copied byte for byte and pointers by value: what a pointer points to
// is the test's to release (free it, or call the library's free function, before the restore).
// Three pointers are left as the library left them: it owns what they point to beyond a request
// and frees it when it sets the next one (errorcode, the logger's last line prefix; reshostname
// and resurl, the reverse-resolved request), so a value put back could be freed twice and a value
// taken away would leak.
class GlobalsSnapshot {
public:
    GlobalsSnapshot();
    ~GlobalsSnapshot() { restore(); }
    GlobalsSnapshot(const GlobalsSnapshot &) = delete;
    GlobalsSnapshot &operator=(const GlobalsSnapshot &) = delete;

    // Writes the saved values back now (again on destruction).
    void restore() const;

    // The variables it covers, with their sizes as this program sees them: every variable the
    // public headers declare, except the two that the host defines.
    struct Covered {
        std::string name;
        std::size_t size;
        bool restored;  // false for the three the library owns
    };
    static std::vector<Covered> covered();

private:
    std::vector<unsigned char> saved_;
};

}  // namespace vetrel::test
