// The violation log: the master switch, the file and its creation (its mode, never through a
// link), the five quoted fields, lines that stay whole whatever the URL holds, and concurrent
// writers.
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "file_modes.h"
#include "globals_snapshot.h"
#include "test_support.h"
#include "vetrel/globals.h"
#include "vetrel/violation_log.h"

namespace {

using vetrel::test::GlobalsSnapshot;
using vetrel::test::LogCapture;
using vetrel::test::TempRoot;
using vetrel::test::UmaskScope;
using vetrel::test::mode_of;

// Holds the text between the quotes in the order of the line, just as the log has it: an escape
// such as %22 stays as it is.
struct Record {
    std::string time, client, url, category, detail;
};

// A line of exactly five quoted fields separated by one blank: split at the quotes, it falls into
// eleven parts, the separators in between.
bool parse_line(const std::string &line, Record &record)
{
    // Ten quotes cut a line into eleven parts, so "t" "c" "u" "k" "d" with its line feed gives an
    // empty part, t, a blank, c, and so on to d and the line feed. Fields land on the odd indexes,
    // separators on the even ones. A raw quote inside a field adds a part, and the count gives it
    // away.
    std::vector<std::string> parts;
    std::size_t start = 0;
    for (std::size_t quote; (quote = line.find('"', start)) != std::string::npos; start = quote + 1)
        parts.push_back(line.substr(start, quote - start));
    // The rest after the last quote is kept even when empty, so the number of parts is one more
    // than the number of quotes.
    parts.push_back(line.substr(start));
    // The count is tested first, since parts[0] and parts[10] may be read only once there are
    // eleven parts.
    if (parts.size() != 11 || !parts[0].empty() || parts[10] != "\n")
        return false;
    for (std::size_t i = 2; i < 10; i += 2) {
        if (parts[i] != " ")
            return false;
    }
    for (std::size_t i = 1; i < 11; i += 2) {
        if (parts[i].find('\n') != std::string::npos)
            return false;
    }
    // The record is filled only here, so a rejected line leaves the caller's record as it was.
    record = {parts[1], parts[3], parts[5], parts[7], parts[9]};
    return true;
}

// The ctime form without its line feed, such as "Wed Jun 30 21:49:08 1993".
bool is_ctime_text(const std::string &text)
{
    // Each letter stands for a class of character and the rest stand for themselves. The
    // underscore takes a blank or a digit, because ctime pads a day below ten with a blank. Only
    // the shape is checked, not whether the day or month exists.
    const std::string form = "Aaa Aaa _d dd:dd:dd dddd";
    if (text.size() != form.size())
        return false;
    for (std::size_t i = 0; i < form.size(); ++i) {
        // The ctype functions are undefined for negative values, which a plain char above 0x7f can
        // be.
        unsigned char c = static_cast<unsigned char>(text[i]);
        bool fits = form[i] == 'A'   ? std::isupper(c)
                    : form[i] == 'a' ? std::islower(c)
                    : form[i] == 'd' ? std::isdigit(c)
                    : form[i] == '_' ? c == ' ' || std::isdigit(c)
                                     : c == static_cast<unsigned char>(form[i]);
        if (!fits)
            return false;
    }
    return true;
}

// Splits the log into lines and each line into its five fields (fails the test on a bad line).
std::vector<Record> records_of(const std::string &log)
{
    // A bad line is reported without ending the test and is left out of the result, so callers
    // also check the number of records. An empty log gives no records.
    std::vector<Record> records;
    std::size_t start = 0;
    while (start < log.size()) {
        std::size_t end = log.find('\n', start);
        // With no line feed left there is no next line to go on to, so the loop ends here.
        if (end == std::string::npos) {
            ADD_FAILURE() << "unterminated line: " << log.substr(start);
            break;
        }
        // The line feed stays on the line, because parse_line wants it as the eleventh part.
        std::string line = log.substr(start, end + 1 - start);
        Record record;
        if (parse_line(line, record))
            records.push_back(record);
        else
            ADD_FAILURE() << "not five quoted fields: " << line;
        start = end + 1;
    }
    return records;
}

// storeLog takes its switch, file name, client and address from globals, so SetUp gives them known
// values before each test, and a test changes only the one it is about.
class ViolationLog : public ::testing::Test {
protected:
    void SetUp() override
    {
        logenable = 1;
        logfilename = file_name_;
        std::snprintf(clientip, sizeof clientip, "%s", "192.168.1.20");
        set_url("http://example.com/page");
    }
    void set_url(const std::string &text)
    {
        // The text is kept in the fixture before url is set from its data(), so the characters
        // stay readable until the next set_url or the end of the test.
        url_text_ = text;
        url = url_text_.data();
    }
    std::string log_path() const { return root_.under("/var/Korvane/var/log/violations.log"); }
    std::string log_text() const { return vetrel::test::read_file(log_path()); }

    GlobalsSnapshot globals_;
    TempRoot root_;

private:
    // An array that can be written to, living as long as the fixture, for logfilename to point at.
    char file_name_[32] = "violations.log";
    std::string url_text_;
};

TEST_F(ViolationLog, MasterSwitchOffWritesNothing)
{
    logenable = 0;
    storeLog("Virus", "Infected Content", 0);
    EXPECT_FALSE(std::filesystem::exists(log_path()));
}

TEST_F(ViolationLog, FirstLineCreatesTheFileAndLinesAreAppended)
{
    ASSERT_FALSE(std::filesystem::exists(log_path()));
    LogCapture log(4);
    storeLog("Port Blocked", "8080", 0);
    // The global holds only a bare file name, so the full path in the trace shows that the log
    // directory was put in front of it.
    EXPECT_TRUE(log.contains("storing in log file url " + log_path() + "\n"));
    set_url("http://other.example/");
    storeLog("Adult", "BlackListed", 0);

    std::vector<Record> records = records_of(log_text());
    // Ends the test on a wrong count, since the checks below index both records.
    ASSERT_EQ(records.size(), 2u);
    EXPECT_TRUE(is_ctime_text(records[0].time)) << records[0].time;
    EXPECT_EQ(records[0].client, "192.168.1.20");
    EXPECT_EQ(records[0].url, "http://example.com/page");
    EXPECT_EQ(records[0].category, "Port Blocked");
    EXPECT_EQ(records[0].detail, "8080");
    EXPECT_EQ(records[1].url, "http://other.example/");
    EXPECT_EQ(records[1].category, "Adult");
    EXPECT_EQ(records[1].detail, "BlackListed");
}

// Whatever umask the daemon was started under, other users can neither forge lines nor rewrite
// the log.
TEST_F(ViolationLog, TheLogIsMadeWritableByItsOwnerOnly)
{
    // With a umask of 0 the mode on disk is the very mode that was asked for. Under 027 even a
    // request for 0666 would end as 0640 and the check would prove nothing.
    UmaskScope open_umask(0);
    storeLog("Virus", "Infected Content", 0);
    EXPECT_EQ(mode_of(log_path()), 0640);
    EXPECT_EQ(records_of(log_text()).size(), 1u);
}

// The daemon runs as root: a link planted where the log goes would have it make, or append to,
// any file the link names.
TEST_F(ViolationLog, ALinkWhereTheLogGoesIsNeverFollowed)
{
    namespace fs = std::filesystem;
    UmaskScope open_umask(0);
    LogCapture log(1);
    const std::string existing = root_.path() + "/precious";
    const std::string missing = root_.path() + "/made-through-the-link";
    vetrel::test::write_file(existing, "precious\n");
    // The existing target catches an append through the link, and the missing one catches a file
    // created through it.
    for (const std::string &target : {existing, missing}) {
        SCOPED_TRACE(target);
        // Removes the link left by the round before, not its target. In the first round there is
        // nothing to remove, which is no error.
        fs::remove(log_path());
        fs::create_symlink(target, log_path());
        // Only what is traced after this point counts, or the message of the first round would
        // also satisfy the second.
        std::string before = log.text();
        storeLog("Virus", "Infected Content", 0);
        EXPECT_NE(log.text().find(std::string("error opening log file ") + std::strerror(ELOOP),
                                  before.size()),
                  std::string::npos)
            << log.text();
        // is_symlink looks at the link itself, so this also fails if the link was replaced by a
        // regular file.
        EXPECT_TRUE(fs::is_symlink(log_path()));
    }
    EXPECT_EQ(vetrel::test::read_file(existing), "precious\n");
    EXPECT_FALSE(fs::exists(missing));
}

TEST_F(ViolationLog, FieldsCannotBreakTheLine)
{
    struct Case {
        std::string url, category, detail;
        std::string logged_url, logged_category, logged_detail;
    };
    // Tab, CR and LF are dropped, a quote becomes %22 and other control bytes become % and two hex
    // digits, while blanks stay. A field with nothing left is still written as an empty pair of
    // quotes.
    const Case cases[] = {
        {"http://a/b\tc\nd\re", "Virus", "Infected Content", "http://a/bcde", "Virus",
         "Infected Content"},
        {"http://a/?q=\"x\" \"y\"", "MIME Blocked", "text/\"odd\"\r\n", "http://a/?q=%22x%22 %22y%22",
         "MIME Blocked", "text/%22odd%22"},
        {"\n\r\t", "Cat\"", "\"", "", "Cat%22", "%22"},
        // Some readers break lines at VT, FF and the separators, and a terminal obeys ESC.
        {"http://a/\v\f\x1b[2J\x1c\x7f", "Cat\x0b", "d\x01", "http://a/%0B%0C%1B[2J%1C%7F",
         "Cat%0B", "d%01"},
        {"", "", "", "", "", ""},
    };
    for (const Case &c : cases) {
        // Each case starts without a log, so exactly one record is expected.
        std::filesystem::remove(log_path());
        set_url(c.url);
        storeLog(c.category.c_str(), c.detail.c_str(), 0);
        std::vector<Record> records = records_of(log_text());
        ASSERT_EQ(records.size(), 1u) << c.url;
        EXPECT_TRUE(is_ctime_text(records[0].time));
        EXPECT_EQ(records[0].url, c.logged_url);
        EXPECT_EQ(records[0].category, c.logged_category);
        EXPECT_EQ(records[0].detail, c.logged_detail);
    }
}

TEST_F(ViolationLog, LongUrlIsCutToOneBoundedLine)
{
    // Quotes near the cut must not leave half an escape behind.
    std::string long_url = "http://example.com/" + std::string(20000, '"');
    set_url(long_url);
    std::string detail(5000, 'd');
    storeLog("IP Blocking", detail.c_str(), 0);
    std::string text = log_text();
    // Each quote grows to three bytes, so uncut the address alone would take 19 + 3 * 20000 =
    // 60019 bytes.
    EXPECT_LT(text.size(), 8192u);
    std::vector<Record> records = records_of(text);
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].url.rfind("http://example.com/%22%22", 0), 0u);
    // The part before the quotes is 19 bytes long and each whole escape adds 3, so the remainder
    // stays 1. A trailing % would make it 2, and a trailing %2 would make it 0.
    EXPECT_EQ(records[0].url.size() % 3, 19u % 3);
    EXPECT_EQ(records[0].category, "IP Blocking");
    // An address far too long must still leave room for some of the detail.
    EXPECT_FALSE(records[0].detail.empty());
}

TEST_F(ViolationLog, MissingNameOrDirectoryIsTracedOnly)
{
    LogCapture log(1);
    logfilename = nullptr;
    storeLog("Virus", "Infected Content", 0);
    EXPECT_TRUE(log.contains("error opening log file "));

    char nested[] = "no-such-dir/violations.log";
    logfilename = nested;
    storeLog("Virus", "Infected Content", 0);
    EXPECT_TRUE(log.contains("error opening log file No such file or directory"));
    // A missing directory is reported, not created.
    EXPECT_FALSE(std::filesystem::exists(root_.under("/var/Korvane/var/log/no-such-dir")));
}

TEST_F(ViolationLog, ConcurrentProcessesNeverInterleaveLines)
{
    constexpr int writers = 4;
    constexpr int lines_each = 100;
    std::vector<pid_t> children;
    for (int w = 0; w < writers; ++w) {
        pid_t child = fork();
        if (child == 0) {
            // Long lines make a torn write visible.
            std::string own_url = "http://writer" + std::to_string(w) + "/" + std::string(3000, 'a' + w);
            url = own_url.data();
            for (int i = 0; i < lines_each; ++i)
                storeLog("Virus", "Infected Content", 0);
            // _exit skips the destructors and exit handlers that belong to the parent, and does
            // not flush copied stdio buffers a second time.
            _exit(0);
        }
        children.push_back(child);
    }
    for (pid_t child : children) {
        int status = 0;
        waitpid(child, &status, 0);
        // The exit status tells only that the child ran to its end; what it wrote is judged from
        // the file below.
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }
    std::vector<Record> records = records_of(log_text());
    // Lost or joined lines show up as a count other than 400.
    ASSERT_EQ(records.size(), static_cast<std::size_t>(writers * lines_each));
    for (const Record &record : records) {
        char writer = record.url[13];
        // The whole address is rebuilt from that digit: writer 2 must have 3000 times the letter
        // c. The order of the lines is left open, as the writers run side by side.
        EXPECT_EQ(record.url, "http://writer" + std::string(1, writer) + "/" +
                                  std::string(3000, static_cast<char>('a' + (writer - '0'))));
    }
}

}  // namespace
