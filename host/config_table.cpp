#include "config_table.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>

#include "config_values.h"
#include "popup.h"
#include "vetrel/globals.h"

namespace vetreld {

// Storage for the daemon's own settings; the other rows of the table write into the library's
// globals. The table keeps addresses inside this object.
HostSettings host_settings;

namespace {

// The three tables of one kind of category (black-list or content) that the library reads.
struct CategoryTables {
    // These are references, so growing or clearing the tables changes the library's own variables.
    // Index i of files and index i of names belong to the same category, and count says how many
    // pairs are valid.
    unsigned char &count;
    char **&files;
    char **&names;
};

// The two kinds differ only in the globals they refer to, so add_category and clear_categories
// serve both.
CategoryTables black_list_categories{numcategories, categfiles, categname};
CategoryTables content_categories{numcategories1, categfiles1, categname1};

// Category numbers travel as signed 8-bit values, so at most 127 can be told apart.
constexpr int category_limit = 127;
constexpr int table_entry_limit = VETREL_TABLE_ENTRIES - 1;
constexpr int table_text_limit = VETREL_TABLE_ENTRY_SIZE - 1;
constexpr int port_limit = 99;
// The scan file is VIRFILE_DIR, "scanfile." and a process id of up to 7 digits in 49 characters.
constexpr int scan_dir_limit = 49 - 9 - 7;
// A certificate's common name holds at most 64 characters.
constexpr int tls_ca_name_limit = 64;

std::string in_quotes(std::string_view text) { return "\"" + std::string(text) + "\""; }

// An empty value passes, because it means that no address is set. Keys that cannot do without an
// address need a stricter check, such as check_listen_address.
std::string check_ipv4(std::string_view value)
{
    return value.empty() || is_ipv4_address(value)
               ? std::string()
               : in_quotes(value) + " is not a dotted IPv4 address";
}

// Refuses the empty value that check_ipv4 lets through, then leaves the rest to it.
std::string check_listen_address(std::string_view value)
{
    return value.empty() ? "the daemon needs an address to listen on" : check_ipv4(value);
}

// Empty passes here, since a directory is needed only when scanning is on;
// check_config_consistency looks at that. The closing '/' is required because the scan file's name
// follows the directory directly: "/tmp/scan" is refused and "/tmp/scan/" accepted.
std::string check_scan_dir(std::string_view value)
{
    if (value.empty() || (value.front() == '/' && value.back() == '/'))
        return {};
    return in_quotes(value) + " must be an absolute directory path ending with '/'";
}

// The setting names a file within a fixed directory, so a '/' that would lead to another one is
// refused. Empty passes and is caught later if logging is on.
std::string check_file_name(std::string_view value)
{
    return value.find('/') == std::string_view::npos
               ? std::string()
               : in_quotes(value) + " must be a plain file name without '/'";
}

// A heading row for print_config. It has no target, so clearing and setting have to branch on the
// type before they touch the pointer, and find_config_key passes over it.
constexpr ConfigKey section(std::string_view title)
{
    return {title, KeyType::Section, nullptr, 0, 0, 0, nullptr, {}, {}};
}

// The builders from here on take the variable by reference, so that the compiler checks its type
// before the row reduces it to an untyped pointer and a size. Going through them keeps type and
// target in step.
ConfigKey number(std::string_view name, int &target, long long min, long long max,
                 std::string_view default_value, std::string_view description)
{
    return {name, KeyType::Number, &target, sizeof target, min, max, nullptr, default_value,
            description};
}

// A switch is a number with the range 0 to 1; set_integer recognises it by that range and words
// its error accordingly.
ConfigKey flag(std::string_view name, int &target, std::string_view description)
{
    return number(name, target, 0, 1, "0", description);
}

// The overload for switches that the library keeps in a char. They get a type of their own because
// storing them as an int would overwrite the bytes behind the variable.
ConfigKey flag(std::string_view name, char &target, std::string_view description)
{
    return {name, KeyType::Byte, &target, sizeof target, 0, 1, nullptr, "0", description};
}

// The row holds the address of the pointer, not the pointer, because set_text replaces the string
// with a new allocation. Such a variable is null while the value is empty.
ConfigKey text(std::string_view name, char *&target, std::string (*check)(std::string_view),
               std::string_view default_value, std::string_view description)
{
    return {name, KeyType::Text, &target, sizeof target, 0, 0, check, default_value,
            description};
}

// N comes from the array itself, but longest is the bound that set_config_value applies. It has to
// be smaller than N, or store_chars would leave no room for the terminating NUL or write past the
// array.
template <std::size_t N>
ConfigKey chars(std::string_view name, char (&target)[N], long long longest,
                std::string (*check)(std::string_view), std::string_view default_value,
                std::string_view description)
{
    return {name, KeyType::Chars, target, N, 0, longest, check, default_value, description};
}

// No length bound is given: set_path measures the resolved path against the array size, as the
// text in the file may be relative and shorter.
template <std::size_t N>
ConfigKey path(std::string_view name, char (&target)[N], std::string_view description)
{
    return {name, KeyType::Path, target, N, 0, 0, nullptr, {}, description};
}

// Here the maximum is the size of the file's contents in bytes, not the length of its path, which
// set_path bounds by N as for any other path.
template <std::size_t N>
ConfigKey file(std::string_view name, char (&target)[N], long long largest,
               std::string_view description)
{
    return {name, KeyType::File, target, N, 0, largest, nullptr, {}, description};
}

// The exact array type in the parameter matters: add_table_entries casts the target back to rows
// of VETREL_TABLE_ENTRY_SIZE bytes.
ConfigKey string_table(std::string_view name,
                       char (&target)[VETREL_TABLE_ENTRIES][VETREL_TABLE_ENTRY_SIZE],
                       std::string_view description)
{
    return {name, KeyType::StringTable, target, sizeof target, 0, table_entry_limit, nullptr, {},
            description};
}

// The parameter accepts arrays of exactly 100 elements, which port_limit relies on. The minimum of
// 1 keeps 0 out of the list, where it would mark the end.
ConfigKey port_list(std::string_view name, int (&target)[100], std::string_view description)
{
    return {name, KeyType::PortList, target, sizeof target, 1, 65535, nullptr, {}, description};
}

// For this type the bounds apply to a single element, and the number of elements is worked out
// from the size. A default of one number fills the whole array.
template <std::size_t N>
ConfigKey limits(std::string_view name, int (&target)[N], std::string_view default_value,
                 std::string_view description)
{
    return {name, KeyType::Limits, target, sizeof target, -1, 10, nullptr, default_value,
            description};
}

// The target is the address of the list's head pointer, so that the first node can be linked in
// the same way as later ones.
ConfigKey ip_patterns(std::string_view name, IpPattern *&target, std::string_view description)
{
    return {name, KeyType::IpPatterns, &target, sizeof target, 0, 0, nullptr, {}, description};
}

// No variable is passed in, since the rules live in a pair of globals, acllist and numacllist,
// that have to change together. The functions that add and clear rules use both by name.
ConfigKey access_rules(std::string_view name, std::string_view description)
{
    return {name, KeyType::AccessRules, &acllist, sizeof acllist, 0, 0, nullptr, {},
            description};
}

// The target is the CategoryTables record, not one of the library's tables; add_category and
// clear_categories cast it back to that.
ConfigKey categories(std::string_view name, CategoryTables &target, std::string_view description)
{
    return {name, KeyType::Categories, &target, sizeof(char **), 0, category_limit, nullptr, {},
            description};
}

const ConfigKey keys[] = {
    section("Daemon"),
    chars("listen_address", host_settings.listen_address, 15, check_listen_address, "127.0.0.1",
          "IPv4 address on which the proxy accepts its clients."),
    number("listen_port", host_settings.listen_port, 1, 65535, "3128",
           "TCP port on which the proxy accepts its clients."),
    number("maxchild", maxchild, 1, 100000, "64",
           "Most client connections served at once, one process each; at this bound the daemon "
           "accepts no more until one ends."),
    number("child_connections", host_settings.child_connections, 1, 1000000, "100",
           "Connections one process serves one after another before it ends; 1 forks a new "
           "process for every connection. Processes forked before the lists change (reload, "
           "reported URL) serve no new connection after it."),
    path("vetrel_root", vetrel_root,
         "Root of the state tree: the documented /opt/Korvane/... and /var/Korvane/... paths lie "
         "below it (templates and lists in opt/Korvane/etc/vetrel/). Empty: the paths as "
         "documented."),
    path("debug_log", host_settings.debug_log,
         "Debug log file, appended to. Empty: no log file (with -f the log goes to standard "
         "error)."),
    path("access_log", vetrel_access_log,
         "Access log: one CSV record per request (delivered or refused, with the verdict), "
         "appended; the input of vt_tablegen. Empty: no access log."),
    path("pid_file", host_settings.pid_file,
         "File that holds the daemon's process id while it runs (for log rotation and init "
         "scripts). Empty: none."),
    number("debug_level", host_settings.debug_level, 0, 7, "1",
           "Debug log threshold: 1 per-request records and serious failures, 2 errors, 4 "
           "progress, 5 details, 6 routine entry and exit, 7 fine tracing; 0 writes nothing."),
    chars("debug_string", host_settings.debug_string, 50, nullptr, "",
          "Text that starts every debug log line."),
    file("popup_script", host_settings.popup_script, popup_capacity,
         "File whose bytes (usually one <script> element) are inserted after the html tag of "
         "HTML pages when blockpopup is 1. Empty: nothing is inserted."),

    section("Upstream"),
    flag("ProxyPresent", ProxyPresent,
         "1: every request goes to the upstream proxy at proxyip:proxyport. 0: direct mode, each "
         "request goes to its origin server."),
    text("proxyip", proxyip, check_ipv4, "", "IPv4 address of the upstream proxy."),
    number("proxyport", proxyport, 0, 65535, "0", "Port of the upstream proxy."),
    flag("DisableVetrelService", DisableVetrelService,
         "1: no filtering at all; bytes are relayed unexamined."),
    number("PROXY_TIMEOUT", PROXY_TIMEOUT, -1, 86400, "30",
           "Seconds to wait for the upstream's response header and body pieces and to send it a "
           "request body; -1 waits without limit, 0 gives up unless data is waiting."),
    flag("DoNotKeepConnectionAlive", DoNotKeepConnectionAlive,
         "1: persistent-connection requests are rewritten to ask for the connection to close."),
    flag("TunnelPacketsWithoutContentLength", TunnelPacketsWithoutContentLength,
         "1 (with DoNotKeepConnectionAlive 0): a successful response without a positive "
         "Content-Length is relayed unexamined."),

    section("Request checks"),
    flag("blockip", blockip, "1: block URLs whose host is an IP address."),
    ip_patterns("WhiteIP1", WhiteIP1,
                "Address patterns exempt from IP blocking and the black lists, such as 10.1.* "
                "(a '*' ends the compared part)."),
    flag("ALLOWALLIP", ALLOWALLIP, "1: block the URLs whose host matches BLACKIPINURL."),
    ip_patterns("BLACKIPINURL", BLACKIPINURL, "Address patterns whose URLs are blocked when ALLOWALLIP is 1."),
    flag("block_ports", block_ports, "1: block requests for the ports in blockedports."),
    port_list("blockedports", blockedports, "Ports that block_ports blocks."),
    port_list("connect_ports", connect_ports,
              "Ports that CONNECT may open a tunnel to (empty: 443 only); a CONNECT to any other "
              "port gets 403."),
    flag("tls_require_sni", tls_require_sni,
         "1: refuse a tunnel whose client does not begin with a TLS ClientHello that names its "
         "server; 0: tunnel it unexamined (old clients, other protocols). A named server is always "
         "judged by the request checks, like the CONNECT host, and a broken or unfinished "
         "ClientHello always refused."),
    flag("urlcheck", urlcheck, "1: check URLs against the black-list categories."),
    categories("blacklist_category", black_list_categories,
               "One black-list category: the base name N of its files N.url.orig, N.phrase and "
               "N.dom in the configuration directory, then its display name."),
    flag("blockad", blockad, "1: block requests for ad servers (adserver.url, adserver.dom)."),
    flag("enable_whitelist", enable_whitelist,
         "1: URLs on the white list (whitelist.url, whitelist.dom) skip the ad-server, "
         "black-list, content-type and content checks."),
    flag("blockpopup", blockpopup,
         "1: insert popup_script into HTML pages of sites not on the pop-up allow list "
         "(popup.url, popup.dom)."),
    flag("tunnelmessengers", tunnelmessengers,
         "1: a request to a tunnellist entry goes on unexamined, and so does its answer; the "
         "next request on the connection is judged like any other."),
    string_table("tunnellist", tunnellist,
                 "Messenger services whose exchanges pass unexamined: a host and the beginning of "
                 "a path (chat.example/Messenger.), matching that host alone."),
    flag("blockupload", blockupload,
         "1: file uploads to sites that uploadwhitelist does not name are stripped and blocked."),
    string_table("uploadwhitelist", uploadwhitelist,
                 "URL fragments of sites that may receive uploads (an entry www.D allows every "
                 "URL that contains D)."),
    access_rules("acllist",
                 "Client access rules for getAccessControl: address/mask hh:mm-hh:mm action, "
                 "such as 192.168.1.0/24 08:00-17:59 1; the highest action of the matching rules "
                 "wins. Action 1 lets the client in; 2 or more refuses it, and so does a client "
                 "that no rule with an action above 0 covers at that minute: it gets a short "
                 "\"403 Forbidden\" page at once, without its request being read, and the debug "
                 "log a level-1 line naming its address. Empty: every client is served."),

    section("Responses and content"),
    string_table("blockedcontent", blockedcontent,
                 "Blocked content types, found in any letter case as parts of a response's media "
                 "type (video/)."),
    flag("contentcheck", contentcheck, "1: score text responses against the phrase lists."),
    categories("phrase_category", content_categories,
               "One content category: the base name N of its phrase file N.phrase in the "
               "configuration directory, then its display name."),
    number("allowedweight", allowedweight, INT_MIN, INT_MAX, "100",
           "Phrase weight at which a page counts as offensive."),
    number("max_scored_hold", max_scored_hold, 0, 64 << 20, "1048576",
           "Bytes of a scored page held back until it is judged: a page within them is judged "
           "whole and refused with the block page; a longer one goes out as it is judged and is "
           "cut off where it crosses allowedweight."),
    flag("uniqueoccur", uniqueoccur,
         "1: a phrase adds its weight once per page; 0: every occurrence adds it."),
    flag("phraseinurl", phraseinurl,
         "1: each phrase of a black-list category's phrase file blocks the URLs that contain it; "
         "0: the URLs that begin with it, or with www. and it."),
    flag("addurltolist", addurltolist,
         "1: URLs of pages found offensive are reported to the daemon for the black list."),
    flag("testforratings", testforratings, "1: check the PICS rating labels of pages."),
    flag("icraenable", icraenable, "1: test ICRA labels against icra."),
    limits("icra", icra, "10",
           "ICRA limits for la ca cb lb lc na nb nc nd ne nf ng nh ni nr ns nt oa ob oc od oe of "
           "og oh va vb vc vd ve vf vg vh vi vj vr vs vt vu vk, in that order."),
    flag("rsacenable", rsacenable, "1: test RSAC labels against rsac."),
    limits("rsac", rsac, "10", "RSAC limits for v s n l, in that order."),
    flag("safesurfenable", safesurfenable, "1: test SafeSurf labels against safesurf."),
    limits("safesurf", safesurf, "10", "SafeSurf limits for 000 to 009 and 00A, in that order."),
    flag("disableCache", disableCache, "1: the verdict cache is neither consulted nor written."),
    text("mailto", mailto, nullptr, "", "Contact address that block pages show."),

    section("Virus scanning"),
    flag("virusscan", virusscan,
         "1: scan successful responses for viruses with the daemons that DoTovaScan and "
         "DoClamScan switch on. To scan with clamd: virusscan = 1, DoClamScan = 1, "
         "VIRFILE_DIR = /tmp/vetrel-scan/ (a directory that clamd can read), and clamd's "
         "LocalSocket at opt/Korvane/var/run/tovacd.sock under vetrel_root."),
    flag("DoTovaScan", DoTovaScan, "1: scan with the TOVA daemon."),
    flag("DoClamScan", DoClamScan, "1: scan with the clamd-protocol daemon TOVAC."),
    number("MAX_TIME_FOR_TOVA", MAX_TIME_FOR_TOVA, 0, 3600, "10",
           "Seconds to wait for the TOVA daemon's greeting."),
    chars("VIRFILE_DIR", VIRFILE_DIR, scan_dir_limit, check_scan_dir, "",
          "Directory of the scan files: absolute, ending with '/', short enough for the scan "
          "file's path to fit in 49 characters. vetreld creates it (mode 0750) when scanning is "
          "on and it is missing; the scan files are 0640, so an anti-virus daemon running as "
          "another user reads them as a member of their group (give the directory that group "
          "and its set-group-ID bit). -t warns when no anti-virus daemon answers."),
    number("startScanSize", startScanSize, 0, INT_MAX / 1024, "0",
           "KiB that a body must reach before its first scan; 0 derives it from the "
           "Content-Length."),
    flag("vs_tunnel", vs_tunnel,
         "1: virus-scan-only mode; bodies are relayed without content filtering."),
    flag("VirWL_Domain", VirWL_Domain,
         "1: the scan whitelist is viruswhite_dom.conf instead of the .css and content-type "
         "rules."),
    flag("VirWL_MimeType", VirWL_MimeType, "1: consult the content-type scan whitelist "
                                           "viruswhite.conf."),
    string_table("viruswhitelist", viruswhitelist, "Host-name fragments exempt from scanning."),

    section("TLS inspection"),
    flag("tls_inspect", tls_inspect,
         "1: HTTPS tunnels are to be inspected: the proxy answers the CONNECT itself, shows the "
         "client a certificate for the host signed by the local certificate authority "
         "(tls_ca_cert, tls_ca_key), and filters the decrypted exchange like plain HTTP. The "
         "clients must trust that authority; vetreld --make-ca DIR makes one and says how to "
         "install it. An origin whose certificate does not verify gets the block page that says "
         "why."),
    path("tls_ca_cert", tls_ca_cert,
         "PEM certificate of the local certificate authority (basicConstraints CA:TRUE, valid "
         "now)."),
    path("tls_ca_key", tls_ca_key,
         "Its PEM private key, RSA or EC, unencrypted; refused unless group and others can "
         "neither read nor write it (mode 0600) and it belongs to the daemon's user or root."),
    chars("tls_ca_name", tls_ca_name, tls_ca_name_limit, nullptr, "Vetrel filtering CA",
          "Common name of the authority that vetreld --make-ca makes: the name under which "
          "browsers list it."),
    path("tls_trust_file", tls_trust_file,
         "PEM bundle of further authorities trusted for origin servers besides the system's "
         "store. Empty: the system's alone."),
    string_table("tls_noinspect", tls_noinspect,
                 "Domains whose tunnels are not inspected (each with its sub-domains), such as "
                 "banks and applications that pin their certificates: after the server name "
                 "check they are tunnelled, and the client sees the site's own certificate. One "
                 "entry must cover both the CONNECT host and the server the client names."),
    string_table("tls_noverify", tls_noverify,
                 "Domains (each with its sub-domains) whose inspected origins are not asked for a "
                 "certificate that verifies (one entry covering both the CONNECT host and the "
                 "server named). Every other origin's must."),

    section("Violation log"),
    flag("logenable", logenable, "1: write the violation log at all."),
    text("logfilename", logfilename, check_file_name, "violation.log",
         "File name of the violation log in /var/Korvane/var/log/."),
    flag("logurl", logurl, "1: log black-listed URLs."),
    flag("logip", logip, "1: log blocked IP-based URLs."),
    flag("logport", logport, "1: log blocked ports."),
    flag("logmime", logmime, "1: log blocked content types."),
    flag("logtunnel", logtunnel,
         "1: record each messenger exchange, both ways, in the client's tunnel log."),
    flag("lograting", lograting, "1: log rating violations."),
    flag("logcontent", logcontent, "1: log offensive content."),
    number("whiteclientipinurl1", whiteclientipinurl1, INT_MIN, INT_MAX, "0",
           "A number that the library only shows in trace lines."),
};

std::string out_of_memory() { return "out of memory"; }

// Makes a path absolute and tidy by text alone, without looking at the disk, so symbolic links are
// not followed. With base_dir "/etc/vetrel", the value "../log/a/" becomes "/etc/log/a".
std::string resolve_path(std::string_view value, const std::string &base_dir)
{
    std::filesystem::path resolved(value);
    if (resolved.is_relative())
        resolved = std::filesystem::path(base_dir) / resolved;
    std::string text = resolved.lexically_normal().string();
    // The length test keeps the root directory "/" from becoming an empty string.
    while (text.size() > 1 && text.back() == '/')
        text.pop_back();
    return text;
}

void store_chars(const ConfigKey &key, std::string_view value)
{
    char *target = static_cast<char *>(key.target);
    std::memset(target, 0, key.size);
    // An empty value given with -o KEY= has no storage at all: memcpy may not be handed its null.
    if (!value.empty())
        std::memcpy(target, value.data(), value.size());
}

// Parses and checks against the row's bounds in the wide type, so a number too large for an int is
// refused before the caller narrows it. On an error number_out stays untouched.
std::string set_integer(const ConfigKey &key, std::string_view value, long long &number_out)
{
    std::optional<long long> parsed = parse_integer(value);
    // A switch gets one message for text and for wrong numbers alike: "yes" and "2" both yield
    // "must be 0 or 1". For listen_port, 70000 yields "70000 is out of range 1 to 65535".
    bool is_switch = key.min == 0 && key.max == 1;
    if (is_switch && (!parsed || *parsed < 0 || *parsed > 1))
        return in_quotes(value) + " must be 0 or 1";
    if (!parsed)
        return in_quotes(value) + " is not a whole number";
    if (*parsed < key.min || *parsed > key.max)
        return std::to_string(*parsed) + " is out of range " + std::to_string(key.min) + " to " +
               std::to_string(key.max);
    number_out = *parsed;
    return {};
}

// Stores a heap copy that this module owns, or null for an empty value; check_config_consistency
// tests for that null.
std::string set_text(const ConfigKey &key, std::string_view value)
{
    char *&target = *static_cast<char **>(key.target);
    char *copy = nullptr;
    if (!value.empty()) {
        // The view need not end in a NUL, hence the copy by length. It is made before the old
        // string is freed, so that a failed allocation leaves the old value in place.
        copy = strndup(value.data(), value.size());
        if (!copy)
            return out_of_memory();
    }
    std::free(target);
    target = copy;
    return {};
}

// Resolves and checks everything first and stores last, so a refused path leaves the earlier value
// in the array.
std::string set_path(const ConfigKey &key, std::string_view value, const std::string &base_dir)
{
    // Empty means "none" and must not be resolved, as that would turn it into base_dir itself.
    if (value.empty()) {
        clear_config_value(key);
        return {};
    }
    std::string resolved = resolve_path(value, base_dir);
    // A path of exactly key.size characters is refused too, because the NUL needs the last byte.
    if (resolved.size() >= key.size)
        return "the path " + in_quotes(resolved) + " is longer than " +
               std::to_string(key.size - 1) + " characters";
    // A file key is tested while the configuration is read, so that the problem is reported with
    // its line. Its contents are not loaded here.
    if (key.type == KeyType::File) {
        struct stat status {};
        // Whichever of the two calls fails first sets errno and ends the test, so the message
        // gives the right reason.
        if (stat(resolved.c_str(), &status) != 0 || access(resolved.c_str(), R_OK) != 0)
            return "cannot read " + resolved + ": " + std::strerror(errno);
        if (!S_ISREG(status.st_mode))
            return resolved + " is not a regular file";
        if (status.st_size > key.max)
            return resolved + " holds " + std::to_string(status.st_size) + " bytes; at most " +
                   std::to_string(key.max) + " fit";
    }
    store_chars(key, resolved);
    return {};
}

// Appends to the rows already in use. An error in the middle of a list leaves the items before it
// in the table.
std::string add_table_entries(const ConfigKey &key, std::string_view value)
{
    auto *table = static_cast<char(*)[VETREL_TABLE_ENTRY_SIZE]>(key.target);
    int used = 0;
    // The first empty row is the end of the used part. The search stops at the limit, so a full
    // table gives used == table_entry_limit and the next item is refused.
    while (used < table_entry_limit && table[used][0] != '\0')
        ++used;
    // An empty item is an error because, once stored, it would look like the end of the table and
    // be overwritten by the next addition.
    for (std::string_view item : split_list(value)) {
        if (item.empty())
            return "empty entry in " + in_quotes(value);
        if (item.size() > table_text_limit)
            return "entry " + in_quotes(item) + " is longer than " + std::to_string(table_text_limit) +
                   " characters";
        if (used == table_entry_limit)
            return "more than " + std::to_string(table_entry_limit) + " entries";
        // No NUL is written: the unused rows are still zero from clear_config_value, and the
        // length check leaves at least one of those zero bytes behind the text.
        std::memcpy(table[used++], item.data(), item.size());
    }
    return {};
}

// Appends behind the ports already stored, with 0 marking the first free element. If two ports are
// there, "8080, 8443" goes to elements 2 and 3.
std::string add_ports(const ConfigKey &key, std::string_view value)
{
    int *ports = static_cast<int *>(key.target);
    int used = 0;
    while (used < port_limit && ports[used] != 0)
        ++used;
    for (std::string_view item : split_list(value)) {
        std::optional<long long> port = parse_integer(item);
        if (!port || *port < key.min || *port > key.max)
            return in_quotes(item) + " is not a port number (1 to 65535)";
        // The test comes before the write, so the hundredth element is never used and a full list
        // still ends in 0.
        if (used == port_limit)
            return "more than " + std::to_string(port_limit) + " ports";
        ports[used++] = static_cast<int>(*port);
    }
    return {};
}

// Replaces the whole array at once, unlike the list types. For four limits, "3" sets all four to 3
// and "3,1,0,2" sets them by position; two or three values are refused.
std::string set_limits(const ConfigKey &key, std::string_view value)
{
    int *values = static_cast<int *>(key.target);
    const std::size_t count = key.size / sizeof(int);
    std::vector<std::string_view> items = split_list(value);
    if (items.size() != 1 && items.size() != count)
        return "give one value for all or " + std::to_string(count) + " values, not " +
               std::to_string(items.size());
    // Values are collected first and copied after the last one has passed, so a bad item does not
    // leave the array half changed.
    std::vector<int> parsed;
    for (std::string_view item : items) {
        long long limit = 0;
        std::string error = set_integer(key, item, limit);
        if (!error.empty())
            return error;
        parsed.push_back(static_cast<int>(limit));
    }
    for (std::size_t i = 0; i < count; ++i)
        values[i] = parsed[items.size() == 1 ? 0 : i];
    return {};
}

// Appends nodes in the order given. tail points at the link to fill, either the head pointer or a
// node's next field, so an empty list needs no special case.
std::string add_ip_patterns(const ConfigKey &key, std::string_view value)
{
    IpPattern **tail = static_cast<IpPattern **>(key.target);
    while (*tail)
        tail = &(*tail)->next;
    for (std::string_view item : split_list(value)) {
        // The check has to come before the copy below, which puts no bound of its own on the
        // length.
        std::string error = check_ip_pattern(item);
        if (!error.empty())
            return error;
        // Zeroed memory supplies both the null next link and the NUL behind the pattern.
        // clear_config_value releases nodes with free, so they must come from this family of
        // functions.
        auto *node = static_cast<IpPattern *>(std::calloc(1, sizeof(IpPattern)));
        if (!node)
            return out_of_memory();
        std::memcpy(node->pattern, item.data(), item.size());
        *tail = node;
        tail = &node->next;
    }
    return {};
}

// Grows the array by one rule at a time; for the first rule acllist is null and realloc allocates
// a new block. Rules accepted before a bad item stay in the array.
std::string add_access_rules(std::string_view value)
{
    for (std::string_view item : split_list(value)) {
        AccessRuleResult parsed = parse_access_rule(item);
        if (!parsed.error.empty())
            return parsed.error;
        // The result goes to a separate pointer: if realloc fails, the old block is still valid
        // and acllist must go on pointing to it.
        auto *grown = static_cast<AccessRule *>(
            std::realloc(acllist, (static_cast<std::size_t>(numacllist) + 1) * sizeof(AccessRule)));
        if (!grown)
            return out_of_memory();
        acllist = grown;
        acllist[numacllist++] = parsed.rule;
    }
    return {};
}

// Adds one pair of strings to the two parallel tables. The count is raised last, so after any
// failure the tables still describe the categories that were there before.
std::string add_category(const ConfigKey &key, std::string_view value)
{
    CategoryTables &tables = *static_cast<CategoryTables *>(key.target);
    CategoryResult parsed = parse_category(value);
    if (!parsed.error.empty())
        return parsed.error;
    // The bound also keeps the count, an unsigned char, far from wrapping round to 0.
    if (tables.count >= key.max)
        return "more than " + std::to_string(key.max) + " categories";
    const std::size_t grown_size = (tables.count + 1u) * sizeof(char *);
    // A realloc that succeeds may have freed the old block, so its result is stored at once, even
    // if the other one then fails. The extra slot is harmless because the count does not cover it.
    auto *files = static_cast<char **>(std::realloc(tables.files, grown_size));
    if (files)
        tables.files = files;
    auto *names = static_cast<char **>(std::realloc(tables.names, grown_size));
    if (names)
        tables.names = names;
    char *file_copy = strdup(parsed.file.c_str());
    char *name_copy = strdup(parsed.name.c_str());
    // The four allocations are tested together; free accepts null, so the copies can be released
    // without asking which one failed.
    if (!files || !names || !file_copy || !name_copy) {
        std::free(file_copy);
        std::free(name_copy);
        return out_of_memory();
    }
    tables.files[tables.count] = file_copy;
    tables.names[tables.count] = name_copy;
    ++tables.count;
    return {};
}

// Frees the strings before the arrays that hold their addresses. Null pointers and a zero count
// let add_category start afresh and make a second call harmless.
void clear_categories(CategoryTables &tables)
{
    for (int i = 0; i < tables.count; ++i) {
        std::free(tables.files[i]);
        std::free(tables.names[i]);
    }
    std::free(tables.files);
    std::free(tables.names);
    tables.files = nullptr;
    tables.names = nullptr;
    tables.count = 0;
}

// Describes the accepted values for print_config, using the same bounds that the setters enforce,
// so the help follows a changed limit.
std::string type_hint(const ConfigKey &key)
{
    auto range = [&key] {
        if (key.min == INT_MIN && key.max == INT_MAX)
            return std::string("number");
        if (key.min == 0 && key.max == 1)
            return std::string("0 or 1");
        return std::to_string(key.min) + " to " + std::to_string(key.max);
    };
    // The check function tells addresses apart from other strings. This comes before the switch,
    // where listen_address would be described as text of at most 15 characters.
    if (key.check == check_ipv4 || key.check == check_listen_address)
        return "IPv4 address";
    switch (key.type) {
    case KeyType::Section:
        break;
    case KeyType::Number:
    case KeyType::Byte:
        return range();
    case KeyType::Text:
        return "text";
    case KeyType::Chars:
        return "text of at most " + std::to_string(key.max) + " characters";
    case KeyType::Path:
        return "path";
    case KeyType::File:
        return "file of at most " + std::to_string(key.max) + " bytes";
    case KeyType::StringTable:
        return "list of at most " + std::to_string(table_entry_limit) + " texts of at most " +
               std::to_string(table_text_limit) + " characters";
    case KeyType::PortList:
        return "list of at most " + std::to_string(port_limit) + " ports";
    case KeyType::Limits:
        return "one value for all or " + std::to_string(key.size / sizeof(int)) + " values, " +
               range();
    case KeyType::IpPatterns:
        return "list of address patterns of at most 15 characters";
    case KeyType::AccessRules:
        return "list of rules";
    case KeyType::Categories:
        return "repeated, at most " + std::to_string(key.max);
    }
    // Reached by section rows, for which print_config never asks.
    return {};
}

// Appends text as comment lines of at most 100 columns.
void append_wrapped_comment(std::string &out, std::string_view text)
{
    // The two columns taken off are for the "# " in front of each line.
    constexpr std::size_t width = 100 - 2;
    while (!text.empty()) {
        std::size_t cut = text.size();
        if (cut > width) {
            // Looks backwards for the last blank at index 98 or before, so the piece in front of
            // it has at most 98 characters. A longer word without a blank is cut hard at 98, and a
            // blank at index 0 is passed over because it would give an empty line.
            cut = text.rfind(' ', width);
            if (cut == std::string_view::npos || cut == 0)
                cut = width;
        }
        out += "# ";
        out += text.substr(0, cut);
        out += '\n';
        text.remove_prefix(cut);
        // Drops the blank at which the line was broken, so that the next one does not begin with
        // it.
        text = trim(text);
    }
}

}  // namespace

// The view refers to the static table, so callers may keep it and the addresses of its rows.
std::span<const ConfigKey> config_keys() { return keys; }

// Compares names exactly, including upper and lower case. Section titles are left out, so a line
// "Daemon = 1" is reported as an unknown key. The result points into the table, or is null.
const ConfigKey *find_config_key(std::string_view name)
{
    for (const ConfigKey &key : keys)
        if (key.type != KeyType::Section && key.name == name)
            return &key;
    return nullptr;
}

// True for the types whose setter appends. apply_config_text then accepts a key on several lines,
// and has to clear it before the first. Limits take several values too but are replaced as a
// whole, so they do not count.
bool is_repeatable(const ConfigKey &key)
{
    switch (key.type) {
    case KeyType::StringTable:
    case KeyType::PortList:
    case KeyType::IpPatterns:
    case KeyType::AccessRules:
    case KeyType::Categories:
        return true;
    default:
        return false;
    }
}

// Returns an empty string on success, else the message without the key's name. List types add to
// what is there, so a caller who wants to replace a list calls clear_config_value first. base_dir
// matters for paths and files alone.
std::string set_config_value(const ConfigKey &key, std::string_view value,
                             const std::string &base_dir)
{
    // The row's own check sees the raw value before any conversion or storing, so a refusal
    // changes nothing.
    if (key.check) {
        std::string error = key.check(value);
        if (!error.empty())
            return error;
    }
    switch (key.type) {
    case KeyType::Section:
        return "not a key";
    case KeyType::Number:
    case KeyType::Byte: {
        long long parsed = 0;
        std::string error = set_integer(key, value, parsed);
        if (!error.empty())
            return error;
        // The type decides how many bytes are written: an int for Number, a single char for Byte.
        // set_integer has already kept the value within the row's bounds.
        if (key.type == KeyType::Number)
            *static_cast<int *>(key.target) = static_cast<int>(parsed);
        else
            *static_cast<char *>(key.target) = static_cast<char>(parsed);
        return {};
    }
    case KeyType::Text:
        return set_text(key, value);
    case KeyType::Chars:
        // Bounded by the row's maximum, not by the array's size, as that can be the tighter limit:
        // VIRFILE_DIR may have 33 characters (49 - 9 - 7).
        if (value.size() > static_cast<std::size_t>(key.max))
            return in_quotes(value) + " is longer than " + std::to_string(key.max) + " characters";
        store_chars(key, value);
        return {};
    case KeyType::Path:
    case KeyType::File:
        return set_path(key, value, base_dir);
    case KeyType::StringTable:
        return add_table_entries(key, value);
    case KeyType::PortList:
        return add_ports(key, value);
    case KeyType::Limits:
        return set_limits(key, value);
    case KeyType::IpPatterns:
        return add_ip_patterns(key, value);
    case KeyType::AccessRules:
        return add_access_rules(value);
    case KeyType::Categories:
        return add_category(key, value);
    }
    return "unhandled key type";
}

// Empties a variable without applying its default, so a number becomes 0 even where 0 is outside
// its range, as for listen_port. Storage on the heap is released, and pointers taken from it
// earlier are no longer valid.
void clear_config_value(const ConfigKey &key)
{
    switch (key.type) {
    case KeyType::Section:
        break;
    case KeyType::Number:
    case KeyType::Byte:
    case KeyType::Chars:
    case KeyType::Path:
    case KeyType::File:
    case KeyType::StringTable:
    case KeyType::PortList:
    case KeyType::Limits:
        // These types keep their data in the variable itself, and key.size covers all of it. The
        // types below hold pointers, which have to be freed before they are overwritten.
        std::memset(key.target, 0, key.size);
        break;
    case KeyType::Text: {
        char *&target = *static_cast<char **>(key.target);
        // The pointer must be null or come from strndup or another malloc-type call; a string
        // literal assigned elsewhere could not be freed.
        std::free(target);
        target = nullptr;
        break;
    }
    case KeyType::IpPatterns: {
        IpPattern *&head = *static_cast<IpPattern **>(key.target);
        while (head) {
            // The link is read before the node is freed. head refers to the library's own pointer,
            // so it ends up null when the loop is done.
            IpPattern *next = head->next;
            std::free(head);
            head = next;
        }
        break;
    }
    // Pointer and count are reset together. With no rules left, admit_client lets in every client.
    case KeyType::AccessRules:
        std::free(acllist);
        acllist = nullptr;
        numacllist = 0;
        break;
    case KeyType::Categories:
        clear_categories(*static_cast<CategoryTables *>(key.target));
        break;
    }
}

// Brings the variables to a known state whatever was loaded before, which the list setters need
// because they append to zeroed or null storage. The base "/" has no effect as long as path and
// file rows have no default.
void reset_config()
{
    for (const ConfigKey &key : keys) {
        clear_config_value(key);
        if (!key.default_value.empty())
            set_config_value(key, key.default_value, "/");
    }
}

ConfigConflict check_config_consistency()
{
    if (ProxyPresent == 1 && !proxyip)
        return {"ProxyPresent", "1 needs proxyip, the upstream proxy's address"};
    if (ProxyPresent == 1 && proxyport == 0)
        return {"ProxyPresent", "1 needs proxyport, the upstream proxy's port"};
    if (virusscan && VIRFILE_DIR[0] == '\0')
        return {"virusscan", "scanning needs VIRFILE_DIR, the directory of the scan files"};
    if (logenable && !logfilename)
        return {"logenable", "the violation log needs logfilename"};
    if (blockpopup == 1 && host_settings.popup_script[0] == '\0')
        return {"blockpopup", "1 needs popup_script, the file of the pop-up blocker"};
    if (tls_inspect == 1 && (tls_ca_cert[0] == '\0' || tls_ca_key[0] == '\0'))
        return {"tls_inspect", "1 needs tls_ca_cert and tls_ca_key, the certificate authority's "
                               "files (vetreld --make-ca DIR makes them)"};
    return {};
}

// Writes a sample that changes nothing when loaded, since each line of it is blank or begins with
// '#'.
std::string print_config()
{
    std::string out;
    append_wrapped_comment(
        out, "vetreld configuration: one \"key = value\" per line. A line whose first character "
             "other than blanks is '#' is a comment. List keys may be repeated, and all but the "
             "categories take comma-separated items. Relative paths are taken from the directory "
             "of this file. Every key is shown below with its default value.");
    for (const ConfigKey &key : keys) {
        if (key.type == KeyType::Section) {
            out += "\n## ";
            out += key.name;
            out += '\n';
            continue;
        }
        out += '\n';
        append_wrapped_comment(out, std::string(key.name) + " (" + type_hint(key) + "): " +
                                        std::string(key.description));
        // No blank follows the '#', unlike in the wrapped help text, so settings stand out.
        // Removing that one character from "#listen_port = 3128" gives a valid line.
        out += '#';
        out += key.name;
        out += " =";
        // A key without a default ends at the '=', which also avoids a trailing blank.
        if (!key.default_value.empty()) {
            out += ' ';
            out += key.default_value;
        }
        out += '\n';
    }
    return out;
}

}  // namespace vetreld
