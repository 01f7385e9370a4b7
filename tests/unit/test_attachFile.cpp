// Upload checks: the upload white list, and the attachment stripper on whole and cut form bodies.
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "globals_snapshot.h"
#include "test_support.h"
#include "vetrel/access_rules.h"
#include "vetrel/globals.h"

namespace {

using namespace std::string_literals;
using vetrel::test::LogCapture;

// Clears the whole table and then copies entry i into slot i without a terminator, so an entry as
// long as its slot stays unterminated. Nothing is bounds checked: the caller must pass no more
// entries than there are slots, and none longer than a slot.
void fill_upload_white_list(const std::vector<std::string> &entries)
{
    std::memset(uploadwhitelist, 0, sizeof uploadwhitelist);
    for (std::size_t i = 0; i < entries.size(); ++i)
        std::memcpy(uploadwhitelist[i], entries[i].data(), entries[i].size());
}

class CheckUrl : public ::testing::Test {
protected:
    // gtest builds a new fixture for each test, so this member is constructed before a test body
    // changes the global white list and destroyed after that body ends.
    vetrel::test::GlobalsSnapshot globals_;
};

// One row of the table below. The position in entries is the slot number, an empty string leaves
// its slot all zero, and allowed is the exact return value expected from checkUrl.
struct CheckUrlCase {
    const char *name;
    std::vector<std::string> entries;
    const char *url;
    int allowed;
};

TEST_F(CheckUrl, EntriesAreSearchedInTheUrl)
{
    const CheckUrlCase cases[] = {
        {"plain entry found", {"example.com"}, "http://www.example.com/upload", 1},
        {"plain entry absent", {"example.com"}, "http://example.org/upload", 0},
        {"letter case counts", {"example.com"}, "http://EXAMPLE.COM/upload", 0},
        {"www. entry covers other hosts of the domain", {"www.example.com"},
         "http://files.example.com/up", 1},
        {"www. entry searched without its prefix only", {"www.example.com"},
         "http://www.example.org/", 0},
        {"www. alone allows everything", {"www."}, "http://anything.test/", 1},
        {"a later entry decides", {"a.test", "b.test", "c.test"}, "http://c.test/x", 1},
        {"empty table", {}, "http://example.com/", 0},
        {"the table ends at its first empty entry", {"a.test", "", "b.test"}, "http://b.test/", 0},
        {"null url", {"example.com"}, nullptr, 0},
    };
    for (const auto &c : cases) {
        // The expectation below is shared by all rows, so the trace is what tells which one
        // failed.
        SCOPED_TRACE(c.name);
        fill_upload_white_list(c.entries);
        EXPECT_EQ(checkUrl(c.url), c.allowed);
    }
}

TEST_F(CheckUrl, AllHundredEntriesAreUsed)
{
    std::vector<std::string> entries;
    // host0 to host98 take slots 0 to 98, which leaves slot 99 for the entry that follows.
    for (int i = 0; i < 99; ++i)
        entries.push_back("host" + std::to_string(i) + ".test");
    entries.push_back(std::string(100, 'z'));  // fills its slot: no NUL of its own
    fill_upload_white_list(entries);
    // Only slot 98 can match here: "host9.test", for example, is not a substring of "host98.test".
    EXPECT_EQ(checkUrl("http://host98.test/"), 1);
    EXPECT_EQ(checkUrl(("http://" + std::string(100, 'z') + "/").c_str()), 1);
    // One z fewer than the entry must fail. Together with the match above, this shows that all 100
    // bytes of the last slot are compared, and that the missing NUL neither shortens the entry nor
    // lets the search run on.
    EXPECT_EQ(checkUrl(("http://" + std::string(99, 'z') + "/").c_str()), 0);
}

TEST_F(CheckUrl, LogsEachEntryTriedAndTheOutcome)
{
    fill_upload_white_list({"a.test", "www.b.test", "c.test"});
    {
        LogCapture log;
        EXPECT_EQ(checkUrl("http://b.test/form"), 1);
        std::string text = log.text();
        EXPECT_NE(text.find("uploadlist==========================a.test\n"), std::string::npos);
        EXPECT_NE(text.find("uploadlist==========================www.b.test\n"), std::string::npos);
        EXPECT_EQ(text.find("uploadlist==========================c.test\n"), std::string::npos);
        EXPECT_NE(text.find("File:attachFile.cpp Function:checkUrl Line:"), std::string::npos);
        EXPECT_NE(text.find(" :: flag=1\n"), std::string::npos);
        EXPECT_NE(text.find(" :: File uploading process is done because it is white listed\n"),
                  std::string::npos);
    }
    {
        LogCapture log;
        EXPECT_EQ(checkUrl("http://d.test/form"), 0);
        EXPECT_TRUE(log.contains(" :: flag=0\n"));
        EXPECT_TRUE(log.contains(" :: File uploading process is stopped as not whitelisted\n"));
    }
    {
        // The same call as in the block above, but with a capture constructed with 5 the outcome
        // line must not appear.
        LogCapture log(5);
        checkUrl("http://d.test/form");
        EXPECT_FALSE(log.contains("File uploading process"));
    }
}

// A form part header that declares a file; `filename` is what follows "filename=".
std::string file_part(const std::string &field, const std::string &filename,
                      const std::string &content_type_line)
{
    // The file name is inserted as given, so the caller supplies the quotes or leaves them out. An
    // empty content_type_line still yields its line end, which is what a stripped header looks
    // like: the media type's text is removed but its CRLF stays.
    return "--XyZ\r\nContent-Disposition: form-data; name=\"" + field + "\"; filename=" + filename +
           "\r\n" + content_type_line + "\r\n\r\n";
}

const std::string text_part = "--XyZ\r\nContent-Disposition: form-data; name=\"note\"\r\n\r\nhi\r\n";
const std::string form_end = "--XyZ--\r\n";

// A row gives the input piece, the number of bytes blockAttachment must report as removed, and the
// text that must then stand at the front of the buffer.
struct StripCase {
    const char *name;
    std::string body;
    int removed;
    std::string stripped;  // the body's first length - removed bytes afterwards
    const char *log_line;  // a line the call must log, or null
};

std::vector<StripCase> strip_cases()
{
    // The removed counts below are the length of the file name plus that of this line: 24
    // characters for text/plain, 23 for image/png. "a.txt" with text/plain thus gives 5 + 24 = 29.
    const std::string plain_type = "Content-Type: text/plain";
    const std::string png_type = "Content-Type: image/png";
    const std::string octets = "Content-Type: application/octet-stream";
    const std::string data = "file data\r\n";
    // In the rows with an unquoted name, the first character after "filename=" is passed over as
    // if it were the opening quote. For a.txt the "a" stays and removal starts at ".txt", running
    // to the next double quote or, if there is none, to the end of the piece. Empty names remove
    // nothing and keep their media type. The bodies with an embedded NUL use the s suffix, because
    // a plain literal converted to std::string would stop at that NUL.
    return {
        {"named file: name and media type go",
         file_part("up", "\"a.txt\"", plain_type) + data + form_end, 5 + 24,
         file_part("up", "\"\"", "") + data + form_end, nullptr},
        {"a text field before the file",
         text_part + file_part("up", "\"report.pdf\"", plain_type) + data + form_end, 10 + 24,
         text_part + file_part("up", "\"\"", "") + data + form_end, nullptr},
        {"only an empty file field", file_part("up", "\"\"", octets) + "\r\n" + form_end, 0,
         file_part("up", "\"\"", octets) + "\r\n" + form_end,
         " blockAttachment() function: filename is not  NULL\n"},
        {"an empty file field before a file keeps its own media type",
         file_part("first", "\"\"", octets) + "\r\n" + file_part("second", "\"b.png\"", png_type) +
             data + form_end,
         5 + 23,
         file_part("first", "\"\"", octets) + "\r\n" + file_part("second", "\"\"", "") + data +
             form_end,
         nullptr},
        {"an empty file field after a file",
         file_part("first", "\"b.png\"", png_type) + data + file_part("second", "\"\"", octets) +
             "\r\n" + form_end,
         5 + 23,
         file_part("first", "\"\"", "") + data + file_part("second", "\"\"", octets) + "\r\n" +
             form_end,
         nullptr},
        {"no file field", text_part + form_end, 0, text_part + form_end,
         "blockAttachment() function: filename part not found\n"},
        {"not a form", "a=1&b=2", 0, "a=1&b=2",
         "'Content-Disposition: form-data' not found in postbody; blockAttachment() exit..\n"},
        {"unquoted name runs to the next double quote",
         file_part("up", "a.txt", plain_type) + data + "--XyZ\r\nContent-Disposition: form-data; "
                                                          "name=\"more\"\r\n\r\nx\r\n",
         static_cast<int>(std::string(".txt\r\n" + plain_type + "\r\n\r\n" + data +
                                      "--XyZ\r\nContent-Disposition: form-data; name=")
                              .size()),
         "--XyZ\r\nContent-Disposition: form-data; name=\"up\"; filename=a\"more\"\r\n\r\nx\r\n",
         nullptr},
        {"unquoted name with no double quote after it",
         file_part("up", "a.txt", plain_type) + data,
         static_cast<int>(std::string("txt\r\n" + plain_type + "\r\n\r\n" + data).size()) + 1,
         "--XyZ\r\nContent-Disposition: form-data; name=\"up\"; filename=a", nullptr},
        {"piece ends right after filename=",
         "--XyZ\r\nContent-Disposition: form-data; name=\"up\"; filename=", 0,
         "--XyZ\r\nContent-Disposition: form-data; name=\"up\"; filename=", nullptr},
        {"piece ends after the opening quote",
         "--XyZ\r\nContent-Disposition: form-data; name=\"up\"; filename=\"", 0,
         "--XyZ\r\nContent-Disposition: form-data; name=\"up\"; filename=\"", nullptr},
        {"piece ends inside the name",
         "--XyZ\r\nContent-Disposition: form-data; name=\"up\"; filename=\"ab", 2,
         "--XyZ\r\nContent-Disposition: form-data; name=\"up\"; filename=\"", nullptr},
        {"piece ends with an empty name",
         "--XyZ\r\nContent-Disposition: form-data; name=\"up\"; filename=\"\"", 0,
         "--XyZ\r\nContent-Disposition: form-data; name=\"up\"; filename=\"\"",
         " blockAttachment() function: filename is not  NULL\n"},
        {"media type at the piece's end",
         "--XyZ\r\nContent-Disposition: form-data; name=\"up\"; filename=\"a\"\r\n" + plain_type,
         1 + 24, "--XyZ\r\nContent-Disposition: form-data; name=\"up\"; filename=\"\"\r\n", nullptr},
        {"a NUL in a field does not hide a later file",
         "--XyZ\r\nContent-Disposition: form-data; name=\"note\"\r\n\r\nh\0i\r\n"s +
             file_part("up", "\"a\"", plain_type) + data,
         1 + 24,
         "--XyZ\r\nContent-Disposition: form-data; name=\"note\"\r\n\r\nh\0i\r\n"s +
             file_part("up", "\"\"", "") + data,
         nullptr},
        {"markers in any letter case",
         "--XyZ\r\ncontent-disposition: FORM-DATA; name=\"up\"; FileName=\"a.txt\"\r\n"
         "CONTENT-TYPE: text/plain\r\n\r\n" + data,
         5 + 24,
         "--XyZ\r\ncontent-disposition: FORM-DATA; name=\"up\"; FileName=\"\"\r\n\r\n\r\n" + data,
         nullptr},
        {"an empty name in upper case",
         "--XyZ\r\nCONTENT-DISPOSITION: FORM-DATA; name=\"up\"; FILENAME=\"\"\r\n\r\n", 0,
         "--XyZ\r\nCONTENT-DISPOSITION: FORM-DATA; name=\"up\"; FILENAME=\"\"\r\n\r\n",
         " blockAttachment() function: filename is not  NULL\n"},
        {"text ending in a NUL within the length",
         file_part("up", "\"a.txt\"", plain_type) + data + '\0', 29,
         file_part("up", "\"\"", "") + data + '\0', nullptr},
    };
}

class BlockAttachment : public ::testing::Test {
protected:
    // Emptying reason before each test means that text found there afterwards was written during
    // that test.
    void SetUp() override { std::memset(reason, 0, sizeof reason); }
};

TEST_F(BlockAttachment, StripsTheFirstNamedFile)
{
    for (const auto &c : strip_cases()) {
        SCOPED_TRACE(c.name);
        LogCapture log;
        // The vector adds no terminating NUL, so code that treated the piece as a C string would
        // run off its storage, where a memory checker can notice it.
        std::vector<char> piece(c.body.begin(), c.body.end());  // exactly the piece: no slack
        int removed = blockAttachment(static_cast<int>(piece.size()), piece.data());
        EXPECT_EQ(removed, c.removed);
        // These two checks must abort the test, not just record a failure: a negative or too large
        // count would make kept wrap around, and the strings built below would read out of bounds.
        ASSERT_GE(removed, 0);
        ASSERT_LE(static_cast<std::size_t>(removed), piece.size());
        std::size_t kept = piece.size() - static_cast<std::size_t>(removed);
        EXPECT_EQ(std::string(piece.data(), kept), c.stripped);
        // The bytes freed by closing the gap must be zeroed at the end of the piece. For the piece
        // cut inside "ab", two bytes are removed and its last two bytes become NUL.
        EXPECT_EQ(std::string(piece.data() + kept, piece.size() - kept),
                  std::string(piece.size() - kept, '\0'));
        // The reason is expected on every row, including those where nothing is removed or the
        // body is no form.
        EXPECT_STREQ(reason, "Attachments are not allowed to this server");
        EXPECT_TRUE(log.contains("inside blockAttachment() function\n"));
        if (c.log_line) {
            EXPECT_TRUE(log.contains(c.log_line)) << log.text();
        }
    }
}

TEST_F(BlockAttachment, NeverLooksPastTheLength)
{
    const std::string body = file_part("up", "\"a.txt\"", "Content-Type: text/plain") + "data";
    // The piece stops just before the marker while the buffer goes on with a complete file header.
    // A result of 0 and an unchanged buffer show that the length, not the content, sets the limit.
    std::size_t cut = body.find("filename=");
    std::vector<char> buffer(body.begin(), body.end());
    EXPECT_EQ(blockAttachment(static_cast<int>(cut), buffer.data()), 0);
    EXPECT_EQ(std::string(buffer.begin(), buffer.end()), body);

    // The first call left the buffer intact, so it can be used again. This time the cut falls
    // inside the name: the two bytes "a." are removed, and everything from the cut onwards must
    // keep its value.
    std::size_t within_name = body.find("a.txt") + 2;  // the piece holds "a."
    EXPECT_EQ(blockAttachment(static_cast<int>(within_name), buffer.data()), 2);
    EXPECT_EQ(std::string(buffer.begin() + static_cast<long>(within_name), buffer.end()),
              body.substr(within_name));
}

TEST_F(BlockAttachment, EmptyPiece)
{
    // A single byte serves as the buffer, so a write made despite the zero length would show up as
    // a changed value.
    char byte = 'x';
    EXPECT_EQ(blockAttachment(0, &byte), 0);
    EXPECT_EQ(byte, 'x');
    EXPECT_EQ(blockAttachment(-5, &byte), 0);
    // A positive length with a null buffer must return 0 without touching the pointer.
    EXPECT_EQ(blockAttachment(10, nullptr), 0);
    EXPECT_STREQ(reason, "Attachments are not allowed to this server");
}

}  // namespace
