// The current request's state in the library's globals (its URL, host and headers, the resolved
// form of an IP host, its block reasons, method and modification date): one request's alone.
// The cycle begins each request here, so that nothing of an earlier request of the process (on
// this connection or an earlier one) is seen by the next; the steps that end a cycle or answer the
// client on the library's own account release what the request holds.
#pragma once

namespace vetrel {

// Forgets everything an earlier request left, then starts the request's outcome record.
void begin_request_state();

// Releases the request's URL, host and both headers.
void release_request_state() noexcept;

// Forgets the reverse-resolved name and URL of an IP host.
void forget_resolved_host() noexcept;

}  // namespace vetrel
