// vetreld --check-url: what the daemon, with its configuration and lists, would do with a request
// for a URL (and, given a client address, whether the access rules let that client in), printed
// with the step that decides and why, without serving or contacting anything.
#pragma once

#include <string>

namespace vetreld {

// The request a URL stands for: "https://host[:port]/..." and "host:port" are the CONNECT a
// browser sends for them, anything else a GET of the URL as written.
struct CheckedRequest {
    std::string method;
    std::string target;
};
CheckedRequest request_for_url(const std::string &url);

// Loads the lists, prints the explanation on standard output and returns the exit status: 0 when
// the request would pass, 1 when it would be refused, 2 when the URL or client address is not
// usable or the lists do not load (said on standard error). client is empty when none is given.
int check_url(const std::string &url, const std::string &client);

}  // namespace vetreld
