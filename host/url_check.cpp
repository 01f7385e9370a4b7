/*
 * A URL is turned into a method and target, which explainRequest judges; a client address, if
 * given, is judged separately by the access rules, and the exit status joins the two results. The
 * lists are loaded before either judgment and freed on every way out, also after a failed load.
 */
#include "url_check.h"

#include <arpa/inet.h>

#include <cstdio>
#include <string_view>
#include <vector>

#include "client_access.h"
#include "lists.h"
#include "vetrel/access_rules.h"
#include "vetrel/globals.h"
#include "vetrel/request_check.h"

namespace vetreld {

namespace {

constexpr int passes = 0;
constexpr int refused = 1;
constexpr int unusable = 2;

// The access rules' verdict on a client, printed; false when they refuse it.
bool report_client(const std::string &client, bool &usable)
{
    in_addr address{};
    // Reported apart from a refusal, since an unusable address ends in status 2 and a refused
    // client in status 1. All four parts are required, so "10.1" is not accepted.
    usable = inet_pton(AF_INET, client.c_str(), &address) == 1;
    if (!usable) {
        std::fprintf(stderr, "vetreld: --client %s: not an IPv4 address\n", client.c_str());
        return false;
    }
    if (!acllist || numacllist <= 0) {
        std::printf("client %s: no access rules, every client is served\n", client.c_str());
        return true;
    }
    // The rules hold their addresses in host byte order.
    int action = getAccessControl(ntohl(address.s_addr));
    if (access_rules_admit(action)) {
        std::printf("client %s: the access rules let it in now\n", client.c_str());
        return true;
    }
    std::printf("client %s: refused by the access rules now (action %d): 403 before any request\n",
                client.c_str(), action);
    return false;
}

}  // namespace

CheckedRequest request_for_url(const std::string &url)
{
    constexpr std::string_view tls_scheme = "https://";
    std::string_view text = url;
    if (text.size() > tls_scheme.size() &&
        text.substr(0, tls_scheme.size()) == tls_scheme) {
        std::string_view authority = text.substr(tls_scheme.size());
        authority = authority.substr(0, authority.find_first_of("/?#"));
        std::string target(authority);
        if (target.find(':') == std::string::npos)
            target += ":443";
        return {"CONNECT", target};
    }
    // "example.org:8443" becomes a CONNECT, while "example.org/a:b" has a slash and "example.org"
    // has no colon, so both are a GET.
    if (text.find("://") == std::string_view::npos && text.find('/') == std::string_view::npos &&
        text.find(':') != std::string_view::npos)
        return {"CONNECT", url};
    return {"GET", url};
}

int check_url(const std::string &url, const std::string &client)
{
    if (!load_lists()) {
        free_lists();
        std::fprintf(stderr, "vetreld: the lists do not load (vetreld -t names the problem)\n");
        return unusable;
    }
    bool client_usable = true;
    // A refused client does not end the check: the URL is still explained, so that both answers
    // are printed. Only an unusable address skips it.
    bool client_admitted = client.empty() || report_client(client, client_usable);
    int status = unusable;
    if (client_usable) {
        CheckedRequest request = request_for_url(url);
        std::vector<char> text(64 * 1024);
        int verdict = explainRequest(request.method.c_str(), request.target.c_str(), text.data(),
                                     static_cast<int>(text.size()));
        // A negative verdict leaves the status at unusable, and the text buffer is not printed.
        if (verdict < 0) {
            std::fprintf(stderr, "vetreld: --check-url %s: not a URL the proxy can serve\n",
                         url.c_str());
        } else {
            std::fputs(text.data(), stdout);
            // Status 0 needs both: a request with verdict 1 from a refused client still gives 1.
            status = verdict == 1 && client_admitted ? passes : refused;
        }
    }
    free_lists();
    return status;
}

}  // namespace vetreld
