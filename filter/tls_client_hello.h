// Reads the server name that a TLS client asks for in the first bytes it sends into a tunnel (its
// ClientHello), so that the policy judges the site the client really talks to and not only the
// host of the CONNECT line. A pure function over bytes: the cycle reads, this module only parses.
#pragma once

#include <cstddef>
#include <span>
#include <string>

namespace vetrel {

// The most bytes of a tunnel's beginning that are examined for the ClientHello: its records,
// headers included. A ClientHello that needs more is malformed.
inline constexpr std::size_t client_hello_bound = 16384;

enum class HelloStatus {
    incomplete,  // so far a well-formed beginning of a ClientHello: more bytes are needed
    named,       // a whole ClientHello with one host_name in its server_name extension
    unnamed,     // a whole, well-formed ClientHello without a server_name extension
    malformed,   // not a TLS handshake, not a ClientHello, broken, ambiguous or past the bound
};

struct ClientHello {
    HelloStatus status = HelloStatus::incomplete;
    std::string server_name;  // named: the host_name exactly as sent
    std::size_t length = 0;   // named, unnamed: bytes of the records that carry the ClientHello
};

// Parses the beginning of a tunnel. The handshake message may be split over several handshake
// records; each record header is checked (content type 22, version 3.x, a length of 1 to 16384).
// Ambiguity that an origin could resolve otherwise than this reader is malformed: a second
// server_name extension (or any repeated extension), a second host_name entry, an empty name or
// one with bytes other than letters, digits, '-', '_' and '.', and lengths that do not add up.
ClientHello read_client_hello(std::span<const unsigned char> bytes);

}  // namespace vetrel
