// Finds a file part in a request body that arrives in pieces: the upload check asks it, piece by
// piece, whether the body so far carries a file, whatever the letter case, the spacing, the
// bytes around the markers or where the body was cut.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace vetrel {

// One detector per request body; feed it every piece in order. A file part is a
// "Content-Disposition" header line (any case; white space allowed before and after the colon,
// folded continuation lines included) that holds a "filename" parameter: "filename=",
// "filename*=" or "filename*0*=" and the like, any case, white space allowed before the '='.
// The disposition type is not looked at (some servers ignore it), and any file name counts, an
// empty one too: a form field never has a filename parameter. The header must begin a line
// (after CR or LF, or at the body's start); "filename=" elsewhere, such as in a field's value, is
// not a file part. Bytes are bytes: a NUL is an ordinary character.
//
// The detector keeps two bytes of state between pieces (where it stands in the marker), so a
// marker cut anywhere between two pieces is found as if the body were whole.
class UploadDetector {
public:
    // Scans the next piece; returns found(). Once a file part is found, further pieces are not
    // looked at.
    bool feed(std::span<const char> piece) noexcept;
    bool feed(const char *bytes, std::size_t size) noexcept { return feed({bytes, size}); }

    // True when the pieces fed so far carry a file part.
    bool found() const noexcept { return state_ == State::found; }

private:
    enum class State : std::uint8_t {
        line_start,      // at the start of a line
        header_name,     // matching "content-disposition" from the line's start
        before_colon,    // after the name, white space until the colon
        other_line,      // in a line that is not a Content-Disposition header
        header_value,    // in the header's value, looking for "filename"
        after_filename,  // after "filename": '*', digits and white space until '='
        header_cr,       // a CR ended a header line: a continuation may follow
        header_lf,       // an LF ended a header line: a continuation may follow
        found,
    };

    void step(char byte) noexcept;
    void start_line(char byte) noexcept;
    void search_value(char byte) noexcept;

    State state_ = State::line_start;
    std::uint8_t matched_ = 0;  // characters of the marker matched so far
};

}  // namespace vetrel
