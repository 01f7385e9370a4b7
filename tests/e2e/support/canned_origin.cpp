/*
 * Plays both ends of an HTTP exchange for tests. On the origin side, the thread of ScriptedOrigin
 * calls serve for a connection, which reads the request header, looks its path up in the map of
 * responses and sends what it finds. On the client side, read_response collects a header, picks
 * the framing from it and reads the body up to that framing's end, handing surplus bytes on to the
 * next call. The string builders make the responses that go into the map. The two maps are shared
 * between the test and the server thread, so they are touched under lock_.
 */
#include "canned_origin.h"

#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <optional>

namespace vetrel::e2e {

namespace {

using Clock = std::chrono::steady_clock;

constexpr std::size_t npos = std::string::npos;

// The field is matched exactly as spelled here, case and blank included; the leading CR LF keeps a
// longer name such as X-Content-Length from matching. The number ends at the first character that
// is not a digit, normally the CR.
std::optional<long> content_length(const std::string &header)
{
    const std::string field = "\r\nContent-Length: ";
    std::size_t at = header.find(field);
    if (at == npos)
        return std::nullopt;
    return std::strtol(header.c_str() + at + field.size(), nullptr, 10);
}

// In "HTTP/1.1 204 No Content" the first blank is at 8, and the number after it reads as 204. The
// -1 for a missing blank falls in none of the ranges read_response tests.
int status_code(const std::string &header)
{
    std::size_t blank = header.find(' ');
    return blank == npos ? -1 : std::atoi(header.c_str() + blank + 1);
}

// The size of a complete chunked body at the start of bytes, or nothing while it is incomplete.
std::optional<std::size_t> chunked_size(const std::string &bytes)
{
    // For "3\r\nabc\r\n0\r\n\r\n": the size line moves at to 3, data and CR LF move it to 8, the
    // zero line to 11, and the empty line gives the result 13.
    std::size_t at = 0;
    for (;;) {
        std::size_t line_end = bytes.find("\r\n", at);
        if (line_end == npos)
            return std::nullopt;
        unsigned long size = std::strtoul(bytes.c_str() + at, nullptr, 16);
        at = line_end + 2;
        if (size == 0)
            break;
        // The 2 is the CR LF after the data. Landing exactly on the end of bytes passes here, and
        // the next search then finds no size line and reports the body as incomplete.
        at += size + 2;
        if (at > bytes.size())
            return std::nullopt;
    }
    // The zero chunk does not end the body: trailer fields may follow, and the empty line after
    // them is the end.
    for (;;) {
        std::size_t line_end = bytes.find("\r\n", at);
        if (line_end == npos)
            return std::nullopt;
        bool empty = line_end == at;
        at = line_end + 2;
        if (empty)
            return at;
    }
}

// Adds to bytes what arrives until complete says so, the peer closes, or the deadline passes.
template <typename Complete>
bool read_more(int fd, std::string &bytes, Clock::time_point deadline, Complete complete)
{
    char buffer[65536];
    // Tested before the first wait, so bytes left from an earlier read can be enough. The result
    // is true only for a close or a receive error; completion and a passed deadline both give
    // false, so callers look at bytes to tell them apart.
    while (!complete(bytes)) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        // Also keeps a negative time from poll, which would take it as waiting without limit.
        if (left.count() <= 0)
            return false;
        pollfd waiting{fd, POLLIN, 0};
        int ready = poll(&waiting, 1, static_cast<int>(left.count()));
        if (ready < 0 && errno == EINTR)
            continue;
        if (ready <= 0)
            return false;
        ssize_t got = recv(fd, buffer, sizeof buffer, 0);
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0)
            return true;
        bytes.append(buffer, static_cast<std::size_t>(got));
    }
    return false;
}

}  // namespace

std::string request_path(const std::string &request)
{
    // Without a blank, start + 1 wraps round to 0, which is harmless because the check below
    // returns an empty path.
    std::size_t start = request.find(' ');
    std::size_t end = request.find_first_of(" \r", start + 1);
    if (start == npos || end == npos)
        return {};
    std::string target = request.substr(start + 1, end - start - 1);
    std::size_t scheme = target.find("://");
    if (scheme != npos)
        target = target.substr(std::min(target.find('/', scheme + 3), target.size()));
    return target.empty() ? "/" : target;
}

std::string response_with_length(const std::string &body, const std::string &content_type,
                                 const std::string &extra_fields, const std::string &status)
{
    return "HTTP/1.1 " + status + "\r\nContent-Type: " + content_type +
           "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n" + extra_fields + "\r\n" +
           body;
}

std::string chunked_response(const std::string &chunks, const std::string &content_type,
                             const std::string &status)
{
    // chunks is not checked, so a test can pass a body that is cut short or badly coded.
    return "HTTP/1.1 " + status + "\r\nContent-Type: " + content_type +
           "\r\nTransfer-Encoding: chunked\r\n\r\n" + chunks;
}

std::string response_until_close(const std::string &body, const std::string &content_type)
{
    return "HTTP/1.1 200 OK\r\nContent-Type: " + content_type + "\r\n\r\n" + body;
}

std::string chunked_body(const std::string &body, const std::vector<std::size_t> &chunk_sizes,
                         const std::string &trailer)
{
    std::string out;
    std::size_t at = 0;
    // Takes the next size bytes of body and advances at, so the chunks follow one another without
    // gaps.
    auto add_chunk = [&](std::size_t size) {
        char line[32];
        // Chunk sizes are hexadecimal: 26 is written as "1a".
        std::snprintf(line, sizeof line, "%zx\r\n", size);
        out += line + body.substr(at, size) + "\r\n";
        at += size;
    };
    // Ten bytes with sizes {4, 4} give chunks of 4, 4 and 2; with {4, 100} they give 4 and 6.
    // Sizes left over once the body is used up are skipped. A size of 0 would write what readers
    // take for the last chunk.
    for (std::size_t size : chunk_sizes)
        if (at < body.size())
            add_chunk(std::min(size, body.size() - at));
    if (at < body.size())
        add_chunk(body.size() - at);
    return out + "0\r\n" + trailer + "\r\n";
}

// server_ is the last member declared, so the maps and the lock exist before its thread can call
// serve, and on destruction that thread is joined before they go.
CannedOrigin::CannedOrigin(std::map<std::string, std::string> responses)
    : responses_(std::move(responses)), server_([this](int fd) { serve(fd); })
{
}

void CannedOrigin::serve(int fd)
{
    Received request = read_header(fd, 10s);
    // A client that sends no full header within the limit gets no answer and is not counted;
    // returning lets ScriptedOrigin close the connection.
    if (request.bytes.find("\r\n\r\n") == npos)
        return;
    const std::string path = request_path(request.bytes);
    std::string answer;
    {
        // The answer is copied under the lock and sent after its release, so a slow client does
        // not hold up set, get or requests. Paths without a response are counted too.
        std::lock_guard hold(lock_);
        ++requests_[path];
        auto found = responses_.find(path);
        answer = found != responses_.end() ? found->second
                                           : "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n";
    }
    send_all(fd, answer);
}

void CannedOrigin::set(const std::string &path, const std::string &response)
{
    std::lock_guard hold(lock_);
    responses_[path] = response;
}

std::string CannedOrigin::get(const std::string &path) const
{
    std::lock_guard hold(lock_);
    auto found = responses_.find(path);
    return found == responses_.end() ? std::string() : found->second;
}

int CannedOrigin::requests(const std::string &path) const
{
    std::lock_guard hold(lock_);
    auto found = requests_.find(path);
    return found == requests_.end() ? 0 : found->second;
}

std::string CannedOrigin::url(const std::string &path, const std::string &host) const
{
    return "http://" + host + ":" + std::to_string(port()) + path;
}

std::string chunked_data(const std::string &chunked)
{
    std::string data;
    std::size_t at = 0;
    for (;;) {
        std::size_t line_end = chunked.find("\r\n", at);
        if (line_end == std::string::npos)
            return data;
        std::size_t size = std::strtoul(chunked.substr(at, line_end - at).c_str(), nullptr, 16);
        // A chunk whose data is cut is dropped whole: "5\r\nabc" adds nothing. A size line that is
        // not a number reads as 0 and ends the data as well.
        if (size == 0 || line_end + 2 + size > chunked.size())
            return data;
        data += chunked.substr(line_end + 2, size);
        at = line_end + 2 + size + 2;
    }
}

std::string body_data(const HttpResponse &response)
{
    // The same exact match that read_response uses to choose the framing; the two must stay alike.
    return response.header.find("Transfer-Encoding: chunked\r\n") != std::string::npos
               ? chunked_data(response.body)
               : response.body;
}

std::string proxy_get(const std::string &url)
{
    std::size_t host_start = url.find("://") + 3;
    std::string host = url.substr(host_start, url.find('/', host_start) - host_start);
    return "GET " + url + " HTTP/1.1\r\nHost: " + host +
           "\r\nUser-Agent: vetrel-e2e\r\nProxy-Connection: Keep-Alive\r\n\r\n";
}

// Bytes after the response's end remain in extra, but the next call does not see them.
HttpResponse read_response(int fd, std::chrono::milliseconds time_limit)
{
    std::string pending;
    return read_response(fd, time_limit, pending);
}

HttpResponse read_response(int fd, std::chrono::milliseconds time_limit, std::string &pending)
{
    // One deadline covers header and body together.
    const auto deadline = Clock::now() + time_limit;
    HttpResponse response;
    std::string bytes = std::move(pending);
    // A moved-from string has no specified content, so it is cleared; the early return below then
    // leaves pending empty.
    pending.clear();
    response.closed = read_more(fd, bytes, deadline, [](const std::string &got) {
        return got.find("\r\n\r\n") != npos;
    });
    std::size_t header_end = bytes.find("\r\n\r\n");
    if (header_end == npos) {
        response.header = bytes;
        return response;
    }
    response.header = bytes.substr(0, header_end + 4);
    std::string body = bytes.substr(header_end + 4);
    int code = status_code(response.header);
    std::optional<long> length = content_length(response.header);
    // Tested before the length, because a 304 may announce a Content-Length without sending a
    // body. What follows belongs to the next response, such as the 200 after a 100.
    if ((code >= 100 && code < 200) || code == 204 || code == 304) {
        response.whole = true;
        response.extra = std::move(body);
        body.clear();
    } else if (response.header.find("Transfer-Encoding: chunked\r\n") != npos) {
        // After a close nothing more can come, so reading is skipped and the bytes at hand decide
        // whether the body is whole.
        response.closed = response.closed ||
                          read_more(fd, body, deadline, [](const std::string &got) {
                              return chunked_size(got).has_value();
                          });
        std::optional<std::size_t> size = chunked_size(body);
        response.whole = size.has_value();
        if (size) {
            response.extra = body.substr(*size);
            body.resize(*size);
        }
    } else if (length) {
        // A negative length counts as 0.
        const std::size_t want = static_cast<std::size_t>(std::max(*length, 0L));
        response.closed = response.closed ||
                          read_more(fd, body, deadline, [want](const std::string &got) {
                              return got.size() >= want;
                          });
        response.whole = body.size() >= want;
        if (response.whole) {
            response.extra = body.substr(want);
            body.resize(want);
        }
    } else {
        // This condition never holds, so reading ends with a close, which makes the body whole, or
        // with the deadline, which does not.
        response.closed = response.closed || read_more(fd, body, deadline, [](const std::string &) {
                              return false;
                          });
        response.whole = response.closed;
    }
    response.body = std::move(body);
    pending = response.extra;
    return response;
}

// Does not look at the framing: whole stays false and extra empty, and body holds everything after
// the header.
HttpResponse split_response(const Received &received)
{
    HttpResponse response;
    response.closed = received.closed;
    std::size_t header_end = received.bytes.find("\r\n\r\n");
    if (header_end == npos) {
        response.header = received.bytes;
        return response;
    }
    response.header = received.bytes.substr(0, header_end + 4);
    response.body = received.bytes.substr(header_end + 4);
    return response;
}

}  // namespace vetrel::e2e
