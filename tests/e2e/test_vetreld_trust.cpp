// Who may talk to vetreld: the parent socket takes reports only from the daemon's own user (and
// root), whatever the umask it was started under, and the access rules keep clients out before
// their request is read.
#include <grp.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "canned_origin.h"
#include "peers.h"
#include "vetreld_harness.h"

namespace {

using namespace vetrel::e2e;
namespace fs = std::filesystem;

constexpr uid_t nobody = 65534;
constexpr auto client_wait = 30s;

int connect_unix(const std::string &path)
{
    int fd = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
    if (fd >= 0 && connect(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) == 0)
        return fd;
    if (fd >= 0)
        close(fd);
    return -1;
}

std::string url_message(int index, const std::string &url)
{
    return "URL:" + std::to_string(index) + " " + url + std::string(1, '\0');
}

// As user nobody in a child process: connects to the socket and sends bytes. The child's exit
// status: 0 connected, 1 could not become nobody, 2 could not connect. Whether the bytes went out
// depends on how soon the daemon closes the connection.
int send_as_nobody(const std::string &socket_path, const std::string &bytes)
{
    pid_t pid = fork();
    if (pid == 0) {
        if (setgroups(0, nullptr) != 0 || setgid(nobody) != 0 || setuid(nobody) != 0)
            _exit(1);
        int fd = connect_unix(socket_path);
        if (fd < 0)
            _exit(2);
        send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        close(fd);
        _exit(0);
    }
    int status = 0;
    if (pid < 0 || waitpid(pid, &status, 0) != pid || !WIFEXITED(status))
        return -1;
    return WEXITSTATUS(status);
}

// Lets every user reach and write the socket, as a careless administrator might: only the check
// of the sender's user is then left between another user and the black lists.
void open_up(const std::string &socket_path, const std::string &top)
{
    fs::permissions(socket_path, fs::perms::all);
    for (fs::path dir = fs::path(socket_path).parent_path(); dir.string().size() >= top.size();
         dir = dir.parent_path())
        fs::permissions(dir, fs::perms::others_exec, fs::perm_options::add);
}

TEST(VetreldParentSocket, IsOwnerOnlyEvenUnderAnOpenUmask)
{
    Vetreld daemon;
    daemon.set_umask(0);
    ASSERT_TRUE(daemon.start()) << daemon.failure();
    struct stat status;
    ASSERT_EQ(lstat(daemon.parent_socket_path().c_str(), &status), 0) << std::strerror(errno);
    EXPECT_TRUE(S_ISSOCK(status.st_mode));
    EXPECT_EQ(status.st_mode & 07777, 0600u);
    EXPECT_EQ(status.st_uid, geteuid());
}

TEST(VetreldParentSocket, OnlyTheDaemonsUserAndRootMayReport)
{
    if (geteuid() != 0)
        GTEST_FAIL() << "the test needs root to send as another user";
    Vetreld daemon({"phrase_category = gambling Gambling"});
    ASSERT_TRUE(daemon.start()) << daemon.failure();
    open_up(daemon.parent_socket_path(), daemon.dir());

    ASSERT_EQ(send_as_nobody(daemon.parent_socket_path(), url_message(0, "planted.example.test/")),
              0);
    EXPECT_TRUE(daemon.wait_for_log("parent channel: refused a sender of uid 65534 (pid "))
        << daemon.debug_log();

    // Root's report after it goes through; by then the refused one would have been applied.
    int fd = connect_unix(daemon.parent_socket_path());
    ASSERT_GE(fd, 0) << std::strerror(errno);
    send_all(fd, url_message(0, "reported.example.test/"));
    close(fd);
    EXPECT_TRUE(daemon.wait_for_log(
        "lists: URL reported.example.test/ reported for content category gambling\n"))
        << daemon.debug_log();
    const std::string log = daemon.debug_log();
    EXPECT_EQ(log.find("planted.example.test"), std::string::npos) << log;
    EXPECT_EQ(count_of(log, "parent channel: refused a sender"), 1) << log;
}

struct AccessCase {
    const char *what;
    const char *rules;
    bool served;
};

TEST(VetreldAccessRules, RefusedClientsGetA403BeforeTheirRequestIsRead)
{
    const AccessCase cases[] = {
        {"a rule lets the loopback network in", "127.0.0.0/8 00:00-23:59 1", true},
        {"a rule refuses the address", "127.0.0.1/32 00:00-23:59 2", false},
        {"no rule covers the address", "10.0.0.0/8 00:00-23:59 1", false},
        {"the higher action of two rules wins",
         "127.0.0.0/8 00:00-23:59 1, 127.0.0.1 00:00-23:59 3", false},
        {"a rule with action 0 decides nothing", "127.0.0.1/32 00:00-23:59 0", false},
    };
    const std::string page = response_with_length("origin page\n", "text/plain");
    for (const AccessCase &c : cases) {
        SCOPED_TRACE(c.what);
        CannedOrigin origin({{"/page", page}});
        Vetreld daemon({std::string("acllist = ") + c.rules});
        ASSERT_TRUE(daemon.start()) << daemon.failure();
        int client = connect_loopback(daemon.port());
        ASSERT_GE(client, 0);
        send_all(client, proxy_get(origin.url("/page")));
        if (c.served) {
            HttpResponse response = read_response(client, client_wait);
            EXPECT_TRUE(response.whole);
            EXPECT_EQ(response.body, "origin page\n");
            EXPECT_EQ(origin.requests("/page"), 1);
            EXPECT_EQ(daemon.debug_log().find("refused by the access rules"), std::string::npos);
        } else {
            Received received = read_until_closed(client, client_wait);
            EXPECT_TRUE(received.closed);
            HttpResponse response = split_response(received);
            EXPECT_TRUE(response.header.starts_with("HTTP/1.1 403 Forbidden\r\n"))
                << received.bytes;
            EXPECT_NE(response.header.find("\r\nContent-Length: " +
                                           std::to_string(response.body.size()) + "\r\n"),
                      std::string::npos)
                << received.bytes;
            EXPECT_NE(response.body.find("Forbidden"), std::string::npos);
            EXPECT_EQ(origin.requests("/page"), 0);
            EXPECT_TRUE(daemon.wait_for_log("client 127.0.0.1 refused by the access rules"))
                << daemon.debug_log();
        }
        close(client);
    }
}

}  // namespace
