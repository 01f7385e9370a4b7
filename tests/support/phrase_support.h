// Phrase-category set-up for the phrase scoring tests: writes the categories' phrase files under
// a private root, points the content-category globals at them, loads the lists and opens a
// scoring state; everything is released and the globals cleared again on destruction.
#pragma once

#include <string>
#include <vector>

#include "test_support.h"

namespace vetrel::test {

struct PhraseCategory {
    std::string file;       // base name of the phrase file
    std::string name;       // display name
    std::string contents;   // the phrase file's bytes
};

class PhraseCategories {
public:
    PhraseCategories(const std::vector<PhraseCategory> &set, int threshold, bool once_only);
    ~PhraseCategories();
    PhraseCategories(const PhraseCategories &) = delete;
    PhraseCategories &operator=(const PhraseCategories &) = delete;

    int load_result() const { return load_result_; }
    // Recorded phrases of category (from 0), in order.
    std::vector<std::string> recorded(int category) const;

private:
    TempRoot root_;
    std::vector<std::string> files_;
    std::vector<std::string> names_;
    std::vector<char *> file_pointers_;
    std::vector<char *> name_pointers_;
    int load_result_;
};

// The messages of a captured debug log without the date, time and process-id prefixes.
std::string log_messages(const std::string &log);

}  // namespace vetrel::test
