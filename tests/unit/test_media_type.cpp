// The media type a browser takes from a response's Content-Type fields, what the filter does with
// a body of each type, and which unlabelled bodies a browser would show as text.
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "header_lines.h"
#include "media_type.h"

namespace {

using namespace std::string_literals;
using vetrel::Rendering;
using vetrel::ResponseMediaType;
using Kind = ResponseMediaType::Kind;
using vetrel::test::Header;

// Lets a failed comparison print a word instead of an enum's number. The switch has no default, so
// a compiler can warn when a new kind is missing here.
const char *kind_name(Kind kind)
{
    switch (kind) {
    case Kind::absent:
        return "absent";
    case Kind::known:
        return "known";
    case Kind::conflicting:
        return "conflicting";
    }
    return "?";
}

// A response header with these fields between its status line and its empty line.
std::vector<std::string> response(const std::vector<std::string> &fields)
{
    std::vector<std::string> lines{"HTTP/1.1 200 OK\r\n"};
    for (const std::string &field : fields)
        lines.push_back(field + "\r\n");
    lines.emplace_back("\r\n");
    return lines;
}

// The header is gone when this returns and callers still compare essence, so the result has to
// hold its own text and not point into the lines.
ResponseMediaType read_type(const std::vector<std::string> &lines)
{
    Header header(lines);
    return vetrel::response_media_type(header.first());
}

// fields are written without line ends, which response() adds. essence is empty for both absent
// and conflicting, so only kind tells those two apart.
struct TypeCase {
    const char *name;
    std::vector<std::string> fields;
    Kind kind;
    const char *essence;
};

// Runs each row through response() and read_type(); the trace puts the row's name into the failure
// message, as all rows share the same two checks.
void expect_types(const std::vector<TypeCase> &cases)
{
    for (const TypeCase &c : cases) {
        SCOPED_TRACE(c.name);
        ResponseMediaType type = read_type(response(c.fields));
        EXPECT_STREQ(kind_name(type.kind), kind_name(c.kind));
        EXPECT_EQ(type.essence, c.essence);
    }
}

TEST(ResponseMediaType, OneValue)
{
    // In the row with the escaped quote, \" must not end the string: if it did, the comma after it
    // would split the value and image/png would make the result conflicting. The last two rows,
    // with white space before the colon, hold a single type and are still conflicting rather than
    // absent, so rendering_of treats their bodies as documents instead of sniffing them or going
    // by the type given.
    expect_types({
        {"no Content-Type", {"Content-Length: 5"}, Kind::absent, ""},
        {"plain", {"Content-Type: text/html"}, Kind::known, "text/html"},
        {"name and type in any case", {"content-TYPE: Text/HTML"}, Kind::known, "text/html"},
        {"no space after the colon", {"Content-Type:image/png"}, Kind::known, "image/png"},
        {"parameters dropped", {"Content-Type: text/html; charset=utf-8"}, Kind::known,
         "text/html"},
        {"white space around type and parameters", {"Content-Type: \t text/html \t ; charset=utf-8 "},
         Kind::known, "text/html"},
        {"an empty parameter list", {"Content-Type: text/html;"}, Kind::known, "text/html"},
        {"quoted parameter", {"Content-Type: text/html; charset=\"utf-8\""}, Kind::known,
         "text/html"},
        {"a comma inside quotes splits nothing", {"Content-Type: text/html; x=\"a, image/png\""},
         Kind::known, "text/html"},
        {"an escaped quote does not close the string",
         {"Content-Type: text/html; x=\"a\\\", image/png; y=\""}, Kind::known, "text/html"},
        {"structured suffix", {"Content-Type: application/XHTML+xml"}, Kind::known,
         "application/xhtml+xml"},
        {"empty value", {"Content-Type:"}, Kind::absent, ""},
        {"blank value", {"Content-Type:  \t "}, Kind::absent, ""},
        {"parameters alone", {"Content-Type: ; charset=utf-8"}, Kind::absent, ""},
        {"no subtype", {"Content-Type: text"}, Kind::absent, ""},
        {"empty subtype", {"Content-Type: text/"}, Kind::absent, ""},
        {"empty type", {"Content-Type: /html"}, Kind::absent, ""},
        {"space before the slash", {"Content-Type: text /html"}, Kind::absent, ""},
        {"space inside the subtype", {"Content-Type: text/ht ml"}, Kind::absent, ""},
        {"a quote in the type", {"Content-Type: \"text/html\""}, Kind::absent, ""},
        {"a byte beyond ASCII", {"Content-Type: t\xC3\xA9xt/html"}, Kind::absent, ""},
        {"any type", {"Content-Type: */*"}, Kind::absent, ""},
        {"other fields that begin alike", {"Content-Types: text/html", "X-Content-Type: text/html"},
         Kind::absent, ""},
        {"white space before the colon", {"Content-Type : image/png"}, Kind::conflicting, ""},
        {"a tab before the colon", {"Content-Type\t: text/html"}, Kind::conflicting, ""},
    });
}

// A browser takes the last piece that names a type; the filter refuses a header whose pieces
// name different types, since it and a browser could then judge different ones.
TEST(ResponseMediaType, SeveralValuesInOneLine)
{
    expect_types({
        {"two types", {"Content-Type: text/html, text/plain"}, Kind::conflicting, ""},
        {"the same type twice", {"Content-Type: text/html, TEXT/HTML; charset=utf-8"}, Kind::known,
         "text/html"},
        {"an empty piece names no type", {"Content-Type: text/html, "}, Kind::known, "text/html"},
        {"any type names no type", {"Content-Type: */*, image/png"}, Kind::known, "image/png"},
        {"an unparseable piece names no type", {"Content-Type: image/png, bogus"}, Kind::known,
         "image/png"},
        {"only empty pieces", {"Content-Type: , ,"}, Kind::absent, ""},
    });
}

TEST(ResponseMediaType, SeveralLines)
{
    // Separate lines follow the same rule as pieces of one line. Where an open quote swallows the
    // same type, both readings give text/html, so the result is known. A line that starts with
    // white space continues the field above it: "image/png" followed by " , text/html" reads as
    // two types and conflicts, while an empty field followed by "\ttext/html" gets its type from
    // the continuation.
    expect_types({
        {"the first and the last differ", {"Content-Type: text/html", "Content-Type: video/mp4"},
         Kind::conflicting, ""},
        {"the same type with other parameters and case",
         {"Content-Type: text/html; charset=utf-8", "content-type: TEXT/HTML; charset=latin1"},
         Kind::known, "text/html"},
        {"an empty line names no type", {"Content-Type: image/png", "Content-Type:"}, Kind::known,
         "image/png"},
        {"an empty line first", {"Content-Type:", "Content-Type: image/png"}, Kind::known,
         "image/png"},
        {"nothing but unparseable lines", {"Content-Type:", "Content-Type: bogus"}, Kind::absent,
         ""},
        {"another field between them",
         {"Content-Type: text/html", "Content-Length: 5", "Content-Type: image/gif"},
         Kind::conflicting, ""},
        // Joined into one value, the open quote swallows the second line: a browser that joins
        // the lines sees */* (no type), one that reads each line sees text/html.
        {"an open quote runs into the next line",
         {"Content-Type: */*; x=\"", "Content-Type: text/html"}, Kind::conflicting, ""},
        {"an open quote that swallows the same type",
         {"Content-Type: text/html; x=\"", "Content-Type: text/html"}, Kind::known, "text/html"},
        {"a continuation line adds a type", {"Content-Type: image/png", " , text/html"},
         Kind::conflicting, ""},
        {"a continuation line holds the type", {"Content-Type:", "\ttext/html"}, Kind::known,
         "text/html"},
        {"a continuation line holds the parameters", {"Content-Type: text/html", " ; charset=utf-8"},
         Kind::known, "text/html"},
    });
}

TEST(ResponseMediaType, ReadsTheNodesAsTheHeaderReaderLeavesThem)
{
    // Unlike TypeCase, lines is the complete header, one string for each node, with the status
    // line and line ends written out. That allows nodes that stop in the middle of a line.
    struct RawCase {
        const char *name;
        std::vector<std::string> lines;
        Kind kind;
        const char *essence;
    };
    // A node without a line feed is carried on by the next one, so "Conte" and "nt-Type:
    // image/png" make one field. The empty line ends the header, and a Content-Type after it must
    // not count.
    const RawCase cases[] = {
        {"a line cut over two nodes",
         {"HTTP/1.1 200 OK\r\n", "Content-Type: image/", "png\r\n", "\r\n"}, Kind::known,
         "image/png"},
        {"a name cut over two nodes",
         {"HTTP/1.1 200 OK\r\n", "Conte", "nt-Type: image/png\r\n", "\r\n"}, Kind::known,
         "image/png"},
        {"bare line feeds", {"HTTP/1.1 200 OK\n", "Content-Type: text/html\n", "\n"}, Kind::known,
         "text/html"},
        {"nothing after the empty line",
         {"HTTP/1.1 200 OK\r\n", "\r\n", "Content-Type: text/html\r\n"}, Kind::absent, ""},
        {"a last line without its end", {"HTTP/1.1 200 OK\r\n", "Content-Type: text/html"},
         Kind::known, "text/html"},
    };
    for (const RawCase &c : cases) {
        SCOPED_TRACE(c.name);
        ResponseMediaType type = read_type(c.lines);
        EXPECT_STREQ(kind_name(type.kind), kind_name(c.kind));
        EXPECT_EQ(type.essence, c.essence);
    }
}

// The nodes are linked by hand because a list of strings cannot express a node whose text is null.
TEST(ResponseMediaType, StopsAtANodeWithoutText)
{
    std::string status = "HTTP/1.1 200 OK\r\n";
    std::string field = "Content-Type: text/html\r\n";
    std::string later = "Content-Type: image/png\r\n";
    // Built from the last node to the first, since each one takes the address of the next. The
    // strings above own the text and have to outlive the nodes.
    HeaderLine third{later.data(), nullptr};
    HeaderLine failed{nullptr, &third};
    HeaderLine second{field.data(), &failed};
    HeaderLine first{status.data(), &second};
    // Had the walk gone past the node without text, image/png would have been found too and the
    // kind would be conflicting.
    EXPECT_EQ(vetrel::response_media_type(&first), (ResponseMediaType{Kind::known, "text/html"}));
    // A null header gives the same result as a value-initialised one.
    EXPECT_EQ(vetrel::response_media_type(nullptr), ResponseMediaType{});
}

// Serves failure messages in the same way as kind_name.
const char *rendering_name(Rendering rendering)
{
    switch (rendering) {
    case Rendering::document:
        return "document";
    case Rendering::sniff:
        return "sniff";
    case Rendering::other:
        return "other";
    }
    return "?";
}

TEST(Rendering, ByEssence)
{
    struct Row {
        const char *essence;
        Rendering rendering;
    };
    // The near misses show how exact the match is. Anything under text/ is a document, but
    // texts/html is not; +xml and +json count as endings, so image/svg, application/xml-dtd and
    // application/jsonp fall under other.
    const Row rows[] = {
        {"text/html", Rendering::document},
        {"text/plain", Rendering::document},
        {"text/css", Rendering::document},
        {"text/xml", Rendering::document},
        {"text/x-anything", Rendering::document},
        {"application/xhtml+xml", Rendering::document},
        {"image/svg+xml", Rendering::document},
        {"application/xml", Rendering::document},
        {"application/rss+xml", Rendering::document},
        {"application/json", Rendering::document},
        {"application/ld+json", Rendering::document},
        {"application/javascript", Rendering::document},
        {"application/x-javascript", Rendering::document},
        {"application/ecmascript", Rendering::document},
        {"unknown/unknown", Rendering::sniff},
        {"application/unknown", Rendering::sniff},
        {"*/*", Rendering::sniff},
        {"image/png", Rendering::other},
        {"image/svg", Rendering::other},
        {"video/mp4", Rendering::other},
        {"audio/mpeg", Rendering::other},
        {"font/woff2", Rendering::other},
        {"application/octet-stream", Rendering::other},
        {"application/pdf", Rendering::other},
        {"application/zip", Rendering::other},
        {"application/xml-dtd", Rendering::other},
        {"application/jsonp", Rendering::other},
        {"multipart/x-mixed-replace", Rendering::other},
        {"texts/html", Rendering::other},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.essence);
        EXPECT_STREQ(rendering_name(vetrel::rendering_of({Kind::known, row.essence})),
                     rendering_name(row.rendering));
    }
    // Without a type the body itself has to decide. With conflicting types the body is treated as
    // a document, the result that holds whichever of the types a browser picks.
    EXPECT_EQ(vetrel::rendering_of({Kind::absent, ""}), Rendering::sniff);
    EXPECT_EQ(vetrel::rendering_of({Kind::conflicting, ""}), Rendering::document);
}

// The responses that the substring test on the first line misjudged.
TEST(Rendering, OfWholeHeaders)
{
    // Joins both steps, from the fields of a header to the rendering, where ByEssence tests the
    // second step alone.
    struct Row {
        const char *name;
        std::vector<std::string> fields;
        Rendering rendering;
    };
    // The last two rows name image/png first. They end as documents because their types conflict,
    // not because text/html was chosen.
    const Row rows[] = {
        {"capital letters", {"Content-Type: TEXT/HTML"}, Rendering::document},
        {"no Content-Type", {}, Rendering::sniff},
        {"XHTML", {"Content-Type: application/xhtml+xml; charset=utf-8"}, Rendering::document},
        {"SVG", {"Content-Type: image/svg+xml"}, Rendering::document},
        {"a first line of another type",
         {"Content-Type: image/png", "Content-Type: text/html"}, Rendering::document},
        {"two types in one line", {"Content-Type: image/png, text/html"}, Rendering::document},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_STREQ(rendering_name(vetrel::rendering_of(read_type(response(row.fields)))),
                     rendering_name(row.rendering));
    }
}

// Kept in capitals, with lower() making the other form. Some entries begin others, such as "<B"
// with "<BODY" and "<BR", so a match has to look at the byte after the tag as well.
constexpr std::string_view html_openings[] = {
    "<!DOCTYPE HTML", "<HTML", "<HEAD", "<SCRIPT", "<IFRAME", "<H1",    "<DIV",  "<FONT", "<TABLE",
    "<A",             "<STYLE", "<TITLE", "<B",     "<BODY",   "<BR",  "<P",    "<!--",
};

// Changes only ASCII capitals and does not depend on the locale; "<!DOCTYPE HTML" becomes
// "<!doctype html", with its signs and space as they were.
std::string lower(std::string_view text)
{
    std::string lowered(text);
    for (char &c : lowered)
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
    return lowered;
}

// Each opening ends in a space or '>' to count; a binary byte further on shows whether it did,
// since a body without one is plain text anyway.
TEST(SniffsAsText, EveryHtmlOpeningInBothCasesWithAndWithoutItsEnd)
{
    for (std::string_view opening : html_openings) {
        // "<!--" has no letters, so both rounds test the same string for it.
        for (const std::string &tag : {std::string(opening), lower(opening)}) {
            SCOPED_TRACE(tag);
            EXPECT_TRUE(vetrel::sniffs_as_text(tag + ">\x01"));
            EXPECT_TRUE(vetrel::sniffs_as_text(tag + " x\x01"));
            // White space before the tag is skipped, in each of the five forms given here.
            EXPECT_TRUE(vetrel::sniffs_as_text(" \t\n\r\f" + tag + ">\x01"));
            // For "<B" this is "<Bx>": no opening matches, the check falls through to the bytes,
            // and \x01 makes the body binary. The two lines below show that a tab or a slash after
            // the tag does not end it either.
            EXPECT_FALSE(vetrel::sniffs_as_text(tag + "x>\x01"));
            EXPECT_FALSE(vetrel::sniffs_as_text(tag + "\t>\x01"));
            EXPECT_FALSE(vetrel::sniffs_as_text(tag + "/>\x01"));
        }
    }
}

TEST(SniffsAsText, Signatures)
{
    // bytes is a std::string so that it can hold a NUL. Rows that contain one use the s suffix,
    // because a plain literal would be cut at the first NUL.
    struct Row {
        const char *name;
        std::string bytes;
        bool text;
    };
    // The rows made of plain letters, such as "GIF87a plain letters" and "BM are two letters",
    // have no binary byte, so only the signature can make them false. A signature counts from the
    // first byte: " %PDF-1.7" is text. The opposite holds for markup and byte order marks, which
    // win over binary bytes behind them. "\xFE\xFF\0" has just three bytes, so the mark does not
    // count and the NUL decides. In the UTF-8 row the literal is split before "e", which would
    // otherwise be read as part of the hex escape.
    const Row rows[] = {
        {"mixed case", "<hTmL>\x01", true},
        {"vertical tab is no white space before a tag", "\v<html>", false},
        {"a NUL before a tag", "\0<html>"s, false},
        {"XML declaration", "<?xml version=\"1.0\"?>\x01", true},
        {"XML declaration after white space", "\n <?xml\x01", true},
        {"XML declaration in capitals is not one", "<?XML\x01", false},
        {"UTF-16BE byte order mark", "\xFE\xFF\0h\0i"s, true},
        {"UTF-16LE byte order mark", "\xFF\xFEh\0i\0"s, true},
        {"UTF-8 byte order mark before binary bytes", "\xEF\xBB\xBF\x01\x02", true},
        {"a byte order mark needs a fourth byte", "\xFE\xFF\0"s, false},
        {"PDF", "%PDF-1.7\n%\xE2\xE3\n1 0 obj", false},
        {"PDF after white space is plain text", " %PDF-1.7\n", true},
        {"PostScript", "%!PS-Adobe-3.0\n%%Title: page\n", false},
        {"PNG", "\x89PNG\r\n\x1A\n\0\0\0\rIHDR"s, false},
        {"GIF87a", "GIF87a plain letters", false},
        {"GIF89a", "GIF89a plain letters", false},
        {"JPEG", "\xFF\xD8\xFF\xE0", false},
        {"BMP signature in plain letters", "BM are two letters", false},
        {"WebP", "RIFF$$$$WEBPVP8 ", false},
        {"WAVE", "RIFFabcdWAVEfmt ", false},
        {"AVI", "RIFFabcdAVI LIST", false},
        {"AIFF", "FORMabcdAIFFCOMM", false},
        {"ID3-tagged MP3", "ID3 tags", false},
        {"Ogg", "OggS\0\x02"s, false},
        {"ZIP", "PK\x03\x04\x14\0"s, false},
        {"GZIP", "\x1F\x8B\x08\0"s, false},
        {"RAR", "Rar!\x1A\x07\0"s, false},
        {"plain ASCII", "Hello, world.\r\n\tIndented line.\f", true},
        {"UTF-8 text", "Gr\xC3\xBC\xC3\x9F" "e, \xE6\x97\xA5\xE6\x9C\xAC", true},
        {"Latin-1 text", "caf\xE9 cr\xE8me", true},
        {"escape is no binary byte", "\x1B[1mbold\x1B[0m", true},
        {"empty body", "", true},
        {"NUL", "text\0"s, false},
        {"backspace", "text\x08", false},
        {"vertical tab", "text\v", false},
        {"shift out", "text\x0E", false},
        {"substitute", "text\x1A", false},
        {"file separator", "text\x1C", false},
        {"unit separator", "text\x1F", false},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(vetrel::sniffs_as_text(row.bytes), row.text);
    }
}

// Pins the limit from both sides with one binary byte, placed first at the last position that is
// examined and then one position further.
TEST(SniffsAsText, LooksAtTheResourceHeaderOnly)
{
    // One letter short of the limit, so the \x01 appended next lands at index resource_header_size
    // - 1 and is still seen.
    std::string binary_last(vetrel::resource_header_size - 1, 'a');
    binary_last += '\x01';
    EXPECT_FALSE(vetrel::sniffs_as_text(binary_last));
    // Here the letters fill the whole examined part, the \x01 lands at index resource_header_size,
    // and the body counts as text.
    std::string binary_after(vetrel::resource_header_size, 'a');
    binary_after += '\x01';
    EXPECT_TRUE(vetrel::sniffs_as_text(binary_after));

}

}  // namespace
