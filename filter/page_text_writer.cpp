// The text of a page in the scoring's form. The common case, a run of ordinary text, is one pass
// that writes each byte without a branch on its kind; only the lead bytes of the few UTF-8
// sequences that render as a space or as nothing leave that pass.
#include "page_text_writer.h"

#include <array>
#include <utility>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace vetrel {

namespace {

enum ByteKind : unsigned char { dropped = 0, white = 1, ordinary = 2, sequence_lead = 4 };

struct ByteTable {
    std::array<unsigned char, 256> kind;
    std::array<char, 256> folded;
};

constexpr ByteTable make_byte_table()
{
    ByteTable table{};
    for (int b = 0; b < 256; ++b) {
        table.kind[b] = ordinary;
        table.folded[b] = static_cast<char>(b >= 'A' && b <= 'Z' ? b - 'A' + 'a' : b);
    }
    table.kind[0] = dropped;
    for (unsigned char b : {' ', '\t', '\n', '\r', '\f'})
        table.kind[b] = white;
    for (unsigned char b : {0xC2, 0xE2, 0xEF})
        table.kind[b] = sequence_lead;
    return table;
}

constexpr ByteTable byte_table = make_byte_table();

enum class Rendered { as_text, as_space, as_nothing };

// How a browser renders the complete sequence (U+00A0, U+2000-U+200A, U+2028, U+2029, U+202F,
// U+205F as a space; U+00AD, U+200B-U+200D, U+2060, U+FEFF as nothing).
Rendered rendering(const unsigned char *s, std::size_t length)
{
    if (length == 2) {
        if (s[1] == 0xA0)
            return Rendered::as_space;
        return s[1] == 0xAD ? Rendered::as_nothing : Rendered::as_text;
    }
    if (s[0] == 0xEF)
        return s[1] == 0xBB && s[2] == 0xBF ? Rendered::as_nothing : Rendered::as_text;
    if (s[1] == 0x80) {
        if (s[2] <= 0x8A || s[2] == 0xA8 || s[2] == 0xA9 || s[2] == 0xAF)
            return Rendered::as_space;
        if (s[2] >= 0x8B && s[2] <= 0x8D)
            return Rendered::as_nothing;
    }
    if (s[1] == 0x81 && s[2] == 0x9F)
        return Rendered::as_space;
    if (s[1] == 0x81 && s[2] == 0xA0)
        return Rendered::as_nothing;
    return Rendered::as_text;
}

const unsigned char *first_white(const unsigned char *at, const unsigned char *end)
{
    while (at < end && byte_table.kind[*at] != white)
        ++at;
    return at;
}

// Writes [at, end) up to the first lead byte of a sequence and returns where it stopped; space is
// whether the text written last ends with one. Stores unconditionally and advances by flags: a
// space is written only for the first white byte of a run, nothing for a NUL.
const unsigned char *write_bytes(const unsigned char *at, const unsigned char *end, char *&out,
                                 unsigned &space)
{
    for (; at < end; ++at) {
        unsigned kind = byte_table.kind[*at];
        if (kind == sequence_lead)
            break;
        unsigned is_white = kind & white;
        unsigned is_text = kind >> 1;
        *out = is_text ? byte_table.folded[*at] : ' ';
        out += is_text | (is_white & ~space & 1u);
        space = (space | is_white) & ~is_text & 1u;
    }
    return at;
}

// Writes the sixteen bytes at at to out, lower-cased, if they are in the scoring's form once
// lower-cased: no NUL, no lead byte of a sequence, no white space but single ' ' bytes, and none
// of those right after a space already written. Returns whether it wrote them; the byte loop
// takes a block that fails, so what is written is the same either way.
bool write_plain_block(const unsigned char *at, char *out, unsigned &space)
{
#if defined(__SSE2__)
    auto bytes = [](char value) { return _mm_set1_epi8(value); };
    __m128i block = _mm_loadu_si128(reinterpret_cast<const __m128i *>(at));
    __m128i spaces = _mm_cmpeq_epi8(block, bytes(' '));
    __m128i up_to_space = _mm_cmpeq_epi8(_mm_min_epu8(block, bytes(' ')), block);
    __m128i leads = _mm_or_si128(
        _mm_cmpeq_epi8(block, bytes(static_cast<char>(0xC2))),
        _mm_or_si128(_mm_cmpeq_epi8(block, bytes(static_cast<char>(0xE2))),
                     _mm_cmpeq_epi8(block, bytes(static_cast<char>(0xEF)))));
    auto space_bits = static_cast<unsigned>(_mm_movemask_epi8(spaces));
    auto decided_bytes =
        static_cast<unsigned>(_mm_movemask_epi8(_mm_or_si128(_mm_andnot_si128(spaces, up_to_space), leads)));
    if (decided_bytes != 0 || (space_bits & ((space_bits << 1) | space)) != 0)
        return false;
    __m128i upper = _mm_and_si128(_mm_cmpgt_epi8(block, bytes('A' - 1)),
                                  _mm_cmplt_epi8(block, bytes('Z' + 1)));
    __m128i folded = _mm_add_epi8(block, _mm_and_si128(upper, bytes('a' - 'A')));
    _mm_storeu_si128(reinterpret_cast<__m128i *>(out), folded);
    space = space_bits >> 15;
    return true;
#else
    (void)at;
    (void)out;
    (void)space;
    return false;
#endif
}

}  // namespace

void PageTextWriter::begin(std::string &out)
{
    page_ = &out;
    if (!started_) {
        out += ' ';
        page_at_space_ = true;
        started_ = true;
    }
}

void PageTextWriter::text(const char *bytes, std::size_t size)
{
    if (hidden_ && !apart_)
        return;
    Sink to = sink();
    auto at = reinterpret_cast<const unsigned char *>(bytes);
    const unsigned char *end = at + size;
    while (at < end) {
        if (sequence_length_ > 0) {
            at = continue_sequence(to, at);
            continue;
        }
        // Text apart waits for the next space of the page.
        bool apart_waits = to == Sink::page && apart_pending();
        const unsigned char *limit = apart_waits ? first_white(at, end) : end;
        at = write_run(to, at, limit);
        if (at == end)
            break;
        if (byte_table.kind[*at] == white) {
            write_space(to);
        } else {
            sequence_[0] = *at;
            sequence_length_ = 1;
            sequence_needed_ = *at == 0xC2 ? 2 : 3;
        }
        ++at;
    }
    if (to == Sink::held_apart && held_apart_.size() > max_held_apart)
        spill_held_apart();
}

// Writes [at, end) up to the first lead byte of a sequence; returns where it stopped. Blocks of
// sixteen bytes that need no decision are written whole, the others a byte at a time.
const unsigned char *PageTextWriter::write_run(Sink to, const unsigned char *at,
                                               const unsigned char *end)
{
    std::string &text = buffer(to);
    std::size_t base = text.size();
    text.resize(base + static_cast<std::size_t>(end - at));
    char *out = text.data() + base;
    char *const first = out;
    unsigned space = at_space(to);
    while (at < end) {
        if (end - at >= 16 && write_plain_block(at, out, space)) {
            at += 16;
            out += 16;
            continue;
        }
        const unsigned char *block_end = end - at > 16 ? at + 16 : end;
        const unsigned char *stop = write_bytes(at, block_end, out, space);
        if (stop < block_end) {
            at = stop;
            break;
        }
        at = block_end;
    }
    text.resize(base + static_cast<std::size_t>(out - first));
    at_space(to) = space != 0;
    return at;
}

const unsigned char *PageTextWriter::continue_sequence(Sink to, const unsigned char *at)
{
    if ((*at & 0xC0) != 0x80) {
        end_sequence(to);
        return at;
    }
    sequence_[sequence_length_++] = *at;
    if (sequence_length_ < sequence_needed_)
        return at + 1;
    Rendered rendered = rendering(sequence_, sequence_length_);
    if (rendered == Rendered::as_text) {
        end_sequence(to);
    } else {
        sequence_length_ = 0;
        if (rendered == Rendered::as_space)
            write_space(to);
    }
    return at + 1;
}

// Writes the held bytes as they are: they are ordinary text.
void PageTextWriter::end_sequence(Sink to)
{
    buffer(to).append(reinterpret_cast<const char *>(sequence_), sequence_length_);
    at_space(to) = false;
    sequence_length_ = 0;
}

void PageTextWriter::write_space(Sink to)
{
    if (to == Sink::page && apart_pending()) {
        write_held_apart();
        return;
    }
    if (!at_space(to)) {
        buffer(to) += ' ';
        at_space(to) = true;
    }
}

// The text apart that waited for the word it interrupted: written after that word, between spaces.
void PageTextWriter::write_held_apart()
{
    std::string &page = *page_;
    if (!page_at_space_)
        page += ' ';
    std::size_t length = held_apart_.size();
    while (length > 0 && held_apart_[length - 1] == ' ')
        --length;
    page.append(held_apart_, 0, length);
    page += ' ';
    page_at_space_ = true;
    held_apart_.clear();
    held_at_space_ = true;
}

// Text apart too long to hold: written where it stands, and the rest of it after it.
void PageTextWriter::spill_held_apart()
{
    std::string &page = *page_;
    if (!page_at_space_)
        page += ' ';
    page += held_apart_;
    page_at_space_ = held_at_space_;
    held_apart_.clear();
    held_at_space_ = true;
    apart_direct_ = true;
}

void PageTextWriter::interrupt()
{
    if (sequence_length_ > 0)
        end_sequence(sink());
}

void PageTextWriter::boundary()
{
    interrupt();
    write_space(Sink::page);
}

void PageTextWriter::set_hidden(bool hidden)
{
    if (hidden != hidden_)
        interrupt();
    hidden_ = hidden;
}

void PageTextWriter::begin_apart()
{
    interrupt();
    apart_ = true;
    apart_direct_ = held_apart_.empty() && page_at_space_;
    if (!apart_direct_)
        write_space(Sink::held_apart);
}

void PageTextWriter::end_apart()
{
    interrupt();
    write_space(apart_direct_ ? Sink::page : Sink::held_apart);
    apart_ = false;
}

void PageTextWriter::finish()
{
    interrupt();
    apart_ = false;
    if (!held_apart_.empty())
        write_held_apart();
    write_space(Sink::page);
    std::string kept = std::move(held_apart_);
    kept.clear();
    *this = PageTextWriter{};
    held_apart_ = std::move(kept);
}

}  // namespace vetrel
