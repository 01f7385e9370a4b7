// The request gate: decides from the request alone whether it is forwarded, tunnelled unexamined
// or refused, and checks upload bodies piece by piece while they are relayed.
#pragma once

#include "connection_state.h"
#include "upload_detector.h"

namespace vetrel {

// The step of the gate that decides a request; pass lets it be forwarded.
enum class GateStep { pass, messenger, blocked_port, ip_url, ad_server, black_list, connect_port };

struct GateDecision {
    GateStep step = GateStep::pass;
    int category = 0;                 // black_list: the 1-based black-list category
    const char *messenger = nullptr;  // messenger: the tunnellist entry that covers the request
    bool whitelisted = false;         // the white list holds the URL or covers the host
    bool popup_listed = false;        // the pop-up allow list does
    bool ip_exempt = false;           // a WhiteIP1 pattern lifts the IP rule and the URL lists
    bool ip_forced = false;           // a BLACKIPINURL pattern applies the IP rule instead
    bool urls_checked = false;        // the black lists are asked (urlcheck, no exemption)
    bool resolved_name = false;       // an IP host was judged by its confirmed name as well
};

// Whether an IP host's name is looked up (reverse, then confirmed forward) for the lists.
enum class NameLookup { resolve, skip };

// Decides a request from url, hostname and the cycle, with the gate's checks in their order; sends,
// logs and refuses nothing. Leaves isipaddr and the resolved form of an IP host for the cycle.
GateDecision decide_request(const CycleState &cycle, NameLookup lookup);

// Whether blockedports names port.
bool is_blocked_port(int port) noexcept;

// The title of a 1-based black-list category ("" when it has none).
const char *category_title(int category);

// Decides the request and acts on it: refusals get their block page, log records and reason, a
// messenger its exchange; proceed lets the request be forwarded.
StepOutcome run_request_gate(ConnectionState &connection, CycleState &cycle);

enum class UploadVerdict { send, refuse };

// Examines one piece of a request body before it is sent upstream: refuse when the URL may not
// receive uploads and the piece carries a file. A refused piece must not reach the upstream at
// all (stripping only the file's name would still deliver its data).
// The detector follows the whole body across its pieces; a body in a content coding cannot be
// examined and is refused for a URL that may not receive uploads.
UploadVerdict check_upload_piece(const CycleState &cycle, UploadDetector &uploads, char *piece,
                                 int length);

}  // namespace vetrel
