// Buffered writing of the output files and of standard output: small appends are gathered into
// large write() calls, and a text larger than the buffer goes out directly, so that memory stays
// flat. A buffer without a descriptor keeps everything in memory (for tests).
#pragma once

#include <cstddef>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>

namespace tablegen {

// An output file's descriptor, opened for writing from the start (created or truncated).
class OutputFile {
public:
    OutputFile() = default;
    OutputFile(const OutputFile &) = delete;
    OutputFile &operator=(const OutputFile &) = delete;
    ~OutputFile();

    int create(const std::string &path);  // 0, or the errno of the failed open
    int close();                          // 0, or the errno of the failed close
    int fd() const { return fd_; }

private:
    int fd_ = -1;
};

class OutputBuffer {
public:
    static constexpr std::size_t default_capacity = std::size_t{1} << 20;

    // Writes to `fd` (not owned); with fd -1 everything stays in memory.
    explicit OutputBuffer(int fd = -1, std::size_t capacity = default_capacity);
    OutputBuffer(const OutputBuffer &) = delete;
    OutputBuffer &operator=(const OutputBuffer &) = delete;

    void append(std::string_view text)
    {
        if (text.size() <= capacity_ - size_) {
            if (!text.empty())
                std::memcpy(buffer_.get() + size_, text.data(), text.size());
            size_ += text.size();
        } else {
            append_beyond_capacity(text);
        }
    }
    void append(char c) { append(std::string_view(&c, 1)); }

    // Writes out what is pending; false once any write has failed (the first errno is kept).
    bool flush();
    int error() const { return error_; }
    std::string_view pending() const { return std::string_view(buffer_.get(), size_); }

private:
    void append_beyond_capacity(std::string_view text);
    void write_all(std::string_view text);

    int fd_;
    std::size_t capacity_;
    std::size_t size_ = 0;
    std::unique_ptr<char[]> buffer_;
    int error_ = 0;
};

} // namespace tablegen
