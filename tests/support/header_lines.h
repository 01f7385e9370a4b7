// Header lines built from raw texts, and owners for the malloc'ed texts the library returns.
#pragma once

#include <cstdlib>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "vetrel/httpHeader.h"

namespace vetrel::test {

// A header built from raw lines the way getHeader leaves one; destroyed with destroyHeader.
class Header {
public:
    Header() = default;
    Header(std::initializer_list<std::string> lines) { set(std::vector<std::string>(lines)); }
    explicit Header(const std::vector<std::string> &lines) { set(lines); }
    ~Header() { destroyHeader(&header_); }
    Header(const Header &) = delete;
    Header &operator=(const Header &) = delete;

    HttpHeader *get() { return &header_; }
    HeaderLine *first() { return header_.first; }

    // The texts of the lines, "<none>" for a line without one.
    std::vector<std::string> lines() const;
    std::size_t size() const { return lines().size(); }

private:
    void set(const std::vector<std::string> &lines);

    HttpHeader header_{};
};

// The header of bytes as getHeader reads it from a peer that sent them and closed.
class ReadHeader {
public:
    explicit ReadHeader(const std::string &bytes);
    ~ReadHeader() { destroyHeader(&header_); }
    ReadHeader(const ReadHeader &) = delete;
    ReadHeader &operator=(const ReadHeader &) = delete;

    int result() const { return result_; }
    const HeaderLine *first() const { return header_.first; }

private:
    HttpHeader header_{};
    int result_ = 0;
};

struct FreeDeleter {
    void operator()(char *text) const { std::free(text); }
};
// A malloc'ed text of the library's, freed with free.
using Malloced = std::unique_ptr<char, FreeDeleter>;

// A malloc'ed result as an optional string (nullopt for null), freed here.
std::optional<std::string> take(char *text);

}  // namespace vetrel::test
