// Allocation failure, one allocation at a time: for each main path of the library the Nth
// allocation from the path's start fails, for N = 1, 2, 3, ... until a run reaches no Nth
// allocation. Every run must end as the interface documents (its failure value or a success),
// without a crash and without leaking, and once memory is back the same path must work again.
//
// This program replaces malloc, calloc, realloc and strdup (forwarding to the next definition: the
// C library's, or the sanitizer's in an instrumented build) and operator new, so that the
// allocations of the library, of the C++ library and of the C library on the library's behalf
// (fopen, gdbm, zlib) all pass through the counter. Each run is a forked child, so that a crash,
// an exit or global state left behind stays in it; under LeakSanitizer the child checks itself
// for leaks before it ends.
#include <arpa/inet.h>
#include <dlfcn.h>
#include <gdbm.h>
#include <grp.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <ostream>
#include <string>

#include <gtest/gtest.h>

#include "test_support.h"
#include "vetrel/vetrel.h"

extern "C" int __lsan_do_recoverable_leak_check() __attribute__((weak));
extern "C" void __lsan_disable() __attribute__((weak));
extern "C" void __lsan_enable() __attribute__((weak));

namespace {

// Counted allocations before the one that fails; 0 when none is scheduled. Only the armed parts
// of a run count, and only on the thread that armed them.
thread_local long countdown __attribute__((tls_model("initial-exec"))) = 0;
thread_local bool counting __attribute__((tls_model("initial-exec"))) = false;
thread_local bool failure_injected __attribute__((tls_model("initial-exec"))) = false;

bool take_scheduled_failure()
{
    if (!counting || countdown == 0 || --countdown > 0)
        return false;
    failure_injected = true;
    return true;
}

using MallocFunction = void *(*)(std::size_t);
using CallocFunction = void *(*)(std::size_t, std::size_t);
using ReallocFunction = void *(*)(void *, std::size_t);
using FreeFunction = void (*)(void *);

MallocFunction next_malloc;
CallocFunction next_calloc;
ReallocFunction next_realloc;
FreeFunction next_free;

// dlsym may allocate while it looks the next definitions up: those blocks come from here and are
// never given back.
alignas(std::max_align_t) char lookup_arena[16384];
std::size_t lookup_arena_used;
bool looking_up;

void *arena_allocation(std::size_t size)
{
    constexpr std::size_t alignment = alignof(std::max_align_t);
    std::size_t rounded = (size + alignment - 1) / alignment * alignment;
    if (rounded > sizeof lookup_arena - lookup_arena_used)
        return nullptr;
    void *block = lookup_arena + lookup_arena_used;
    lookup_arena_used += rounded;
    return block;
}

bool from_arena(const void *block)
{
    auto *byte = static_cast<const char *>(block);
    return byte >= lookup_arena && byte < lookup_arena + sizeof lookup_arena;
}

void find_next_allocator()
{
    looking_up = true;
    next_calloc = reinterpret_cast<CallocFunction>(dlsym(RTLD_NEXT, "calloc"));
    next_realloc = reinterpret_cast<ReallocFunction>(dlsym(RTLD_NEXT, "realloc"));
    next_free = reinterpret_cast<FreeFunction>(dlsym(RTLD_NEXT, "free"));
    next_malloc = reinterpret_cast<MallocFunction>(dlsym(RTLD_NEXT, "malloc"));
    looking_up = false;
    if (!next_malloc || !next_calloc || !next_realloc || !next_free)
        abort();
}

// False while the next allocator is being looked up: the caller then takes the arena.
bool next_allocator_known()
{
    if (next_malloc)
        return true;
    if (looking_up)
        return false;
    find_next_allocator();
    return true;
}

}  // namespace

extern "C" {

void *malloc(std::size_t size) noexcept
{
    if (!next_allocator_known())
        return arena_allocation(size);
    if (take_scheduled_failure()) {
        errno = ENOMEM;
        return nullptr;
    }
    return next_malloc(size);
}

void *calloc(std::size_t count, std::size_t size) noexcept
{
    if (!next_allocator_known())
        return count && size > SIZE_MAX / count ? nullptr : arena_allocation(count * size);
    if (take_scheduled_failure()) {
        errno = ENOMEM;
        return nullptr;
    }
    return next_calloc(count, size);
}

void *realloc(void *block, std::size_t size) noexcept
{
    if (from_arena(block)) {
        void *moved = malloc(size);
        if (moved)
            std::memcpy(moved, block,
                        std::min<std::size_t>(size, lookup_arena + sizeof lookup_arena -
                                                        static_cast<char *>(block)));
        return moved;
    }
    if (!next_allocator_known())
        return arena_allocation(size);
    if (take_scheduled_failure()) {
        errno = ENOMEM;
        return nullptr;
    }
    return next_realloc(block, size);
}

void free(void *block) noexcept
{
    if (!block || from_arena(block))
        return;
    if (next_allocator_known())
        next_free(block);
}

// The sanitizer's own strdup would take its copy without passing through malloc.
char *strdup(const char *text) noexcept
{
    std::size_t size = std::strlen(text) + 1;
    auto *copy = static_cast<char *>(malloc(size));
    if (copy)
        std::memcpy(copy, text, size);
    return copy;
}

}  // extern "C"

void *operator new(std::size_t size)
{
    if (void *block = malloc(size ? size : 1))
        return block;
    throw std::bad_alloc();
}

void *operator new[](std::size_t size)
{
    return operator new(size);
}

void *operator new(std::size_t size, const std::nothrow_t &) noexcept
{
    return malloc(size ? size : 1);
}

void *operator new[](std::size_t size, const std::nothrow_t &) noexcept
{
    return malloc(size ? size : 1);
}

void operator delete(void *block) noexcept { free(block); }
void operator delete[](void *block) noexcept { free(block); }
void operator delete(void *block, std::size_t) noexcept { free(block); }
void operator delete[](void *block, std::size_t) noexcept { free(block); }
void operator delete(void *block, const std::nothrow_t &) noexcept { free(block); }
void operator delete[](void *block, const std::nothrow_t &) noexcept { free(block); }

namespace {

class CountingPaused {
public:
    CountingPaused() : was_counting_(counting) { counting = false; }
    ~CountingPaused() { counting = was_counting_; }
    CountingPaused(const CountingPaused &) = delete;
    CountingPaused &operator=(const CountingPaused &) = delete;

private:
    bool was_counting_;
};

template <typename Function>
Function next_definition(const char *name)
{
    return reinterpret_cast<Function>(dlsym(RTLD_NEXT, name));
}

}  // namespace

// The name service's lookups count none of their allocations: those are the C library's own,
// and glibc 2.36 does not survive failures there (it follows a null pointer when its state
// cannot be allocated, and its loader ends the process when a module's thread-local data
// cannot).
extern "C" {

passwd *getpwnam(const char *name)
{
    CountingPaused paused;
    static auto next = next_definition<passwd *(*)(const char *)>("getpwnam");
    return next(name);
}

group *getgrnam(const char *name)
{
    CountingPaused paused;
    static auto next = next_definition<group *(*)(const char *)>("getgrnam");
    return next(name);
}

hostent *gethostbyname(const char *name)
{
    CountingPaused paused;
    static auto next = next_definition<hostent *(*)(const char *)>("gethostbyname");
    return next(name);
}

hostent *gethostbyaddr(const void *address, socklen_t length, int type)
{
    CountingPaused paused;
    static auto next = next_definition<hostent *(*)(const void *, socklen_t, int)>("gethostbyaddr");
    return next(address, length, type);
}

}  // extern "C"

namespace {

using vetrel::test::read_file;
using vetrel::test::TempRoot;
using vetrel::test::write_file;

// Runs f with its allocations counted.
template <typename F>
auto counted(F &&f)
{
    counting = true;
    auto result = f();
    counting = false;
    return result;
}

// What one run of a path came to: a broken promise of the interface (empty when none), and
// whether the path did its whole job.
struct Outcome {
    std::string problem;
    bool complete = false;
};

std::string unexpected(const char *call, long result)
{
    return std::string(call) + " returned " + std::to_string(result);
}

// Every byte until the peer's end of stream.
std::string read_to_end(int fd)
{
    std::string bytes;
    char buffer[4096];
    for (ssize_t got; (got = read(fd, buffer, sizeof buffer)) != 0;) {
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0)
            break;
        bytes.append(buffer, static_cast<std::size_t>(got));
    }
    return bytes;
}

// A client connection handed to the library as `clientsock`: the request is already sent and
// the client's side closed for writing.
class ClientConnection {
public:
    explicit ClientConnection(const std::string &request_bytes)
    {
        if (socketpair(AF_UNIX, SOCK_STREAM, 0, fds_) != 0)
            abort();
        if (!vetrel::test::send_all(fds_[1], request_bytes))
            abort();
        shutdown(fds_[1], SHUT_WR);
        clientsock = fds_[0];
        clientaddr.sin_family = AF_INET;
        clientaddr.sin_addr.s_addr = htonl(0x0a000007);
    }
    ~ClientConnection()
    {
        close(fds_[0]);
        close(fds_[1]);
    }
    ClientConnection(const ClientConnection &) = delete;
    ClientConnection &operator=(const ClientConnection &) = delete;

    // What the library sent the client; its side is closed first.
    std::string reply()
    {
        shutdown(fds_[0], SHUT_WR);
        return read_to_end(fds_[1]);
    }

private:
    int fds_[2];
};

// One connection served under the armed failure: connectionHandle's result, what the client got,
// and a problem when the result is none of the documented ones.
struct Served {
    int result;
    std::string reply;
    std::string problem;
};

Served serve(ClientConnection &client)
{
    Served served;
    served.result = counted([] { return connectionHandle(); });
    served.reply = client.reply();
    if (served.result != 1 && served.result != -1)
        served.problem = unexpected("connectionHandle", served.result);
    return served;
}

const char plain_response[] = "HTTP/1.0 200 OK\r\nContent-Type: text/plain\r\n"
                              "Content-Length: 5\r\n\r\nhello";
const char offensive_response[] = "HTTP/1.0 200 OK\r\nContent-Type: text/html\r\n"
                                  "Last-Modified: Sun, 06 Nov 1994 08:49:37 GMT\r\n"
                                  "Content-Length: 50\r\n\r\n"
                                  "<html><body>some forbidden words</body></html>\r\n\r\n";

// An origin in a process of its own: a request for the offensive page gets that page, every
// other request the plain one. The test process keeps a single thread, so that its children's
// leak checks see the stacks of every thread there is.
class CannedOrigin {
public:
    CannedOrigin()
    {
        int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        if (listener < 0 || bind(listener, reinterpret_cast<sockaddr *>(&address), length) != 0 ||
            listen(listener, 64) != 0 ||
            getsockname(listener, reinterpret_cast<sockaddr *>(&address), &length) != 0)
            abort();
        port_ = ntohs(address.sin_port);
        std::fflush(nullptr);
        pid_ = fork();
        if (pid_ == 0)
            serve(listener);
        close(listener);
    }
    ~CannedOrigin()
    {
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
    }
    CannedOrigin(const CannedOrigin &) = delete;
    CannedOrigin &operator=(const CannedOrigin &) = delete;

    uint16_t port() const { return port_; }

private:
    // Each connection is answered by a process of its own: a run that failed may keep its
    // connection open without sending anything, and must not hold up the runs after it.
    [[noreturn]] static void serve(int listener)
    {
        signal(SIGCHLD, SIG_IGN);
        for (;;) {
            int connection = accept(listener, nullptr, nullptr);
            if (connection < 0)
                continue;
            if (fork() == 0) {
                answer(connection);
                _exit(0);
            }
            close(connection);
        }
    }

    static void answer(int connection)
    {
        std::string request;
        char buffer[4096];
        pollfd waiting{connection, POLLIN, 0};
        while (request.find("\r\n\r\n") == std::string::npos && poll(&waiting, 1, 5000) > 0) {
            ssize_t got = read(connection, buffer, sizeof buffer);
            if (got <= 0)
                break;
            request.append(buffer, static_cast<std::size_t>(got));
        }
        bool offensive = request.find("/offensive/") != std::string::npos;
        vetrel::test::send_all(connection, offensive ? offensive_response : plain_response);
    }

    pid_t pid_ = -1;
    uint16_t port_ = 0;
};

// What the runs share: the root with the configuration files and the verdict cache, and the
// origin's port.
struct Scene {
    const TempRoot &root;
    uint16_t origin_port;

    std::string config(const std::string &file) const
    {
        return root.under(VETREL_CONFIG_DIR) + file;
    }
};

const char cached_date[] = "Sun, 06 Nov 1994 08:49:37 GMT";
const char cached_url[] = "cached.test/page";

char category_file[] = "adult";
char category_name[] = "Adult";
char phrase_file[] = "words";
char phrase_name[] = "Words";
char *category_files[] = {category_file};
char *category_names[] = {category_name};
char *phrase_files[] = {phrase_file};
char *phrase_names[] = {phrase_name};

void set_black_list_category()
{
    numcategories = 1;
    categfiles = category_files;
    categname = category_names;
}

Outcome relayed_page(const Scene &scene)
{
    PROXY_TIMEOUT = 5;
    std::string target = "http://127.0.0.1:" + std::to_string(scene.origin_port) + "/page";
    ClientConnection client("GET " + target + " HTTP/1.0\r\n\r\n");
    Served served = serve(client);
    Outcome outcome{served.problem};
    outcome.complete = served.result == 1 && served.reply.starts_with("HTTP/1.0 200 OK\r\n") &&
                       served.reply.ends_with("\r\n\r\nhello");
    return outcome;
}

Outcome offensive_page(const Scene &scene)
{
    PROXY_TIMEOUT = 5;
    numcategories1 = 1;
    categfiles1 = phrase_files;
    categname1 = phrase_names;
    contentcheck = 1;
    allowedweight = 40;
    freePhraseLists();
    if (makePhraseLists() != 1 || iniContentFilter() != 1)
        return {"the phrase lists did not load without failures", false};
    // A path of its own for every run: a verdict cached by an earlier run would answer instead.
    static int runs = 0;
    std::string target = "http://127.0.0.1:" + std::to_string(scene.origin_port) + "/offensive/" +
                         std::to_string(getpid()) + "-" + std::to_string(++runs);
    ClientConnection client("GET " + target + " HTTP/1.0\r\n\r\n");
    Served served = serve(client);
    Outcome outcome{served.problem};
    outcome.complete =
        served.reply.ends_with("<h1>Offensive content found on the site in category Words</h1>");
    return outcome;
}

Outcome black_listed_request(const Scene &)
{
    set_black_list_category();
    urlcheck = 1;
    freeBlackLists();
    if (makeBlackLists() != 1)
        return {"the black list did not load without failures", false};
    ClientConnection client("GET http://blocked.test/page HTTP/1.0\r\n\r\n");
    Served served = serve(client);
    Outcome outcome{served.problem};
    outcome.complete =
        served.result == -1 &&
        served.reply.ends_with("<h1>Black Listed URL  in category Adult</h1>");
    return outcome;
}

Outcome list_loaders(const Scene &)
{
    set_black_list_category();
    numcategories1 = 1;
    categfiles1 = phrase_files;
    categname1 = phrase_names;
    int white = counted([] { return makeWhiteList(); });
    int black = counted([] { return makeBlackLists(); });
    int phrases = counted([] { return makePhraseLists(); });
    Outcome outcome;
    if (white != 1 && white != -1)
        outcome.problem = unexpected("makeWhiteList", white);
    else if (black != 1 && black != -1)
        outcome.problem = unexpected("makeBlackLists", black);
    else if (phrases != 1 && phrases != -1 && phrases != 0)
        outcome.problem = unexpected("makePhraseLists", phrases);
    char white_host[] = "white.test";
    char black_host[] = "blocked.test";
    outcome.complete = white == 1 && black == 1 && phrases == 1 &&
                       inWhiteList("white.test/x", white_host, 0) == 1 &&
                       inBlackLists("blocked.test/x", black_host, 0) == 1 && phraselists &&
                       phraselists[0];
    freeWhiteList();
    freeBlackLists();
    freePhraseLists();
    return outcome;
}

Outcome block_page(const Scene &)
{
    ClientConnection client("");
    std::snprintf(reason, sizeof reason, "%s", "Black Listed URL  in category Adult");
    url = strdup("blocked.test/page");
    hostname = strdup("blocked.test");
    reqheader.first = createHeaderLine();
    if (reqheader.first)
        reqheader.first->text = strdup("GET / HTTP/1.0\r\n");
    if (!url || !hostname || !reqheader.first || !reqheader.first->text)
        return {"the request state could not be set up", false};
    counted([] {
        blockConnection(clientsock, 1);
        return 0;
    });
    std::string reply = client.reply();
    Outcome outcome;
    if (url || hostname || reqheader.first)
        outcome.problem = "blockConnection kept the request's state";
    const std::string body = "<h1>Black Listed URL  in category Adult</h1>";
    outcome.complete = reply == "HTTP/1.1 200 OK\r\nContent-Type: text/html\r\nPragma: no-cache\r\n"
                                "Content-Length: " +
                                    std::to_string(body.size()) + "\r\n\r\n" + body;
    return outcome;
}

// A line of the violation log: five quoted fields, blank-separated.
bool well_formed_log_line(const std::string &line)
{
    std::size_t quotes = std::count(line.begin(), line.end(), '"');
    return quotes == 10 && line.front() == '"' && line.back() == '"';
}

Outcome violation_log(const Scene &scene)
{
    static char log_name[] = "violation.log";
    logenable = 1;
    logfilename = log_name;
    url = strdup("blocked.test/page");
    std::snprintf(clientip, sizeof clientip, "%s", "10.0.0.7");
    std::string path = scene.root.under(VETREL_LOG_DIR) + log_name;
    std::string before = read_file(path);
    counted([] {
        storeLog("Adult", "BlackListed", 0);
        return 0;
    });
    std::string after = read_file(path);
    std::free(url);
    url = nullptr;
    Outcome outcome;
    if (!after.starts_with(before))
        outcome.problem = "storeLog changed what the log held";
    std::string added = after.substr(std::min(before.size(), after.size()));
    if (!added.empty() && (!added.ends_with("\n") || added.find('\n') != added.size() - 1 ||
                           !well_formed_log_line(added.substr(0, added.size() - 1))))
        outcome.problem = "storeLog wrote a broken line: " + added;
    outcome.complete = added.find("\"blocked.test/page\" \"Adult\" \"BlackListed\"\n") !=
                       std::string::npos;
    return outcome;
}

// A lookup, then a store of the same verdict, as a scanned response's delivery does them.
Outcome verdict_cache(const Scene &)
{
    int found = counted([] { return if_url_scanned_check_ok(cached_url, cached_date); });
    bool lookup_failed_allocation = failure_injected;
    int stored = counted([] { return addto_urlcache_db(cached_url, cached_date, 0); });
    Outcome outcome;
    if (found != 0 && found != -1)
        outcome.problem = unexpected("if_url_scanned_check_ok", found);
    else if (stored != 1 && stored != -1)
        outcome.problem = unexpected("addto_urlcache_db", stored);
    else if (lookup_failed_allocation && stored != 1)
        outcome.problem = "a store after a lookup that ran out of memory failed";
    outcome.complete = found == 0 && stored == 1;
    return outcome;
}

Outcome virus_whitelist(const Scene &scene)
{
    std::string path = scene.config("viruswhitelist");
    int result =
        counted([&] { return inVirusWhiteList_hash("http://updates.test/file", path.c_str()); });
    Outcome outcome;
    if (result != 0 && result != 1)
        outcome.problem = unexpected("inVirusWhiteList_hash", result);
    outcome.complete = result == 1;
    return outcome;
}

struct Path {
    const char *name;
    Outcome (*run)(const Scene &);
    // Some failure on the path reaches an exported function's guard, which traces it.
    bool guarded_failures;
};

void PrintTo(const Path &path, std::ostream *out)
{
    *out << path.name;
}

const Path paths[] = {
    {"relayed_page", relayed_page, true},
    {"offensive_page", offensive_page, true},
    {"black_listed_request", black_listed_request, true},
    {"list_loaders", list_loaders, false},
    {"block_page", block_page, true},
    {"violation_log", violation_log, true},
    {"verdict_cache", verdict_cache, true},
    {"virus_whitelist", virus_whitelist, false},
};

// What a forked run sends back.
struct Report {
    bool failure_injected = false;
    bool complete = false;
    bool complete_again = false;
    bool leaked = false;
    bool boundary_traced = false;
    char problem[512] = "";
};

struct RunEnd {
    int status = 0;
    bool reported = false;
    Report report;
};

void keep_problem(Report &report, const std::string &problem, const char *which_run)
{
    if (report.problem[0] || problem.empty())
        return;
    std::snprintf(report.problem, sizeof report.problem, "%s: %s", which_run, problem.c_str());
}

// Runs the path in a forked child with its nth counted allocation failing, then once more with
// none failing; the child's log goes to log_path.
RunEnd run_in_child(const Path &path, const Scene &scene, long n, const std::string &log_path)
{
    RunEnd end;
    int channel[2];
    if (pipe(channel) != 0)
        return end;
    std::fflush(nullptr);
    pid_t child = fork();
    if (child == 0) {
        close(channel[0]);
        Report report;
        unlink(log_path.c_str());
        dInitialise(log_path.c_str(), 1, nullptr, 0, 1);
        countdown = n;
        Outcome first = path.run(scene);
        report.failure_injected = failure_injected;
        report.complete = first.complete;
        keep_problem(report, first.problem, "with the failure");
        countdown = 0;
        failure_injected = false;
        Outcome again = path.run(scene);
        report.complete_again = again.complete;
        keep_problem(report, again.problem, "memory back");
        dFileClose();
        report.boundary_traced = read_file(log_path).find(": out of memory\n") != std::string::npos;
        if (__lsan_do_recoverable_leak_check)
            report.leaked = __lsan_do_recoverable_leak_check() != 0;
        ssize_t written = write(channel[1], &report, sizeof report);
        _exit(written == sizeof report ? 0 : 1);
    }
    close(channel[1]);
    std::size_t got = 0;
    auto *bytes = reinterpret_cast<char *>(&end.report);
    for (ssize_t piece; got < sizeof end.report &&
                        (piece = read(channel[0], bytes + got, sizeof end.report - got)) != 0;) {
        if (piece < 0 && errno != EINTR)
            break;
        got += piece > 0 ? static_cast<std::size_t>(piece) : 0;
    }
    close(channel[0]);
    end.reported = got == sizeof end.report;
    waitpid(child, &end.status, 0);
    return end;
}

std::string describe(int status)
{
    if (WIFSIGNALED(status))
        return "killed by signal " + std::to_string(WTERMSIG(status));
    return "exit status " + std::to_string(WEXITSTATUS(status));
}

// The name service loads its modules, with their thread-local data, at a process's first
// lookups. That is done here, before the runs are forked, and kept out of the leak checks: the
// sanitizer tells the loader's blocks by their callers, which the replaced malloc hides.
void load_name_service()
{
    if (__lsan_disable)
        __lsan_disable();
    getpwnam("vetrel-no-such-user");
    getgrnam("vetrel-no-such-group");
    in_addr loopback{htonl(INADDR_LOOPBACK)};
    gethostbyaddr(&loopback, sizeof loopback, AF_INET);
    if (__lsan_enable)
        __lsan_enable();
}

bool create_cache(const std::string &path)
{
    GDBM_FILE file = gdbm_open(path.c_str(), 0, GDBM_NEWDB, 0666, nullptr);
    if (!file)
        return false;
    gdbm_close(file);
    return addto_urlcache_db(cached_url, cached_date, 0) == 1;
}

class AllocationFailure : public ::testing::TestWithParam<Path> {
protected:
    void SetUp() override
    {
        write_file(config("template.htm"), "<h1>%r</h1>");
        write_file(config("errortemplate.htm"), "<h1>%r</h1>");
        write_file(config("whitelist.url"), "white.test/x\n*.white.test/*\n");
        write_file(config("whitelist.dom"), "white.test\n");
        write_file(config("adult.url.orig"), "blocked.test/page\nblocked.test/x\n");
        write_file(config("adult.dom"), "blocked.test\n");
        write_file(config("adult.phrase"), "<sexy>10\n");
        write_file(config("words.phrase"), "<forbidden words>50\n<hidden>20\n");
        write_file(config("viruswhitelist"), "updates.test\nother.test\n");
        ASSERT_TRUE(create_cache(root.under(VETREL_CACHE_FILE)));
        load_name_service();
    }

    std::string config(const std::string &file) const
    {
        return root.under(VETREL_CONFIG_DIR) + file;
    }

    TempRoot root;
    CannedOrigin origin;
};

TEST_P(AllocationFailure, EveryRunEndsAsDocumented)
{
    const Path &path = GetParam();
    Scene scene{root, origin.port()};
    std::string log_path = root.path() + "/debug.log";
    long n = 1;
    long traced = 0;
    for (;; ++n) {
        RunEnd end = run_in_child(path, scene, n, log_path);
        std::string run =
            std::string(path.name) + " with allocation " + std::to_string(n) + " failing";
        ASSERT_TRUE(WIFEXITED(end.status) && WEXITSTATUS(end.status) == 0 && end.reported)
            << run << ": " << describe(end.status);
        EXPECT_STREQ(end.report.problem, "") << run;
        EXPECT_FALSE(end.report.leaked) << run;
        EXPECT_TRUE(end.report.complete_again) << run << ": the path failed again with memory back";
        if (HasFailure())
            return;
        traced += end.report.boundary_traced ? 1 : 0;
        if (!end.report.failure_injected) {
            EXPECT_TRUE(end.report.complete) << path.name << " without a failure";
            break;
        }
    }
    if (path.guarded_failures) {
        EXPECT_GT(traced, 0) << path.name << ": no failure was traced at an exported function";
    }
    std::printf("%s: %ld allocations failed in turn, %ld caught at an exported function's edge\n",
                path.name, n - 1, traced);
}

INSTANTIATE_TEST_SUITE_P(Paths, AllocationFailure, ::testing::ValuesIn(paths),
                         [](const ::testing::TestParamInfo<Path> &param) {
                             return std::string(param.param.name);
                         });

}  // namespace
