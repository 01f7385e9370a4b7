// HTML to text: tags, named and numeric references, hidden text and gaps, the buffer contract,
// hostile pages, the log lines, and the exported string helpers. A plain per-tag implementation
// of the walk (below, test code only) is the oracle for generated pages.
#include <algorithm>
#include <cstring>
#include <random>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "test_support.h"
#include "vetrel/html_text.h"

namespace {

using namespace std::string_literals;
using vetrel::test::LogCapture;

// Converts text through the C interface and checks the buffer contract: the text at the start,
// zeros up to the old length, the byte after the old length untouched.
std::string convert(const std::string &text)
{
    // One byte longer than the input: the '#' sits just past the length passed in, so a write
    // beyond that length changes it and fails the check below. It also means data() points at real
    // storage when the text is empty.
    std::vector<char> buffer(text.begin(), text.end());
    buffer.push_back('#');
    // The length goes in as the number of input bytes and comes back as the number of text bytes,
    // so it has to be a separate variable; text.size() keeps the old value for the checks.
    int length = static_cast<int>(text.size());
    ConvertHTMLToText(buffer.data(), &length);
    EXPECT_GE(length, 0);
    EXPECT_LE(static_cast<std::size_t>(length), text.size());
    EXPECT_EQ(buffer.back(), '#');
    // Stops at the first non-zero byte, so a bad megabyte page gives one failure and not a
    // million. ADD_FAILURE lets the caller still compare the returned text.
    for (std::size_t k = static_cast<std::size_t>(length); k < text.size(); ++k)
        if (buffer[k] != '\0') {
            ADD_FAILURE() << "byte " << k << " after the text is not zero";
            break;
        }
    return std::string(buffer.data(), static_cast<std::size_t>(length));
}

// Both texts are std::string because pages and results may hold NUL bytes, which a C string would
// cut off. The name becomes part of the test's name, so it must be unique and use only letters,
// digits and underscores.
struct Case {
    const char *name;
    std::string html;
    std::string text;
};

// GoogleTest finds this by argument lookup and uses it when it describes a parameter;
// PrintToString escapes NUL and control bytes in the page.
void PrintTo(const Case &c, std::ostream *out) { *out << testing::PrintToString(c.html); }

class Conversion : public testing::TestWithParam<Case> {};

TEST_P(Conversion, GivesTheText) { EXPECT_EQ(convert(GetParam().html), GetParam().text); }

// Rows with a NUL need the s suffix, or the string ends there. "\x0c" "A" is split so that the hex
// escape does not swallow the A. References keep the low eight bits: 321 - 256 = 65 gives "A".
// Only 1023 digits count: 1021 zeros and "65" fill that exactly, while after 1022 zeros only the 6
// fits, giving "\x06". 1023 nines give 255, because 10^1023 is a multiple of 256.
const Case conversion_cases[] = {
    {"plain_text_unchanged", "nothing to see here", "nothing to see here"},
    {"empty", "", ""},
    {"tags_dropped", "<html><b>bold</b> and <i>it</i></html>", "bold and it"},
    {"amp", "a &amp; b", "a & b"},
    {"entity_case_ignored", "&LT;b&gt;", "<b>"},
    {"quot_and_nbsp", "&quot;x&QUOT;&nbsp;y&NBSP;", "\"x\" y "},
    {"unknown_entity_kept", "&copy; 2026", "&copy; 2026"},
    {"lone_ampersand", "a & b", "a & b"},
    {"semicolon_too_far", "&ampxx;", "&ampxx;"},
    {"ampersand_at_end", "a&", "a&"},
    {"decimal_references", "&#65;&#66;", "AB"},
    {"reference_ended_by_tag", "&#65<b>x", "Ax"},
    {"reference_low_eight_bits", "&#321;", "A"},
    {"hex_reference_not_decoded", "&#x41;", "x41;"},
    {"reference_ending_char_dropped", "&#65 b", "Ab"},
    {"reference_without_digits", "&#;", ";"},
    {"reference_open_at_end", "ab&#65", "ab"},
    {"reference_ended_by_reference", "&#12&#65;", "\x0c" "A"},
    {"reference_ended_by_high_byte", "\x80&#65\xff;", "\x80" "A;"},
    {"reference_value_zero", "a&#0;b", "a\0b"s},
    {"named_inside_reference", "&#&amp;x", "&x"},
    {"unknown_entity_inside_reference", "&#&zz;", "\0z;"s},
    {"white_font", "<font color=white>hidden</font>shown", " shown"},
    {"white_font_hex_upper_tag", "<FONT COLOR=\"#ffffff\">x</FONT>y", " y"},
    {"white_font_spaced", "<font color = white >hidden</font>z", " z"},
    {"white_font_line_breaks", "<font\r\ncolor=\r\nFFFFFF>hidden</font>z", " z"},
    {"white_font_space_after_lt", "< font color=white>hidden</font>z", "hiddenz"},
    {"hidden_up_to_next_tag_only", "<font color=white>x<b>y</b></font>", " y"},
    {"hidden_text_skips_references", "<font color=white>&#65;&amp;<b>y", " y"},
    {"hidden_at_end", "a<font color=white>hidden", "a"},
    {"other_font_colour_shown", "<font color=red>red</font>", "red"},
    {"small_font", "<font style=font-size:1px>tiny</font>x", "x"},
    {"small_font_twelve_px", "<font style=font-size:12px>tiny</font>x", "x"},
    {"small_font_quoted_spaced", "<font style = \"font-size : 2pt\">tiny</font>x", "x"},
    {"font_size_five_shown", "<font style=font-size:5px>big</font>x", "bigx"},
    {"size_without_font_style_shown", "<font size:1>t</font>", "t"},
    {"noframes", "<noframes>alternative</noframes>rest", "rest"},
    {"noframes_upper", "<NOFRAMES>alternative</NOFRAMES>rest", "rest"},
    {"gap_of_spaces_dropped", "<p>a</p> <p>b</p>", "ab"},
    {"gap_with_line_breaks_dropped", "<p>a</p>\r\n  \n<p>b</p>", "ab"},
    {"gap_without_space_kept", "<p>a</p>\r\n<p>b</p>", "a\r\nb"},
    {"gap_with_text_kept", "<p>a</p> x <p>b</p>", "a x b"},
    {"spaces_at_end_kept", "<p>a</p>  ", "a  "},
    {"unterminated_tag_dropped", "abc<b", "abc"},
    {"lt_inside_tag", "a<b<c>d", "ad"},
    {"nul_ends_tag_text", "<f\0ont color=white>a<b>c"s, "ac"},
    {"nul_and_high_bytes_in_text", "a\0\xfe\x80z"s, "a\0\xfe\x80z"s},
    {"reference_of_1023_digits", "&#" + std::string(1021, '0') + "65;", "A"},
    {"digits_after_1023rd_dropped", "&#" + std::string(1022, '0') + "65;", "\x06"},
    {"many_digits_no_overflow", "&#" + std::string(5000, '9') + ";", std::string(1, '\xff')},
};

INSTANTIATE_TEST_SUITE_P(HtmlText, Conversion, testing::ValuesIn(conversion_cases),
                         [](const testing::TestParamInfo<Case> &param) {
                             return param.param.name;
                         });

// ---- the walk, literally: a fresh tag buffer per tag and the rebuilding passes ----

bool trailing_space(char c) { return c == '\t' || c == '\n' || c == ' ' || c == '\r'; }

// ASCII only and independent of the locale, so bytes from 0x80 up pass through unchanged.
char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; }

// A plain substring test with both sides lowered. The pattern is taken by value so it can be
// lowered in place.
bool contains_nocase(const std::string &text, std::string pattern)
{
    std::string lowered = text;
    std::transform(lowered.begin(), lowered.end(), lowered.begin(), lower);
    std::transform(pattern.begin(), pattern.end(), pattern.begin(), lower);
    return lowered.find(pattern) != std::string::npos;
}

// The two ends differ: only spaces and tabs go at the front, while CR and LF go at the back as
// well. So "\nkeep" stays whole, but "keep\n" loses its line feed.
void plain_trim(std::string &s)
{
    std::size_t start = 0;
    while (start < s.size() && (s[start] == ' ' || s[start] == '\t'))
        ++start;
    s.erase(0, start);
    while (!s.empty() && trailing_space(s.back()))
        s.pop_back();
}

// With '=' on "a = b = ": the first '=' trims the rest to "b =", then loses the blank before it,
// giving "a=b ="; the second loses its blank too, giving "a=b=".
void plain_remove_spaces(std::string &s, char x)
{
    for (std::size_t p = s.find(x); p != std::string::npos; p = s.find(x, p + 1)) {
        // Only a space directly after x starts the removal; a tab there stays. Once started, the
        // trim covers the whole rest of the string, so blanks at its very end disappear too.
        if (p + 1 < s.size() && s[p + 1] == ' ') {
            std::string rest = s.substr(p + 1);
            plain_trim(rest);
            s = s.substr(0, p + 1) + rest;
        }
        if (p > 0 && s[p - 1] == ' ') {
            std::size_t q = p;
            while (q > 0 && trailing_space(s[q - 1]))
                --q;
            s.erase(q, p - q);
            // x has moved left to q. The next search starts from p + 1, so without this it would
            // skip characters that moved down with it.
            p = q;
        }
    }
}

// ordinary lets the following text through; white and hiding both drop the text up to the next
// '<', and white leaves one space in its place.
enum class Kind { ordinary, white, hiding };

// t begins with '<' and has no '>'. It is a copy because the passes rewrite it. For example <font
// style = "font-size : 2pt" becomes <font style="font-size:2pt", which then matches both the style
// and the size patterns.
Kind plain_classify(std::string t)
{
    for (char x : {'=', ':', '"', ' '})
        plain_remove_spaces(t, x);
    // Looks at the single character after '<', so "< font color=white" is no font tag and its text
    // is shown.
    bool font = t.size() >= 2 && lower(t[1]) == 'f';
    if (font && (contains_nocase(t, "color=white") || contains_nocase(t, "color=\"#FFFFFF\"") ||
                 contains_nocase(t, "color=FFFFFF") || contains_nocase(t, "color=#FFFFFF")))
        return Kind::white;
    // The sizes are matched as substrings, so "size:1" also catches "size:12", and 12px text is
    // hidden while 5px text is shown. Without the "font style=" part a size alone hides nothing.
    if (font &&
        (contains_nocase(t, "font style=\"font-size:") ||
         contains_nocase(t, "font style=font-size:")) &&
        (contains_nocase(t, "size:0") || contains_nocase(t, "size:1") ||
         contains_nocase(t, "size:2")))
        return Kind::hiding;
    // "<noframes" has nine characters, so searching the first nine is a test for a prefix.
    if (contains_nocase(t.substr(0, 9), "<noframes") && t.size() >= 9)
        return Kind::hiding;
    return Kind::ordinary;
}

// One index moves through the page. A '<' handles the whole tag and any hidden text after it, an
// '&' may open a reference or give a named character, and all other bytes go to the open reference
// or to the output.
std::string plain_convert(const std::string &in)
{
    const std::size_t n = in.size();
    std::string out;
    std::string digits;
    bool hide = false, in_number = false, number_ended = true;
    // Reducing at each step keeps the low eight bits without overflow: 321 runs through 3, 32 and
    // 321 % 256 = 65. It stops at the first non-digit, so a collected "&" has the value 0.
    auto emit = [&] {
        unsigned value = 0;
        for (char d : digits) {
            if (d < '0' || d > '9')
                break;
            value = (value * 10 + static_cast<unsigned>(d - '0')) % 256;
        }
        out.push_back(static_cast<char>(value));
    };
    // number_ended is left as it is: it is read only while in_number is set, and opening a
    // reference resets it.
    auto close_number = [&] {
        in_number = false;
        digits.clear();
    };
    std::size_t i = 0;
    while (i < n) {
        char c = in[i];
        if (c == '<') {
            // A blank gap is hidden only as far as the next tag, so each '<' switches the text
            // back on.
            hide = false;
            // n + 1 zeros leave a terminator after even the longest tag, which c_str() below
            // relies on.
            std::string tag(n + 1, '\0');
            std::size_t t = 0;
            while (true) {
                while (i < n && in[i] != '>') {
                    // Line breaks inside a tag count as spaces, so a font tag spread over several
                    // lines still normalises to "color=FFFFFF".
                    tag[t++] = in[i] == '\r' || in[i] == '\n' ? ' ' : in[i];
                    ++i;
                }
                // A tag that never closes ends the whole conversion, and nothing of it is written:
                // "abc<b" gives "abc".
                if (i >= n)
                    return out;
                // c_str() cuts the tag at its first NUL, so "<f\0ont color=white>" is judged as
                // "<f" and hides nothing.
                Kind kind = plain_classify(tag.c_str());
                if (kind == Kind::ordinary)
                    break;
                // The hidden text is skipped without decoding its references. The tag that ends it
                // is read by this same inner loop, so several hiding tags in a row work.
                ++i;
                while (i < n && in[i] != '<')
                    ++i;
                if (i >= n)
                    return out;
                // Comes after the end check on purpose: hidden text that runs to the end of the
                // page leaves no space, so "a<font color=white>hidden" gives "a".
                if (kind == Kind::white)
                    out.push_back(' ');
                tag.assign(n + 1, '\0');
                t = 0;
            }
            // i is at the '>' here. The text up to the next '<' is dropped if it holds only
            // spaces, CR and LF with at least one space. "\r\n" alone is kept, as is a gap with a
            // tab in it, or blanks with no tag after them.
            std::size_t next = in.find('<', i + 1);
            if (i + 1 < n && in[i + 1] != '<' && next != std::string::npos) {
                std::string gap = in.substr(i + 1, next - i - 1);
                if (gap.find_first_not_of(" \r\n") == std::string::npos &&
                    gap.find(' ') != std::string::npos)
                    hide = true;
            }
            ++i;
            continue;
        }
        bool as_text = false;
        if (c == '&') {
            // Opens a reference and steps over both characters. Nothing is written yet, so a page
            // that ends here, or after the digits, loses the reference: "ab&#65" gives "ab".
            if (i + 1 < n && in[i + 1] == '#') {
                in_number = true;
                number_ended = false;
                digits.clear();
                i += 2;
                continue;
            }
            std::size_t semicolon = std::string::npos;
            // Five places are enough for the longest name: in "&quot;" the semicolon is at offset
            // 5. In "&ampxx;" it is at offset 6, so the text stays as it is.
            for (std::size_t k = 1; k <= 5 && i + k < n; ++k)
                if (in[i + k] == ';') {
                    semicolon = i + k;
                    break;
                }
            bool matched = false;
            if (semicolon != std::string::npos) {
                const std::pair<std::string, char> names[] = {
                    {"&nbsp", ' '}, {"&quot;", '"'}, {"&amp;", '&'}, {"&lt;", '<'}, {"&gt;", '>'}};
                // The piece compared is as long as the name, so containing it means being equal
                // apart from case. "&nbsp" needs no semicolon in the table, since one was already
                // found within five places and can only follow directly.
                for (const auto &[name, replacement] : names)
                    if (!matched && contains_nocase(in.substr(i, name.size()), name) &&
                        in.size() - i >= name.size()) {
                        // Written straight to the output even while a numeric reference is open,
                        // and that reference stays open: in "&#&amp;x" the '&' comes out first,
                        // then x ends the empty reference and is written, giving "&x".
                        out.push_back(replacement);
                        i = semicolon + 1;
                        matched = true;
                    }
            }
            if (matched)
                continue;
            as_text = true;
        }
        // An '&' taken as text does not end the reference but is collected as if it were a digit.
        // In "&#&zz;" the first z then ends it, the value is 0 and that z is lost, which gives
        // "\0z;".
        if (in_number && !as_text && (c == ';' || c < '0' || c > '9'))
            number_ended = true;
        if (in_number && !number_ended) {
            // Digits past the 1023rd are consumed but have no effect on the value.
            if (digits.size() < 1023)
                digits.push_back(c);
            // '<' and '&' have branches of their own that would never write the pending digits, so
            // the reference is closed one character early: "&#65<b>x" gives "Ax".
            if (i + 1 < n && (in[i + 1] == '<' || in[i + 1] == '&')) {
                emit();
                close_number();
            }
        } else if (in_number) {
            // The character that ends a reference is used up if there were digits, even when it is
            // no semicolon: "&#65 b" gives "Ab". Without digits the character itself is written,
            // so "&#x41;" gives "x41;".
            if (!digits.empty())
                emit();
            else
                out.push_back(c);
            close_number();
        } else if (!hide) {
            // Reached only when no reference is open. A blank that ends an empty reference is
            // written even in a hidden gap: "&#<b> <i>" gives one space.
            out.push_back(c);
        }
        ++i;
    }
    return out;
}

// Pages built from the pieces that matter to the walk, with NUL and high bytes among them.
std::string generated_page(std::mt19937 &random)
{
    // Many pieces are fragments, such as "&am;", "<f" or "&#6", so that joining them at random
    // produces tags and references that are broken, nested or cut off.
    static const std::vector<std::string> pieces = {
        "<", ">", "&", "#", ";", "&#", "&amp;", "&nbsp", "&LT;", "&gt;", "&quot;", "&am;", " ",
        "  ", "\r", "\n", "\t", "=", ":", "\"", "f", "F", "n", "font", "<font ", "<noframes>",
        "color", "=white", "#ffffff", "FFFFFF", " style", "font-size", "size:1", "size:5", "12",
        "0", "7", "a", "xyz", "\0"s, "\xff", "\x80", "<p>", "</p>", "< ", "<f",
        "<font color=white>",
        "<font style=\"font-size:0\">", "<FONT COLOR = \"#FFFFFF\" >", "> <", ">\r\n <", "&#6"};
    std::uniform_int_distribution<std::size_t> count(0, 40);
    std::uniform_int_distribution<std::size_t> pick(0, pieces.size() - 1);
    std::string page;
    for (std::size_t k = count(random); k > 0; --k)
        page += pieces[pick(random)];
    return page;
}

TEST(HtmlTextOracle, GeneratedPagesGiveThePlainWalksText)
{
    // A fixed seed makes the pages repeatable with the same standard library. The assertion prints
    // the page with its bytes escaped, so a failing one can be copied into the table above.
    std::mt19937 random(20261214);
    for (int round = 0; round < 30000; ++round) {
        std::string page = generated_page(random);
        ASSERT_EQ(convert(page), plain_convert(page)) << testing::PrintToString(page);
    }
}

// Text runs are crossed many bytes at a time: a run ends at its first '<' or '&' wherever that
// falls, and one that reaches the end of the page ends there, at every start alignment.
TEST(HtmlTextOracle, LongTextRunsEndAtTheirFirstMarkup)
{
    const std::string run = "plain words of a paragraph that runs on without any markup at all";
    for (const char *markup : {"<p>", "&amp;", "&#65;", "<", "&", ""}) {
        for (std::size_t lead = 0; lead < 20; ++lead) {
            for (std::size_t at = 0; at <= 40; ++at) {
                std::string page = run.substr(0, lead) + "<b>" + run.substr(0, at) + markup + run;
                ASSERT_EQ(convert(page), plain_convert(page)) << testing::PrintToString(page);
                std::string cut = run.substr(0, at) + markup;
                ASSERT_EQ(convert(cut), plain_convert(cut)) << testing::PrintToString(cut);
            }
        }
    }
}

TEST(HtmlTextOracle, NormalisationMatchesTheRebuildingPasses)
{
    std::mt19937 random(7);
    // Space is listed twice to make runs of blanks more likely. There is no NUL, so comparing as a
    // C string below covers the whole result.
    const std::string alphabet = "  \t\r\n=:\"ab";
    std::uniform_int_distribution<std::size_t> length(0, 24);
    std::uniform_int_distribution<std::size_t> pick(0, alphabet.size() - 1);
    for (int round = 0; round < 30000; ++round) {
        std::string text;
        for (std::size_t k = length(random); k > 0; --k)
            text += alphabet[pick(random)];
        for (const char *byte : {"=", ":", "\"", " "}) {
            // Each byte starts again from the same unnormalised text, so the four passes are
            // checked apart from each other.
            std::string expected = text;
            plain_remove_spaces(expected, byte[0]);
            std::vector<char> buffer(text.begin(), text.end());
            buffer.push_back('\0');
            RemoveSpacesBeforeAndAfterByte(buffer.data(), byte);
            ASSERT_EQ(std::string(buffer.data()), expected)
                << testing::PrintToString(text) << " around '" << byte << "'";
        }
    }
}

// ---- hostile pages: these finish at once when the walk is linear and stay inside the buffer ----

TEST(HtmlTextHostile, LongUnfinishedPieces)
{
    const std::size_t mib = 1 << 20;
    EXPECT_EQ(convert("ab<" + std::string(mib, 'x')), "ab");
    EXPECT_EQ(convert("ab<font color=white>" + std::string(mib, 'x')), "ab");
    // A '<' inside a tag is ordinary tag text, so the whole megabyte is a single unfinished tag.
    EXPECT_EQ(convert(std::string(mib, '<')), "");

    // Each "&#" reopens the reference while it is still without digits, so nothing is written
    // until "65;" completes the last one.
    std::string repeated_references;
    for (std::size_t k = 0; k < mib / 2; ++k)
        repeated_references += "&#";
    EXPECT_EQ(convert(repeated_references), "");
    EXPECT_EQ(convert(repeated_references + "65;"), "A");

    // Long tags that need the normalisation: one pass per character must stay linear.
    std::string spaced_tag = "<f";
    // Four characters a quarter of a million times make a tag of one MiB in which nearly every
    // character is a separator or a blank next to one. Moving the rest of the tag for each of them
    // would take quadratic time.
    for (std::size_t k = 0; k < mib / 4; ++k)
        spaced_tag += " = :";
    EXPECT_EQ(convert(spaced_tag + " color = white>hidden<b>x"), " x");
    EXPECT_EQ(convert(spaced_tag + ">shown"), "shown");
    EXPECT_EQ(convert("<font " + std::string(mib, ' ') + "color=white>h<b>x"), " x");
}

TEST(HtmlTextHostile, TagDensePageKeepsTextBetweenTags)
{
    std::string page;
    std::string text;
    for (int k = 0; k < 50000; ++k) {
        // Each gap between tags holds a space but also letters, so none is dropped. There is
        // nothing between "</span>" and the next "<span", so the words run together in the
        // expected text.
        page += "<span class=c>word " + std::to_string(k % 10) + "</span>";
        text += "word " + std::to_string(k % 10);
    }
    EXPECT_EQ(convert(page), text);
}

TEST(HtmlTextContract, NegativeLengthOrNullLeavesEverythingAlone)
{
    char buffer[] = "<b>x</b>";
    int length = -1;
    // A negative length must come back as it was, with the markup still in the buffer.
    ConvertHTMLToText(buffer, &length);
    EXPECT_EQ(length, -1);
    EXPECT_STREQ(buffer, "<b>x</b>");
    ConvertHTMLToText(nullptr, &length);
    ConvertHTMLToText(buffer, nullptr);
    EXPECT_STREQ(buffer, "<b>x</b>");
}

TEST(HtmlTextLog, LinesOfACompleteAndAnInterruptedWalk)
{
    LogCapture log(7);
    // The page has 3 + 5 + 4 + 5 = 17 bytes and gives 10 bytes of text, the two numbers expected
    // in the log lines below.
    EXPECT_EQ(convert("<b>hello</b>world"), "helloworld");
    for (const char *line : {"DestBuf start location After alloc ================",
                             "buffer size================17 \n",
                             "value of i and destbufferlen after for = 17 and == 10\n",
                             "DestBuf start location Before free == ",
                             "inside ConvertHTMLToText 1.10\n"})
        EXPECT_TRUE(log.contains(line)) << line << "\n" << log.text();
    // Has to come before the second conversion, which writes this very line.
    EXPECT_FALSE(log.contains("value of i at break"));

    // The unfinished tag stops the walk at the end of the input, i = 5, with the two bytes "ab"
    // written.
    EXPECT_EQ(convert("ab<cd"), "ab");
    EXPECT_TRUE(log.contains("%0Avalue of i at break = 5\n")) << log.text();
    EXPECT_TRUE(log.contains("value of i and destbufferlen after for = 5 and == 2\n"));
}

// ---- the exported helpers ----

TEST(HtmlTextHelpers, Ifpresent1)
{
    // The result is the zero-based position of the first match, ignoring case, or -1. "CA" in
    // "abcabc" is found at 2.
    struct {
        const char *text, *pattern;
        int position;
    } cases[] = {
        {"<Font Color=White", "color=white", 6}, {"abc", "abcd", -1}, {"abcabc", "CA", 2},
        {"abc", "x", -1},                        {"", "a", -1},
    };
    for (const auto &c : cases)
        EXPECT_EQ(ifpresent1(c.text, c.pattern), c.position) << c.text << " / " << c.pattern;
}

TEST(HtmlTextHelpers, Processmystring1)
{
    // last is the index of the last character kept, not a length: "ab c" gives 3. It is 0 for one
    // character as well as for none, so only the text tells these two apart.
    struct {
        const char *before, *after;
        int last;
    } cases[] = {
        {"  \tab c\t\r\n ", "ab c", 3}, {"x", "x", 0}, {" \t ", "", 0}, {"", "", 0},
        {"\nkeep", "\nkeep", 4},  // a line feed at the start is no leading blank
    };
    for (const auto &c : cases) {
        std::string text = c.before;
        EXPECT_EQ(processmystring1(text.data()), c.last) << c.before;
        // The helper shortens the text in place, but the std::string keeps its old size, so the
        // comparison has to stop at the NUL as a C string does.
        EXPECT_STREQ(text.c_str(), c.after) << c.before;
    }
    EXPECT_EQ(processmystring1(nullptr), 0);
}

TEST(HtmlTextHelpers, RemoveSpacesAroundEachByte)
{
    // The first two rows differ only in the '>': a blank at the very end of the string is trimmed
    // along with the rest, while one before '>' stays.
    struct {
        const char *before, *byte, *after;
    } cases[] = {
        {"<font color = white ", "=", "<font color=white"},
        {"<font color = white >", "=", "<font color=white >"},
        {"a  b   c", " ", "a b c"},
        {"a = b = ", "=", "a=b="},
        {"k :\tv", ":", "k:\tv"},  // only a space after it starts the removal
        {" =x", "=", "=x"},
        {"none here", "=", "none here"},
    };
    for (const auto &c : cases) {
        std::string text = c.before;
        RemoveSpacesBeforeAndAfterByte(text.data(), c.byte);
        EXPECT_STREQ(text.c_str(), c.after) << c.before;
    }
}

TEST(HtmlTextHelpers, CheckForHREFLink)
{
    // The length is where the link is appended and comes back as the new end: 3 + 9 link
    // characters + 1 space = 13. On success the tag text is also moved up to start at HREF.
    // Without a value after the '=' both stay as they were.
    struct {
        const char *tag;
        const char *output_after;
        int length_after;
        const char *tag_after;
    } cases[] = {
        {"a HREF=http://x/", "ab http://x/ ", 13, "HREF=http://x/"},
        {"a title=x", "ab ", 3, "a title=x"},
        {"a href", "ab ", 3, "a href"},
        {"a href=", "ab ", 3, "a href="},
        {"", "ab ", 3, ""},
    };
    for (const auto &c : cases) {
        char output[64] = "ab ";
        int length = 3;
        std::string tag = c.tag;
        CheckForHREFLink(tag.data(), output, &length);
        EXPECT_EQ(length, c.length_after) << c.tag;
        EXPECT_EQ(std::string(output, static_cast<std::size_t>(length)), c.output_after) << c.tag;
        // The output must end in a NUL that the length does not count.
        EXPECT_EQ(output[length], '\0') << c.tag;
        EXPECT_STREQ(tag.c_str(), c.tag_after) << c.tag;
    }
}

}  // namespace
