// The text a browser shows of a page. One state machine over the bytes, with the states of an
// HTML tokeniser; a piece can end in any state, so nothing depends on where the page is cut.
// Runs of plain text, comments and attribute values are crossed with a search for the next byte
// that matters rather than a step per byte.
#include "visible_text.h"

#include <array>
#include <bit>
#include <cstring>

#include "html_elements.h"
#include "inline_font_size.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace vetrel {

// Feeds HTML bytes through a tokeniser and hands the text it meets to a writer, which is also told
// of block boundaries and hidden stretches. feed() loops over run(), which skips ahead and gives
// one byte to step(); step() picks a step_ function by state, and false from it means the state
// has changed and the same byte is due again. content_ is the state to resume after a tag, comment
// or reference. Tags gather in tag_ and take effect in emit_tag(). finish() must follow the last
// feed(), since characters may still be held back.
enum class VisibleText::State : std::uint8_t {
    // Content: text, and what ends it.
    data,
    rcdata,
    rawtext,
    script_data,
    plaintext,
    // Tags.
    tag_open,
    end_tag_open,
    tag_name,
    before_attribute_name,
    attribute_name,
    after_attribute_name,
    before_attribute_value,
    attribute_value_double,
    attribute_value_single,
    attribute_value_unquoted,
    after_attribute_value,
    self_closing,
    // "<!": comments, doctypes, CDATA sections; "<?" and the like.
    markup_open,
    markup_dash,
    markup_cdata,
    bogus_comment,
    comment_start,
    comment_start_dash,
    comment,
    comment_end_dash,
    comment_end,
    comment_end_bang,
    cdata,
    cdata_bracket,
    cdata_end,
    // Character references.
    reference,
    named_reference,
    numeric_reference,
    hex_reference_start,
    hex_reference,
    decimal_reference,
    // The end tag of raw text.
    raw_less_than,
    raw_end_tag_open,
    raw_end_tag_name,
    // Script data and its "<!--" escapes.
    script_less_than,
    script_escape_start,
    script_escape_start_dash,
    script_escaped,
    script_escaped_dash,
    script_escaped_dash_dash,
    script_escaped_less_than,
    script_double_escape_start,
    script_double_escaped,
    script_double_escaped_dash,
    script_double_escaped_dash_dash,
    script_double_escaped_less_than,
    script_double_escape_end,
};

namespace {

using Byte = unsigned char;

bool is_white(Byte c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f'; }
// Setting bit 0x20 folds A-Z onto a-z and moves no other byte into that range: '@' (0x40) becomes
// 0x60, just below 'a', and '[' (0x5B) becomes 0x7B, just above 'z'. Bytes from 0x80 up stay above
// 'z', so the parts of a UTF-8 sequence are never letters.
bool is_letter(Byte c) { return ((c | 0x20) >= 'a' && (c | 0x20) <= 'z'); }
bool is_digit(Byte c) { return c >= '0' && c <= '9'; }
bool is_alphanumeric(Byte c) { return is_letter(c) || is_digit(c); }
// Folds ASCII letters only, whatever the locale; other bytes come back unchanged.
char lower(Byte c) { return static_cast<char>(c >= 'A' && c <= 'Z' ? c + ('a' - 'A') : c); }

// The digit's value, or -1 for a byte that is no hex digit. 'F' is 0x46, folds to 0x66 and gives
// 15.
int hex_value(Byte c)
{
    if (is_digit(c))
        return c - '0';
    Byte folded = c | 0x20;
    return folded >= 'a' && folded <= 'f' ? folded - 'a' + 10 : -1;
}

// A numeric reference's value, held at 0x110000 once it is beyond every code point.
std::uint32_t add_digit(std::uint32_t value, unsigned base, unsigned digit)
{
    // One past the last code point, 0x10FFFF. The largest product taken is 0x110000 * 16 + 15,
    // which fits in 32 bits, so a reference with any number of digits neither wraps round nor
    // comes back into range.
    constexpr std::uint32_t beyond = 0x110000;
    std::uint32_t next = value * base + digit;
    return value >= beyond || next >= beyond ? beyond : next;
}

// Upper limit of foreign_depth_, so that a page of endless nested foreign roots cannot run the
// counter over. At the limit further roots are no longer counted.
constexpr std::uint32_t max_foreign_depth = 1u << 16;

// The first of [at, end) that is a or b, or end. Text between markup is long, so it is crossed
// sixteen bytes (or a machine word) at a time.
const Byte *find_either(const Byte *at, const Byte *end, Byte a, Byte b)
{
#if defined(__SSE2__)
    const __m128i first = _mm_set1_epi8(static_cast<char>(a));
    const __m128i second = _mm_set1_epi8(static_cast<char>(b));
    // Only whole blocks are loaded, so nothing is read past end. Of 100 bytes, six blocks cover 96
    // and the loop at the bottom takes the last four.
    for (; end - at >= 16; at += 16) {
        __m128i block = _mm_loadu_si128(reinterpret_cast<const __m128i *>(at));
        // One bit per byte, bit k for at[k], so the lowest set bit is the earliest match.
        unsigned hits = static_cast<unsigned>(_mm_movemask_epi8(
            _mm_or_si128(_mm_cmpeq_epi8(block, first), _mm_cmpeq_epi8(block, second))));
        if (hits)
            return at + std::countr_zero(hits);
    }
#else
    if constexpr (std::endian::native == std::endian::little) {
        // Exact per-byte equality tests (no carry crosses a byte); the first byte in memory is the
        // least significant one.
        using Word = std::uintptr_t;
        // 0x01 in every byte of the word; multiplying it by a byte value copies that value into
        // each byte.
        constexpr Word ones = ~Word{0} / 0xFF;
        constexpr Word low7 = ones * 0x7F;
        // Leaves 0x80 in each byte of the word that equals value and 0 in the others. An equal
        // byte has difference 0: 0 + 0x7F = 0x7F has its top bit clear, and the inversion sets it.
        // A difference of 1 gives 0x80, which inverts to clear. The final "| difference" covers
        // differences whose only set bit is the top one.
        auto equal = [](Word word, Byte value) {
            Word difference = word ^ (ones * value);
            return ~(((difference & low7) + low7) | difference) & (ones * 0x80);
        };
        for (; static_cast<std::size_t>(end - at) >= sizeof(Word); at += sizeof(Word)) {
            Word word;
            // Copied rather than read through a Word pointer, because at need not be aligned for a
            // Word.
            std::memcpy(&word, at, sizeof word);
            Word hits = equal(word, a) | equal(word, b);
            // The mark is the top bit of its byte, so a match in byte 2 is bit 23, and 23 / 8
            // gives 2.
            if (hits)
                return at + std::countr_zero(hits) / 8;
        }
    }
#endif
    // Takes the tail too short for a block, and the whole range where neither faster loop is
    // compiled in.
    while (at < end && *at != a && *at != b)
        ++at;
    return at;
}

const Byte *find_byte(const Byte *at, const Byte *end, Byte a)
{
    const void *hit = std::memchr(at, a, static_cast<std::size_t>(end - at));
    return hit ? static_cast<const Byte *>(hit) : end;
}

// The bytes that end a tag's name, an attribute's name or an unquoted value; a bit per kind.
enum TagStop : Byte { ends_name = 1, ends_attribute_name = 2, ends_unquoted_value = 4 };

// Indexed by byte value, each entry a set of TagStop bits. '/' does not end an unquoted value and
// '=' does not end a tag name. Quotes have no entry, so a stray quote inside a name is simply part
// of it.
constexpr std::array<Byte, 256> tag_stops = [] {
    std::array<Byte, 256> table{};
    for (Byte c : {' ', '\t', '\n', '\r', '\f', '>'})
        table[c] = ends_name | ends_attribute_name | ends_unquoted_value;
    table['/'] = ends_name | ends_attribute_name;
    table['='] = ends_attribute_name;
    return table;
}();

// The first byte of [at, end) whose table entry has the kind bit, or end.
const Byte *find_tag_stop(const Byte *at, const Byte *end, Byte kind)
{
    while (at < end && !(tag_stops[*at] & kind))
        ++at;
    return at;
}

std::string_view view(const Byte *at, const Byte *end)
{
    return {reinterpret_cast<const char *>(at), static_cast<std::size_t>(end - at)};
}

}  // namespace

// Each call may name a different output string, so the writer is given out before any text is
// passed on. Plain text skips the state machine altogether: its '<' and '&' are ordinary
// characters.
void VisibleText::feed(std::string_view bytes, std::string &out)
{
    writer_.begin(out);
    if (markup_ == Markup::plain) {
        text(bytes);
        return;
    }
    auto at = reinterpret_cast<const Byte *>(bytes.data());
    const Byte *end = at + bytes.size();
    while (at < end)
        at = run(at, end);
}

void VisibleText::finish(std::string &out)
{
    // The flush below can still produce text, so the writer needs the output first and is finished
    // only after it.
    writer_.begin(out);
    if (markup_ == Markup::html)
        flush_at_end();
    writer_.finish();
    // The assignment below replaces every member, markup_ included, so the kind is saved first.
    // The object is then ready for another page of the same kind.
    Markup markup = markup_;
    *this = VisibleText(markup);
}

// Crosses what a state passes over without a decision, then takes one byte through the state
// machine; returns where the next call starts.
const VisibleText::Byte *VisibleText::run(const Byte *at, const Byte *end)
{
    // States without a case leave stop at at, so their one byte goes straight to step(). feed()
    // calls only with at < end, which makes *stop readable then.
    const Byte *stop = at;
    switch (state_) {
    case State::data:
    case State::rcdata:
        // Only the first byte of a tag or of a reference matters here, since both are recognised
        // in ordinary text and in RCDATA.
        stop = find_either(at, end, '<', '&');
        text(view(at, stop));
        break;
    case State::rawtext:
    case State::script_data:
        // '&' is no stop in these states: references are not decoded in raw text or scripts.
        stop = find_byte(at, end, '<');
        text(view(at, stop));
        break;
    case State::script_escaped:
        // Dashes matter as well as '<', because "-->" ends the escaped part of a script.
        stop = find_either(at, end, '<', '-');
        text(view(at, stop));
        break;
    case State::plaintext:
        text(view(at, end));
        // No state follows plaintext, so the rest of the piece is text.
        return end;
    case State::comment:
        stop = find_byte(at, end, '-');
        break;
    case State::bogus_comment:
        stop = find_byte(at, end, '>');
        break;
    case State::attribute_value_double:
    case State::attribute_value_single:
        stop = find_byte(at, end, state_ == State::attribute_value_double ? '"' : '\'');
        // A value may come in several pieces; each call appends what this piece holds of it.
        append_attribute_value(at, static_cast<std::size_t>(stop - at));
        break;
    case State::attribute_value_unquoted:
        stop = find_tag_stop(at, end, ends_unquoted_value);
        append_attribute_value(at, static_cast<std::size_t>(stop - at));
        break;
    case State::tag_name:
        stop = find_tag_stop(at, end, ends_name);
        for (const Byte *letter = at; letter < stop; ++letter)
            append_name(*letter);
        break;
    case State::attribute_name:
        stop = find_tag_stop(at, end, ends_attribute_name);
        for (const Byte *letter = at; letter < stop; ++letter)
            append_attribute_name(*letter);
        break;
    default:
        break;
    }
    // The piece ran out inside the stretch. The state stays as it is, and the next feed() carries
    // on from there.
    if (stop == end)
        return end;
    // The byte is offered until some state takes it. For "a < b" the space after '<' is refused by
    // tag_open, which writes '<' and goes back to data; data then takes the space as text.
    while (!step(*stop)) {
    }
    return stop + 1;
}

// One byte in the current state; false when the byte is to be taken again in the new state.
bool VisibleText::step(Byte c)
{
    switch (state_) {
    case State::data:
    case State::rcdata:
        if (c == '<') {
            writer_.interrupt();
            // raw_less_than is shared by several kinds of content, so the one to go back to is
            // noted when no end tag follows.
            if (state_ == State::rcdata)
                raw_return_ = State::rcdata;
            state_ = state_ == State::data ? State::tag_open : State::raw_less_than;
        } else if (c == '&') {
            writer_.interrupt();
            state_ = State::reference;
        } else {
            // run() stops only at '<' or '&', so this branch serves bytes handed back by another
            // state, such as the space in "a & b".
            text(static_cast<char>(c));
        }
        return true;
    case State::plaintext:
        text(static_cast<char>(c));
        return true;
    case State::tag_open:
    case State::end_tag_open:
    case State::markup_open:
    case State::markup_dash:
    case State::markup_cdata:
    case State::bogus_comment:
    case State::cdata:
    case State::cdata_bracket:
    case State::cdata_end:
        return step_markup(c);
    case State::tag_name:
    case State::before_attribute_name:
    case State::attribute_name:
    case State::after_attribute_name:
    case State::before_attribute_value:
    case State::attribute_value_double:
    case State::attribute_value_single:
    case State::attribute_value_unquoted:
    case State::after_attribute_value:
    case State::self_closing:
        return step_tag(c);
    case State::comment_start:
    case State::comment_start_dash:
    case State::comment:
    case State::comment_end_dash:
    case State::comment_end:
    case State::comment_end_bang:
        return step_comment(c);
    case State::reference:
    case State::named_reference:
    case State::numeric_reference:
    case State::hex_reference_start:
    case State::hex_reference:
    case State::decimal_reference:
        return step_reference(c);
    case State::rawtext:
    case State::raw_less_than:
    case State::raw_end_tag_open:
    case State::raw_end_tag_name:
        return step_raw(c);
    default:
        return step_script(c);
    }
}

// After '<' in text, and what "<!" and "</" begin that is no tag.
bool VisibleText::step_markup(Byte c)
{
    switch (state_) {
    case State::tag_open:
        if (c == '!') {
            state_ = State::markup_open;
        } else if (c == '/') {
            state_ = State::end_tag_open;
        } else if (is_letter(c)) {
            // The tag is reset here, and the letter is given back so that tag_name takes it as the
            // first of the name.
            begin_tag(false);
            state_ = State::tag_name;
            return false;
        } else if (c == '?') {
            state_ = State::bogus_comment;
        } else {
            // "a < b", "<3": text, as browsers show it.
            text('<');
            state_ = content_;
            return false;
        }
        return true;
    case State::end_tag_open:
        if (is_letter(c)) {
            begin_tag(true);
            state_ = State::tag_name;
            return false;
        }
        // "</>" vanishes entirely; "</3" starts a comment that runs to the next '>'.
        state_ = c == '>' ? content_ : State::bogus_comment;
        return c == '>';
    case State::markup_open:
        if (c == '-') {
            state_ = State::markup_dash;
            return true;
        }
        // CDATA sections exist only inside SVG and MathML. In HTML content "<![CDATA[a]]>" is a
        // bogus comment, and its text is not shown.
        if (c == '[' && foreign_depth_ > 0) {
            // The '[' just read is the first of the seven characters to match.
            cdata_matched_ = 1;
            state_ = State::markup_cdata;
            return true;
        }
        // A doctype ends at its first '>' as a bogus comment does.
        state_ = State::bogus_comment;
        return false;
    case State::markup_dash:
        state_ = c == '-' ? State::comment_start : State::bogus_comment;
        return c == '-';
    case State::markup_cdata: {
        constexpr std::string_view opening = "[CDATA[";
        // The characters matched so far are dropped as part of the comment. None of them is '>',
        // so the comment cannot have ended among them, and the current byte is taken again in case
        // it is.
        if (c != static_cast<Byte>(opening[cdata_matched_])) {
            state_ = State::bogus_comment;
            return false;
        }
        if (++cdata_matched_ == opening.size())
            state_ = State::cdata;
        return true;
    }
    case State::bogus_comment:
        if (c == '>')
            state_ = content_;
        return true;
    case State::cdata:
        if (c == ']')
            state_ = State::cdata_bracket;
        else
            text(static_cast<char>(c));
        return true;
    case State::cdata_bracket:
        if (c == ']') {
            state_ = State::cdata_end;
            return true;
        }
        // The bracket was held back because it might have begun "]]>"; it turned out to be text.
        text(']');
        state_ = State::cdata;
        return false;
    case State::cdata_end:
        // With three brackets in a row only the last two can belong to "]]>", so the oldest is
        // released and two stay held. "a]]]>" gives "a]".
        if (c == ']') {
            text(']');
            return true;
        }
        if (c == '>') {
            state_ = content_;
            return true;
        }
        text("]]");
        state_ = State::cdata;
        return false;
    default:
        return true;
    }
}

bool VisibleText::step_tag(Byte c)
{
    switch (state_) {
    case State::tag_name:
        if (is_white(c))
            state_ = State::before_attribute_name;
        else if (c == '/')
            state_ = State::self_closing;
        else if (c == '>')
            emit_tag();
        else
            append_name(c);
        return true;
    case State::before_attribute_name:
        if (is_white(c))
            return true;
        // Both states treat '/' and '>' alike, so the byte is passed on and handled in one place.
        if (c == '/' || c == '>') {
            state_ = State::after_attribute_name;
            return false;
        }
        tag_.attribute_length = 0;
        tag_.capture = Tag::Capture::none;
        state_ = State::attribute_name;
        // An '=' where a name should begin is the name's first character: "<p =a>" has an
        // attribute called "=a". It is stored here because attribute_name would take it for the
        // end of an empty name.
        if (c == '=') {
            tag_.attribute[tag_.attribute_length++] = '=';
            return true;
        }
        return false;
    case State::attribute_name:
        if (is_white(c) || c == '/' || c == '>') {
            // Called once at the end of each name, before the value, so that tag_.capture is
            // settled when value bytes arrive.
            end_attribute_name();
            state_ = State::after_attribute_name;
            return false;
        }
        if (c == '=') {
            end_attribute_name();
            state_ = State::before_attribute_value;
        } else {
            append_attribute_name(c);
        }
        return true;
    case State::after_attribute_name:
        if (is_white(c))
            return true;
        if (c == '/') {
            state_ = State::self_closing;
        } else if (c == '=') {
            // Reached for "size = 3". tag_.capture still belongs to the name before the white
            // space, so the value goes to the right attribute.
            state_ = State::before_attribute_value;
        } else if (c == '>') {
            emit_tag();
        } else {
            tag_.attribute_length = 0;
            tag_.capture = Tag::Capture::none;
            state_ = State::attribute_name;
            return false;
        }
        return true;
    case State::before_attribute_value:
        if (is_white(c))
            return true;
        if (c == '"') {
            state_ = State::attribute_value_double;
        } else if (c == '\'') {
            state_ = State::attribute_value_single;
        } else if (c == '>') {
            emit_tag();
        } else {
            state_ = State::attribute_value_unquoted;
            // The value's first byte is handed back so that it is appended too; run() collects the
            // rest.
            return false;
        }
        return true;
    case State::attribute_value_double:
    case State::attribute_value_single:
        // run() has taken every byte up to the closing quote.
        state_ = State::after_attribute_value;
        return true;
    case State::attribute_value_unquoted:
        // '/' is not looked for, so "size=3/>" has the value "3/" and the tag is not self-closing.
        if (is_white(c))
            state_ = State::before_attribute_name;
        else if (c == '>')
            emit_tag();
        else
            append_attribute_value(&c, 1);
        return true;
    case State::after_attribute_value:
        if (is_white(c)) {
            state_ = State::before_attribute_name;
        } else if (c == '/') {
            state_ = State::self_closing;
        } else if (c == '>') {
            emit_tag();
        } else {
            // Another attribute may follow the closing quote without a space, as in a="1"b="2".
            state_ = State::before_attribute_name;
            return false;
        }
        return true;
    case State::self_closing:
        if (c == '>') {
            tag_.self_closing = true;
            emit_tag();
            return true;
        }
        // A '/' that is not followed by '>' has no effect; the attributes go on after it.
        state_ = State::before_attribute_name;
        return false;
    default:
        return true;
    }
}

// Comments end at "-->", "--!>", or at once for "<!-->" and "<!--->".
bool VisibleText::step_comment(Byte c)
{
    switch (state_) {
    case State::comment_start:
    case State::comment_start_dash:
        if (c == '-') {
            // The opening dashes may serve as closing ones: two more dashes lead to comment_end,
            // so "<!---->" is a complete, empty comment.
            bool first = state_ == State::comment_start;
            state_ = first ? State::comment_start_dash : State::comment_end;
            return true;
        }
        if (c == '>') {
            state_ = content_;
            return true;
        }
        state_ = State::comment;
        return false;
    case State::comment:
        if (c == '-')
            state_ = State::comment_end_dash;
        return true;
    case State::comment_end_dash:
        state_ = c == '-' ? State::comment_end : State::comment;
        return c == '-';
    case State::comment_end:
        // Further dashes keep the state, so "--->" still ends the comment; any other byte is given
        // back to the comment.
        if (c == '>')
            state_ = content_;
        else if (c == '!')
            state_ = State::comment_end_bang;
        else if (c != '-')
            state_ = State::comment;
        return c == '>' || c == '!' || c == '-';
    case State::comment_end_bang:
        if (c == '-') {
            // The dash after "--!" may start a new "-->", so it counts as the first of two.
            state_ = State::comment_end_dash;
            return true;
        }
        state_ = c == '>' ? content_ : State::comment;
        return c == '>';
    default:
        return true;
    }
}

bool VisibleText::step_reference(Byte c)
{
    switch (state_) {
    case State::reference:
        if (is_alphanumeric(c)) {
            // The first letter or digit is handed back to be stored as part of the name.
            reference_length_ = 0;
            state_ = State::named_reference;
            return false;
        }
        if (c == '#') {
            state_ = State::numeric_reference;
            return true;
        }
        text('&');
        // content_ rather than data, because a reference in RCDATA has to return to RCDATA.
        state_ = content_;
        return false;
    case State::named_reference:
        // The ';' is stored with the name and ends it. A name that fills the buffer is resolved as
        // it stands, and the byte that did not fit is taken again as content.
        if ((is_alphanumeric(c) || c == ';') && reference_length_ < longest_reference_name) {
            reference_[reference_length_++] = static_cast<char>(c);
            if (c != ';')
                return true;
            resolve_named_reference();
            return true;
        }
        resolve_named_reference();
        return false;
    case State::numeric_reference:
        // Cleared before the first digit, which is handed back to be added by the digit states.
        reference_value_ = 0;
        if (c == 'x' || c == 'X') {
            reference_x_ = static_cast<char>(c);
            state_ = State::hex_reference_start;
            return true;
        }
        if (is_digit(c)) {
            state_ = State::decimal_reference;
            return false;
        }
        text("&#");
        state_ = content_;
        return false;
    case State::hex_reference_start:
        if (hex_value(c) >= 0) {
            state_ = State::hex_reference;
            return false;
        }
        text("&#");
        // The x is kept as written, so "&#Xg" comes out unchanged.
        text(reference_x_);
        state_ = content_;
        return false;
    case State::hex_reference:
    case State::decimal_reference: {
        bool hex = state_ == State::hex_reference;
        int digit = hex ? hex_value(c) : is_digit(c) ? c - '0' : -1;
        if (digit >= 0) {
            unsigned base = hex ? 16 : 10;
            reference_value_ = add_digit(reference_value_, base, static_cast<unsigned>(digit));
            return true;
        }
        // A ';' belongs to the reference and is swallowed; any other byte is taken again. "&#65;b"
        // and "&#65b" both give "Ab".
        emit_code_point(reference_value_);
        state_ = content_;
        return c == ';';
    }
    default:
        return true;
    }
}

// Raw text and RCDATA: only the end tag of the element that opened them ends them.
bool VisibleText::step_raw(Byte c)
{
    switch (state_) {
    case State::rawtext:
        if (c == '<') {
            state_ = State::raw_less_than;
            raw_return_ = State::rawtext;
        } else {
            text(static_cast<char>(c));
        }
        return true;
    case State::raw_less_than:
        if (c == '/') {
            // The count must start at zero for each "</", because raw_end_name() compares the
            // coming letters with raw_name_ from there.
            raw_matched_ = 0;
            state_ = State::raw_end_tag_open;
            return true;
        }
        text('<');
        state_ = raw_return_;
        return false;
    case State::raw_end_tag_open:
        if (is_letter(c)) {
            state_ = State::raw_end_tag_name;
            return false;
        }
        text("</");
        state_ = raw_return_;
        return false;
    case State::raw_end_tag_name:
        return raw_end_name(c);
    default:
        return true;
    }
}

// Matches one byte at a time against the name of the element that enter_raw() stored. In a
// textarea, "</textbook>" matches "text" and fails at 'b': "</text" is written as text and 'b' is
// taken again in raw_return_.
bool VisibleText::raw_end_name(Byte c)
{
    if (is_letter(c) && raw_matched_ < raw_name_length_ && lower(c) == raw_name_[raw_matched_]) {
        ++raw_matched_;
        return true;
    }
    // The whole name must be followed by white space, '/' or '>', so "</titles>" does not close a
    // title.
    if (raw_matched_ == raw_name_length_ && (is_white(c) || c == '/' || c == '>')) {
        std::string_view name(raw_name_, raw_name_length_);
        // Must come before emit_tag(), which resumes at content_: leave_raw() sets that back to
        // data. raw_name_ is left alone, so the view stays good.
        leave_raw();
        // The end tag is built as if its name had been read in the normal way, so that end_tag()
        // closes the element in the hidden scope and attributes after the name are skipped as
        // usual.
        begin_tag(true);
        for (char letter : name)
            append_name(static_cast<Byte>(letter));
        if (c == '>')
            emit_tag();
        else
            state_ = c == '/' ? State::self_closing : State::before_attribute_name;
        return true;
    }
    text("</");
    text(std::string_view(raw_name_, raw_matched_));
    state_ = raw_return_;
    return false;
}

bool VisibleText::step_script(Byte c)
{
    // Compares a name with "script" letter by letter, ignoring case. One mismatch, or a seventh
    // letter, clears script_matches_ for good; the count rules out shorter names such as "scri".
    auto match_script = [this](Byte letter) {
        constexpr std::string_view script = "script";
        script_matches_ = script_matches_ && script_matched_ < script.size() &&
                          lower(letter) == script[script_matched_];
        ++script_matched_;
    };
    auto matched_script = [this] { return script_matches_ && script_matched_ == 6; };

    switch (state_) {
    case State::script_data:
        if (c == '<')
            state_ = State::script_less_than;
        else
            text(static_cast<char>(c));
        return true;
    case State::script_less_than:
        if (c == '/') {
            raw_matched_ = 0;
            raw_return_ = State::script_data;
            state_ = State::raw_end_tag_open;
            return true;
        }
        if (c == '!') {
            // Written at once, as it is script text whatever follows; the escape states after it
            // hold nothing back.
            text("<!");
            state_ = State::script_escape_start;
            return true;
        }
        text('<');
        state_ = State::script_data;
        return false;
    case State::script_escape_start:
    case State::script_escape_start_dash:
        if (c != '-') {
            state_ = State::script_data;
            return false;
        }
        text('-');
        // The second dash leads to script_escaped_dash_dash, not script_escaped, so that "<!-->"
        // ends the escape at once: its dashes count as the closing ones too.
        state_ = state_ == State::script_escape_start ? State::script_escape_start_dash
                                                      : State::script_escaped_dash_dash;
        return true;
    case State::script_escaped:
    case State::script_escaped_dash:
    case State::script_escaped_dash_dash:
        if (c == '<') {
            state_ = State::script_escaped_less_than;
            return true;
        }
        text(static_cast<char>(c));
        if (c == '-')
            state_ = state_ == State::script_escaped ? State::script_escaped_dash
                                                     : State::script_escaped_dash_dash;
        else if (c == '>' && state_ == State::script_escaped_dash_dash)
            state_ = State::script_data;
        else
            state_ = State::script_escaped;
        return true;
    case State::script_escaped_less_than:
        if (c == '/') {
            raw_matched_ = 0;
            raw_return_ = State::script_escaped;
            state_ = State::raw_end_tag_open;
            return true;
        }
        // The '<' is text whether or not a name follows. The byte after it is handed back, and the
        // next state writes it.
        text('<');
        if (is_letter(c)) {
            script_matched_ = 0;
            script_matches_ = true;
            state_ = State::script_double_escape_start;
        } else {
            state_ = State::script_escaped;
        }
        return false;
    case State::script_double_escape_start:
    case State::script_double_escape_end: {
        bool starting = state_ == State::script_double_escape_start;
        if (is_white(c) || c == '/' || c == '>') {
            // A matching name changes the level, any other name leaves it. From the escaped state
            // "<script>" enters the double escape and "<b>" does not; from the double escape
            // "</script>" returns to the escaped state and "</b>" does not.
            bool inside = matched_script() == starting;
            state_ = inside ? State::script_double_escaped : State::script_escaped;
            text(static_cast<char>(c));
            return true;
        }
        if (is_letter(c)) {
            match_script(c);
            text(static_cast<char>(c));
            return true;
        }
        state_ = starting ? State::script_escaped : State::script_double_escaped;
        return false;
    }
    // Here "</script>" is text and does not close the element; it only steps back to the escaped
    // state, where the next "</script>" closes it. The '<' is written now, so
    // script_double_escaped_less_than must not write it again.
    case State::script_double_escaped:
    case State::script_double_escaped_dash:
    case State::script_double_escaped_dash_dash:
        text(static_cast<char>(c));
        if (c == '-')
            state_ = state_ == State::script_double_escaped
                         ? State::script_double_escaped_dash
                         : State::script_double_escaped_dash_dash;
        else if (c == '<')
            state_ = State::script_double_escaped_less_than;
        else if (c == '>' && state_ == State::script_double_escaped_dash_dash)
            state_ = State::script_data;
        else
            state_ = State::script_double_escaped;
        return true;
    case State::script_double_escaped_less_than:
        if (c == '/') {
            text('/');
            script_matched_ = 0;
            script_matches_ = true;
            state_ = State::script_double_escape_end;
            return true;
        }
        state_ = State::script_double_escaped;
        return false;
    default:
        return true;
    }
}

// Makes tag_ empty for a new tag. The character arrays keep their old bytes, and only the lengths
// say how much is valid.
void VisibleText::begin_tag(bool end_tag)
{
    tag_.end = end_tag;
    tag_.self_closing = false;
    tag_.name_length = 0;
    tag_.name_too_long = false;
    tag_.name_hash = element_name_hash_start;
    tag_.attribute_length = 0;
    tag_.capture = Tag::Capture::none;
    tag_.style_seen = false;
    tag_.style_too_long = false;
    tag_.style.clear();
    tag_.size_seen = false;
    tag_.size_length = 0;
}

void VisibleText::append_name(Byte c)
{
    char folded = lower(c);
    // The hash takes in every character, also those beyond max_name, so the start and end tag of
    // an overlong name still agree when they reach the hidden scope.
    tag_.name_hash = element_name_hash_step(tag_.name_hash, static_cast<Byte>(folded));
    if (tag_.name_length < max_name)
        tag_.name[tag_.name_length++] = folded;
    else
        tag_.name_too_long = true;
}

void VisibleText::append_attribute_name(Byte c)
{
    if (tag_.attribute_length < sizeof tag_.attribute)
        tag_.attribute[tag_.attribute_length++] = lower(c);
    else
        tag_.attribute_length = sizeof tag_.attribute + 1;
}

// Only the first of two attributes with one name counts, as in a parsed tag.
void VisibleText::end_attribute_name()
{
    std::string_view name(tag_.attribute, tag_.attribute_length <= sizeof tag_.attribute
                                              ? tag_.attribute_length
                                              : 0);
    tag_.capture = Tag::Capture::none;
    // Attributes of an end tag are read past but never kept.
    if (tag_.end)
        return;
    // The flag is set by the first "style" even if it has no value. A second one leaves capture at
    // none, so its bytes are dropped.
    if (name == "style" && !tag_.style_seen) {
        tag_.style_seen = true;
        tag_.capture = Tag::Capture::style;
    } else if (name == "size" && !tag_.size_seen) {
        tag_.size_seen = true;
        tag_.capture = Tag::Capture::size;
    }
}

void VisibleText::append_attribute_value(const Byte *bytes, std::size_t size)
{
    if (tag_.capture == Tag::Capture::style) {
        // The stored style never exceeds max_style, so the subtraction cannot wrap. What does not
        // fit is cut off and noted in style_too_long.
        std::size_t room = max_style - tag_.style.size();
        if (size > room)
            tag_.style_too_long = true;
        tag_.style.append(reinterpret_cast<const char *>(bytes), size < room ? size : room);
    } else if (tag_.capture == Tag::Capture::size) {
        for (std::size_t k = 0; k < size && tag_.size_length < sizeof tag_.size; ++k)
            tag_.size[tag_.size_length++] = static_cast<char>(bytes[k]);
    }
}

void VisibleText::emit_tag()
{
    // Set before start_tag() runs, because enter_raw() may put another state in its place.
    state_ = content_;
    if (tag_.end)
        end_tag();
    else
        start_tag();
}

void VisibleText::start_tag()
{
    std::string_view name(tag_.name, tag_.name_length);
    // A name that did not fit is cut short and could equal a known element's, so it is not looked
    // up and gets the default properties.
    ElementInfo info = tag_.name_too_long ? ElementInfo{} : element_info(name, tag_.name_hash);
    // Such an element closes all open SVG and MathML. The depth is cleared before foreign is
    // computed, so the element itself is already treated as HTML.
    if (foreign_depth_ > 0 && info.breaks_foreign)
        foreign_depth_ = 0;
    bool foreign = foreign_depth_ > 0;
    // In SVG and MathML "<x/>" opens nothing; in HTML only a void element opens nothing.
    bool opens = foreign || info.foreign_root ? !tag_.self_closing : !info.void_element;
    if (info.foreign_root && opens && foreign_depth_ < max_foreign_depth)
        ++foreign_depth_;
    if (info.block)
        writer_.boundary();

    DeclaredFontSize declared = DeclaredFontSize::none;
    // A style that was cut off is not parsed, as the stored part may lack the declaration that
    // counts; the element is taken as readable.
    if (tag_.style_seen)
        declared = tag_.style_too_long ? DeclaredFontSize::readable
                                       : declared_font_size(tag_.style);
    // The size attribute of a font element is consulted only when the style declares no font size.
    if (declared == DeclaredFontSize::none && tag_.size_seen && name == "font" &&
        is_legacy_font_size(std::string_view(tag_.size, tag_.size_length)))
        declared = DeclaredFontSize::readable;
    hidden_scope_.start_tag(tag_.name_hash, info, declared, opens);

    // In foreign content these names are ordinary elements, so a title inside an svg is read as
    // markup, not as RCDATA.
    if (!foreign && info.raw != RawContent::none)
        enter_raw(info);
    // Last, because it combines what hidden_scope_ and enter_raw() have just recorded.
    update_hidden();
}

void VisibleText::end_tag()
{
    std::string_view name(tag_.name, tag_.name_length);
    ElementInfo info = tag_.name_too_long ? ElementInfo{} : element_info(name, tag_.name_hash);
    if (info.block)
        writer_.boundary();
    // Guarded, so a stray "</svg>" cannot take the count below zero.
    if (foreign_depth_ > 0 && info.foreign_root)
        --foreign_depth_;
    hidden_scope_.end_tag(tag_.name_hash, info);
    update_hidden();
}

// Expects info.raw to be other than none, which start_tag() checks. The name is copied because
// tag_ is reused, while the end tag must be compared with this element's name.
void VisibleText::enter_raw(const ElementInfo &info)
{
    std::memcpy(raw_name_, tag_.name, tag_.name_length);
    raw_name_length_ = tag_.name_length;
    switch (info.raw) {
    case RawContent::script:
        content_ = State::script_data;
        break;
    case RawContent::rawtext:
        content_ = State::rawtext;
        break;
    case RawContent::rcdata:
        content_ = State::rcdata;
        break;
    case RawContent::plaintext:
    case RawContent::none:
        content_ = State::plaintext;
        break;
    }
    // Overrides the state emit_tag() set; content_ is changed too, so that references and failed
    // end tags come back to this kind of content.
    state_ = content_;
    raw_unrendered_ = info.unrendered;
    raw_apart_ = info.text_apart;
    if (raw_apart_)
        writer_.begin_apart();
}

// Undoes enter_raw(). raw_apart_ remembers whether begin_apart() was called, so that end_apart()
// is called exactly when it was.
void VisibleText::leave_raw()
{
    if (raw_apart_)
        writer_.end_apart();
    raw_apart_ = false;
    raw_unrendered_ = false;
    content_ = State::data;
    update_hidden();
}

// Text is hidden for either of two reasons, the raw element being read or an element still open in
// the hidden scope. Whatever changes one of them has to call this afterwards.
void VisibleText::update_hidden() { writer_.set_hidden(raw_unrendered_ || hidden_scope_.hiding()); }

// The longest name of the table that the characters read begin with; the rest of them is text.
void VisibleText::resolve_named_reference()
{
    std::string_view read(reference_, reference_length_);
    ReferenceMatch match = match_named_reference(read);
    if (match.length == 0)
        text('&');
    else
        text(match.text);
    // If the longest match for "ampx" is "amp", its text is followed by "x". With no match the
    // length is 0, so '&' and the whole name come out as they were read.
    text(read.substr(match.length));
    state_ = content_;
}

// Writes the reference's code point as UTF-8. The value may be 0 or the held 0x110000, so it goes
// through numeric_reference_code_point() before it is encoded.
void VisibleText::emit_code_point(std::uint32_t value)
{
    char utf8[max_utf8_length];
    std::size_t length = encode_utf8(numeric_reference_code_point(value), utf8);
    text(std::string_view(utf8, length));
}

// What a state holds when the page ends: the characters of an unfinished "<", "</" or reference
// are text, an unfinished tag or comment is nothing.
void VisibleText::flush_at_end()
{
    switch (state_) {
    case State::tag_open:
    case State::raw_less_than:
    case State::script_less_than:
    case State::script_escaped_less_than:
        text('<');
        break;
    case State::end_tag_open:
    case State::raw_end_tag_open:
        text("</");
        break;
    case State::raw_end_tag_name:
        text("</");
        // The letters matched so far were counted but not written, so they follow the "</" here.
        text(std::string_view(raw_name_, raw_matched_));
        break;
    case State::reference:
        text('&');
        break;
    case State::named_reference:
        resolve_named_reference();
        break;
    case State::numeric_reference:
        text("&#");
        break;
    case State::hex_reference_start:
        text("&#");
        text(reference_x_);
        break;
    case State::hex_reference:
    case State::decimal_reference:
        // The end of the page ends a number as any non-digit would: "&#65" gives "A".
        emit_code_point(reference_value_);
        break;
    case State::cdata_bracket:
        text(']');
        break;
    case State::cdata_end:
        text("]]");
        break;
    // The other states owe nothing. The script escape states, double escapes included, write each
    // character as they read it, except the '<' and "</" handled above.
    default:
        break;
    }
}

}  // namespace vetrel
