// Where the CSV reader gets its bytes: a file read with plain read() calls, or a piece of memory
// handed out in chunks of a chosen size (tests and the fuzzer use it to split records anywhere).
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace tablegen {

class ByteSource {
public:
    virtual ~ByteSource() = default;
    // Copies up to `capacity` bytes into `dst`: the count, 0 at the end, -1 on failure with errno set.
    virtual std::ptrdiff_t read(char *dst, std::size_t capacity) = 0;
};

class FileSource final : public ByteSource {
public:
    FileSource() = default;
    FileSource(const FileSource &) = delete;
    FileSource &operator=(const FileSource &) = delete;
    ~FileSource() override;

    // 0 when the file is open, otherwise the errno of the failed open.
    int open(const std::string &path);
    std::ptrdiff_t read(char *dst, std::size_t capacity) override;

private:
    int fd_ = -1;
};

class MemorySource final : public ByteSource {
public:
    explicit MemorySource(std::string_view data, std::size_t max_chunk = static_cast<std::size_t>(-1))
        : data_(data), max_chunk_(max_chunk == 0 ? 1 : max_chunk) {}
    std::ptrdiff_t read(char *dst, std::size_t capacity) override;

private:
    std::string_view data_;
    std::size_t max_chunk_;
};

} // namespace tablegen
