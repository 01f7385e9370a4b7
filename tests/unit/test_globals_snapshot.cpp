// The tests' snapshot of the globals: it covers every variable the built library exports, at the
// library's own sizes, and puts back whatever a test changed.
#include <arpa/inet.h>

#include <cstdio>
#include <cstring>
#include <map>
#include <set>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "globals_snapshot.h"
#include "test_support.h"
#include "vetrel/vetrel.h"

namespace {

using vetrel::test::GlobalsSnapshot;

// Name and size of every data object the library exports, as nm reads the built file.
std::map<std::string, std::size_t> exported_data_objects()
{
    std::map<std::string, std::size_t> objects;
    const std::string command =
        std::string("nm -D -S --defined-only '") + VETREL_LIBRARY_FILE + "'";
    FILE *listing = popen(command.c_str(), "r");
    if (!listing) {
        ADD_FAILURE() << "cannot run " << command;
        return objects;
    }
    char line[1024];
    while (std::fgets(line, sizeof line, listing)) {
        std::istringstream fields(line);
        std::string address, size, type, name;
        // Functions are T; a symbol without a size has three fields and is no variable.
        if (!(fields >> address >> size >> type >> name) || type.size() != 1 ||
            std::string("BDGRSV").find(type[0]) == std::string::npos)
            continue;
        objects[name.substr(0, name.find('@'))] = std::stoul(size, nullptr, 16);
    }
    EXPECT_EQ(pclose(listing), 0) << command;
    return objects;
}

TEST(GlobalsSnapshot, CoversEveryVariableTheLibraryExportsAtItsSize)
{
    const std::map<std::string, std::size_t> exported = exported_data_objects();
    ASSERT_FALSE(exported.empty());
    std::map<std::string, std::size_t> covered;
    for (const GlobalsSnapshot::Covered &variable : GlobalsSnapshot::covered())
        covered[variable.name] = variable.size;
    for (const auto &[name, size] : exported) {
        auto found = covered.find(name);
        if (found == covered.end())
            ADD_FAILURE() << name << " is exported but the snapshot does not cover it "
                          << "(it is declared in no public header)";
        else
            EXPECT_EQ(found->second, size) << name << ": the header's size is not the library's";
    }
    for (const auto &[name, size] : covered)
        EXPECT_EQ(exported.count(name), 1u)
            << name << " is covered but the library does not export it";
}

// Put back, these would be freed twice by the library or leak: it frees each when it sets the next.
TEST(GlobalsSnapshot, LeavesThePointersTheLibraryOwnsAsItLeftThem)
{
    std::set<std::string> left;
    for (const GlobalsSnapshot::Covered &variable : GlobalsSnapshot::covered())
        if (!variable.restored)
            left.insert(variable.name);
    EXPECT_EQ(left, (std::set<std::string>{"errorcode", "reshostname", "resurl"}));

    vetrel::test::LogCapture log;
    dprintf(1, "a line before the snapshot\n");
    const char *held = nullptr;
    {
        GlobalsSnapshot snapshot;
        dprintf(1, "a line that replaces (and frees) the prefix\n");
        held = errorcode;
    }
    EXPECT_EQ(errorcode, held) << "the logger's prefix was changed behind its back";
    dprintf(1, "the logger frees the prefix it holds\n");
}

// One variable of each shape: a number, a flag, a text, a row of a fixed table, a pointer, and
// structures with pointers inside.
struct Changed {
    int proxy_timeout = PROXY_TIMEOUT;
    char log_enable = logenable;
    std::string reason_text = reason;
    std::string table_row = blockedcontent[3];
    char *url_pointer = url;
    sockaddr_in client_address = clientaddr;
    HeaderLine *request_first = reqheader.first;

    void expect_unchanged() const
    {
        EXPECT_EQ(PROXY_TIMEOUT, proxy_timeout);
        EXPECT_EQ(logenable, log_enable);
        EXPECT_EQ(reason, reason_text);
        EXPECT_EQ(blockedcontent[3], table_row);
        EXPECT_EQ(url, url_pointer);
        EXPECT_EQ(std::memcmp(&clientaddr, &client_address, sizeof clientaddr), 0);
        EXPECT_EQ(reqheader.first, request_first);
    }
};

void change_them_all(char *text, HeaderLine *line)
{
    PROXY_TIMEOUT = 77;
    logenable = 1;
    std::snprintf(reason, sizeof reason, "changed by the test");
    std::snprintf(blockedcontent[3], sizeof blockedcontent[3], "video/x-changed");
    url = text;
    clientaddr.sin_port = htons(8080);
    clientaddr.sin_addr.s_addr = htonl(0x0a000001);
    reqheader.first = line;
}

TEST(GlobalsSnapshot, PutsBackEveryShapeOfVariable)
{
    const Changed before;
    char text[] = "http://changed.example/";
    HeaderLine line{};
    {
        GlobalsSnapshot snapshot;
        change_them_all(text, &line);
        snapshot.restore();
        before.expect_unchanged();
        change_them_all(text, &line);  // and once more, for the restore on destruction
    }
    before.expect_unchanged();
}

}  // namespace
