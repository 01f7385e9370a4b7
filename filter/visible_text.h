// The text a browser shows of a page, for the phrase scoring: a streaming HTML tokeniser (the
// tokenisation rules of HTML parsers: what is a tag, a comment, raw text, a character reference)
// that writes the visible text, and the text of scripts and style sheets, apart from the markup.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "hidden_text_scope.h"
#include "html_references.h"
#include "page_text_writer.h"

namespace vetrel {

// The text a browser shows of a page, in the form the phrase scoring reads: ASCII letters in
// lower case, every run of white space (and every boundary a browser renders as one: a block
// element, <br>, &nbsp;) one space, NUL bytes dropped, starting and ending with one space. Fed in
// pieces cut anywhere (inside a tag, a reference, a UTF-8 sequence): the output is the same
// however the input is cut. Memory stays bounded whatever the page: of a tag only its name and a
// few KiB of its style attribute are kept.
//
// In HTML: tags, comments, doctypes and processing instructions give no text; a block element
// or <br> gives a word boundary, an inline one nothing ("<b>po</b>ker" is "poker"); character
// references are decoded to UTF-8; script and style text is kept (a script can write it into the
// page) but never cuts a word of the page; the content of <noframes> and of elements whose own
// style sets a font too small to see is dropped.
class VisibleText {
public:
    enum class Markup : std::uint8_t {
        html,
        plain,  // text/plain and other text: only the normalisation
    };

    explicit VisibleText(Markup markup) noexcept : markup_(markup) {}

    // Appends the text of the next piece of the page to out; some of it may be held until the
    // next piece (an unfinished reference, word or end tag).
    void feed(std::string_view bytes, std::string &out);

    // The end of the page: appends what is held and the final space. The converter is then
    // ready for a new page.
    void finish(std::string &out);

private:
    enum class State : std::uint8_t;

    using Byte = unsigned char;
    const Byte *run(const Byte *at, const Byte *end);
    bool step(Byte c);
    bool step_markup(Byte c);
    bool step_tag(Byte c);
    bool step_comment(Byte c);
    bool step_reference(Byte c);
    bool step_raw(Byte c);
    bool step_script(Byte c);
    void flush_at_end();

    void text(std::string_view bytes) { writer_.text(bytes.data(), bytes.size()); }
    void text(char c) { writer_.text(c); }

    void begin_tag(bool end_tag);
    void append_name(Byte c);
    void append_attribute_name(Byte c);
    void end_attribute_name();
    void append_attribute_value(const Byte *bytes, std::size_t size);
    void emit_tag();
    void start_tag();
    void end_tag();
    void enter_raw(const ElementInfo &info);
    void leave_raw();
    void update_hidden();

    void resolve_named_reference();
    void emit_code_point(std::uint32_t value);
    bool raw_end_name(Byte c);

    static constexpr std::size_t max_name = 16;
    static constexpr std::size_t max_style = 4096;

    struct Tag {
        bool end = false;
        bool self_closing = false;
        char name[max_name] = {};
        std::uint8_t name_length = 0;
        bool name_too_long = false;
        std::uint32_t name_hash = 0;
        // The attribute being read: its name as far as telling "style" and "size" apart needs.
        char attribute[6] = {};
        std::uint8_t attribute_length = 0;
        enum class Capture : std::uint8_t { none, style, size } capture = Capture::none;
        bool style_seen = false;
        bool style_too_long = false;
        std::string style;
        bool size_seen = false;
        char size[8] = {};
        std::uint8_t size_length = 0;
    };

    Markup markup_;
    State state_{};
    State content_{};  // data, or the raw-text state the open element's content is read in
    PageTextWriter writer_;
    HiddenTextScope hidden_scope_;
    Tag tag_;

    // The element whose raw text is being read: its name, and how far its end tag matches.
    char raw_name_[max_name] = {};
    std::uint8_t raw_name_length_ = 0;
    std::uint8_t raw_matched_ = 0;
    State raw_return_{};
    bool raw_apart_ = false;
    bool raw_unrendered_ = false;
    // Inside a script's "<!--": how far "script" matches after a '<' or "</".
    std::uint8_t script_matched_ = 0;
    bool script_matches_ = false;
    std::uint8_t cdata_matched_ = 0;  // of "[CDATA[" after "<!"

    // The character reference being read.
    char reference_[longest_reference_name] = {};
    std::uint8_t reference_length_ = 0;
    char reference_x_ = 0;
    std::uint32_t reference_value_ = 0;

    std::uint32_t foreign_depth_ = 0;  // open svg and math elements
};

}  // namespace vetrel
