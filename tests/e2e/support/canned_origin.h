// For end-to-end tests of the response relay: an in-test origin that answers each request with
// the canned response of its path, and a raw client that reads one response by its own framing,
// so that a test sees exactly where one response ends and whether the next one starts there.
#pragma once

#include <chrono>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "peers.h"

namespace vetrel::e2e {

// The path of an absolute or path-only request line ("GET http://h:p/x HTTP/1.0" gives "/x").
std::string request_path(const std::string &request);

// A response with a Content-Length for body, the extra fields (each with its CR LF) before it.
std::string response_with_length(const std::string &body, const std::string &content_type,
                                 const std::string &extra_fields = "",
                                 const std::string &status = "200 OK");

// A response whose body (already coded: chunks) follows "Transfer-Encoding: chunked".
std::string chunked_response(const std::string &chunks, const std::string &content_type,
                             const std::string &status = "200 OK");

// A response without a length: its body ends with the origin's close.
std::string response_until_close(const std::string &body, const std::string &content_type);

// The body in chunked coding with chunks of the given sizes (the rest of the body in one more
// chunk), then the last chunk and the trailer fields (each with its CR LF).
std::string chunked_body(const std::string &body, const std::vector<std::size_t> &chunk_sizes,
                         const std::string &trailer = "");

// The data of a chunked body (size lines read as hexadecimal, extensions and trailer ignored); the
// chunks before a cut when it is cut.
std::string chunked_data(const std::string &chunked);

// Answers each connection with the response of its request's path (an empty 404 for any other
// path) and closes it; a test may replace responses while it runs, and count the requests per path.
class CannedOrigin {
public:
    explicit CannedOrigin(std::map<std::string, std::string> responses = {});
    int port() const { return server_.port(); }
    // The URL of path on this origin, named by host (which must resolve to 127.0.0.1).
    std::string url(const std::string &path, const std::string &host = "127.0.0.1") const;
    int connections() const { return server_.connections(); }
    void set(const std::string &path, const std::string &response);
    // The response stored for path; empty when there is none.
    std::string get(const std::string &path) const;
    // Requests received for path so far.
    int requests(const std::string &path) const;

private:
    void serve(int fd);

    mutable std::mutex lock_;
    std::map<std::string, std::string> responses_;
    std::map<std::string, int> requests_;
    ScriptedOrigin server_;
};

// A GET for url as a browser sends it to a proxy, keeping the connection.
std::string proxy_get(const std::string &url);

struct HttpResponse {
    std::string header;  // up to and with the empty line
    std::string body;    // as it came, chunked coding left in place
    std::string extra;   // bytes that came after the framing's end
    bool whole = false;  // the framing was complete before a close or the time limit
    bool closed = false; // the other side closed (whole or not)
};

// The body of a response as the client reads it: chunked_data of it when the header announces
// chunked coding, else the body as it came.
std::string body_data(const HttpResponse &response);

// Reads one response from fd by its framing: none for 1xx, 204 and 304, Content-Length, chunks up
// to the trailer's empty line, or else everything up to the close.
HttpResponse read_response(int fd, std::chrono::milliseconds time_limit);
// The same for responses that may arrive together: starts with the bytes in pending (already read
// from fd) and leaves there the bytes after the response's end.
HttpResponse read_response(int fd, std::chrono::milliseconds time_limit, std::string &pending);

// The header and the body of everything a client read up to the close.
HttpResponse split_response(const Received &received);

}  // namespace vetrel::e2e
