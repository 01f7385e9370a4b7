// HTML to plain text for the phrase scoring.
//
// The conversion is one forward walk over the input that writes the text to a separate output
// buffer, so that the input stays untouched until the walk has finished (a failed allocation
// leaves it as it was). A zero-filled tag buffer the size of the whole input for every tag would
// make the walk quadratic: there is one tag buffer per call instead, and only tags that can hide
// text (those whose first character after '<' and white space is f or n) are copied into it and
// normalised; every other tag is passed over with memchr. The text, the hidden stretches, the
// references, the logged lines and the results are those of the per-tag walk.
#include "vetrel/html_text.h"

#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string_view>

#include "ownership.h"
#include "vetrel/debug_log.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace {

using Buffer = vetrel::MallocText;

bool is_trailing_space(unsigned char c)
{
    return c == '\t' || c == '\n' || c == ' ' || c == '\r';
}

bool is_leading_space(unsigned char c) { return c == ' ' || c == '\t'; }

unsigned char lower(unsigned char c)
{
    return c >= 'A' && c <= 'Z' ? static_cast<unsigned char>(c + ('a' - 'A')) : c;
}

bool equal_nocase(std::string_view a, std::string_view b)
{
    if (a.size() != b.size())
        return false;
    for (std::size_t k = 0; k < a.size(); ++k)
        if (lower(static_cast<unsigned char>(a[k])) != lower(static_cast<unsigned char>(b[k])))
            return false;
    return true;
}

std::size_t find_nocase(std::string_view text, std::string_view pattern)
{
    if (pattern.size() > text.size())
        return std::string_view::npos;
    for (std::size_t at = 0; at + pattern.size() <= text.size(); ++at)
        if (equal_nocase(text.substr(at, pattern.size()), pattern))
            return at;
    return std::string_view::npos;
}

bool contains_nocase(std::string_view text, std::string_view pattern)
{
    return find_nocase(text, pattern) != std::string_view::npos;
}

// One left-to-right pass that removes the spaces around every occurrence of x in s[0..n) and
// NUL-terminates the result; returns its length. Rebuilding the text at every occurrence would be
// quadratic; this pass writes behind its read position, so each byte is handled once. Kept: a
// space right after an occurrence removes the run of spaces and tabs after it and the white space
// at the end of the rest; a space right before one (not at the start) removes the white space that
// ends the part before it.
std::size_t squeeze_around(char *s, std::size_t n, char x)
{
    std::size_t end = n;
    std::size_t written = 0;
    std::size_t read = 0;
    while (read < end) {
        char c = s[read];
        if (c != x) {
            s[written++] = c;
            ++read;
            continue;
        }
        std::size_t next = read + 1;
        if (next < end && s[next] == ' ') {
            while (next < end && is_leading_space(static_cast<unsigned char>(s[next])))
                ++next;
            while (end > next && is_trailing_space(static_cast<unsigned char>(s[end - 1])))
                --end;
        }
        if (written > 0 && s[written - 1] == ' ')
            while (written > 0 && is_trailing_space(static_cast<unsigned char>(s[written - 1])))
                --written;
        s[written++] = x;
        read = next;
    }
    s[written] = '\0';
    return written;
}

enum class TagKind { ordinary, white_font, hiding };

// Only a tag whose normalised text has f or n right after its '<' can hide text, and
// normalisation removes nothing but white space, so that character is the first one after the '<'
// that is no white space (the tag text ends at a NUL byte, as a C string does).
bool may_hide(const unsigned char *tag, std::size_t length)
{
    std::size_t k = 1;
    while (k < length && is_trailing_space(tag[k]))
        ++k;
    if (k >= length)
        return false;
    unsigned char c = lower(tag[k]);
    return c == 'f' || c == 'n';
}

// tag[0..length) runs from the '<' to just before the '>'; scratch holds length + 1 bytes.
TagKind classify_tag(const unsigned char *tag, std::size_t length, char *scratch)
{
    if (!may_hide(tag, length))
        return TagKind::ordinary;
    std::size_t size = 0;
    for (; size < length && tag[size] != '\0'; ++size)
        scratch[size] = tag[size] == '\r' || tag[size] == '\n' ? ' ' : static_cast<char>(tag[size]);
    for (char x : {'=', ':', '"', ' '})
        size = squeeze_around(scratch, size, x);
    std::string_view text(scratch, size);
    bool font = size >= 2 && (text[1] == 'f' || text[1] == 'F');
    if (font &&
        (contains_nocase(text, "color=white") || contains_nocase(text, "color=\"#FFFFFF\"") ||
         contains_nocase(text, "color=FFFFFF") || contains_nocase(text, "color=#FFFFFF")))
        return TagKind::white_font;
    if (font &&
        (contains_nocase(text, "font style=\"font-size:") ||
         contains_nocase(text, "font style=font-size:")) &&
        (contains_nocase(text, "size:0") || contains_nocase(text, "size:1") ||
         contains_nocase(text, "size:2")))
        return TagKind::hiding;
    if (text.size() >= 9 && equal_nocase(text.substr(0, 9), "<noframes"))
        return TagKind::hiding;
    return TagKind::ordinary;
}

constexpr std::size_t max_reference_digits = 1023;

constexpr std::array<bool, 256> special_bytes = [] {
    std::array<bool, 256> table{};
    table['<'] = true;
    table['&'] = true;
    return table;
}();

// Where the next '<' or '&' at or after from lies in in[0..n), or n: text runs between markup are
// long, so they are crossed sixteen bytes (or a machine word) at a time.
std::size_t next_special(const unsigned char *in, std::size_t from, std::size_t n)
{
    std::size_t at = from;
#if defined(__SSE2__)
    const __m128i open = _mm_set1_epi8('<');
    const __m128i amp = _mm_set1_epi8('&');
    for (; n - at >= 16; at += 16) {
        __m128i block = _mm_loadu_si128(reinterpret_cast<const __m128i *>(in + at));
        unsigned hits = static_cast<unsigned>(_mm_movemask_epi8(
            _mm_or_si128(_mm_cmpeq_epi8(block, open), _mm_cmpeq_epi8(block, amp))));
        if (hits)
            return at + static_cast<std::size_t>(std::countr_zero(hits));
    }
#else
    if constexpr (std::endian::native == std::endian::little) {
        // Exact per-byte equality tests (no carry crosses a byte); the first byte in memory is
        // the least significant one.
        using Word = std::uintptr_t;
        constexpr Word ones = ~Word{0} / 0xFF;
        constexpr Word low7 = ones * 0x7F;
        auto equal = [](Word word, unsigned char value) {
            Word difference = word ^ (ones * value);
            return ~(((difference & low7) + low7) | difference) & (ones * 0x80);
        };
        for (; n - at >= sizeof(Word); at += sizeof(Word)) {
            Word word;
            std::memcpy(&word, in + at, sizeof word);
            Word hits = equal(word, '<') | equal(word, '&');
            if (hits)
                return at + static_cast<std::size_t>(std::countr_zero(hits)) / 8;
        }
    }
#endif
    while (at < n && !special_bytes[in[at]])
        ++at;
    return at;
}

struct NamedReference {
    std::string_view name;
    char replacement;
};
constexpr NamedReference named_references[] = {
    {"&nbsp", ' '}, {"&quot;", '"'}, {"&amp;", '&'}, {"&lt;", '<'}, {"&gt;", '>'}};

class Converter {
public:
    Converter(const unsigned char *input, std::size_t length, char *output)
        : in_(input), n_(length), out_(output)
    {
    }

    // Walks the whole input; false when the tag buffer could not be allocated.
    bool run();
    std::size_t position() const { return pos_; }
    std::size_t written() const { return written_; }
    bool stopped_early() const { return stopped_early_; }

private:
    void tag();
    void ampersand();
    void character(unsigned char c, bool may_end_number);
    void store_digit(unsigned char c);
    void emit_number() { out_[written_++] = static_cast<char>(value_); }
    void close_number();
    void stop()
    {
        pos_ = n_;
        stopped_early_ = true;
    }

    const unsigned char *in_;
    std::size_t n_;
    char *out_;
    std::size_t pos_ = 0;
    std::size_t written_ = 0;
    Buffer tag_buffer_;
    bool stopped_early_ = false;
    bool hide_ = false;
    bool in_number_ = false;
    bool number_ended_ = true;
    // The stored characters of the open reference: how many, and the value of their leading
    // decimal digits modulo 256 (which is all that emitting it needs).
    std::size_t digit_count_ = 0;
    unsigned value_ = 0;
    bool leading_digits_ = true;
};

bool Converter::run()
{
    while (pos_ < n_) {
        unsigned char c = in_[pos_];
        if (!special_bytes[c] && !in_number_) {
            std::size_t start = pos_;
            pos_ = next_special(in_, pos_, n_);
            if (!hide_) {
                std::memcpy(out_ + written_, in_ + start, pos_ - start);
                written_ += pos_ - start;
            }
            continue;
        }
        if (c == '<') {
            if (!tag_buffer_) {
                tag_buffer_.reset(static_cast<char *>(std::malloc(n_ + 1)));
                if (!tag_buffer_) {
                    dprintf(1, "malloc unable to allocate memory in ConvertHTML\n");
                    return false;
                }
            }
            tag();
        } else if (c == '&') {
            ampersand();
        } else {
            character(c, true);
            ++pos_;
        }
    }
    return true;
}

void Converter::tag()
{
    hide_ = false;
    std::size_t start = pos_;
    const void *close = std::memchr(in_ + start + 1, '>', n_ - start - 1);
    if (!close) {
        stop();
        return;
    }
    std::size_t end = static_cast<std::size_t>(static_cast<const unsigned char *>(close) - in_);
    TagKind kind = classify_tag(in_ + start, end - start, tag_buffer_.get());
    if (kind != TagKind::ordinary) {
        const void *next = std::memchr(in_ + end + 1, '<', n_ - end - 1);
        if (!next) {
            stop();
            return;
        }
        if (kind == TagKind::white_font)
            out_[written_++] = ' ';
        pos_ = static_cast<std::size_t>(static_cast<const unsigned char *>(next) - in_);
        return;
    }
    pos_ = end + 1;
    if (pos_ >= n_ || in_[pos_] == '<')
        return;
    std::size_t gap_end = pos_;
    bool has_space = false;
    while (gap_end < n_ && (in_[gap_end] == ' ' || in_[gap_end] == '\r' || in_[gap_end] == '\n')) {
        has_space = has_space || in_[gap_end] == ' ';
        ++gap_end;
    }
    if (gap_end < n_ && in_[gap_end] == '<' && has_space) {
        hide_ = true;
        // A hidden gap holds only white space: with no reference open, nothing of it is output.
        if (!in_number_)
            pos_ = gap_end;
    }
}

void Converter::ampersand()
{
    if (pos_ + 1 < n_ && in_[pos_ + 1] == '#') {
        in_number_ = true;
        number_ended_ = false;
        digit_count_ = 0;
        value_ = 0;
        leading_digits_ = true;
        pos_ += 2;
        return;
    }
    std::size_t last = pos_ + 5 < n_ ? pos_ + 5 : n_ - 1;
    for (std::size_t semicolon = pos_ + 1; semicolon <= last; ++semicolon) {
        if (in_[semicolon] != ';')
            continue;
        // Every name differs from the input no later than at this ';', so the comparison stays
        // inside the input.
        std::string_view here(reinterpret_cast<const char *>(in_) + pos_, n_ - pos_);
        for (const NamedReference &named : named_references) {
            if (named.name.size() <= here.size() &&
                equal_nocase(here.substr(0, named.name.size()), named.name)) {
                out_[written_++] = named.replacement;
                pos_ = semicolon + 1;
                return;
            }
        }
        break;
    }
    character('&', false);
    ++pos_;
}

void Converter::character(unsigned char c, bool may_end_number)
{
    if (in_number_ && may_end_number && (c == ';' || c < '0' || c > '9'))
        number_ended_ = true;
    if (in_number_ && !number_ended_) {
        store_digit(c);
        if (pos_ + 1 < n_ && (in_[pos_ + 1] == '<' || in_[pos_ + 1] == '&')) {
            emit_number();
            close_number();
        }
    } else if (in_number_) {
        if (digit_count_ > 0)
            emit_number();
        else
            out_[written_++] = static_cast<char>(c);
        close_number();
    } else if (!hide_) {
        out_[written_++] = static_cast<char>(c);
    }
}

void Converter::store_digit(unsigned char c)
{
    if (digit_count_ >= max_reference_digits)
        return;
    ++digit_count_;
    if (leading_digits_ && c >= '0' && c <= '9')
        value_ = (value_ * 10 + (c - '0')) % 256;
    else
        leading_digits_ = false;
}

void Converter::close_number()
{
    in_number_ = false;
    digit_count_ = 0;
    value_ = 0;
    leading_digits_ = true;
}

unsigned address_text(const void *address)
{
    return static_cast<unsigned>(reinterpret_cast<std::uintptr_t>(address));
}

}  // namespace

extern "C" void ConvertHTMLToText(char *buffer, int *length) noexcept
{
    if (!buffer || !length || *length < 0)
        return;
    std::size_t size = static_cast<std::size_t>(*length);
    Buffer output(static_cast<char *>(std::malloc(size + 1)));
    if (!output)
        return;
    dprintf(7, "DestBuf start location After alloc ================%u \n",
            address_text(output.get()));
    dprintf(6, "buffer size================%ld \n", static_cast<long>(*length));
    Converter converter(reinterpret_cast<const unsigned char *>(buffer), size, output.get());
    if (!converter.run())
        return;
    if (converter.stopped_early())
        dprintf(6, "\nvalue of i at break = %ld\n", static_cast<long>(converter.position()));
    dprintf(7, "value of i and destbufferlen after for = %ld and == %ld\n",
            static_cast<long>(converter.position()), static_cast<long>(converter.written()));
    dprintf(7, "DestBuf start location Before free == %u \n", address_text(output.get()));
    std::memcpy(buffer, output.get(), converter.written());
    std::memset(buffer + converter.written(), 0, size - converter.written());
    output.reset();
    *length = static_cast<int>(converter.written());
    dprintf(6, "inside ConvertHTMLToText 1.10\n");
}

extern "C" int ifpresent1(const char *text, const char *pattern) noexcept
{
    if (!text || !pattern)
        return -1;
    std::size_t at = find_nocase(text, pattern);
    return at == std::string_view::npos ? -1 : static_cast<int>(at);
}

extern "C" void RemoveSpacesBeforeAndAfterByte(char *text, const char *byte) noexcept
{
    if (!text || !byte || byte[0] == '\0')
        return;
    squeeze_around(text, std::strlen(text), byte[0]);
}

extern "C" int processmystring1(char *text) noexcept
{
    if (!text || text[0] == '\0')
        return 0;
    std::size_t n = std::strlen(text);
    std::size_t start = 0;
    while (start < n && is_leading_space(static_cast<unsigned char>(text[start])))
        ++start;
    std::size_t end = n;
    while (end > start && is_trailing_space(static_cast<unsigned char>(text[end - 1])))
        --end;
    std::memmove(text, text + start, end - start);
    text[end - start] = '\0';
    return end > start ? static_cast<int>(end - start - 1) : 0;
}

extern "C" void CheckForHREFLink(char *tag, char *output, int *output_length) noexcept
{
    if (!tag || !output || !output_length || tag[0] == '\0')
        return;
    int at = ifpresent1(tag, "href");
    if (at < 0)
        return;
    const char *equals = std::strchr(tag + at, '=');
    if (!equals || equals[1] == '\0')
        return;
    std::size_t cut = static_cast<std::size_t>(at);
    std::memmove(tag, tag + cut, std::strlen(tag + cut) + 1);
    const char *link = equals - cut + 1;
    std::size_t link_length = std::strlen(link);
    std::memcpy(output + *output_length, link, link_length + 1);
    *output_length += static_cast<int>(link_length);
    output[*output_length] = ' ';
    *output_length += 1;
}
