// vetreld: the host daemon of the filter library. Reads its configuration, sets the library's
// globals, loads the lists and serves every client connection in a process of its own.
#include <getopt.h>
#include <unistd.h>

#include <cstdio>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "config_file.h"
#include "config_table.h"
#include "daemon.h"
#include "lists.h"
#include "popup.h"
#include "scan_setup.h"
#include "state_root.h"
#include "tls_setup.h"
#include "url_check.h"
#include "vetrel/dbcache.h"
#include "vetrel/globals.h"
#include "vetrel/paths.h"

// The pop-up blocker that the library inserts into HTML pages: the bytes of popup_script.
extern "C" {
// C linkage keeps both names unmangled for the library. The daemon gets pointers to them through
// DaemonOptions, so what it writes there is what the library sees.
char popupblocker[vetreld::popup_capacity];
int popuplen;
}

namespace {

// The installed configuration; the build names it after its install prefix.
constexpr const char *default_config = VETRELD_DEFAULT_CONFIG;

void print_usage(FILE *out)
{
    std::fprintf(out,
                 "usage: vetreld [-f] [-t] [-c FILE] [-o KEY=VALUE]...\n"
                 "       vetreld --print-config\n"
                 "       vetreld [-c FILE] --dump-cache\n"
                 "       vetreld [-c FILE] [-o KEY=VALUE]... --check-url URL [--client IP]\n"
                 "       vetreld [-c FILE] [-o KEY=VALUE]... --make-ca DIR\n"
                 "  -c FILE         configuration file (default %s)\n"
                 "  -f              stay in the foreground and log to standard error as well\n"
                 "  -t              check the configuration and the lists, then exit\n"
                 "  -o KEY=VALUE    a setting that replaces the file's (repeatable)\n"
                 "  -h              this help\n"
                 "  --print-config  every configuration key with its default and description\n"
                 "  --dump-cache    print the verdict cache of the configured root on standard error\n"
                 "  --check-url URL what the proxy would do with a request for URL, and why\n"
                 "                  (exit 0: passes, 1: refused, 2: unusable); https://... and\n"
                 "                  host:port stand for the CONNECT a browser sends\n"
                 "  --client IP     with --check-url: also whether the access rules admit IP now\n"
                 "  --make-ca DIR   make the certificate authority of TLS inspection (named\n"
                 "                  tls_ca_name) in DIR and say how to install it\n",
                 default_config);
}

// -t: the configuration has been read; the lists must load as well.
int check_only(const std::string &config_path)
{
    int length = 0;
    std::string error = vetreld::load_popup_script(vetreld::host_settings.popup_script,
                                                   std::span<char>(popupblocker), length);
    if (!error.empty()) {
        std::fprintf(stderr, "%s: popup_script: %s\n", config_path.c_str(), error.c_str());
        return 1;
    }
    std::vector<std::string> unreadable = vetreld::unreadable_list_files();
    for (const std::string &problem : unreadable)
        std::fprintf(stderr, "%s: list file missing or unreadable: %s\n", config_path.c_str(),
                     problem.c_str());
    bool lists_loaded = vetreld::load_lists() && unreadable.empty();
    std::fputs(vetreld::loaded_lists_summary().c_str(), stdout);
    for (const std::string &problem : vetreld::phrase_order_problems())
        std::printf("warning: %s\n", problem.c_str());
    vetreld::free_lists();
    if (!lists_loaded) {
        std::fprintf(stderr, "%s: the lists it asks for do not load\n", config_path.c_str());
        return 1;
    }
    for (const std::string &warning : vetreld::scan_warnings())
        std::printf("warning: %s\n", warning.c_str());
    std::string tls_error;
    std::string tls_summary = vetreld::check_tls_inspection(tls_error);
    if (!tls_error.empty()) {
        std::fprintf(stderr, "%s: tls_inspect: %s\n", config_path.c_str(), tls_error.c_str());
        return 1;
    }
    if (!tls_summary.empty())
        std::printf("%s\n", tls_summary.c_str());
    std::printf("configuration OK\n");
    return 0;
}

// --dump-cache: the records of the verdict cache under the configured root.
int dump_cache()
{
    std::string path = vetreld::rooted(VETREL_CACHE_FILE);
    // Checked first so that a missing cache gives a message and status 1. Once DumpDB has been
    // called the status is 0, whatever it printed.
    if (access(path.c_str(), R_OK) != 0) {
        std::fprintf(stderr, "no readable verdict cache at %s\n", path.c_str());
        return 1;
    }
    DumpDB(path.c_str());
    return 0;
}

}  // namespace

int main(int argc, char **argv)
{
    std::string config_path = default_config;
    bool foreground = false;
    bool check = false;
    bool dump = false;
    std::string checked_url;
    std::string checked_client;
    std::optional<std::string> ca_dir;
    std::vector<std::string> overrides;
    const option long_options[] = {{"print-config", no_argument, nullptr, 'p'},
                                   {"dump-cache", no_argument, nullptr, 'd'},
                                   {"check-url", required_argument, nullptr, 'u'},
                                   {"client", required_argument, nullptr, 'C'},
                                   {"make-ca", required_argument, nullptr, 'M'},
                                   {"help", no_argument, nullptr, 'h'},
                                   {nullptr, 0, nullptr, 0}};
    int choice;
    while ((choice = getopt_long(argc, argv, "c:fto:h", long_options, nullptr)) != -1) {
        switch (choice) {
        case 'c':
            config_path = optarg;
            break;
        case 'o':
            overrides.emplace_back(optarg);
            break;
        case 'f':
            foreground = true;
            break;
        case 't':
            check = true;
            break;
        case 'd':
            dump = true;
            break;
        case 'u':
            checked_url = optarg;
            break;
        case 'C':
            checked_client = optarg;
            break;
        case 'M':
            ca_dir = optarg;
            break;
        case 'p':
            std::fputs(vetreld::print_config().c_str(), stdout);
            return 0;
        case 'h':
            print_usage(stdout);
            return 0;
        default:
            print_usage(stderr);
            return 2;
        }
    }
    if (optind != argc || (!checked_client.empty() && checked_url.empty())) {
        print_usage(stderr);
        return 2;
    }

    std::string error = vetreld::load_config_file(config_path, overrides);
    if (!error.empty()) {
        std::fprintf(stderr, "%s\n", error.c_str());
        return 1;
    }
    if (check)
        return check_only(config_path);
    if (dump)
        return dump_cache();
    if (!checked_url.empty())
        return vetreld::check_url(checked_url, checked_client);
    if (ca_dir) {
        error = vetreld::make_ca(*ca_dir, stdout);
        if (!error.empty()) {
            std::fprintf(stderr, "--make-ca: %s\n", error.c_str());
            return 1;
        }
        return 0;
    }

    vetreld::DaemonOptions options;
    options.foreground = foreground;
    options.popup_buffer = std::span<char>(popupblocker);
    options.popup_length = &popuplen;
    return vetreld::run_daemon(options);
}
