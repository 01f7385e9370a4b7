// vetreld's configuration: the key table and its setters, the file reader and its error lines,
// the pop-up script loader, the parent-channel message parser, and the documentation generated
// from the table (README section and sample configuration); the state tree, the scan directory,
// the verdict cache and the debug log file it makes, each with its mode.
#include <arpa/inet.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "config_file.h"
#include "config_table.h"
#include "config_values.h"
#include "file_modes.h"
#include "globals_snapshot.h"
#include "host_log.h"
#include "listener.h"
#include "parent_channel.h"
#include "popup.h"
#include "scan_setup.h"
#include "state_root.h"
#include "test_support.h"
#include "vetrel/globals.h"
#include "vetrel/paths.h"

namespace {

using namespace vetreld;
using vetrel::test::TempRoot;
using vetrel::test::read_file;
using vetrel::test::write_file;

// Every test starts from the defaults and leaves them behind, so no allocation outlives it.
class VetreldConfig : public ::testing::Test {
protected:
    void SetUp() override { reset_config(); }
    void TearDown() override { reset_config(); }

    // Returns nothing on success, hence the ASSERT_FALSE around calls that should work. Relative
    // paths in the text are resolved against the temporary directory.
    std::optional<ConfigError> apply(const std::string &text)
    {
        return apply_config_text(text, root_.path());
    }

    TempRoot root_;
};

std::vector<std::string> table_entries(const char (*table)[VETREL_TABLE_ENTRY_SIZE])
{
    std::vector<std::string> entries;
    // An empty entry ends a table; the bound on i keeps the loop inside the array should there be
    // none.
    for (int i = 0; i < VETREL_TABLE_ENTRIES && table[i][0] != '\0'; ++i)
        entries.emplace_back(table[i]);
    return entries;
}

// Joins with commas and none at either end, since an empty entry in a list is an error: 3 and "80"
// give "80,80,80".
std::string repeated_list(int count, const std::string &item)
{
    std::string list;
    for (int i = 0; i < count; ++i)
        list += (i ? "," : "") + item;
    return list;
}

TEST_F(VetreldConfig, TableKeysAreUniqueAndTheirDefaultsValid)
{
    std::set<std::string_view> names;
    for (const ConfigKey &key : config_keys()) {
        // Section rows are not settable keys, so they have neither a unique name nor a default to
        // check.
        if (key.type == KeyType::Section)
            continue;
        // insert() reports false in second when the name was already there. The checks do not stop
        // the loop, so one run lists all the offending keys.
        EXPECT_TRUE(names.insert(key.name).second) << key.name;
        if (!key.default_value.empty()) {
            // The default goes through the same setter as a value from a file, and an empty string
            // means it was accepted.
            EXPECT_EQ(set_config_value(key, key.default_value, "/"), "") << key.name;
        }
    }
}

TEST_F(VetreldConfig, DefaultsAreSetAndTablesEmpty)
{
    EXPECT_STREQ(host_settings.listen_address, "127.0.0.1");
    EXPECT_EQ(host_settings.listen_port, 3128);
    EXPECT_EQ(maxchild, 64);
    EXPECT_EQ(PROXY_TIMEOUT, 30);
    EXPECT_STREQ(logfilename, "violation.log");
    // icra has 40 values; the first and the last show that the single default was spread over the
    // whole array.
    EXPECT_EQ(icra[0], 10);
    EXPECT_EQ(icra[39], 10);
    // The shapes of "empty" differ: an empty string ends a string table, 0 ends the port list, and
    // an address pattern list is a null pointer.
    EXPECT_EQ(tunnellist[0][0], '\0');
    EXPECT_EQ(blockedports[0], 0);
    EXPECT_EQ(WhiteIP1, nullptr);
    EXPECT_EQ(numcategories, 0);
    EXPECT_EQ(proxyip, nullptr);
}

TEST_F(VetreldConfig, ListsAddUpAcrossLinesAndCommas)
{
    // A list key may stand on several lines and each line appends. This sets it apart from a key
    // with a single value, where a second line is an error.
    ASSERT_FALSE(apply("tunnellist = messenger.example, chat.example\n"
                       "tunnellist = talk.example\n"
                       "blockedports = 25,110\n"
                       "blockedports = 119\n"
                       "WhiteIP1 = 10.1.*, 192.168.1.5\n"));
    EXPECT_EQ(table_entries(tunnellist),
              (std::vector<std::string>{"messenger.example", "chat.example", "talk.example"}));
    EXPECT_EQ(blockedports[0], 25);
    EXPECT_EQ(blockedports[2], 119);
    // The first unused slot must be 0, as that is how a reader of the array finds its end.
    EXPECT_EQ(blockedports[3], 0);
    ASSERT_NE(WhiteIP1, nullptr);
    // The patterns form a linked list in the order of the configuration, ended by a null next.
    EXPECT_STREQ(WhiteIP1->pattern, "10.1.*");
    ASSERT_NE(WhiteIP1->next, nullptr);
    EXPECT_STREQ(WhiteIP1->next->pattern, "192.168.1.5");
    EXPECT_EQ(WhiteIP1->next->next, nullptr);
}

TEST_F(VetreldConfig, FullTablesKeepTheirEndEntry)
{
    const std::string longest(99, 'x');
    // 99 is the limit both for the entries of a table and for the characters of an entry, so this
    // fills them to the brim. Index 99 must stay empty, or a reader that stops at the end entry
    // would run on past the table.
    ASSERT_FALSE(apply("viruswhitelist = " + repeated_list(99, longest) + "\n" +
                       "blockedports = " + repeated_list(99, "65535") + "\n"));
    EXPECT_EQ(std::string(viruswhitelist[98]), longest);
    EXPECT_EQ(viruswhitelist[99][0], '\0');
    EXPECT_EQ(blockedports[98], 65535);
    EXPECT_EQ(blockedports[99], 0);
}

TEST_F(VetreldConfig, ReloadingStartsFromTheDefaultsAgain)
{
    const std::string text = "uploadwhitelist = www.example.org\n"
                             "acllist = 10.0.0.0/8 00:00-23:59 1\n"
                             "blacklist_category = adult Adult sites\n";
    ASSERT_FALSE(apply(text));
    // Lists append, so anything the reset left behind would show up below as a second entry or a
    // count of 2.
    reset_config();
    ASSERT_FALSE(apply(text));
    EXPECT_EQ(table_entries(uploadwhitelist), std::vector<std::string>{"www.example.org"});
    EXPECT_EQ(numacllist, 1);
    EXPECT_EQ(numcategories, 1);
}

TEST_F(VetreldConfig, CategoriesAndAccessRulesFillTheLibraryTables)
{
    // The first word is the file's base name and the rest of the line is the title, with the
    // spaces between them dropped. These lines are not split at commas, as the title shows,
    // whereas acllist is. Without a title the base name serves as one.
    ASSERT_FALSE(apply("blacklist_category = adult   Adult sites, all of them\n"
                       "blacklist_category = gambling\n"
                       "phrase_category = adult Adult words\n"
                       "acllist = 192.168.1.77/24 08:00-17:59 3, 10.0.0.0/255.0.0.0 22:00-23:59 -1\n"));
    ASSERT_EQ(numcategories, 2);
    EXPECT_STREQ(categfiles[0], "adult");
    EXPECT_STREQ(categname[0], "Adult sites, all of them");
    EXPECT_STREQ(categfiles[1], "gambling");
    EXPECT_STREQ(categname[1], "gambling");
    ASSERT_EQ(numcategories1, 1);
    EXPECT_STREQ(categname1[0], "Adult words");

    ASSERT_EQ(numacllist, 2);
    EXPECT_EQ(acllist[0].address, 0xC0A80100u);  // masked, host byte order
    EXPECT_EQ(acllist[0].mask, 0xFFFFFF00u);
    EXPECT_EQ(acllist[0].start_minute, 8 * 60);
    // Times are kept as minutes since midnight, so 08:00 is 480 and 17:59 is 1079.
    EXPECT_EQ(acllist[0].end_minute, 17 * 60 + 59);
    EXPECT_EQ(acllist[0].action, 3);
    EXPECT_EQ(acllist[1].mask, 0xFF000000u);
    EXPECT_EQ(acllist[1].action, -1);
}

TEST_F(VetreldConfig, ValuesOfEveryShape)
{
    // The script must exist before the text is applied, since a popup_script that cannot be read
    // is an error.
    write_file(root_.path() + "/popup.js", "<script></script>");
    // ProxyPresent stands before the proxyip it needs, so keys that depend on each other are
    // checked only after the whole text is read. One line ends in a carriage return, which must
    // not become part of the value.
    ASSERT_FALSE(apply("  # indented comment\n"
                       "\n"
                       "vetrel_root = state/../state2/\n"
                       "popup_script = popup.js\n"
                       "ProxyPresent = 1\r\n"
                       "proxyip = 10.0.0.1\n"
                       "proxyport = 8080\n"
                       "PROXY_TIMEOUT = -1\n"
                       "blockip = +1\n"
                       "rsac = 1, 2, 3, 4\n"
                       "safesurf = 5\n"
                       "mailto = admin@example.test #1\n"
                       "VIRFILE_DIR = /var/tmp/\n"));
    // The path is made absolute, its ".." is resolved and the final slash dropped. VIRFILE_DIR,
    // checked at the end, keeps its slash.
    EXPECT_EQ(std::string(vetrel_root), root_.path() + "/state2");
    EXPECT_EQ(std::string(host_settings.popup_script), root_.path() + "/popup.js");
    EXPECT_EQ(ProxyPresent, 1);
    EXPECT_STREQ(proxyip, "10.0.0.1");
    EXPECT_EQ(PROXY_TIMEOUT, -1);
    EXPECT_EQ(blockip, 1);
    EXPECT_EQ(rsac[3], 4);
    EXPECT_EQ(safesurf[0], 5);
    // One value fills the whole array; a list must otherwise give every value, as rsac does.
    EXPECT_EQ(safesurf[10], 5);
    // A '#' starts a comment only at the beginning of a line, after any indentation; here it
    // belongs to the value.
    EXPECT_STREQ(mailto, "admin@example.test #1");
    EXPECT_STREQ(VIRFILE_DIR, "/var/tmp/");
}

// text is a borrowed pointer, so strings built at run time must outlive the table. message_part
// need only occur somewhere in the message.
struct BadConfig {
    const char *text;
    int line;
    const char *key;
    const char *message_part;
};

TEST_F(VetreldConfig, ErrorsNameLineKeyAndProblem)
{
    // Each of these is just one over its limit: 100 characters and 100 ports where 99 fit, and a
    // path of PATH_MAX characters after the slash.
    const std::string long_entry(100, 'x');
    const std::string too_many_ports = "blockedports = " + repeated_list(100, "80") + "\n";
    const std::string long_entry_line = "tunnellist = " + long_entry + "\n";
    const std::string long_path_line = "popup_script = /" + std::string(PATH_MAX, 'p') + "\n";
    const BadConfig cases[] = {
        {"# c\nnonsense = 1\n", 2, "nonsense", "unknown key"},
        {"listen_port\n", 1, "listen_port", "expected \"key = value\""},
        {"= 5\n", 1, "=", "needs a key"},
        {"\n\nlisten_port = 70000\n", 3, "listen_port", "70000 is out of range 1 to 65535"},
        {"listen_port = 80x\n", 1, "listen_port", "not a whole number"},
        {"maxchild = 2\nmaxchild = 3\n", 2, "maxchild", "already set on line 1"},
        {"listen_address = 127.0.0.256\n", 1, "listen_address", "not a dotted IPv4 address"},
        {"listen_address =\n", 1, "listen_address", "needs an address"},
        {"blockedports = 80, 0\n", 1, "blockedports", "\"0\" is not a port number"},
        {too_many_ports.c_str(), 1, "blockedports", "more than 99 ports"},
        {long_entry_line.c_str(), 1, "tunnellist", "longer than 99 characters"},
        {"blockedcontent = video/,,audio/\n", 1, "blockedcontent", "empty entry"},
        {"WhiteIP1 = 192.168.100.100.10\n", 1, "WhiteIP1", "longer than 15 characters"},
        {"BLACKIPINURL = 10.a.*\n", 1, "BLACKIPINURL", "only digits and dots"},
        {"acllist = 10.0.0.0/8 22:00-06:00 1\n", 1, "acllist", "across midnight"},
        {"acllist = 10.0.0.0/255.0.255.0 08:00-09:00 1\n", 1, "acllist", "prefix length"},
        {"acllist = 10.0.0.0/8 08:00-24:00 1\n", 1, "acllist", "not a time window"},
        {"acllist = 10.0.0.0/8 08:00-09:00 128\n", 1, "acllist", "-128 to 127"},
        {"icra = 1, 2\n", 1, "icra", "one value for all or 40 values"},
        {"icra = 11\n", 1, "icra", "out of range -1 to 10"},
        {"debug_string = 123456789012345678901234567890123456789012345678901\n", 1,
         "debug_string", "longer than 50 characters"},
        {"VIRFILE_DIR = scans/\n", 1, "VIRFILE_DIR", "absolute directory path"},
        {"VIRFILE_DIR = /a/very/long/directory/for/scan/files/\n", 1, "VIRFILE_DIR",
         "longer than 33 characters"},
        {"logfilename = ../escape.log\n", 1, "logfilename", "without '/'"},
        {"popup_script = missing.js\n", 1, "popup_script", "cannot read"},
        {long_path_line.c_str(), 1, "popup_script", "is longer than"},
        {"blacklist_category = ../adult Adult\n", 1, "blacklist_category", "not a file base name"},
        {"# proxy\nProxyPresent = 1\nproxyport = 3129\n", 2, "ProxyPresent", "needs proxyip"},
        {"virusscan = 1\n", 1, "virusscan", "needs VIRFILE_DIR"},
        {"blockpopup = 1\n", 1, "blockpopup", "needs popup_script"},
    };
    for (const BadConfig &bad : cases) {
        SCOPED_TRACE(bad.text);
        // Cases that fail part of the way have already set values, and lists append, so each case
        // has to start from the defaults.
        reset_config();
        std::optional<ConfigError> error = apply(bad.text);
        // The lines below dereference the error, so the test must stop here if there is none.
        ASSERT_TRUE(error.has_value());
        EXPECT_EQ(error->line, bad.line);
        EXPECT_EQ(error->key, bad.key);
        EXPECT_NE(error->message.find(bad.message_part), std::string::npos) << error->message;
    }
}

TEST_F(VetreldConfig, TooManyCategories)
{
    std::string text;
    for (int i = 0; i <= 127; ++i)
        text += "phrase_category = c" + std::to_string(i) + "\n";
    std::optional<ConfigError> error = apply(text);
    ASSERT_TRUE(error.has_value());
    EXPECT_EQ(error->line, 128);
    EXPECT_EQ(error->message, "more than 127 categories");
    // An error does not undo the lines before it; the 127 categories already read stay until the
    // next reset.
    EXPECT_EQ(numcategories1, 127);
}

TEST_F(VetreldConfig, PopupScriptTooLargeIsAConfigurationError)
{
    // One byte over: popup_capacity is 65536, so the message speaks of 65537. The size is checked
    // while the configuration is read, and the error is therefore tied to the key.
    write_file(root_.path() + "/big.js", std::string(popup_capacity + 1, 'x'));
    std::optional<ConfigError> error = apply("popup_script = big.js\n");
    ASSERT_TRUE(error.has_value());
    EXPECT_EQ(error->key, "popup_script");
    EXPECT_NE(error->message.find("holds 65537 bytes; at most 65536 fit"), std::string::npos);
}

TEST_F(VetreldConfig, FileErrorLineFormat)
{
    const std::string path = root_.path() + "/broken.conf";
    write_file(path, "listen_port = 3128\nblockad = 2\n");
    // The format is path, line, key and message, separated by colons. An empty string means
    // success.
    EXPECT_EQ(load_config_file(path), path + ":2: blockad: \"2\" must be 0 or 1");
    write_file(path, "virusscan = yes\n");
    EXPECT_EQ(load_config_file(path), path + ":1: virusscan: \"yes\" must be 0 or 1");
    write_file(path, "listen_port = 70000\n");
    EXPECT_EQ(load_config_file(path), path + ":1: listen_port: 70000 is out of range 1 to 65535");

    // -o settings replace the file's, and their errors name the option.
    write_file(path, "blockad = 1\n");
    // Spaces around '=' are optional here as in the file. An option may set a key that the file
    // has set, without the "already set" error that a second line in the file would get.
    EXPECT_EQ(load_config_file(path, {"blockad=0", "listen_port = 3999"}), "");
    EXPECT_EQ(blockad, 0);
    EXPECT_EQ(host_settings.listen_port, 3999);
    EXPECT_EQ(load_config_file(path, {"virusscan=yes"}), "-o virusscan: \"yes\" must be 0 or 1");
    EXPECT_EQ(load_config_file(path, {"speed=fast"}), "-o speed: unknown key");
    EXPECT_EQ(load_config_file(path, {"virusscan=1"}),
              path + ":0: virusscan: scanning needs VIRFILE_DIR, the directory of the scan files");
    EXPECT_NE(load_config_file(root_.path() + "/absent.conf").find("cannot read"),
              std::string::npos);
}

TEST(VetreldPopup, LoadsTheWholeFileUpToTheBufferSize)
{
    TempRoot root;
    // The call passes no size, so the capacity is taken from the array's type; eight bytes make
    // the limit easy to reach.
    char buffer[8];
    // Starts at a value that no load yields, so the 0 below shows that the function sets the
    // length itself when no script is configured.
    int length = -1;
    EXPECT_EQ(load_popup_script("", buffer, length), "");
    EXPECT_EQ(length, 0);

    write_file(root.path() + "/exact.js", "12345678");
    EXPECT_EQ(load_popup_script((root.path() + "/exact.js").c_str(), buffer, length), "");
    EXPECT_EQ(length, 8);
    // All eight bytes are script and there is no room for a terminator, so the text must be read
    // by its length.
    EXPECT_EQ(std::string(buffer, 8), "12345678");

    write_file(root.path() + "/large.js", "123456789");
    // A script one byte too long is refused whole and the length goes back to 0, so a truncated
    // script is not left for use.
    EXPECT_NE(load_popup_script((root.path() + "/large.js").c_str(), buffer, length), "");
    EXPECT_EQ(length, 0);
}

struct MessageCase {
    std::string bytes;
    ParentMessage::Kind kind;
    int index;
    const char *url;
};

TEST(VetreldParentMessage, ParsesTheThreeMessagesAndRejectsTheRest)
{
    using Kind = ParentMessage::Kind;
    using namespace std::string_literals;
    // The s suffix keeps the NULs inside a literal; without it the string would stop at the first
    // one. A URL message is an index, one space, and the rest up to a single closing NUL, so "a b"
    // keeps its space. DEL must be followed by exactly 12 NULs, and 11 are rejected.
    const MessageCase cases[] = {
        {"URL:3 example.test/x\0"s, Kind::Url, 3, "example.test/x"},
        {"URL:12 a b\0"s, Kind::Url, 12, "a b"},
        {"URL:0 example.test/x"s, Kind::Unknown, 0, ""},        // no NUL
        {"URL:0 example.test/x\0junk"s, Kind::Unknown, 0, ""},  // bytes after the NUL
        {"URL:x example.test/\0"s, Kind::Unknown, 0, ""},
        {"URL:1 \0"s, Kind::Unknown, 0, ""},
        {"URL:1\0"s, Kind::Unknown, 0, ""},
        {"ADD:example.test/a\0"s, Kind::Add, 0, "example.test/a"},
        {"DEL:" + std::string(12, '\0'), Kind::Del, 0, ""},
        {"DEL:" + std::string(11, '\0'), Kind::Unknown, 0, ""},
        {""s, Kind::Unknown, 0, ""},
        {"GET / HTTP/1.0\r\n\r\n"s, Kind::Unknown, 0, ""},
    };
    for (const MessageCase &c : cases) {
        SCOPED_TRACE(c.bytes);
        ParentMessage message = parse_parent_message(c.bytes);
        EXPECT_EQ(message.kind, c.kind);
        // The index means something only for a URL message, and the text only for URL and ADD, so
        // for the other kinds the table's 0 and "" are not compared.
        if (c.kind == Kind::Url) {
            EXPECT_EQ(message.index, c.index);
        }
        if (c.kind == Kind::Url || c.kind == Kind::Add) {
            EXPECT_EQ(message.url, c.url);
        }
    }
}

TEST(VetreldValues, AddressesAndPatterns)
{
    for (const char *good : {"0.0.0.0", "127.0.0.1", "255.255.255.255"})
        EXPECT_TRUE(is_ipv4_address(good)) << good;
    // Four parts are required, each non-empty and at most 255, with nothing after the last one; a
    // trailing space is enough to be refused.
    for (const char *bad : {"", "1.2.3", "1.2.3.4.5", "256.1.1.1", "1..2.3", "1.2.3.4 ", "01234.1.1.1"})
        EXPECT_FALSE(is_ipv4_address(bad)) << bad;
    EXPECT_EQ(check_ip_pattern("192.168.*"), "");
    EXPECT_EQ(check_ip_pattern("10.*anything"), "");  // what follows the '*' is never compared
    // At 15 characters this is the longest pattern that fits. An empty result means the pattern is
    // valid.
    EXPECT_EQ(check_ip_pattern("123.123.123.123"), "");
    EXPECT_NE(check_ip_pattern(""), "");
}

// What the daemon makes under a fresh root (vetrel_root set to it), under umask 000, with the
// globals put back afterwards.
class VetreldFiles : public ::testing::Test {
protected:
    // Members are constructed before this body runs, so globals_ has already saved the old
    // vetrel_root and root() can use scratch_.
    VetreldFiles() { std::snprintf(vetrel_root, sizeof vetrel_root, "%s", root().c_str()); }

    // This directory does not exist yet, so the code under test has to make the root itself as
    // well.
    std::string root() const { return scratch_.path() + "/state"; }

    // Declared first and so destroyed last: the umask is restored and the scratch directory
    // released before the globals go back.
    vetrel::test::GlobalsSnapshot globals_;
    TempRoot scratch_;
    // With a umask of 0 nothing is masked out, so the modes the tests see are those the code asked
    // for; a usual 022 could hide a mode that is too open.
    vetrel::test::UmaskScope open_umask_{0};
};

// The Korvane trees are the daemon's own; what lies above them is shared with the rest of the
// system.
TEST_F(VetreldFiles, TheStateTreeIsMadeForTheDaemonAlone)
{
    std::vector<std::string> changed;
    ASSERT_EQ(prepare_state_root(changed), "");
    // The vector collects only the directories whose mode was tightened; making new ones is not
    // reported.
    EXPECT_TRUE(changed.empty());
    for (const char *shared : {"", "/opt", "/var"})
        EXPECT_EQ(vetrel::test::mode_of(root() + shared), 0755) << shared;
    for (const char *own : {"/opt/Korvane", "/opt/Korvane/etc", "/opt/Korvane/etc/vetrel",
                            "/opt/Korvane/var", "/opt/Korvane/var/run", "/var/Korvane",
                            "/var/Korvane/var", "/var/Korvane/var/log"})
        EXPECT_EQ(vetrel::test::mode_of(root() + own), 0750) << own;
}

// A tree that an older release made under umask 000 is closed to other writers, and says so; a
// directory above the trees, and one a link in a tree leads to, are the administrator's.
TEST_F(VetreldFiles, AnOpenTreeIsClosedButTheAdministratorsDirectoriesAreLeft)
{
    namespace fs = std::filesystem;
    // Made under the fixture's umask 000, as an older release made them: 0777.
    const std::string logs_elsewhere = scratch_.path() + "/logs";
    fs::create_directories(root() + "/opt/Korvane/var/run");
    fs::create_directories(root() + "/var/Korvane/var");
    fs::create_directories(logs_elsewhere);
    fs::create_directory_symlink(logs_elsewhere, root() + "/var/Korvane/var/log");
    // A second starting mode, to show that closing removes the write bits of group and others and
    // leaves the rest: 0777 becomes 0755, and 0770 becomes 0750.
    ASSERT_EQ(chmod((root() + "/var/Korvane").c_str(), 0770), 0);

    std::vector<std::string> changed;
    ASSERT_EQ(prepare_state_root(changed), "");
    for (const char *shared : {"/opt", "/var"})
        EXPECT_EQ(vetrel::test::mode_of(root() + shared), 0777) << shared;
    for (const char *closed : {"/opt/Korvane", "/opt/Korvane/var", "/opt/Korvane/var/run",
                               "/var/Korvane/var"})
        EXPECT_EQ(vetrel::test::mode_of(root() + closed), 0755) << closed;
    EXPECT_EQ(vetrel::test::mode_of(root() + "/var/Korvane"), 0750);
    // This directory was missing from the old tree, so it is made anew with the mode of a fresh
    // one, not that of its neighbours.
    EXPECT_EQ(vetrel::test::mode_of(root() + "/opt/Korvane/etc"), 0750);
    // The link must neither be replaced by a directory nor followed to change the mode of its
    // target.
    EXPECT_TRUE(fs::is_symlink(root() + "/var/Korvane/var/log"));
    EXPECT_EQ(vetrel::test::mode_of(logs_elsewhere), 0777);
    // The vectors are compared in order, so the sequence in which the directories are visited
    // counts. Group write alone is reported too, as the 0770 line shows.
    const std::vector<std::string> expected = {
        root() + "/opt/Korvane was writable by others (mode 0777): now 0755",
        root() + "/var/Korvane was writable by others (mode 0770): now 0750",
        root() + "/var/Korvane/var was writable by others (mode 0777): now 0755",
        root() + "/opt/Korvane/var was writable by others (mode 0777): now 0755",
        root() + "/opt/Korvane/var/run was writable by others (mode 0777): now 0755",
    };
    EXPECT_EQ(changed, expected);

    // Emptied first so that it can only hold what the second call reports.
    changed.clear();
    ASSERT_EQ(prepare_state_root(changed), "");
    EXPECT_TRUE(changed.empty()) << "the second start finds nothing to close";
}

// Whoever could write the cache could have a clean page refused for everyone, or a refused one
// let through.
TEST_F(VetreldFiles, TheVerdictCacheIsTheDaemonsAloneAndNeverMadeThroughALink)
{
    namespace fs = std::filesystem;
    std::vector<std::string> changed;
    ASSERT_EQ(prepare_state_root(changed), "");
    const std::string cache = root() + VETREL_CACHE_FILE;
    // An old cache that anyone may write. The renewed file must have neither its contents nor its
    // mode, so it is not enough to reuse what is there.
    write_file(cache, "an older release's cache");
    ASSERT_EQ(chmod(cache.c_str(), 0666), 0);
    const std::string existing = scratch_.path() + "/precious";
    const std::string missing = scratch_.path() + "/made-through-the-link";
    write_file(existing, "precious\n");
    // A link in the way of the new file could do harm in two ways: through the first target an
    // existing file would be overwritten, through the second a file would be created.
    for (const std::string &target : {existing, missing}) {
        SCOPED_TRACE(target);
        fs::create_symlink(target, cache + ".new");
        ASSERT_EQ(renew_verdict_cache(), "");
        EXPECT_EQ(vetrel::test::mode_of(cache), 0600);
        EXPECT_NE(read_file(cache), "an older release's cache");
        EXPECT_FALSE(fs::exists(cache + ".new"));
    }
    // Both targets are as they were, so the new cache was written to a file of its own and not
    // through the link.
    EXPECT_EQ(read_file(existing), "precious\n");
    EXPECT_FALSE(fs::exists(missing));
}

// The anti-virus daemon reads the scan files as a member of the directory's group.
TEST_F(VetreldFiles, TheScanDirectoryIsMadeForItsGroupOnly)
{
    virusscan = 1;
    // Two levels are missing. The parent is made with the ordinary 0755 and only the scan
    // directory itself is closed to others.
    const std::string scan_dir = scratch_.path() + "/a/scan/";
    std::snprintf(VIRFILE_DIR, sizeof VIRFILE_DIR, "%s", scan_dir.c_str());
    ASSERT_EQ(prepare_scan_dir(), "");
    EXPECT_EQ(vetrel::test::mode_of(scratch_.path() + "/a"), 0755);
    EXPECT_EQ(vetrel::test::mode_of(scan_dir), 0750);

    // An administrator's directory keeps the mode it has.
    const std::string theirs = scratch_.path() + "/theirs/";
    std::filesystem::create_directory(theirs);
    // 0775 is writable by the group, which in the state tree would be tightened; here it must stay
    // as it is.
    ASSERT_EQ(chmod(theirs.c_str(), 0775), 0);
    std::snprintf(VIRFILE_DIR, sizeof VIRFILE_DIR, "%s", theirs.c_str());
    ASSERT_EQ(prepare_scan_dir(), "");
    EXPECT_EQ(vetrel::test::mode_of(theirs), 0775);
}

// The foreground's copy of the debug log to standard error writes the same file as the library.
TEST_F(VetreldFiles, TheDebugLogCopyMakesTheSameFile)
{
    namespace fs = std::filesystem;
    const std::string path = scratch_.path() + "/vetreld.log";
    FILE *tee = open_log_tee(path.c_str());
    ASSERT_NE(tee, nullptr);
    std::fclose(tee);
    EXPECT_EQ(vetrel::test::mode_of(path), 0640);

    const std::string missing = scratch_.path() + "/made-through-the-link";
    const std::string linked = scratch_.path() + "/linked.log";
    fs::create_symlink(missing, linked);
    // The link's target does not exist, so an open that followed the link would create it. The
    // call must fail and leave nothing behind.
    EXPECT_EQ(open_log_tee(linked.c_str()), nullptr);
    EXPECT_FALSE(fs::exists(missing));
}

// The README's key list and the sample configuration both come from --print-config.
std::string source_file(const std::string &relative)
{
    // The path starts from the source directory compiled in, so the tests find the shipped files
    // from any working directory.
    return read_file(std::string(VETREL_SOURCE_DIR) + "/" + relative);
}

// The library writes a response's header and body apart: an accepted client must not hold the
// body back until the header is acknowledged.
TEST(VetreldListener, AcceptedClientsSendWithoutDelay)
{
    std::string error;
    // Port 0 lets the system choose a free port, which getsockname then tells; a fixed number
    // could already be taken.
    int listener = vetreld::open_listener("127.0.0.1", 0, error);
    ASSERT_GE(listener, 0) << error;
    sockaddr_in bound{};
    socklen_t length = sizeof bound;
    ASSERT_EQ(getsockname(listener, reinterpret_cast<sockaddr *>(&bound), &length), 0);
    int client = socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_EQ(connect(client, reinterpret_cast<sockaddr *>(&bound), sizeof bound), 0);
    vetreld::Accepted accepted;
    vetreld::AcceptResult result;
    // accept_client does not wait, and the connection may not be ready at once, so the loop tries
    // up to 100 more times, 10 ms apart, about a second in all. The assignment stands before the
    // count in the condition, so result is set however the loop ends.
    for (int tries = 0; (result = vetreld::accept_client(listener, accepted)) ==
                        vetreld::AcceptResult::NoneWaiting && tries < 100; ++tries)
        usleep(10000);
    ASSERT_EQ(result, vetreld::AcceptResult::Client);
    int no_delay = 0;
    socklen_t size = sizeof no_delay;
    // The option is read from the accepted socket, as it belongs to one end of the connection and
    // the client's own socket would say nothing about it.
    ASSERT_EQ(getsockopt(accepted.fd, IPPROTO_TCP, TCP_NODELAY, &no_delay, &size), 0);
    EXPECT_NE(no_delay, 0);
    close(accepted.fd);
    close(client);
    close(listener);
}

TEST(VetreldDocumentation, ReadmeKeySectionIsThePrintedConfiguration)
{
    const std::string readme = source_file("README.md");
    const std::string begin = "<!-- vetreld --print-config: begin -->\n";
    const std::string end = "<!-- vetreld --print-config: end -->\n";
    std::size_t from = readme.find(begin);
    std::size_t to = readme.find(end);
    ASSERT_NE(from, std::string::npos);
    ASSERT_NE(to, std::string::npos);
    // Moves past the opening marker, so that only the text between the two markers is compared,
    // with the code fence around it.
    from += begin.size();
    EXPECT_EQ(readme.substr(from, to - from), "```\n" + print_config() + "```\n")
        << "regenerate the section with: vetreld --print-config";
}

// Each run of active lines of one key in a shipped configuration (the sample the README runs,
// the one the package installs) stands where the printed configuration shows that key commented
// out with its default; everything else is identical.
class ShippedConfiguration : public testing::TestWithParam<const char *> {};

// Both names are relative to the source directory; each file becomes a test of its own.
INSTANTIATE_TEST_SUITE_P(VetreldDocumentation, ShippedConfiguration,
                         testing::Values("etc/vetreld.conf", "packaging/vetreld.conf"));

TEST_P(ShippedConfiguration, IsThePrintedOneWithSettings)
{
    std::istringstream sample(source_file(GetParam()));
    std::string normalised;
    std::string previous_key;
    // Rebuilds the printed configuration from the shipped one. A line such as "listen_port = 3999"
    // turns into "#listen_port = 3128", the commented key with its default, and the other lines
    // are copied.
    for (std::string line; std::getline(sample, line);) {
        std::string_view text = trim(line);
        std::size_t equals = text.find('=');
        if (text.empty() || text.front() == '#' || equals == std::string_view::npos) {
            normalised += line + "\n";
            // A comment or blank line ends a run, so the same key set again further down yields a
            // second line and the comparison fails.
            previous_key.clear();
            continue;
        }
        std::string key(trim(text.substr(0, equals)));
        const ConfigKey *found = find_config_key(key);
        // A key that the table does not know stops the test here, before its default is looked up.
        ASSERT_NE(found, nullptr) << key;
        // Several lines in a row for one list key stand for a single line of the printed
        // configuration, so only the first produces output.
        if (key != previous_key) {
            normalised += "#" + key + " =";
            // Without a default the line ends right after the '=', with no trailing space, since
            // the comparison is exact.
            if (!found->default_value.empty())
                normalised += " " + std::string(found->default_value);
            normalised += "\n";
        }
        previous_key = key;
    }
    EXPECT_EQ(normalised, print_config());
}

}  // namespace
