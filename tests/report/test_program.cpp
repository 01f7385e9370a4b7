// Whole runs of vt_tablegen: the three output files compared byte for byte with files written by
// hand, the standard output lines, the error paths and the exit status.
#include <cerrno>
#include <algorithm>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <poll.h>
#include <string>
#include <string_view>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include <gtest/gtest.h>

namespace {

namespace fs = std::filesystem;

// The child changes directory before exec, so a relative path from the build would be resolved
// from the run's directory, not from here.
const std::string program = VT_TABLEGEN_PROGRAM;
const fs::path data_dir = VT_TABLEGEN_TEST_DATA;
// In the order the program writes them; the tests of failing files rely on the second coming after
// the first and before the third.
const std::vector<std::string> table_files = {"V_0001_violation_log.html", "V_0002_infection_log.html",
                                              "A_0001_access_log.html"};

struct RunResult {
    // Stays -1 when no pipe or child could be made or a signal ended the child, so a crash cannot
    // pass for status 0.
    int status = -1;
    std::string out;
    std::string err;
};

// Drains both pipes together, so that a child writing much to one of them never blocks.
void drain(int out_fd, int err_fd, RunResult &run)
{
    pollfd fds[2] = {{out_fd, POLLIN, 0}, {err_fd, POLLIN, 0}};
    std::string *sinks[2] = {&run.out, &run.err};
    int open_count = 2;
    char chunk[65536];
    while (open_count > 0) {
        if (::poll(fds, 2, -1) < 0) {
            if (errno == EINTR)
                continue;
            break;
        }
        for (int k = 0; k < 2; ++k) {
            // poll skips negative descriptors and clears their revents, so a closed stream can
            // stay in the array. A hang-up also sets revents, and the read below then reports the
            // end of the data.
            if (fds[k].fd < 0 || fds[k].revents == 0)
                continue;
            ssize_t got = ::read(fds[k].fd, chunk, sizeof chunk);
            if (got > 0) {
                sinks[k]->append(chunk, static_cast<std::size_t>(got));
            } else if (got == 0 || errno != EINTR) {
                ::close(fds[k].fd);
                // A read error other than EINTR ends the stream just as end of file does;
                // otherwise the loop would poll the failing descriptor again and again.
                fds[k].fd = -1;
                --open_count;
            }
        }
    }
}

// Runs the program in `cwd`. A 32-bit build on a kernel that cannot run 32-bit programs gets
// ENOEXEC from exec; then the program runs under qemu's user-mode emulator, as the tests do.
RunResult run_tablegen(const std::vector<std::string> &args, const fs::path &cwd)
{
    // Both argument lists are complete before the fork, leaving the child only system calls to
    // make. The char pointers refer into these strings, so the strings must not change or go away
    // before exec.
    std::vector<std::string> direct = {program};
    direct.insert(direct.end(), args.begin(), args.end());
    std::vector<std::string> emulated = {"qemu-i386", "-L", "/"};
    emulated.insert(emulated.end(), direct.begin(), direct.end());
    auto pointers = [](std::vector<std::string> &strings) {
        std::vector<char *> argv;
        for (std::string &s : strings)
            argv.push_back(s.data());
        argv.push_back(nullptr);
        return argv;
    };
    std::vector<char *> direct_argv = pointers(direct), emulated_argv = pointers(emulated);
    const std::string dir = cwd.string();

    int out_pipe[2], err_pipe[2];
    RunResult run;
    // Close-on-exec drops the child's original pipe ends at exec, while the dup2 copies on 1 and 2
    // do not inherit the flag and stay open.
    if (::pipe2(out_pipe, O_CLOEXEC) != 0 || ::pipe2(err_pipe, O_CLOEXEC) != 0)
        return run;
    pid_t child = ::fork();
    if (child == 0) {
        // 126 marks a failed set-up and 127 a failed exec. _exit leaves out the exit handlers and
        // stdio buffers inherited from the test process, which would otherwise run or be written
        // twice.
        if (::chdir(dir.c_str()) != 0 || ::dup2(out_pipe[1], 1) < 0 || ::dup2(err_pipe[1], 2) < 0)
            ::_exit(126);
        ::execv(direct_argv[0], direct_argv.data());
        if (errno == ENOEXEC)
            ::execvp(emulated_argv[0], emulated_argv.data());
        ::_exit(127);
    }
    ::close(out_pipe[1]);
    ::close(err_pipe[1]);
    // The write ends had to be closed here first, or the pipes would never reach end of file.
    // Draining comes before waitpid because a child facing a full pipe could not exit.
    drain(out_pipe[0], err_pipe[0], run);
    int status = 0;
    if (child > 0 && ::waitpid(child, &status, 0) == child && WIFEXITED(status))
        run.status = WEXITSTATUS(status);
    return run;
}

std::string read_file(const fs::path &path)
{
    // A file that cannot be opened reads as "", so a caller that must tell it from an empty one
    // has to check that it exists.
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void write_file(const fs::path &path, const std::string &text)
{
    std::ofstream(path, std::ios::binary) << text;
}

// The clock lines: label, then hour, minute and second in decimal without leading zeros, joined by
// ":", and a line feed.
bool is_clock_line(const std::string &line, const std::string &label)
{
    if (line.rfind(label, 0) != 0 || line.empty() || line.back() != '\n')
        return false;
    std::string_view rest(line);
    rest.remove_prefix(label.size());
    rest.remove_suffix(1);
    // 60 admits a leap second.
    const int limits[3] = {23, 59, 60};
    for (int part = 0; part < 3; ++part) {
        std::size_t digits = 0;
        int value = 0;
        while (digits < rest.size() && rest[digits] >= '0' && rest[digits] <= '9')
            value = value * 10 + (rest[digits++] - '0');
        // "9:5:7" and "0:0:60" pass; "9:05:7" fails on the leading zero and "24:0:0" on its hour.
        if (digits == 0 || digits > 2 || (digits == 2 && rest[0] == '0') || value > limits[part])
            return false;
        rest.remove_prefix(digits);
        if (part < 2) {
            if (rest.empty() || rest[0] != ':')
                return false;
            rest.remove_prefix(1);
        }
    }
    return rest.empty();
}

// Standard output of a whole run: the start line, `middle`, the finish line.
void expect_console(const std::string &out, const std::string &middle)
{
    // In "S\nM\nF\n" the first line feed is at 1; the search from size - 2 skips the final one and
    // finds 3, so the middle is "M\n". With no middle both positions coincide and it is empty.
    std::size_t first_end = out.find('\n');
    std::size_t last_start = out.size() >= 2 ? out.rfind('\n', out.size() - 2) : std::string::npos;
    // ASSERT_ leaves only this helper, not the test that called it.
    ASSERT_NE(first_end, std::string::npos) << out;
    ASSERT_NE(last_start, std::string::npos) << out;
    ASSERT_LE(first_end, last_start) << out;
    EXPECT_TRUE(is_clock_line(out.substr(0, first_end + 1), "STARTED AT:: ")) << out;
    EXPECT_EQ(out.substr(first_end + 1, last_start - first_end), middle);
    EXPECT_TRUE(is_clock_line(out.substr(last_start + 1), "FINISHED AT:: ")) << out;
}

void expect_tables(const fs::path &out_dir, const fs::path &expected_dir)
{
    for (const std::string &name : table_files) {
        SCOPED_TRACE(name);
        ASSERT_TRUE(fs::exists(out_dir / name));
        EXPECT_EQ(read_file(out_dir / name), read_file(expected_dir / name));
    }
}

std::size_t line_count(const std::string &text)
{
    return static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n'));
}

class TablegenRun : public ::testing::Test {
protected:
    void SetUp() override
    {
        const char *tmp = std::getenv("TMPDIR");
        // An empty TMPDIR counts as unset. mkdtemp replaces the X's in place, so pattern holds the
        // real name afterwards.
        std::string pattern = std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/vt_tablegen.XXXXXX";
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        dir_ = pattern;
    }
    void TearDown() override
    {
        std::error_code ignored;
        fs::remove_all(dir_, ignored);
    }

    // A fresh, empty target directory "out" inside the run's directory.
    fs::path fresh_out()
    {
        // Tables left by an earlier case in the same test would otherwise pass for new ones.
        fs::remove_all(dir_ / "out");
        fs::create_directory(dir_ / "out");
        return dir_ / "out";
    }

    fs::path dir_;
};

struct ExpectedCase {
    const char *log;       // under the test data
    const char *expected;  // the directory of the expected files and stdout.txt
    bool log_problem;      // whether the error stream reports the log, once per table
};

TEST_F(TablegenRun, OutputMatchesExpectedFiles)
{
    const std::vector<ExpectedCase> cases = {
        {"mixed/log.csv", "mixed", false},
        {"empty/log.csv", "empty", false},
        {"escaping/log.csv", "escaping", false},
        {"raw_bytes/log.csv", "raw_bytes", false},
        {"truncated/log_unterminated.csv", "truncated", true},
        {"truncated/log_quote_inside.csv", "truncated", true},
        {"truncated/log_after_quote.csv", "truncated", true},
        {"truncated/log_crlf_quoted.csv", "truncated", true},
    };
    for (const ExpectedCase &c : cases) {
        SCOPED_TRACE(c.log);
        fs::path out = fresh_out();
        // The target is the relative "out" because the console text names it; with the temporary
        // directory's name in it stdout.txt could not match.
        RunResult run = run_tablegen({(data_dir / c.log).string(), "out"}, dir_);
        // A log that breaks off still gives status 0; the problem shows only on the error stream.
        EXPECT_EQ(run.status, 0);
        expect_tables(out, data_dir / c.expected);
        expect_console(run.out, read_file(data_dir / c.expected / "stdout.txt"));
        EXPECT_EQ(line_count(run.err), c.log_problem ? 3u : 0u) << run.err;
    }
}

// Values that a client could choose, in every column that a table shows, in records that all
// three tables select.
TEST_F(TablegenRun, HostileValuesNeverReachTheHtmlUnescaped)
{
    const std::vector<std::string> hostile = {
        "<script>alert(1)</script>",  "\"><script>alert(2)</script>", "' onmouseover='alert(3)",
        "x onfocus=alert(4) autofocus", "`x`=<img src=y>",           "&#60;script&#62;",
        "a\tb\nc\rd\fe",
    };
    std::string log;
    for (const std::string &value : hostile) {
        std::string quoted = "\"";
        // CSV quoting: a quote inside the value is doubled, so a"b becomes "a""b".
        for (char c : value)
            quoted += c == '"' ? std::string("\"\"") : std::string(1, c);
        quoted += "\"";
        // A category that starts with "infected" and contains "blocked", with text/html and
        // passed, puts the record into all three tables. substr(1) drops the opening quote, since
        // that field is already open.
        log += "1,2," + quoted + "," + quoted + "," + quoted + ",text/html,passed,\"infected, blocked " +
               quoted.substr(1) + "," + quoted + "," + quoted + "," + quoted + "\n";
    }
    fs::path log_path = dir_ / "hostile.csv";
    write_file(log_path, log);
    fs::path out = fresh_out();
    RunResult run = run_tablegen({log_path.string(), "out"}, dir_);
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.err, "");
    for (const std::string &name : table_files) {
        SCOPED_TRACE(name);
        std::string html = read_file(out / name);
        EXPECT_EQ(line_count(html) > 20, true);  // the rows are there
        EXPECT_EQ(html.find("<script"), std::string::npos);
        EXPECT_EQ(html.find("<img"), std::string::npos);
        EXPECT_EQ(html.find('"'), std::string::npos);
        EXPECT_EQ(html.find("&#60;"), std::string::npos);  // a reference in a value is escaped too
        std::size_t rows = 0;
        for (std::size_t at = html.find("title="); at != std::string::npos; at = html.find("title=", at)) {
            at += 6;
            // The title is unquoted: a raw blank would end it and let the rest become attributes
            // of its own, such as onfocus. The text up to > is taken, so such a blank shows in
            // title.
            std::size_t end = html.find('>', at);
            ASSERT_NE(end, std::string::npos);
            std::string title = html.substr(at, end - at);
            EXPECT_EQ(title.find_first_of(" \t\n\r\f\"'=<`"), std::string::npos) << title;
            ++rows;
        }
        EXPECT_EQ(rows, hostile.size());
    }
}

TEST_F(TablegenRun, FewerThanTwoArgumentsPrintTheUsageLineOnly)
{
    for (const std::vector<std::string> &args : {std::vector<std::string>{}, std::vector<std::string>{"log.csv"}}) {
        RunResult run = run_tablegen(args, dir_);
        EXPECT_EQ(run.status, 0);
        EXPECT_EQ(run.out, "USAGE -1: " + program + " <csv_file> <target_path>\n");
        EXPECT_EQ(run.err, "");
        EXPECT_TRUE(fs::is_empty(dir_));
    }
}

TEST_F(TablegenRun, UnreadableLogGivesEmptyTablesAndStatusOne)
{
    fs::create_directory(dir_ / "a_directory");
    // On Linux a directory opens for reading and fails only when read, while the missing file
    // fails at open; both have to end alike.
    for (const char *log : {"missing.csv", "a_directory"}) {
        SCOPED_TRACE(log);
        fs::path out = fresh_out();
        RunResult run = run_tablegen({log, "out"}, dir_);
        EXPECT_EQ(run.status, 1);
        expect_tables(out, data_dir / "empty");
        expect_console(run.out, read_file(data_dir / "empty" / "stdout.txt"));
        EXPECT_EQ(line_count(run.err), 3u) << run.err;
    }
}

TEST_F(TablegenRun, MissingTargetDirectoryStopsAtTheFirstFile)
{
    RunResult run = run_tablegen({(data_dir / "mixed" / "log.csv").string(), "missing"}, dir_);
    EXPECT_NE(run.status, 0);
    // One error line, not three: the run ends at the first table instead of trying the others.
    EXPECT_EQ(run.err, "ERROR : No such file or directory\n");
    EXPECT_TRUE(is_clock_line(run.out, "STARTED AT:: ")) << run.out;
    EXPECT_FALSE(fs::exists(dir_ / "missing"));
}

TEST_F(TablegenRun, UnwritableSecondFileKeepsTheFirst)
{
    fs::path out = fresh_out();
    // A directory under the file's name makes the open fail even for root, which removing write
    // permission would not.
    fs::create_directory(out / "V_0002_infection_log.html");
    RunResult run = run_tablegen({(data_dir / "mixed" / "log.csv").string(), "out"}, dir_);
    EXPECT_NE(run.status, 0);
    EXPECT_EQ(run.err, "ERROR : Is a directory\n");
    EXPECT_EQ(read_file(out / "V_0001_violation_log.html"),
              read_file(data_dir / "mixed" / "V_0001_violation_log.html"));
    EXPECT_FALSE(fs::exists(out / "A_0001_access_log.html"));
    // Up to the first file's violation lines; no finish line.
    std::string expected = read_file(data_dir / "mixed" / "stdout.txt");
    // Cuts the expected output just before the second table is announced; that line must not
    // appear when its file cannot be opened.
    expected = expected.substr(0, expected.find("Generating out/V_0002"));
    std::size_t first_end = run.out.find('\n');
    ASSERT_NE(first_end, std::string::npos);
    EXPECT_TRUE(is_clock_line(run.out.substr(0, first_end + 1), "STARTED AT:: "));
    EXPECT_EQ(run.out.substr(first_end + 1), expected);
}

// Beyond a failed open: a table that cannot be written out whole ends the run the same way.
TEST_F(TablegenRun, FullDiskEndsTheRun)
{
    fs::path out = fresh_out();
    // /dev/full can be opened but fails writes with ENOSPC, so the error comes after a successful
    // open.
    fs::create_symlink("/dev/full", out / "V_0001_violation_log.html");
    RunResult run = run_tablegen({(data_dir / "mixed" / "log.csv").string(), "out"}, dir_);
    EXPECT_NE(run.status, 0);
    EXPECT_EQ(run.err, "ERROR : No space left on device\n");
    EXPECT_FALSE(fs::exists(out / "V_0002_infection_log.html"));
}

// One record holds a 100 MB field in a column no table shows; the tables come out as without it.
TEST_F(TablegenRun, HundredMegabyteField)
{
    std::string truncated = read_file(data_dir / "truncated" / "log_quote_inside.csv");
    // third is the offset after the second line feed: the first two lines are kept and the rest of
    // the log is left out, so no error is reported here.
    std::size_t second = truncated.find('\n') + 1;
    std::size_t third = truncated.find('\n', second) + 1;
    fs::path log_path = dir_ / "huge.csv";
    {
        std::ofstream log(log_path, std::ios::binary);
        // 104857600 nines take the place of the file's first character, so they stand in the first
        // field of the first record.
        log << std::string(std::size_t{100} << 20, '9') << truncated.substr(1, third - 1);
    }
    fs::path out = fresh_out();
    RunResult run = run_tablegen({log_path.string(), "out"}, dir_);
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.err, "");
    expect_tables(out, data_dir / "truncated");
    expect_console(run.out, read_file(data_dir / "truncated" / "stdout.txt"));
}

} // namespace
