// Writes the text of a page in the form the phrase scoring reads: ASCII letters in lower case,
// every run of white space one space, NUL bytes dropped, the characters that browsers render as a
// space (U+00A0 and the other fixed-width spaces) as one, and those that render as nothing (soft
// hyphen, zero-width space and joiners, word joiner, byte order mark) dropped, so that
// "po&shy;ker" reads as a browser shows it. The text starts and ends with one space.
//
// Text apart from the page's flow (a script, a style sheet) is scored too, but must not cut the
// words around it: when it begins inside a word, it is held aside (up to a bound) and written
// after that word ends.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace vetrel {

class PageTextWriter {
public:
    // Before each piece of the page: where its text goes. The first call writes the leading space.
    void begin(std::string &out);

    // Text, written where the page's state says: to the page, held aside, or dropped while hidden.
    void text(const char *bytes, std::size_t size);
    void text(char byte) { text(&byte, 1); }

    // A place that a browser lays out as a break between words (a block, a line break).
    void boundary();

    // Markup between two pieces of text: a UTF-8 sequence begun before it is written as it is.
    void interrupt();

    // Whether the page's text is hidden from here on (a tiny font, content never shown).
    void set_hidden(bool hidden);

    // Text apart from the page's flow, scored even where the page's text is hidden.
    void begin_apart();
    void end_apart();

    // The end of the page: what is held, and the trailing space. Ready for a new page after it.
    void finish();

    // The most that text apart is held before it is written where it stands.
    static constexpr std::size_t max_held_apart = 4096;

private:
    // Where text goes: the page, or the text apart held until the interrupted word ends.
    enum class Sink : std::uint8_t { page, held_apart };

    Sink sink() const { return apart_ && !apart_direct_ ? Sink::held_apart : Sink::page; }
    std::string &buffer(Sink to) { return to == Sink::page ? *page_ : held_apart_; }
    bool &at_space(Sink to) { return to == Sink::page ? page_at_space_ : held_at_space_; }
    bool apart_pending() const { return !apart_ && !held_apart_.empty(); }

    const unsigned char *write_run(Sink to, const unsigned char *at, const unsigned char *end);
    const unsigned char *continue_sequence(Sink to, const unsigned char *at);
    void end_sequence(Sink to);
    void write_space(Sink to);
    void write_held_apart();
    void spill_held_apart();

    std::string *page_ = nullptr;
    std::string held_apart_;
    bool page_at_space_ = false;
    bool held_at_space_ = true;
    bool started_ = false;
    bool hidden_ = false;
    bool apart_ = false;
    bool apart_direct_ = false;
    // A UTF-8 sequence that may be a space or an invisible character, held until it is complete.
    unsigned char sequence_[3] = {};
    std::uint8_t sequence_length_ = 0;
    std::uint8_t sequence_needed_ = 0;
};

}  // namespace vetrel
