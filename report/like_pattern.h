// Whole-value pattern matching for the table selections: "%" matches any run of bytes (also
// none), "_" exactly one byte, every other byte itself, case-sensitively. One byte, not one UTF-8
// character: the log's values are byte strings, and none of the tables' patterns uses "_".
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace tablegen {

class LikePattern {
public:
    explicit LikePattern(std::string_view pattern);
    bool matches(std::string_view value) const;

private:
    // The pattern split at its "%" signs: the first piece is anchored at the start of the value,
    // the last at its end, the ones between are found left to right.
    std::vector<std::string> pieces_;
    std::vector<bool> piece_has_wildcard_;
};

} // namespace tablegen
