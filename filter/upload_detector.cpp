/*
 * Runs a state machine over a request body, one byte at a time, to spot a filename parameter in a
 * Content-Disposition header. feed hands each byte to step, which acts on the current state and
 * passes bytes that begin a line to start_line and bytes of a header value to search_value.
 * Position survives between calls in state_ and matched_ alone, so no input is buffered or read
 * twice. matched_ counts into whichever marker the state is matching and must be reset when the
 * state moves to the other one.
 */
#include "upload_detector.h"

#include <string_view>

namespace vetrel {

namespace {

// Both markers must stay in lower case, since only the input byte is folded before the comparison.
constexpr std::string_view header_name_marker = "content-disposition";
constexpr std::string_view filename_marker = "filename";

char ascii_lower(char c) noexcept
{
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

bool is_blank(char c) noexcept { return c == ' ' || c == '\t'; }
bool is_line_end(char c) noexcept { return c == '\r' || c == '\n'; }

// What may stand between "filename" and '=': the RFC 5987 star, RFC 2231 section numbers, blanks.
bool is_parameter_name_tail(char c) noexcept
{
    return c == '*' || (c >= '0' && c <= '9') || is_blank(c);
}

}  // namespace

bool UploadDetector::feed(std::span<const char> piece) noexcept
{
    for (char byte : piece) {
        if (state_ == State::found)
            break;
        step(byte);
    }
    return found();
}

// Also called with the byte that follows a finished header line, so that this byte is not lost as
// the possible first letter of the next header; matched_ starts at 1 because that letter is
// already consumed.
void UploadDetector::start_line(char byte) noexcept
{
    if (is_line_end(byte)) {
        state_ = State::line_start;
    } else if (ascii_lower(byte) == header_name_marker.front()) {
        state_ = State::header_name;
        matched_ = 1;
    } else {
        state_ = State::other_line;
    }
}

// "filename" has no prefix that is also its suffix, so a mismatch restarts the match at this
// byte alone.
void UploadDetector::search_value(char byte) noexcept
{
    if (byte == '\r') {
        state_ = State::header_cr;
        return;
    }
    if (byte == '\n') {
        state_ = State::header_lf;
        return;
    }
    state_ = State::header_value;
    char lower = ascii_lower(byte);
    if (lower == filename_marker[matched_]) {
        if (++matched_ == filename_marker.size())
            state_ = State::after_filename;
        return;
    }
    // In "filefilename=" the second 'f' arrives when 'n' is expected; it counts as a new first
    // letter, and the rest completes the marker.
    matched_ = lower == filename_marker.front() ? 1 : 0;
}

void UploadDetector::step(char byte) noexcept
{
    switch (state_) {
    case State::line_start:
        start_line(byte);
        break;
    case State::header_name:
        if (ascii_lower(byte) != header_name_marker[matched_]) {
            state_ = is_line_end(byte) ? State::line_start : State::other_line;
        } else if (++matched_ == header_name_marker.size()) {
            state_ = State::before_colon;
        }
        break;
    case State::before_colon:
        if (byte == ':') {
            state_ = State::header_value;
            matched_ = 0;
        } else if (!is_blank(byte)) {
            state_ = is_line_end(byte) ? State::line_start : State::other_line;
        }
        break;
    case State::other_line:
        if (is_line_end(byte))
            state_ = State::line_start;
        break;
    case State::header_value:
        search_value(byte);
        break;
    case State::after_filename:
        if (byte == '=') {
            state_ = State::found;
        } else if (!is_parameter_name_tail(byte)) {
            // matched_ equals the marker's full length here, so it must be reset before
            // search_value uses it as an index. The byte is then searched again, as it may itself
            // begin the marker.
            matched_ = 0;
            search_value(byte);
        }
        break;
    case State::header_cr:
    case State::header_lf:
        // A blank after the line end continues the header's value on a new line. The match
        // restarts at 0, so "file" and "name" split by a fold do not join into the marker.
        if (is_blank(byte)) {
            state_ = State::header_value;
            matched_ = 0;
        } else if (byte == '\n' && state_ == State::header_cr) {
            state_ = State::header_lf;
        } else {
            start_line(byte);
        }
        break;
    case State::found:
        break;
    }
}

}  // namespace vetrel
