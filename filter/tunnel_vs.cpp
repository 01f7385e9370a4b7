// Scanning while relaying: the engine choice that merges the daemons' verdicts, and the relay that
// copies a response into the scan file and lets each piece reach the client only once the scan
// of everything received so far has found it clean (from the threshold on).
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>

#include "relay_wait.h"
#include "scan_file.h"
#include "transport.h"
#include "vetrel/debug_log.h"
#include "vetrel/globals.h"
#include "vetrel/htmlTemplate.h"
#include "vetrel/httpHeader.h"
#include "vetrel/socket.h"
#include "vetrel/violation_log.h"
#include "vetrel/virusScan.h"
#include "request_outcome.h"

namespace {

constexpr std::size_t relay_block = 8192;

using vetrel::Bursts;
using vetrel::ClientIp;
using vetrel::Readiness;
using vetrel::Side;
using vetrel::url_text;
using vetrel::wait_either;

// Adds one piece to the scan file; the first piece of a response empties the file.
bool add_to_scan_file(bool usable, bool first, const char *bytes, std::size_t count,
                      unsigned int &total)
{
    vetrel::ScanFileWrite written = usable ? vetrel::append_to_scan_file(bytes, count, first)
                                           : vetrel::ScanFileWrite::not_opened;
    if (written == vetrel::ScanFileWrite::not_opened) {
        dprintf(1, "error creating virus scan file\n");
        return false;
    }
    if (written == vetrel::ScanFileWrite::short_write) {
        dprintf(1, "error writing to virus file\n");
        return false;
    }
    // Counted only after a complete write, so total stays equal to the number of bytes in the scan
    // file; from_server compares it with the threshold and the content length.
    total += static_cast<unsigned int>(count);
    dprintf(7, "%d: sizeof Temp virfile %s == %d\n", __LINE__, virfilename, static_cast<int>(total));
    return true;
}

// Ends the exchange with the block page after a verdict that is not clean; false for a clean one.
bool block_unless_clean(int client_sock, int verdict, const char *virus_name)
{
    // blockConnection is given no reason, so each blocking case records one through
    // set_block_reason before the switch is left. A scan that failed (-1, -2 or -3) blocks the
    // response just as an infection (1) does.
    switch (verdict) {
    case 1:
        vetrel::set_block_reason(vetrel::Refusal::infected, virus_name ? virus_name : "", "%s",
                                 "Content is infected\n");
        storeLog("Virus", "Infected Content", 0);
        dprintf(2, "Content is infected3\n");
        dprintf(1, "Client IP:%s,URL:%s,STATUS:BLOCKED,Infected Content:Virus-%s\n",
                ClientIp().text, url_text(), virus_name);
        break;
    case -1:
        dprintf(2, "--Anti Virus Server is not running\n");
        vetrel::set_block_reason(vetrel::Refusal::scan_failed, "anti-virus daemon not running", "%s",
                                 "Anti Virus Server Not Running\n");
        break;
    case -2:
    case -3:
        dprintf(2, "Error in scanning for virus\n");
        vetrel::set_block_reason(vetrel::Refusal::scan_failed, "", "%s",
                                 "Error In Scanning For Virus\n");
        break;
    default:
        return false;
    }
    blockConnection(client_sock, 1);
    return true;
}

// The state of one exchange, shared by the steps below. The first seven fields have no defaults
// and are filled by position in tunnel_vs, so their order must match its initializer; the others
// start from the defaults given here.
struct Relay {
    int client_sock;
    int server_sock;
    int timeout;
    int use_tova;
    int use_tovac;
    int content_length;
    unsigned int threshold;

    bool scan_file_usable = false;
    bool scan_file_started = false;
    bool header_sent = false;
    unsigned int total = 0;
    int verdict = 0;
    char virus_name[VETREL_VIRUS_NAME_SIZE] = "";
    // One buffer serves both directions, which works because each step has finished with its piece
    // before the next read overwrites it.
    char buffer[relay_block] = {};
    Bursts bursts{};
};

// carry_on lets pass go on to the server's side, while next_pass abandons the rest of the pass and
// waits again; the loop in tunnel_vs continues on both. end and blocked both stop the loop, and
// blocked alone changes the return value.
enum class Step { next_pass, carry_on, end, blocked };

Step from_client(Relay &relay)
{
    ssize_t got = vetrel::transport_read(relay.client_sock, relay.buffer, relay_block);
    int error = errno;
    dprintf(1, "URL:%s,NUMBER OF BYTES %ld\n", url_text(), static_cast<long>(got));
    if (got == 0 || (got < 0 && error != EINTR))
        return Step::end;
    if (got < 0)
        return Step::next_pass;
    relay.bursts.count(Side::client);
    if (sendToSocket(relay.server_sock, relay.buffer, static_cast<int>(got), relay.timeout) != 0)
        return Step::end;
    return Step::carry_on;
}

// Sends the first count bytes of the buffer, preceded by the response header on the first call.
// Holding the header back until then means that a response blocked at its first piece has sent the
// client nothing of its own. The two senders report failure in opposite ways: sendHeader with 0,
// sendToSocket with a nonzero value.
Step forward_to_client(Relay &relay, std::size_t count)
{
    if (!relay.header_sent) {
        if (sendHeader(relay.client_sock, &respheader, relay.timeout) == 0) {
            dprintf(7, "Client closed connection while receiving reponse header\n");
            return Step::end;
        }
        relay.header_sent = true;
    }
    if (sendToSocket(relay.client_sock, relay.buffer, static_cast<int>(count), relay.timeout) != 0)
        return Step::end;
    return Step::carry_on;
}

Step from_server(Relay &relay)
{
    dprintf(7, "reading from proxy++------>\n");
    ssize_t got = vetrel::transport_read(relay.server_sock, relay.buffer, relay_block);
    int error = errno;
    dprintf(1, "CLIENT IP:%s,URL:%s,SIZE=%d\n", ClientIp().text, url_text(), static_cast<int>(got));
    if (got == 0 || (got < 0 && error != EINTR))
        return Step::end;
    if (got < 0)
        return Step::next_pass;
    relay.bursts.count(Side::upstream);
    auto count = static_cast<std::size_t>(got);
    bool first = !relay.scan_file_started;
    relay.scan_file_started = true;
    if (!add_to_scan_file(relay.scan_file_usable, first, relay.buffer, count, relay.total))
        return Step::end;
    if (relay.total < relay.threshold &&
        relay.total != static_cast<unsigned int>(relay.content_length))
        return forward_to_client(relay, count);
    dprintf(7, "ret=[%d]------------->\n", relay.verdict);
    relay.verdict = isVirusInfection(virfilename, relay.virus_name, relay.use_tova, relay.use_tovac);
    if (relay.verdict == 0)
        dprintf(7, "File is clean and sending data to client\n");
    if (block_unless_clean(relay.client_sock, relay.verdict, relay.virus_name))
        return Step::blocked;
    return forward_to_client(relay, count);
}

// One pass of the loop: the client's bytes first, then the server's.
Step pass(Relay &relay)
{
    dprintf(7, "\n no. of client---->%d\n", relay.bursts.client);
    dprintf(7, "\n no  of proxy----->%d\n", relay.bursts.upstream);
    Readiness ready = wait_either(relay.client_sock, relay.server_sock, relay.timeout);
    dprintf(7, "%d:%s=> Inside tunnel_vs and status is = %ld\n", __LINE__, __FILE_NAME__,
            static_cast<long>(ready.result));
    if (ready.result == 0)
        return Step::end;
    if (ready.result < 0)
        return ready.error == EINTR ? Step::next_pass : Step::end;
    if (ready.client) {
        Step step = from_client(relay);
        if (step != Step::carry_on)
            return step;
    }
    if (ready.upstream)
        return from_server(relay);
    return Step::carry_on;
}

}  // namespace

extern "C" {

// Returns 1 for infected, 0 for clean or the negative error of an engine, the values
// block_unless_clean switches on. An engine takes part only when its flag is exactly 1, and with
// neither in use the result is 0 without a scan. With both, a hit from Scan returns at once and
// spares the second scan. isInfectedclam is not given name, so a hit found by it alone leaves
// there whatever was there before or what Scan put there.
int isVirusInfection(const char *path, char *name, int use_tova, int use_tovac) noexcept
{
    dprintf(7, "into the isVirusInfection function\n");
    if (use_tova == 1 && use_tovac == 1) {
        dprintf(7, "Using TOVA and TOVAC For AV Scanning.\n");
        int tova = Scan(path, name);
        dprintf(7, "Scan result from TOVA %d\n", tova);
        if (tova == 1)
            return 1;
        int tovac = isInfectedclam(path);
        dprintf(7, "Scan result from TOVAC %d\n", tovac);
        // When Scan failed, the second engine decides alone, its errors included: -1 from Scan and
        // -2 from isInfectedclam give -2.
        if (tova == -1 || tova == -2 || tova == -3)
            return tovac;
        // A clean result from Scan stands even if the second engine fails: 0 and -1 give 0, while
        // 0 and 1 give 1.
        if (tova == 0)
            return tovac == 1 ? 1 : 0;
        return 0;
    }
    if (use_tova == 1) {
        dprintf(7, "Using TOVA For AV Scanning.\n");
        int tova = Scan(path, name);
        dprintf(7, "Scan result from TOVA %d\n", tova);
        return tova;
    }
    if (use_tovac == 1) {
        dprintf(7, "Using TOVAC For AV Scanning.\n");
        int tovac = isInfectedclam(path);
        dprintf(7, "Scan result from CLAM %d\n", tovac);
        return tovac;
    }
    return 0;
}

int tunnel_vs(int client_sock, int server_sock, int timeout, int use_tova, int use_tovac,
              int content_length, unsigned int threshold) noexcept
{
    dprintf(7, "%d:%s => Inside tunnel_vs.\n", __LINE__, __FILE_NAME__);
    Relay relay{client_sock, server_sock, timeout, use_tova, use_tovac, content_length, threshold};
    // A failure is not acted on here: bytes from the client still flow, and the first piece from
    // the server then ends the relay in add_to_scan_file before any of it is forwarded.
    relay.scan_file_usable = vetrel::set_scan_file_name();
    Step step;
    do {
        step = pass(relay);
    } while (step == Step::carry_on || step == Step::next_pass);
    // -9 tells the caller that the exchange was ended by a block; 0 covers the other endings, such
    // as a timeout, a closed connection or a failed send.
    if (step == Step::blocked)
        return -9;
    dprintf(4, "in tunnel times read from client %d, times read from proxy %d\n",
            relay.bursts.client, relay.bursts.upstream);
    return 0;
}

}  // extern "C"
