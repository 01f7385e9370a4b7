// The access log's records: eleven quoted fields on one line, whatever the URL holds.
#include "access_log.h"

#include <gtest/gtest.h>

namespace {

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

}  // namespace
