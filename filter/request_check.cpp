/*
 * Explains in words what the request gate decides for a method and target, with no client
 * connected. It puts a made-up request header into the global reqheader, has it read and judged by
 * the functions that serve real requests, then searches the lists again to name the entry that
 * decided. The request's state is global, so it is released before and after, and a call in the
 * middle of a real request would destroy that request's state.
 */
#include "vetrel/request_check.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "c_boundary.h"
#include "canonical_target.h"
#include "connection_state.h"
#include "paths.h"
#include "request_gate.h"
#include "request_state.h"
#include "request_target.h"
#include "vetrel/globals.h"
#include "vetrel/httpHeader.h"
#include "vetrel/url_lists.h"
#include "vetrel/util.h"

namespace vetrel {

namespace {

// A list's entry that holds the request, named as the administrator finds it in the list's file:
// its path with the links resolved (an installation links the lists' directory to /etc).
std::string describe_entry(const char *kind, const char *entry, const char *list_name,
                           const char *suffix)
{
    std::filesystem::path file = config_file_path(std::string(list_name) + suffix);
    std::error_code error;
    // With an error code canonical does not throw; when it fails, as for a file that does not
    // exist, the unresolved path is printed.
    std::filesystem::path resolved = std::filesystem::canonical(file, error);
    return std::string(kind) + " entry \"" + entry + "\" of " +
           (error ? file : resolved).string();
}

// The first URL entry of list that holds the URL, exact entries before the wildcards in file
// order; empty when none does.
std::string matching_url_entry(const UrlList &list, const char *list_name, const char *request_url)
{
    if (list.urls && sym_lookup_symbol(list.urls, request_url))
        return describe_entry("URL", request_url, list_name, ".url");
    for (char **wildcard = list.wildcards; wildcard && *wildcard; ++wildcard)
        if (isMatching(request_url, *wildcard))
            return describe_entry("wildcard", *wildcard, list_name, ".url");
    return {};
}

// The first entry of list that holds the request, in the order the gate tries them (the URL, the
// resource it names without its query, then the domain entries); empty when none does.
std::string matching_entry(const UrlList &list, const char *list_name, ListRole role,
                           const CycleState &cycle)
{
    const char *request_url = url ? url : "";
    std::string found = matching_url_entry(list, list_name, request_url);
    if (!found.empty())
        return found;
    // Copied because the list searches need terminated text. This second search lets an entry for
    // a page also hold that page with a query; when nothing was cut off, it would only repeat the
    // first.
    std::string resource(listed_resource(request_url, role, cycle.encoded_query_mark));
    if (resource != request_url)
        found = matching_url_entry(list, list_name, resource.c_str());
    if (!found.empty())
        return found;
    if (!hostname)
        return {};
    for (char **domain = list.domains; domain && *domain; ++domain) {
        // The domain test trims both texts in place: it gets copies.
        std::string host = hostname;
        // The entry is printed after the test, so it appears as the test trimmed it.
        std::string entry = *domain;
        if (isDomainMatching(host.data(), entry.data(), isipaddr))
            return describe_entry("domain", entry.c_str(), list_name, ".dom");
    }
    return {};
}

std::string black_list_name(int category)
{
    // Categories count from 1 and the arrays from 0: category 3 reads categfiles[2].
    const char *files = categfiles && categfiles[category - 1] ? categfiles[category - 1] : "";
    return std::string("black-list category \"") + category_title(category) + "\" (" + files + ")";
}

std::string refusal_line(const GateDecision &decision, const CycleState &cycle)
{
    // There is no default: a GateStep added without a case here would be reported as passing the
    // gate.
    switch (decision.step) {
    case GateStep::blocked_port:
        return "refused: port " + std::to_string(cycle.port) + " is in blockedports";
    case GateStep::connect_port:
        return "refused: a tunnel (CONNECT) to port " + std::to_string(cycle.port) +
               " is not allowed (connect_ports)";
    case GateStep::ip_url:
        return std::string("refused: URLs naming an IP address are blocked (blockip") +
               (decision.ip_forced ? ", and a BLACKIPINURL pattern covers the address)" : ")");
    case GateStep::ad_server:
        return "refused: on the ad-server list: " +
               matching_entry(adlist, "adserver", ListRole::refusing, cycle);
    case GateStep::black_list: {
        std::string line = "refused: " + black_list_name(decision.category);
        // The category's file name is also the base that .url and .dom are appended to, so without
        // it no entry can be named and the line stops at the category.
        const char *files = categfiles ? categfiles[decision.category - 1] : nullptr;
        std::string entry = categories && files
                                ? matching_entry(categories[decision.category - 1], files,
                                                 ListRole::refusing, cycle)
                                : std::string();
        return entry.empty() ? line : line + ": " + entry;
    }
    case GateStep::messenger:
        return std::string("passes unexamined as a messenger exchange: the tunnellist entry \"") +
               decision.messenger +
               "\" names its host and the beginning of its path (the response is relayed by its "
               "framing, and the next request on the connection is judged again)";
    case GateStep::pass:
        break;
    }
    return "passes the gate";
}

std::string explanation(const char *method, const char *target, const GateDecision &decision,
                        const CycleState &cycle)
{
    std::string text = std::string("request: ") + method + " " + target + "\n";
    text += std::string("the lists see: ") + (url ? url : "") + " (host " +
            (hostname ? hostname : "") + ", port " + std::to_string(cycle.port) + ")\n";
    // Only the IP rule and the black lists are lifted; the port rules and the ad-server list can
    // still refuse the request.
    if (decision.ip_exempt)
        text += "a WhiteIP1 pattern covers the address: neither the IP rule nor the black lists "
                "apply\n";
    // Both address flags can be set for one request. decide_request applies this one last, so the
    // IP rule then holds.
    if (decision.ip_forced)
        text += "a BLACKIPINURL pattern covers the address: the IP rule applies, the black lists "
                "do not\n";
    // decide_request sets isipaddr only after its messenger and blocked-port steps have had their
    // chance to return, so those two outcomes must not rely on it. After ip_url the name no longer
    // matters.
    if (isipaddr && decision.step != GateStep::ip_url && decision.step != GateStep::blocked_port &&
        decision.step != GateStep::messenger)
        text += "an IP host: the daemon also judges the name it resolves to (confirmed forward), "
                "which is not looked up here\n";
    // A whitelisted request can still end in a refusal, since the CONNECT port is tested after the
    // lists.
    if (decision.whitelisted)
        text += "on the white list: " +
                matching_entry(whitelist, "whitelist", ListRole::allowing, cycle) +
                " (the ad-server list and the black lists do not apply)\n";
    // This listing does not change the gate's decision; it is reported for information.
    if (decision.popup_listed)
        text += "on the pop-up allow list: " +
                matching_entry(popuplist, "popup", ListRole::allowing, cycle) + "\n";
    return text + refusal_line(decision, cycle) + "\n";
}

// A request line for the target: nothing in it may end the line or split its fields.
bool usable_target(const char *method, const char *target)
{
    auto plain = [](const char *text) {
        return text[0] != '\0' && std::none_of(text, text + std::strlen(text), [](char c) {
                   return c == ' ' || c == '\t' || c == '\r' || c == '\n';
               });
    };
    return plain(method) && plain(target);
}

bool set_request_line(const char *method, const char *target)
{
    std::string line = std::string(method) + " " + target + " HTTP/1.1\r\n";
    HeaderLine *request_line = createHeaderLine();
    HeaderLine *end = createHeaderLine();
    char *text = strdup(line.c_str());
    char *end_text = strdup("\r\n");
    // Nothing is linked until all four allocations have succeeded, so on failure each piece is
    // still separate and is given back on its own.
    if (!request_line || !end || !text || !end_text) {
        destroyHeaderLine(request_line);
        destroyHeaderLine(end);
        std::free(text);
        std::free(end_text);
        return false;
    }
    request_line->text = text;
    request_line->next = end;
    end->text = end_text;
    // The old pointer is overwritten, not freed, so the request state must have been released
    // before.
    reqheader.first = request_line;
    return true;
}

// Returns 1 when the request passes, 0 when it is refused and -1 when it cannot be judged.
int explain(const char *method, const char *target, char *text, int size)
{
    release_request_state();
    if (!usable_target(method, target) || !set_request_line(method, target))
        return -1;
    CycleState cycle;
    if (read_request_target(cycle) != TargetReading::read) {
        release_request_state();
        return -1;
    }
    // Without the name lookup reqhost stays unset, so the lists are asked about an IP host only by
    // its address.
    GateDecision decision = decide_request(cycle, NameLookup::skip);
    // The text is built before the release because it reads url, hostname and isipaddr, which
    // belong to the request state.
    std::string result = explanation(method, target, decision, cycle);
    release_request_state();
    // A longer text is cut to size - 1 characters and terminated. The verdict line comes last and
    // is lost first, but the return value still tells the verdict.
    std::snprintf(text, static_cast<std::size_t>(size), "%s", result.c_str());
    // A messenger exchange has a step of its own but is let through, so it counts as passing.
    bool refused = decision.step != GateStep::pass && decision.step != GateStep::messenger;
    return refused ? 0 : 1;
}

}  // namespace

}  // namespace vetrel

extern "C" int explainRequest(const char *method, const char *target, char *text, int size) noexcept
{
    if (!target || !text || size < 1)
        return -1;
    // Set before any work, so that a caller who gets -1 from here on finds an empty text.
    text[0] = '\0';
    int verdict = vetrel::guarded(__func__, -1, [&] {
        return vetrel::explain(method ? method : "GET", target, text, size);
    });
    // An exception in explain skips its own release calls, and a header that could not be built
    // returns without one. After an unreadable target the state is released a second time here, so
    // releasing must stay repeatable.
    if (verdict < 0)
        vetrel::release_request_state();
    return verdict;
}
