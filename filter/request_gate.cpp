#include "request_gate.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <sys/socket.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

#include "block_page.h"
#include "httpHeader.h"
#include "canonical_target.h"
#include "exemption_entries.h"
#include "messenger_exchange.h"
#include "vetrel/access_rules.h"
#include "vetrel/debug_log.h"
#include "vetrel/globals.h"
#include "vetrel/htmlTemplate.h"
#include "vetrel/request_url.h"
#include "tls_inspection.h"
#include "vetrel/url_lists.h"
#include "vetrel/util.h"
#include "vetrel/violation_log.h"
#include "request_outcome.h"
#include "request_state.h"

namespace vetrel {

namespace {

using ListTest = int (*)(const char *, char *, int);

// A pattern matches a host when they agree on the pattern's characters before its first '*'
// (all 16 when it has none); strncmp stops where both end, so without a '*' only the same host
// matches.
bool pattern_matches(const IpPattern &pattern, const char *host)
{
    std::size_t length = strnlen(pattern.pattern, sizeof pattern.pattern);
    const void *star = std::memchr(pattern.pattern, '*', length);
    std::size_t compared = star ? static_cast<std::size_t>(static_cast<const char *>(star) - pattern.pattern)
                                : sizeof pattern.pattern;
    return std::strncmp(pattern.pattern, host, compared) == 0;
}

bool any_pattern_matches(const IpPattern *list, const char *host)
{
    for (; list; list = list->next)
        if (pattern_matches(*list, host))
            return true;
    return false;
}

// The URL without its query: the upload list names sites and paths, and a fragment of theirs in a
// query string must not open uploads to another site.
std::string_view site_and_path()
{
    return without_query(url ? url : "");
}

// Messenger exchanges: the first tunnellist entry that names the request's host and the beginning
// of its path; null when none does.
const char *messenger_entry()
{
    std::string_view request_url = url ? url : "";
    std::string_view host = hostname ? hostname : "";
    for (auto &entry : tunnellist) {
        entry[sizeof entry - 1] = '\0';
        trim(entry);
        if (!entry[0])
            break;
        dprintf(7, "uploadlist ==> %s\n", entry);
        if (messenger_entry_covers(entry, host, request_url))
            return entry;
    }
    return nullptr;
}

// A refused CONNECT gets "403 Forbidden" with the page: a "200" would tell the client that its
// tunnel is open. Where TLS is inspected, the page is shown inside the site's TLS instead (a
// browser shows nothing of a 403 to a CONNECT); never for a refused port, whose client may not
// speak TLS at all.
void send_block_answer(const CycleState &cycle, char body_flag, bool page_inside_tls = true)
{
    if (cycle.connect && page_inside_tls && block_inside_tls(cycle.tunnel_open, body_flag))
        return;
    if (cycle.tunnel_open)
        end_refused_tunnel(clientsock);
    else if (cycle.connect)
        refuse_tunnel(clientsock);
    else
        blockConnection(clientsock, body_flag);
}

void block_with_page(const CycleState &cycle, const char *detail_format, const char *detail,
                     bool page_inside_tls = true)
{
    dprintf(1, detail_format, clientip, url, detail);
    send_block_answer(cycle, 1, page_inside_tls);
}

bool is_dotted_address(const char *host)
{
    in_addr address{};
    return host && inet_pton(AF_INET, host, &address) == 1;
}

// A tunnel carries what it carries unexamined: only to the ports meant for TLS, whether the proxy
// opens it itself or asks the upstream proxy to (whose own rules may be wider).
bool connect_port_allowed(int port)
{
    if (connect_ports[0] == 0)
        return port == 443;
    for (int entry : connect_ports) {
        if (entry == 0)
            break;
        if (entry == port)
            return true;
    }
    return false;
}

StepOutcome block_port(const CycleState &cycle)
{
    std::string port = std::to_string(cycle.port);
    set_block_reason(Refusal::port, port, "access to port:%d not allowed", cycle.port);
    if (logport)
        storeLog("Port Blocked", port.c_str(), 0);
    block_with_page(cycle, "Client IP:%s,URL:%s,STATUS:BLOCKED,Port Blocked:%s\n", port.c_str(),
                    false);
    return StepOutcome::finish(1);
}

// The reverse-resolved form of an IP host counts only when its name resolves forward to the same
// address; otherwise whoever controls the address's reverse zone could borrow a listed name.
bool forward_confirmed(const char *name, const in_addr &address)
{
    hostent *forward = gethostbyname(name);
    if (!forward || forward->h_addrtype != AF_INET)
        return false;
    for (char **entry = forward->h_addr_list; *entry; ++entry)
        if (std::memcmp(*entry, &address, sizeof address) == 0)
            return true;
    return false;
}

// The confirmed name of an address, or "" when it has none. The resolver reads its files on
// every call; a process serving many connections asks it again for the same address only after
// a short while, as a caching resolver would.
class ConfirmedNames {
public:
    const std::string &lookup(const in_addr &address)
    {
        std::time_t now = std::time(nullptr);
        for (Entry &entry : entries_)
            if (entry.address == address.s_addr && now < entry.until)
                return entry.name;
        Entry &slot = entries_[next_++ % entries_.size()];
        slot.address = address.s_addr;
        slot.until = now + lifetime_seconds;
        slot.name.clear();
        hostent *found = gethostbyaddr(&address, sizeof address, AF_INET);
        if (found && found->h_name) {
            std::string name = found->h_name;
            if (forward_confirmed(name.c_str(), address))
                slot.name = name;
        }
        return slot.name;
    }

private:
    static constexpr std::time_t lifetime_seconds = 30;
    struct Entry {
        in_addr_t address = 0;
        std::time_t until = 0;
        std::string name;
    };
    std::array<Entry, 32> entries_{};
    std::size_t next_ = 0;
};

// reqhost points here: the reverse lookup's name and address, valid until the next lookup.
struct ResolvedHost {
    char name[256] = "";
    in_addr address{};
    char *addresses[2] = {reinterpret_cast<char *>(&address), nullptr};
    char *aliases[1] = {nullptr};
    hostent entry{name, aliases, AF_INET, sizeof address, addresses};
};

void resolve_ip_host()
{
    static ConfirmedNames names;
    static ResolvedHost resolved;
    dprintf(4, "%s is an IP address\n", hostname);
    in_addr address{};
    if (inet_pton(AF_INET, hostname, &address) != 1)
        return;
    const std::string &name = names.lookup(address);
    if (name.empty() || name.size() >= sizeof resolved.name)
        return;
    std::memcpy(resolved.name, name.c_str(), name.size() + 1);
    resolved.address = address;
    reqhost = &resolved.entry;
    dprintf(4, "making resolved url...\n");
    std::size_t host_length = std::strlen(hostname);
    std::size_t url_length = std::strlen(url);
    std::string rest = url_length > host_length ? std::string(url + host_length) : std::string();
    reshostname = strdup(name.c_str());
    resurl = strdup((name + rest).c_str());
    if (!reshostname || !resurl) {
        forget_resolved_host();
        return;
    }
    dprintf(4, "reverese looked up hostname is %s url is %s\n", reshostname, resurl);
}

// How the lists are asked about the request: its URL, and the resource that the URL names without
// its query, so that an exact entry covers every query of its URL (an entry with a query of its
// own still matches only that one).
struct ListQuestion {
    ListRole role;
    bool encoded_query_mark;  // the cycle's: whether the URL's first '?' may be the path's
};

int ask_list_about(ListTest test, const ListQuestion &question, const char *request_url,
                   char *host, int numeric_host)
{
    if (test(request_url, host, numeric_host))
        return 1;
    if (!request_url)
        return 0;
    std::string_view resource =
        listed_resource(request_url, question.role, question.encoded_query_mark);
    if (resource.size() == std::strlen(request_url))
        return 0;
    return test(std::string(resource).c_str(), host, numeric_host) ? 1 : 0;
}

int ask_list(ListTest test, const ListQuestion &question)
{
    int answer = ask_list_about(test, question, url, hostname, isipaddr);
    if (isipaddr && reqhost)
        answer |= ask_list_about(test, question, resurl, reshostname, 0);
    return answer;
}

// The first category that holds the URL or its resource: the earlier of the two answers, as one
// pass over the categories trying both in each would find it.
int first_category_of(const CycleState &cycle, const char *request_url, char *host,
                      int numeric_host)
{
    int category = inBlackLists(request_url, host, numeric_host);
    if (category == 1 || !request_url)
        return category;
    std::string_view resource =
        listed_resource(request_url, ListRole::refusing, cycle.encoded_query_mark);
    if (resource.size() == std::strlen(request_url))
        return category;
    int by_resource = inBlackLists(std::string(resource).c_str(), host, numeric_host);
    return by_resource > 0 && (category == 0 || by_resource < category) ? by_resource : category;
}

int black_list_category(const CycleState &cycle)
{
    int category = first_category_of(cycle, url, hostname, isipaddr);
    if (category == 0 && isipaddr && reqhost)
        category = first_category_of(cycle, resurl, reshostname, 0);
    return category;
}

}  // namespace

GateDecision decide_request(const CycleState &cycle, NameLookup lookup)
{
    GateDecision decision;
    forget_resolved_host();
    if (tunnelmessengers && !cycle.connect && (decision.messenger = messenger_entry())) {
        decision.step = GateStep::messenger;
        return decision;
    }

    // The exemptions hold for this request only; the host's switches stay as it set them. Address
    // patterns speak of addresses: a host name that merely begins like one is not exempt.
    bool block_ip = blockip != 0;
    bool check_urls = urlcheck == 1;
    if (block_ip && is_dotted_address(hostname) && any_pattern_matches(WhiteIP1, hostname)) {
        block_ip = false;
        check_urls = false;
        decision.ip_exempt = true;
    }
    if (ALLOWALLIP == 1 && BLACKIPINURL && any_pattern_matches(BLACKIPINURL, hostname)) {
        block_ip = true;
        check_urls = false;
        decision.ip_forced = true;
    }
    decision.urls_checked = check_urls;

    if (block_ports && is_blocked_port(cycle.port)) {
        decision.step = GateStep::blocked_port;
        return decision;
    }

    isipaddr = static_cast<char>(isAnIP(hostname));
    if (isipaddr) {
        if (block_ip) {
            decision.step = GateStep::ip_url;
            return decision;
        }
        if (lookup == NameLookup::resolve)
            resolve_ip_host();
        decision.resolved_name = reqhost != nullptr;
    }

    const ListQuestion refusing{ListRole::refusing, cycle.encoded_query_mark};
    const ListQuestion allowing{ListRole::allowing, cycle.encoded_query_mark};
    bool ad_server = blockad == 1 && ask_list(inADList, refusing);
    if (enable_whitelist == 1) {
        decision.whitelisted = ask_list(inWhiteList, allowing);
        dprintf(7, "inWhiteList = %d\n", decision.whitelisted ? 1 : 0);
        if (decision.whitelisted)
            dprintf(7, "In Whitelist\n");
    }
    decision.popup_listed = blockpopup == 1 && ask_list(inPOPUPList, allowing);

    if (ad_server && !decision.whitelisted) {
        decision.step = GateStep::ad_server;
        return decision;
    }
    if (check_urls && !decision.whitelisted) {
        decision.category = black_list_category(cycle);
        if (decision.category > 0) {
            decision.step = GateStep::black_list;
            return decision;
        }
    }
    if (cycle.connect && !connect_port_allowed(cycle.port))
        decision.step = GateStep::connect_port;
    return decision;
}

const char *category_title(int category)
{
    return categname && category > 0 && category <= numcategories && categname[category - 1]
               ? categname[category - 1]
               : "";
}

StepOutcome run_request_gate(ConnectionState &connection, CycleState &cycle)
{
    GateDecision decision = decide_request(cycle, NameLookup::resolve);
    cycle.whitelisted = decision.whitelisted;
    cycle.popup_listed = decision.popup_listed;
    switch (decision.step) {
    case GateStep::pass:
        return StepOutcome::proceed();
    case GateStep::messenger:
        return relay_messenger_exchange(connection, cycle, decision.messenger);
    case GateStep::blocked_port:
    case GateStep::connect_port:
        return block_port(cycle);
    case GateStep::ip_url:
        set_block_reason(Refusal::ip_url, hostname ? hostname : "", "%s",
                         "access to IP based URLS not allowed");
        if (logip)
            storeLog("IP Blocking", hostname, 0);
        block_with_page(cycle, "Client IP:%s,URL:%s,STATUS:BLOCKED,IP Blocking:%s\n",
                        "access to ip based url is blocked");
        return StepOutcome::finish(1);
    case GateStep::ad_server:
        set_block_reason(Refusal::ad_server, hostname ? hostname : "", "%s",
                         "URL in the list of adservers");
        dprintf(1, "Client IP:%s,URL:%s,STATUS:BLOCKED,BLOCKED SERVER:ADSERVER\n", clientip, url);
        send_block_answer(cycle, 0);
        return StepOutcome::finish(1);
    case GateStep::black_list: {
        const char *name = category_title(decision.category);
        set_block_reason(Refusal::black_list, name, "Black Listed URL  in category %s", name);
        if (logurl)
            storeLog(name, "BlackListed", 0);
        block_with_page(cycle, "Client IP:%s,URL:%s,STATUS:BLOCKED,BlackListed:%s\n", name);
        return StepOutcome::finish(-1);
    }
    }
    return StepOutcome::proceed();
}

// A request body in a content coding (gzip, deflate...) hides its parts from the detector.
bool request_body_is_encoded()
{
    return !vetrel::content_coding(reqheader.first).empty();
}

UploadVerdict check_upload_piece(const CycleState &, UploadDetector &uploads, char *piece, int length)
{
    std::string site(site_and_path());
    int allowed = checkUrl(site.c_str());
    dprintf(7, " retCheckUrl=%d, url -  %s\n", allowed, url);
    if (allowed != 0) {
        dprintf(5, " WHITELISTED :-url -  %s\n", url);
        return UploadVerdict::send;
    }
    dprintf(5, " BLACKLISTED :-url -  %s\n", url);
    bool file_part = uploads.feed(piece, length > 0 ? static_cast<std::size_t>(length) : 0);
    // The stripper writes the reason the block page shows.
    bool stripped = blockAttachment(length, piece) > 0;
    return file_part || stripped || request_body_is_encoded() ? UploadVerdict::refuse
                                                                : UploadVerdict::send;
}

bool is_blocked_port(int port) noexcept
{
    for (int entry : blockedports) {
        if (entry == 0)
            break;
        if (entry == port)
            return true;
    }
    return false;
}

}  // namespace vetrel
