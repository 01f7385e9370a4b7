// The daemon's side of TLS inspection: vetreld --make-ca, which makes the local certificate
// authority and tells how to install it, and the authority's check in vetreld -t.
#pragma once

#include <cstdio>
#include <string>

namespace vetreld {

// --make-ca DIR: a new authority named tls_ca_name, its key in DIR/vetrel-ca.key (mode 0600) and
// its certificate in DIR/vetrel-ca.crt; DIR is made (mode 0700) when missing. An existing key or
// certificate there is never replaced. Writes the two paths, the certificate's SHA-256
// fingerprint, the settings and the installation steps on out. "" when done, else why not (and
// nothing is left behind).
std::string make_ca(const std::string &dir, FILE *out);

// -t: with tls_inspect 1, the authority loaded with the checks of the connection processes and
// tls_trust_file read. The line that names the authority ("TLS inspection: CA ... valid until
// ..."), or "" with tls_inspect 0; why not in error.
std::string check_tls_inspection(std::string &error);

}  // namespace vetreld
