// The streaming upload detector: form bodies with and without a file part, each cut into two
// pieces at every position and fed one byte at a time, so that no way of cutting the body hides a
// file part or invents one.
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "upload_detector.h"

namespace {

using namespace std::string_literals;
using vetrel::UploadDetector;

// body is a std::string and is fed by its size, because one of the bodies holds a NUL. file is the
// answer expected once the whole body has been fed.
struct BodyCase {
    const char *name;
    std::string body;
    bool file;
};

// The disposition line is passed without its line end, and a Content-Type header follows it, so a
// file name has to be recognised on its own line or a folded continuation of it. The form is left
// open; a case that wants the end adds form_end.
std::string part(const std::string &disposition_line, const std::string &content)
{
    return "--XyZ\r\n" + disposition_line + "\r\nContent-Type: text/plain\r\n\r\n" + content +
           "\r\n";
}

// A part without a file name. It stands ahead of the plain upload to show that an earlier part
// does not disturb the search, and on its own as a form without a file.
const std::string text_field =
    "--XyZ\r\nContent-Disposition: form-data; name=\"note\"\r\n\r\nhello\r\n";
const std::string form_end = "--XyZ--\r\n";

// The cases with a file come first, then those without. The second group holds near misses, where
// "filename=" stands in a value, in another header or after a blank line, or the header name is
// not exact or not at the line start.
std::vector<BodyCase> body_cases()
{
    const std::string file_header = "Content-Disposition: form-data; name=\"up\"; filename=\"a.txt\"";
    // The body with the NUL is written with the s suffix, which keeps the bytes after it; as a
    // plain C string it would end there and lose its file part. "fifilename=" covers a failed
    // match whose last character begins a new one: the third letter is no "l", but it is the "f"
    // of "filename".
    return {
        {"plain upload", text_field + part(file_header, "data") + form_end, true},
        {"header name in lower case",
         part("content-disposition: form-data; name=\"up\"; filename=\"a.txt\"", "data"), true},
        {"parameter in upper case",
         part("Content-Disposition: FORM-DATA; name=\"up\"; FILENAME=\"a.txt\"", "data"), true},
        {"extended file name", part("Content-Disposition: form-data; name=\"up\"; "
                                    "filename*=UTF-8''%E2%82%AC.txt", "data"),
         true},
        {"file name in sections", part("Content-Disposition: form-data; name=\"up\"; "
                                       "filename*0*=UTF-8''a; filename*1=\".txt\"", "data"),
         true},
        {"a NUL ahead of the file part",
         "--XyZ\r\nContent-Disposition: form-data; name=\"note\"\r\n\r\nh\0i\r\n"s +
             part(file_header, "data"),
         true},
        {"an empty file field before a file",
         part("Content-Disposition: form-data; name=\"a\"; filename=\"\"", "") +
             part("Content-Disposition: form-data; name=\"b\"; filename=\"b.png\"", "png"),
         true},
        {"an empty file name counts on its own",
         part("Content-Disposition: form-data; name=\"a\"; filename=\"\"", "") + form_end, true},
        {"no blank after the colon, blanks around '='",
         part("Content-Disposition:form-data; name=\"up\"; filename \t= \"a.txt\"", "data"), true},
        {"blanks before the colon", part("Content-Disposition \t: form-data; filename=a", "d"),
         true},
        {"attachment, and a file name without quotes",
         part("CONTENT-DISPOSITION: Attachment; filename=a.txt", "data"), true},
        {"any disposition type", part("Content-Disposition: x-whatever; filename=a", "d"), true},
        {"a parameter name that ends in filename, after a false start",
         part("Content-Disposition: form-data; name=\"up\"; fifilename=\"a.txt\"", "data"), true},
        {"parameter on a folded continuation line",
         part("Content-Disposition: form-data; name=\"up\";\r\n\tfilename=\"a.txt\"", "data"), true},
        {"bare CR as the line end", "x=1\rContent-Disposition: form-data; filename=a\r", true},
        {"first line of the body", "Content-Disposition: form-data; filename=a", true},
        // The detector does not know the boundary: a field value holding a header line is taken
        // for a header.
        {"header line inside a field value",
         part("Content-Disposition: form-data; name=\"note\"",
              "quoted:\r\nContent-Disposition: form-data; filename=x"),
         true},

        {"form without a file", text_field + form_end, false},
        {"filename= in a field's value",
         part("Content-Disposition: form-data; name=\"note\"", "see filename=report.pdf") +
             form_end,
         false},
        {"filename= starting a value line after the header",
         part("Content-Disposition: form-data; name=\"note\"", "filename=report.pdf"), false},
        {"value line starting with a blank after the header block",
         "--XyZ\r\nContent-Disposition: form-data; name=\"note\"\r\n\r\n filename=x\r\n", false},
        {"a field named filename",
         part("Content-Disposition: form-data; name=\"filename\"", "a.txt"), false},
        {"filename without '='",
         part("Content-Disposition: form-data; name=\"filename_of_the_report\"", "x"), false},
        {"filename in another header",
         "--XyZ\r\nContent-Disposition: form-data; name=\"n\"\r\nContent-Type: text/plain; "
         "filename=a\r\n\r\nx\r\n",
         false},
        {"another header ending in the name",
         "--XyZ\r\nX-Content-Disposition: form-data; filename=a\r\n\r\nx\r\n", false},
        {"header name not at the line start",
         "--XyZ\r\n Content-Disposition: form-data; filename=a\r\n\r\nx\r\n", false},
        {"header name with another character before the colon",
         "Content-Dispositions: form-data; filename=a\r\n", false},
        {"url-encoded form", "name=a&filename=b.txt&x=Content-Disposition:filename=", false},
        {"empty body", "", false},
    };
}

TEST(UploadDetector, FindsAFilePartWhereverTheBodyIsCut)
{
    for (const BodyCase &c : body_cases()) {
        SCOPED_TRACE(c.name);
        // Runs from 0 up to and including the size, so the first or the second piece can be empty.
        // The empty body still gets one round.
        for (std::size_t cut = 0; cut <= c.body.size(); ++cut) {
            // A new detector for each cut, because one that has found a file keeps saying so.
            UploadDetector detector;
            bool first = detector.feed(c.body.data(), cut);
            // feed answers for everything fed so far, so the second result is the answer for the
            // whole body.
            bool both = detector.feed(c.body.data() + cut, c.body.size() - cut);
            ASSERT_EQ(both, c.file) << "cut at " << cut;
            ASSERT_EQ(detector.found(), both);
            // A file reported after the first piece must still be reported after the second.
            ASSERT_TRUE(!first || both);
        }
        // Puts a cut between every two bytes at once, so each step of the matching has to survive
        // from one call to the next.
        UploadDetector byte_by_byte;
        for (char byte : c.body)
            byte_by_byte.feed(std::span<const char>(&byte, 1));
        EXPECT_EQ(byte_by_byte.found(), c.file);
    }
}

TEST(UploadDetector, AnswerHoldsOnceFound)
{
    auto feed = [](UploadDetector &detector, std::string_view text) {
        return detector.feed(std::span<const char>(text.data(), text.size()));
    };
    UploadDetector detector;
    EXPECT_FALSE(detector.found());
    // The piece ends inside "filename", so the answer is still no. The half-matched word has to be
    // remembered until the call that brings "name=".
    EXPECT_FALSE(feed(detector, "--XyZ\r\nContent-Disposition: form-data; name=\"up\"; file"));
    // An empty piece must neither finish nor reset the match in progress.
    EXPECT_FALSE(feed(detector, ""));
    EXPECT_TRUE(feed(detector, "name=\"a\"\r\n"));
    // The blank line ends the header block and plain text follows, which would reset a search
    // still under way but must not take back the answer.
    EXPECT_TRUE(feed(detector, "\r\nplain text, no header\r\n"));
    EXPECT_TRUE(detector.found());
}

TEST(UploadDetector, KeepsNoCopyOfTheBody)
{
    // On common 64-bit platforms a std::string or std::vector member alone would exceed this
    // bound, so a change that starts to buffer input fails here.
    EXPECT_LE(sizeof(UploadDetector), 8u);
}

}  // namespace
