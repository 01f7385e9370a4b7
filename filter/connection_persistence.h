// Which connections outlive an exchange: what the client asks for, what the upstream grants, and
// the one Connection field that each side gets from us (Connection, Proxy-Connection, Keep-Alive
// and Upgrade are fields of a single hop, never passed on: no upgrade is carried).
#pragma once

#include "vetrel/httpHeader.h"

namespace vetrel {

// The client wants its connection kept: an HTTP/1.1 request unless a Connection or
// Proxy-Connection field names "close"; an HTTP/1.0 request only when one of them names
// "keep-alive" and none names "close". Tokens compare without regard to case.
bool client_wants_persistence(const HeaderLine *first) noexcept;

// The upstream keeps its connection after this response, by the same rules on the status line's
// version and the response's Connection fields.
bool upstream_keeps_connection(const HeaderLine *first) noexcept;

// A Connection or Proxy-Connection field of the header names "close".
bool says_close(const HeaderLine *first) noexcept;

// Replaces every Connection, Proxy-Connection, Keep-Alive and Upgrade field of the header with one
// "Connection: keep-alive" or "Connection: close" line before the empty line. False when memory
// ran out; the header then says nothing about the connection, which every peer reads as close for
// the HTTP/1.0 we speak upstream (a client on HTTP/1.1 would not, so the caller closes).
bool set_connection_field(HeaderLine *first, bool keep) noexcept;

// Announces that the body goes to the client in chunked coding of the proxy's own: its
// Transfer-Encoding and Content-Length fields give way to one "Transfer-Encoding: chunked" line
// before the empty line. False when memory ran out (the header then announces no framing).
bool announce_chunked_body(HeaderLine *response) noexcept;

// Rewrites the response's connection fields for the client. The upstream's own fields describe
// its connection and are removed; a kept connection is announced ("Connection: keep-alive") where
// the client would otherwise read the response as closing (an HTTP/1.0 client, or a response
// whose status line is HTTP/1.0), and one that is not kept is said to close where the upstream
// had said anything. False when a needed field could not be added (memory ran out).
bool tell_client(HeaderLine *response, bool keep, bool client_http11) noexcept;

// Whether a request line or a status line names HTTP/1.1.
bool speaks_http11(const HeaderLine *first) noexcept;

// Removes every Connection, Proxy-Connection, Keep-Alive and Upgrade field; true when there was
// one.
bool remove_connection_fields(HeaderLine *first) noexcept;

}  // namespace vetrel
