// The access log's records: eleven quoted fields on one line, whatever the URL holds, no field a
// spreadsheet would run as a formula; and the file, made 0640 and never through a link.
#include "access_log.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>

#include <gtest/gtest.h>

#include "file_modes.h"
#include "test_support.h"

namespace {

using vetrel::test::LogCapture;
using vetrel::test::TempRoot;
using vetrel::test::UmaskScope;
using vetrel::test::mode_of;

// Fills a record by hand and compares the entire formatted line, so a change in column order,
// quoting or escaping shows up here.
TEST(AccessRecordFormat, QuotesDoubledControlBytesEscapedOneLine)
{
    vetrel::AccessRecord record;
    record.connection = 3;
    record.pid = 4242;
    record.size = 10240;
    record.client = "192.168.1.20";
    record.content_type = "text/html; charset=\"utf-8\"";
    record.status = "blocked";
    record.kind = "Black listed";
    record.detail = "Gambling";
    record.host = "casino.test";
    // The quote-comma-quote would open a new column and the CR LF a new line if copied as they
    // are; the expected text doubles the quotes and writes %0D%0A and %1B instead.
    record.url = "http://casino.test/a\",\"forged\r\n\"1\"\x1b[2J";
    EXPECT_EQ(vetrel::format_access_record(record, "2026-12-15 01:02:03"),
              "\"3\",\"4242\",\"2026-12-15 01:02:03\",\"10240\",\"192.168.1.20\","
              "\"text/html; charset=\"\"utf-8\"\"\",\"blocked\",\"Black listed\",\"Gambling\","
              "\"casino.test\",\"http://casino.test/a\"\",\"\"forged%0D%0A\"\"1\"\"%1B[2J\"\n");
}

TEST(AccessRecordFormat, EmptyFieldsStayInTheirColumns)
{
    // An untouched record prints its three numbers as 0; the time is passed separately and is the
    // third column.
    vetrel::AccessRecord record;
    EXPECT_EQ(vetrel::format_access_record(record, ""),
              "\"0\",\"0\",\"\",\"0\",\"\",\"\",\"\",\"\",\"\",\"\",\"\"\n");
}

// A spreadsheet runs a cell that begins with '=', '+', '-' or '@' (or a tab or CR before one);
// a client chooses the URL and the host, a server the content type. Such a text gets a leading
// apostrophe, which makes the cell text; one that merely holds those characters stays as it is.
TEST(AccessRecordFormat, NoFieldBeginsAFormula)
{
    const struct {
        const char *text;
        const char *written;  // the field between its quotes
    } cases[] = {
        {"=HYPERLINK(\"http://evil.test\",\"x\")",
         "'=HYPERLINK(\"\"http://evil.test\"\",\"\"x\"\")"},
        {"=1+1", "'=1+1"},
        {"+1+1", "'+1+1"},
        {"-1+1:443", "'-1+1:443"},
        {"@SUM(A1:A9)", "'@SUM(A1:A9)"},
        {"\t=1+1", "'%09=1+1"},
        {"\r=1+1", "'%0D=1+1"},
        {"\n=1+1", "%0A=1+1"},
        {"'=1+1", "'=1+1"},
        {"\"=1+1", "\"\"=1+1"},
        {" =1+1", " =1+1"},
        {"http://a.test/?x=1+1-2@3", "http://a.test/?x=1+1-2@3"},
        {"a-b.test", "a-b.test"},
        {"=", "'="},
        {"", ""},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.text);
        vetrel::AccessRecord record;
        record.client = record.content_type = record.status = record.kind = record.detail =
            record.host = record.url = c.text;
        const std::string field = std::string("\"") + c.written + "\"";
        std::string expected = "\"0\",\"0\"," + field + ",\"0\"";
        for (int i = 0; i < 7; ++i)
            expected += "," + field;
        EXPECT_EQ(vetrel::format_access_record(record, c.text), expected + "\n");
    }
}

// The counts are written as the numbers they are.
TEST(AccessRecordFormat, CountsAreWrittenAsNumbers)
{
    vetrel::AccessRecord record;
    record.connection = 4000000000LL;
    record.pid = 2147483647;
    record.size = 5000000000LL;
    EXPECT_EQ(vetrel::format_access_record(record, "t"),
              "\"4000000000\",\"2147483647\",\"t\",\"5000000000\","
              "\"\",\"\",\"\",\"\",\"\",\"\",\"\"\n");
}

TEST(AccessLogFile, MadeReadableByItsGroupOnlyAndNeverThroughALink)
{
    namespace fs = std::filesystem;
    TempRoot root;
    UmaskScope open_umask(0);
    vetrel::AccessRecord record;
    record.url = "http://a.test/";
    const std::string path = root.path() + "/access.csv";
    vetrel::append_access_record(path.c_str(), record);
    vetrel::append_access_record(path.c_str(), record);
    EXPECT_EQ(mode_of(path), 0640);
    const std::string text = vetrel::test::read_file(path);
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 2) << text;

    LogCapture log(1);
    const std::string existing = root.path() + "/precious";
    const std::string missing = root.path() + "/made-through-the-link";
    vetrel::test::write_file(existing, "precious\n");
    for (const std::string &target : {existing, missing}) {
        SCOPED_TRACE(target);
        fs::remove(path);
        fs::create_symlink(target, path);
        std::string before = log.text();
        vetrel::append_access_record(path.c_str(), record);
        EXPECT_NE(log.text().find("error opening the access log " + path + ": " +
                                      std::strerror(ELOOP) + "\n",
                                  before.size()),
                  std::string::npos)
            << log.text();
    }
    EXPECT_EQ(vetrel::test::read_file(existing), "precious\n");
    EXPECT_FALSE(fs::exists(missing));
}

}  // namespace
