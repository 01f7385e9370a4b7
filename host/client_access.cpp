#include "client_access.h"

#include <arpa/inet.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <chrono>
#include <string>
#include <string_view>

#include "host_log.h"
#include "vetrel/access_rules.h"
#include "vetrel/globals.h"

namespace vetreld {

namespace {

using Clock = std::chrono::steady_clock;

constexpr int admitted = 1;

// A refused client holds its connection process for at most about these two bounds.
constexpr timeval send_time_limit{2, 0};
constexpr auto drain_time_limit = std::chrono::seconds(2);
constexpr std::size_t drain_byte_limit = 65536;

constexpr std::string_view forbidden_body =
    "<html><head><title>403 Forbidden</title></head><body><h1>Forbidden</h1>\n"
    "<p>This proxy does not serve your address at this time.</p></body></html>\n";

const std::string &forbidden_response()
{
    static const std::string response =
        "HTTP/1.1 403 Forbidden\r\nContent-Type: text/html\r\nContent-Length: " +
        std::to_string(forbidden_body.size()) + "\r\nConnection: close\r\n\r\n" +
        std::string(forbidden_body);
    return response;
}

void send_forbidden(int fd)
{
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &send_time_limit, sizeof send_time_limit);
    const std::string &response = forbidden_response();
    std::size_t sent = 0;
    while (sent < response.size()) {
        ssize_t wrote = send(fd, response.data() + sent, response.size() - sent, MSG_NOSIGNAL);
        if (wrote <= 0)
            return;
        sent += static_cast<std::size_t>(wrote);
    }
}

// A close with request bytes still unread makes the kernel reset the connection, and the reset
// can throw the page away before the client has read it. So the page is followed by the end of
// our side, and what the client sends is read and dropped until it closes too, within bounds.
void drain_until_closed(int fd)
{
    shutdown(fd, SHUT_WR);
    const auto deadline = Clock::now() + drain_time_limit;
    std::size_t dropped = 0;
    char buffer[4096];
    while (dropped < drain_byte_limit) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        pollfd waiting{fd, POLLIN, 0};
        if (left.count() <= 0 || poll(&waiting, 1, static_cast<int>(left.count())) <= 0)
            return;
        ssize_t got = recv(fd, buffer, sizeof buffer, MSG_DONTWAIT);
        if (got <= 0)
            return;
        dropped += static_cast<std::size_t>(got);
    }
}

}  // namespace

bool access_rules_admit(int action) { return action == admitted; }

bool admit_client(int fd, const sockaddr_in &address)
{
    if (!acllist || numacllist <= 0)
        return true;
    // The rules hold their addresses in host byte order.
    int action = getAccessControl(ntohl(address.sin_addr.s_addr));
    if (access_rules_admit(action))
        return true;
    char text[INET_ADDRSTRLEN] = "?";
    inet_ntop(AF_INET, &address.sin_addr, text, sizeof text);
    note(1, "client %s refused by the access rules (action %d): 403 sent\n", text, action);
    send_forbidden(fd);
    drain_until_closed(fd);
    return false;
}

}  // namespace vetreld
