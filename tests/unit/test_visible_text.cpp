// The text a browser shows of a page, as the phrase scoring reads it: tables of pages and their
// text for each rule (markup, comments, raw text, references, normalisation, hidden text, plain
// text), and every page of those tables cut at every position and into single bytes.
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "visible_text.h"

namespace {

using namespace std::string_literals;
using vetrel::VisibleText;

// Feeds the whole page as one piece, and gives the result that the tests on cut pages compare
// with. finish is needed even then: what waits for more input, such as the &amp without semicolon
// at the end of "x &amp", is settled only there.
std::string convert(std::string_view page, VisibleText::Markup markup = VisibleText::Markup::html)
{
    VisibleText converter(markup);
    std::string text;
    converter.feed(page, text);
    converter.finish(text);
    return text;
}

std::string repeat(std::string_view unit, int times)
{
    std::string text;
    for (int k = 0; k < times; ++k)
        text += unit;
    return text;
}

// The name becomes part of the test name, so it may hold only letters, digits and underscores and
// must be unique within its table. The page is a std::string because some pages contain NUL bytes.
struct Case {
    const char *name;
    std::string page;
    std::string text;
};

// GoogleTest finds this by argument lookup, so it must stay in the namespace of Case. A failure
// then shows the page with its control bytes escaped.
void PrintTo(const Case &c, std::ostream *out) { *out << testing::PrintToString(c.page); }

std::string case_name(const testing::TestParamInfo<Case> &info) { return info.param.name; }

// The text starts and ends with one blank, even for an empty page. Block elements and br put a
// blank between words, while inline and unknown elements put nothing, so "<b>po</b>ker" is one
// word. A < opens a tag only before a letter, / or the like; before a blank, a digit or the end it
// is text. An unfinished tag or comment at the end is dropped. Outside svg a CDATA section is a
// comment that ends at the first >, so "a<![CDATA[x>y]]>b" leaves "ay]]>b"; inside svg it is text
// up to "]]>".
const Case markup_cases[] = {
    {"empty_page", "", " "},
    {"inline_elements_join", "<b>po</b>ker <i>a</i><span>b</span><a href=x>c</a>", " poker abc "},
    {"block_elements_part", "<p>a</p><p>b</p><div>c</div>d<li>e<td>f<tr>g<h1>h</h1>i", " a b c d e f g h i "},
    {"br_parts", "a<br>b<br/>c</br>d", " a b c d "},
    {"letters_lowered", "<P>Hello WORLD</P>", " hello world "},
    {"lt_space_is_text", "a < b and c > d", " a < b and c > d "},
    {"lt_digit_is_text", "I <3 you, 1<2", " i <3 you, 1<2 "},
    {"lt_at_end_is_text", "a <", " a < "},
    {"end_tag_open_at_end_is_text", "a </", " a </ "},
    {"gt_in_quoted_attribute", "<a title=\"x>y\" href='>'>link</a>", " link "},
    {"unquoted_attribute", "<a href=/x?a=1&b=2>q</a>", " q "},
    {"unfinished_tag_dropped", "text<b class=\"x", " text "},
    {"empty_end_tag_dropped", "a</>b", " ab "},
    {"end_tag_with_space_is_bogus_comment", "a</ x>b", " ab "},
    {"end_tag_with_digit_is_bogus_comment", "a</3 x>b", " ab "},
    {"unknown_element_inline", "po<my-widget data-x=1>k</my-widget>er", " poker "},
    {"attribute_without_value", "<input disabled>x<option selected>y", " x y "},
    {"uppercase_tags", "<DIV>a</DIV><B>b</B>", " a b "},
    {"comment", "a<!-- <p>not</p> -->b", " ab "},
    {"comment_with_dashes_inside", "a<!-- x -- y --- z -->b", " ab "},
    {"comment_abrupt_close", "a<!-->b<!--->c", " abc "},
    {"comment_bang_close", "a<!-- x --!>b", " ab "},
    {"comment_bang_not_close", "a<!-- x --! y -->b", " ab "},
    {"comment_unterminated", "a<!-- never closed", " a "},
    {"doctype", "<!DOCTYPE html PUBLIC \"-//W3C//DTD HTML 4.01//EN\">a", " a "},
    {"processing_instruction", "<?xml version=\"1.0\"?>a", " a "},
    {"markup_declaration_bogus", "a<!x y>b<!-x>c", " abc "},
    {"cdata_outside_foreign_is_comment", "a<![CDATA[x>y]]>b", " ay]]>b "},
    {"cdata_in_svg_is_text", "<svg><![CDATA[x]y]]z]]></svg>", " x]y]]z "},
    {"svg_self_closing", "a<svg><rect/><title>t</title></svg>b", " a t b "},
};

// The text of script and style is kept, but it must not cut a word: "po<script>x()</script>ker
// and" gives "poker x() and", the script waiting until the word is over. Only an end tag with the
// full name closes the element, so </scripts> is script text. After "<!--" a second <script> makes
// the next </script> text as well, whereas without it the first </script> still closes. References
// are decoded in title and textarea but not in script, style or xmp. Inside svg a script is
// ordinary markup.
const Case raw_text_cases[] = {
    {"script_text_kept", "a <script>if (a<b) x = \"<p>\";</script> b", " a if (a<b) x = \"<p>\"; b "},
    {"script_does_not_cut_a_word", "po<script>x()</script>ker and", " poker x() and "},
    {"empty_script_joins_word", "po<script></script>ker", " poker "},
    {"script_end_tag_with_attributes", "<script>x</script foo=\">\">y", " x y "},
    {"script_end_tag_needs_its_name", "<script>a</scripts>b</scr>c</script>d", " a</scripts>b</scr>c d "},
    {"script_escape", "<script><!-- a </script> b", " <!-- a b "},
    {"script_double_escape", "<script><!--<script>x</script>y--></script>z", " <!--<script>x</script>y--> z "},
    {"style_text_kept", "<style>p{color:red}</style>a", " p{color:red} a "},
    {"title_references_decoded", "<title>Fish &amp; Chips</title>body", " fish & chips body "},
    {"textarea_tags_are_text", "<textarea><b>&lt;x</b></textarea>", " <b><x</b> "},
    {"xmp_shown_raw", "<xmp><b>x</b></xmp>", " <b>x</b> "},
    {"noframes_hidden", "a<noframes>alt <b>text</b></noframes>b", " a b "},
    {"noscript_is_markup", "<noscript><p>enable <b>js</b></p></noscript>", " enable js "},
    {"plaintext_takes_the_rest", "a<plaintext><b>x</plaintext>", " a <b>x</plaintext> "},
    {"script_in_svg_is_markup", "<svg><script><b>a</b></script></svg>", " a "},
    {"unterminated_script", "a <script>var x", " a var x "},
    {"raw_end_tag_at_end", "<style>x</sty", " x</sty "},
};

// A number ends at the first character that is no digit of its base: "&#x70oker" is 0x70 and then
// "oker". Numbers 128 to 159 are read as Windows-1252, so 128 is the euro sign, and 0x81,
// undefined there, stays U+0081. Zero, surrogates and values that are too large or overflow each
// give U+FFFD. Older names work without a semicolon and match by longest prefix: "&notit;" is the
// not sign and "it;", but "&notin;" is a name of its own. Literals are split after "\xa9" because
// a hex escape would swallow the digits of 2024.
const Case reference_cases[] = {
    {"decimal", "&#112;oker &#80;", " poker p "},
    {"hex", "&#x70;oker &#X50;&#x6f;", " poker po "},
    {"without_semicolon", "&#x70oker &#112 x", " poker p x "},
    {"utf8", "&#233;&#x20AC;&#x1F600;", " \xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80 "},
    {"windows_1252_range", "&#128;&#x99;&#150;", " \xe2\x82\xac\xe2\x84\xa2\xe2\x80\x93 "},
    {"undefined_windows_1252_kept", "&#x81;", " \xc2\x81 "},
    {"invalid_values", "&#0;&#xD800;&#x110000;&#99999999999999;", " \xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd "},
    {"no_digits", "&#; &#x; &#xg &#", " &#; &#x; &#xg &# "},
    {"named", "&lt;b&gt; &quot;q&quot; &apos;", " <b> \"q\" ' "},
    {"named_latin1", "caf&eacute; &Eacute; &copy; &reg; &frac12;", " caf\xc3\xa9 \xc3\x89 \xc2\xa9 \xc2\xae \xc2\xbd "},
    {"named_typographic", "&ndash;&mdash;&lsquo;&rsquo;&ldquo;&rdquo;&hellip;&euro;&trade;",
     " \xe2\x80\x93\xe2\x80\x94\xe2\x80\x98\xe2\x80\x99\xe2\x80\x9c\xe2\x80\x9d\xe2\x80\xa6\xe2\x82\xac\xe2\x84\xa2 "},
    {"legacy_names_without_semicolon", "&amp &lt3 &copy2024 &AMP", " & <3 \xc2\xa9" "2024 & "},
    {"new_names_need_semicolon", "&hellip &euro x", " &hellip &euro x "},
    {"longest_legacy_prefix", "&notit; &notin;", " \xc2\xacit; \xe2\x88\x89 "},
    {"longest_name", "&CounterClockwiseContourIntegral;", " \xe2\x88\xb3 "},
    {"name_case_matters", "&Amp; &AMP;", " &amp; & "},
    {"unknown_name", "&zzz; & x &;", " &zzz; & x &; "},
    {"decoded_markup_is_text", "&lt;b&gt;x&lt;/b&gt;", " <b>x</b> "},
    {"decoded_letters_lowered", "&#x50;&#79;KER", " poker "},
    {"decoded_space_folds", "a&#32;&#10; &#9;b", " a b "},
    {"reference_at_end", "x &#65", " x a "},
    {"named_at_end", "x &amp", " x & "},
    {"ampersand_at_end", "x &", " x & "},
    {"over_long_name", "&" + std::string(40, 'a') + ";", " &" + std::string(40, 'a') + "; "},
};

// Runs of white space become one blank, and no-break and fixed-width spaces count as white space.
// Soft hyphens, zero-width characters and the byte order mark vanish, so a word split by them is
// whole again. Only ASCII letters are lowered. The bytes of a zero-width space parted by a tag do
// not join up and are kept, as is a sequence cut off by the end. The page with NUL bytes needs the
// s suffix, as a plain literal would end at the first NUL.
const Case normalisation_cases[] = {
    {"white_space_folds", "a \t\r\n\f b\n\nc", " a b c "},
    {"leading_and_trailing_white_space", "\n  a  \n", " a "},
    {"nul_dropped", "po\0ker <b\0>x"s, " poker x "},
    {"only_ascii_lowered", "\xc3\x89T\xc3\x89", " \xc3\x89t\xc3\x89 "},
    {"nbsp_is_a_space", "a&nbsp;b\xc2\xa0" "c&#160;d", " a b c d "},
    {"invisible_characters_dropped", "po&shy;ker po\xc2\xadker po\xe2\x80\x8bker po&zwj;ker \xef\xbb\xbfx",
     " poker poker poker poker x "},
    {"fixed_width_spaces", "a\xe2\x80\x83" "b\xe2\x80\xaf" "c&thinsp;d", " a b c d "},
    {"other_utf8_kept", "\xe2\x80\x94\xc2\xa9\xef\xbc\xa1", " \xe2\x80\x94\xc2\xa9\xef\xbc\xa1 "},
    {"sequence_broken_by_markup", "a\xe2<b>\x80\x8b", " a\xe2\x80\x8b "},
    {"truncated_sequence_at_end", "a\xc2", " a\xc2 "},
    {"block_between_spaces", " a <p> b </p> ", " a b "},
};

// Text is hidden below 3px after conversion: 2pt is about 2.67px and hidden, 3px is shown. Only
// font sizes set in a style hide; colour, display:none and the hidden attribute do not. Hiding
// ends where the element ends, including the implied end of p, li and td, and a readable size
// inside shows its text again. Sizes relative to zero stay zero, while 3em within 2px is 6px and
// shows. Script text is kept even inside a hidden element. Where a style is too long or the
// nesting too deep, the text is shown.
const Case hidden_cases[] = {
    {"font_size_zero", "a<span style=\"font-size:0\">hidden</span>b", " ab "},
    {"font_size_zero_any_unit", "<span style='font-size: 0em'>x</span><i style=\"FONT-SIZE:0.0%\">y</i><b style=font-size:0px>z</b>v", " v "},
    {"font_size_under_3px", "<span style=\"font-size:2px\">x</span><span style=\"font-size:2.9px\">y</span>v", " v "},
    {"font_size_under_3pt", "<span style=\"font-size:2pt\">x</span><span style=\"font-size:0.5mm\">y</span>v", " v "},
    {"readable_sizes_shown", "<span style=\"font-size:24px\">a</span> <span style=\"font-size:12px\">b</span> "
     "<span style=\"font-size:3px\">c</span> <span style=\"font-size:1em\">d</span> "
     "<span style=\"font-size:small\">e</span> <span style=\"font-size:calc(0px + 1em)\">f</span>",
     " a b c d e f "},
    {"colour_not_hidden", "<font color=white>a</font> <span style=\"color:#fff;background:#fff\">b</span>", " a b "},
    {"other_styles_not_hidden", "<div style=\"display:none\">a</div><span hidden>b</span>", " a b "},
    {"font_size_attribute_not_hidden", "<font size=1>a</font> <font size=0>b</font>", " a b "},
    {"later_declaration_wins", "<span style=\"font-size:0;font-size:16px\">a</span>"
     "<span style=\"font-size:16px;font-size:0\">b</span>c", " ac "},
    {"important_wins", "<span style=\"font-size:0 !important; font-size:16px\">a</span>c", " c "},
    {"font_shorthand", "<span style=\"font: 0/0 a\">a</span><span style=\"font:bold 700 1px serif\">b</span>"
     "<span style=\"font: italic 12px/30px Georgia\">c</span>", " c "},
    {"comment_separates_tokens", "<span style=\"font-size:0/**/px\">a</span><span style=\"font-size:/**/0\">b</span>", " a "},
    {"invalid_sizes_shown", "<span style=\"font-size:-1px\">a</span><span style=\"font-size:0 px\">b</span>"
     "<span style=\"font-size:2\">c</span><span style=\"font-size:5.px\">d</span>", " abcd "},
    {"hidden_to_the_end_of_the_element", "<span style=\"font-size:0\">x<b>y</b>z</span>shown", " shown "},
    {"nested_same_name", "<div style=\"font-size:0\">x<div>y</div>z</div>shown", " shown "},
    {"readable_size_inside_shows", "<div style=\"font-size:0\">x<span style=\"font-size:16px\">shown</span>y</div>", " shown "},
    {"relative_size_of_zero_stays_hidden", "<div style=\"font-size:0\"><h1>x</h1><small>y</small><span style=\"font-size:2em\">z</span></div>a", " a "},
    {"relative_size_of_tiny_shows", "<div style=\"font-size:2px\"><h1>x</h1><span style=\"font-size:3em\">y</span></div>", " x y "},
    {"form_controls_have_their_own_size", "<div style=\"font-size:0\"><textarea>t</textarea><button>b</button>x</div>", " t b "},
    {"font_size_attribute_inside_shows", "<div style=\"font-size:0\"><font size=3>a</font>x</div>", " a "},
    {"paragraph_ends_at_next_paragraph", "<p style=\"font-size:0\">x<p>shown", " shown "},
    {"paragraph_ends_at_block", "<p style=\"font-size:0\">x<div>shown</div>", " shown "},
    {"list_item_ends_at_next_item", "<ul><li style=\"font-size:0\">x<li>shown</ul>", " shown "},
    {"cell_ends_at_next_cell", "<table><tr><td style=\"font-size:0\">x<td>a<tr><td>b</table>", " a b "},
    {"unmatched_end_tag_ends_hiding", "<div><span style=\"font-size:0\">x</div>shown", " shown "},
    {"void_element_inside", "<span style=\"font-size:0\">x<br><img src=a>y</span>shown", " shown "},
    {"void_element_hides_nothing", "<img style=\"font-size:0\">shown<br style=\"font-size:0\">too", " shown too "},
    {"self_closing_html_element_still_open", "<span style=\"font-size:0\"/>x</span>shown", " shown "},
    {"self_closing_foreign_element_closed", "<svg><g style=\"font-size:0\"/><text>shown</text></svg>", " shown "},
    {"script_inside_hidden_scored", "<span style=\"font-size:0\">x<script>code()</script>y</span>", " code() "},
    {"references_inside_hidden_dropped", "<span style=\"font-size:0\">&amp;&#65;</span>a", " a "},
    {"hidden_text_cuts_no_word", "po<span style=\"font-size:0\"> x </span>ker", " poker "},
    {"first_style_attribute_counts", "<span style=\"color:red\" style=\"font-size:0\">a</span>", " a "},
    {"style_of_end_tag_ignored", "<b>a</b style=\"font-size:0\">b", " ab "},
    {"over_long_style_shown", "<span style=\"font-size:0;" + std::string(5000, ' ') + "\">a</span>", " a "},
    {"deep_nesting_ends_hiding", "<span style=\"font-size:0\">" + repeat("<i>", 300) + "x", " x "},
};

// In plain mode tags and references are ordinary characters. Lowering, folding of white space and
// dropping of NUL still apply, as do the blanks at both ends.
const Case plain_cases[] = {
    {"markup_is_text", "<b>A &amp; B</b>", " <b>a &amp; b</b> "},
    {"white_space_and_nul", "  x\0\t\tY  "s, " x y "},
    {"empty", "", " "},
};

// Each table has a fixture class of its own because GoogleTest ties an instantiation to the
// fixture, and the class name then tells in the test name which group of rules failed. The classes
// carry no state.
class Markup : public testing::TestWithParam<Case> {};
class RawText : public testing::TestWithParam<Case> {};
class References : public testing::TestWithParam<Case> {};
class Normalisation : public testing::TestWithParam<Case> {};
class HiddenText : public testing::TestWithParam<Case> {};
class PlainText : public testing::TestWithParam<Case> {};

TEST_P(Markup, GivesTheText) { EXPECT_EQ(convert(GetParam().page), GetParam().text); }
TEST_P(RawText, GivesTheText) { EXPECT_EQ(convert(GetParam().page), GetParam().text); }
TEST_P(References, GivesTheText) { EXPECT_EQ(convert(GetParam().page), GetParam().text); }
TEST_P(Normalisation, GivesTheText) { EXPECT_EQ(convert(GetParam().page), GetParam().text); }
TEST_P(HiddenText, GivesTheText) { EXPECT_EQ(convert(GetParam().page), GetParam().text); }
// The only group converted in plain mode, which is why its table is also kept out of all_cases.
TEST_P(PlainText, GivesTheText)
{
    EXPECT_EQ(convert(GetParam().page, VisibleText::Markup::plain), GetParam().text);
}

// A test is named after its suite and case, such as VisibleText/Markup.GivesTheText/br_parts, so
// one row of a table can be run by itself with a filter. A new row needs no other change.
INSTANTIATE_TEST_SUITE_P(VisibleText, Markup, testing::ValuesIn(markup_cases), case_name);
INSTANTIATE_TEST_SUITE_P(VisibleText, RawText, testing::ValuesIn(raw_text_cases), case_name);
INSTANTIATE_TEST_SUITE_P(VisibleText, References, testing::ValuesIn(reference_cases), case_name);
INSTANTIATE_TEST_SUITE_P(VisibleText, Normalisation, testing::ValuesIn(normalisation_cases), case_name);
INSTANTIATE_TEST_SUITE_P(VisibleText, HiddenText, testing::ValuesIn(hidden_cases), case_name);
INSTANTIATE_TEST_SUITE_P(VisibleText, PlainText, testing::ValuesIn(plain_cases), case_name);

// Script text held aside until the word it interrupted ends is bounded: a longer script is
// written where it stands, so the word is cut but nothing is lost or grows without end.
TEST(VisibleTextApart, LongScriptInsideAWordIsWrittenWhereItStands)
{
    // Taken from the limit itself, so the script stays ten bytes too long if the limit is changed.
    std::string script(vetrel::PageTextWriter::max_held_apart + 10, 'x');
    EXPECT_EQ(convert("po<script>" + script + "</script>ker"), " po " + script + " ker ");
    // Two short scripts within one word are both held and follow it in page order, each set off by
    // blanks.
    EXPECT_EQ(convert("po<script>a</script>k<style>b</style>er c"), " poker a b c ");
}

TEST(VisibleTextReuse, FinishStartsANewPage)
{
    VisibleText converter(VisibleText::Markup::html);
    std::string first;
    // The page breaks off inside a script, after the start of an escape and in the middle of a
    // reference. If finish left any of this behind, the next page would be read as script text,
    // with its tags and "&amp;" shown as they stand.
    converter.feed("<script>x<!-- <span style=\"font-size:0\"><noframes>&am", first);
    converter.finish(first);
    std::string second;
    converter.feed("<p>next &amp; page</p>", second);
    converter.finish(second);
    // Only the second text is checked; the first serves to leave the converter in the middle of
    // things.
    EXPECT_EQ(second, " next & page ");
}

TEST(VisibleTextReuse, OutputIsAppended)
{
    VisibleText converter(VisibleText::Markup::html);
    std::string text = "kept";
    converter.feed("<b>A</b>", text);
    converter.finish(text);
    // Neither call clears the string it is given: the text of the page, with its own leading
    // blank, goes behind what was there.
    EXPECT_EQ(text, "kept a ");
}

// ---- the same text however the page is cut ----

std::vector<Case> all_cases()
{
    // The plain pages are left out, as the callers convert these cases as HTML, which would read
    // the tags of plain pages as markup.
    std::vector<Case> cases;
    cases.insert(cases.end(), std::begin(markup_cases), std::end(markup_cases));
    cases.insert(cases.end(), std::begin(raw_text_cases), std::end(raw_text_cases));
    cases.insert(cases.end(), std::begin(reference_cases), std::end(reference_cases));
    cases.insert(cases.end(), std::begin(normalisation_cases), std::end(normalisation_cases));
    cases.insert(cases.end(), std::begin(hidden_cases), std::end(hidden_cases));
    return cases;
}

// The cuts are offsets from the start of the page. They must not fall and must not pass its end: a
// smaller cut would wrap the length cut - from, and substr throws for a start beyond the end.
// Equal cuts are allowed and feed an empty piece.
std::string convert_in_pieces(std::string_view page, const std::vector<std::size_t> &cuts,
                              VisibleText::Markup markup = VisibleText::Markup::html)
{
    VisibleText converter(markup);
    std::string text;
    std::size_t from = 0;
    for (std::size_t cut : cuts) {
        converter.feed(page.substr(from, cut - from), text);
        from = cut;
    }
    // The rest after the last cut is fed as well, so n cuts make n + 1 pieces. A cut at the very
    // end makes this last piece empty.
    converter.feed(page.substr(from), text);
    converter.finish(text);
    return text;
}

TEST(VisibleTextPieces, EveryCutGivesTheSameText)
{
    for (const Case &c : all_cases()) {
        // Compared with the uncut conversion and not with the expected text of the table, so a
        // failure here speaks of cutting alone and a wrong rule is reported by its own test.
        std::string whole = convert(c.page);
        // Cuts at 0 and at the size are included, and feed an empty piece before or after the
        // whole page. A page of n bytes is converted n + 1 times, so the time grows with the
        // square of its length; keep very long pages out of the tables.
        for (std::size_t cut = 0; cut <= c.page.size(); ++cut)
            ASSERT_EQ(convert_in_pieces(c.page, {cut}), whole) << c.name << " cut at " << cut;
    }
}

TEST(VisibleTextPieces, SingleBytesGiveTheSameText)
{
    for (const Case &c : all_cases()) {
        std::vector<std::size_t> cuts;
        // Cuts from 1 to size - 1 give pieces of exactly one byte: "a <" is cut at 1 and 2. This
        // puts a break at every position at once, so anything recognised over several bytes must
        // survive many calls of feed. An empty page gets no cuts and a single empty piece.
        for (std::size_t at = 1; at < c.page.size(); ++at)
            cuts.push_back(at);
        EXPECT_EQ(convert_in_pieces(c.page, cuts), convert(c.page)) << c.name;
    }
    // The same check for plain mode, whose pages need the other converter setting on both sides of
    // the comparison.
    for (const Case &c : plain_cases) {
        std::vector<std::size_t> cuts;
        for (std::size_t at = 1; at < c.page.size(); ++at)
            cuts.push_back(at);
        EXPECT_EQ(convert_in_pieces(c.page, cuts, VisibleText::Markup::plain),
                  convert(c.page, VisibleText::Markup::plain))
            << c.name;
    }
}

TEST(VisibleTextPieces, EmptyPiecesChangeNothing)
{
    std::string_view page = "a<b>c</b>&amp;<script>d</script>e";
    // Cut 3 falls after "a<b", inside the tag, so the empty pieces arrive while a tag is
    // unfinished and must not be taken for the end of the page. Of the seven pieces only two hold
    // bytes, and the last, empty one comes after the whole page.
    EXPECT_EQ(convert_in_pieces(page, {0, 0, 3, 3, 3, page.size()}), convert(page));
}

}  // namespace
