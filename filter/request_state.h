// Releasing the current request's state: its URL, its host and both headers. Every step that
// ends a cycle or answers the client on the library's own account calls it.
#pragma once

namespace vetrel {

void release_request_state() noexcept;

}  // namespace vetrel
