// The ClientHello reader on hellos made by a small builder and on two captured from OpenSSL: the
// name is read whole or fragmented over records, every beginning waits for more, bytes after the
// hello are left alone, and every shape an origin could read otherwise than the policy is refused.
#include <algorithm>
#include <cstdint>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "tls_client_hello.h"

namespace {

using vetrel::client_hello_bound;
using vetrel::ClientHello;
using vetrel::HelloStatus;
using vetrel::read_client_hello;

using Bytes = std::vector<unsigned char>;

Bytes operator+(Bytes left, const Bytes &right)
{
    left.insert(left.end(), right.begin(), right.end());
    return left;
}

Bytes number(std::size_t value, int width)
{
    Bytes out;
    for (int shift = 8 * (width - 1); shift >= 0; shift -= 8)
        out.push_back(static_cast<unsigned char>(value >> shift));
    return out;
}

Bytes text(std::string_view s)
{
    return Bytes(s.begin(), s.end());
}

// A vector as TLS writes it: its length in `width` bytes, then its content.
Bytes vec(int width, const Bytes &content)
{
    return number(content.size(), width) + content;
}

struct Extension {
    std::size_t type;
    Bytes data;
};

Bytes name_entry(std::size_t name_type, std::string_view name)
{
    return number(name_type, 1) + vec(2, text(name));
}

Extension server_name_list(const Bytes &entries)
{
    return {0, vec(2, entries)};
}

Extension server_name(std::string_view name)
{
    return server_name_list(name_entry(0, name));
}

const Extension supported_versions{43, vec(1, {0x03, 0x04, 0x03, 0x03})};
const Extension supported_groups{10, vec(2, {0x00, 0x1d})};
const Extension key_share{51, vec(2, number(0x1d, 2) + vec(2, Bytes(32, 0x42)))};

Extension padding(std::size_t size)
{
    return {21, Bytes(size, 0)};
}

// The shape of a TLS 1.3 client's hello, with the extensions given before its usual ones.
std::vector<Extension> tls13(std::vector<Extension> first)
{
    first.insert(first.end(), {supported_versions, supported_groups, key_share});
    return first;
}

Bytes extensions_block(const std::vector<Extension> &extensions)
{
    Bytes all;
    for (const Extension &e : extensions)
        all = all + number(e.type, 2) + vec(2, e.data);
    return vec(2, all);
}

struct Body {
    std::size_t version = 0x0303;
    Bytes session_id = Bytes(32, 0x5a);
    Bytes cipher_suites{0x13, 0x01, 0x13, 0x02, 0xc0, 0x2f};
    Bytes compression{0};
    std::optional<std::vector<Extension>> extensions;
};

// The body up to and with the compression methods; `extensions` follow unless absent.
Bytes body_bytes(const Body &body)
{
    Bytes out = number(body.version, 2) + Bytes(32, 0x11) + vec(1, body.session_id) +
                vec(2, body.cipher_suites) + vec(1, body.compression);
    return body.extensions ? out + extensions_block(*body.extensions) : out;
}

Bytes handshake(const Bytes &body, std::size_t type = 1)
{
    return number(type, 1) + vec(3, body);
}

// The handshake bytes as records of the given payload sizes, the rest in one last record.
Bytes records(const Bytes &message, std::vector<std::size_t> sizes = {}, std::size_t version = 0x0301)
{
    std::size_t given = 0;
    for (std::size_t size : sizes)
        given += size;
    sizes.push_back(message.size() - given);
    Bytes out;
    std::size_t at = 0;
    for (std::size_t size : sizes) {
        Bytes payload(message.begin() + static_cast<std::ptrdiff_t>(at),
                      message.begin() + static_cast<std::ptrdiff_t>(at + size));
        out = out + Bytes{22} + number(version, 2) + vec(2, payload);
        at += size;
    }
    return out;
}

Bytes hello_message(const std::vector<Extension> &extensions)
{
    return handshake(body_bytes(Body{.extensions = extensions}));
}

Bytes hello(const std::vector<Extension> &extensions)
{
    return records(hello_message(extensions));
}

// A hello whose body ends in the raw bytes given where the extensions block belongs.
Bytes hello_ending(const Bytes &tail)
{
    return records(handshake(body_bytes(Body{}) + tail));
}

std::size_t offset_of(const Bytes &haystack, std::string_view needle)
{
    Bytes n = text(needle);
    auto found = std::search(haystack.begin(), haystack.end(), n.begin(), n.end());
    return static_cast<std::size_t>(found - haystack.begin());
}

Bytes fixture(const char *name)
{
    std::ifstream in(std::string(VETREL_TLS_TEST_DATA) + "/" + name, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The handshake message of a captured hello, to lay it out in other records.
Bytes captured_message(const char *name)
{
    Bytes capture = fixture(name);
    return Bytes(capture.begin() + std::min<std::ptrdiff_t>(5, std::ssize(capture)), capture.end());
}

Bytes first_bytes(const Bytes &bytes, std::size_t size)
{
    return Bytes(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(size));
}

ClientHello read(const Bytes &bytes)
{
    return read_client_hello(bytes);
}

// The hello whose records fill the bound exactly, padded in one record or `extra` bytes longer.
Bytes hello_at_bound(std::ptrdiff_t extra, std::vector<std::size_t> sizes = {})
{
    std::size_t base = hello(tls13({server_name("big.test"), padding(0)})).size();
    std::size_t pad = client_hello_bound - base + static_cast<std::size_t>(extra);
    return records(hello_message(tls13({server_name("big.test"), padding(pad)})), std::move(sizes));
}

struct Accepted {
    const char *name;
    Bytes bytes;
    HelloStatus status;
    std::string server_name;
};

void PrintTo(const Accepted &c, std::ostream *out)
{
    *out << c.name;
}

std::vector<Accepted> accepted_hellos()
{
    Bytes sni_message = hello_message(tls13({server_name("split.site.test")}));
    std::size_t name_at = offset_of(sni_message, "split.site.test");
    return {
        {"TLS 1.3 shape in one record", hello(tls13({server_name("www.site.test")})), HelloStatus::named,
         "www.site.test"},
        {"the name exactly as sent", hello(tls13({server_name("WWW.Site-1_a.TEST")})), HelloStatus::named,
         "WWW.Site-1_a.TEST"},
        {"single-label name", hello(tls13({server_name("intranet")})), HelloStatus::named, "intranet"},
        {"server_name last", hello({supported_groups, server_name("last.test")}), HelloStatus::named,
         "last.test"},
        {"record version 3.3", records(hello_message({server_name("v.test")}), {}, 0x0303),
         HelloStatus::named, "v.test"},
        {"empty session id",
         records(handshake(body_bytes(Body{.session_id = {}, .extensions = tls13({server_name("s.test")})}))),
         HelloStatus::named, "s.test"},
        {"TLS 1.2 without an extensions block", records(handshake(body_bytes(Body{}))), HelloStatus::unnamed,
         ""},
        {"empty extensions block", hello({}), HelloStatus::unnamed, ""},
        {"extensions without server_name", hello(tls13({})), HelloStatus::unnamed, ""},
        {"split inside the handshake header", records(sni_message, {2}), HelloStatus::named,
         "split.site.test"},
        {"three records, split inside the name and its length",
         records(sni_message, {name_at - 1, 5}), HelloStatus::named, "split.site.test"},
        {"one-byte records first", records(sni_message, {1, 1, 1, 1, 1, 1}), HelloStatus::named,
         "split.site.test"},
        {"records that fill the bound exactly", hello_at_bound(0), HelloStatus::named, "big.test"},
        {"OpenSSL TLS 1.3 hello with key shares", fixture("openssl_tls13_x_test.bin"), HelloStatus::named,
         "x.test"},
        {"OpenSSL TLS 1.3 hello in 7-byte records", records(captured_message("openssl_tls13_x_test.bin"),
                                                            std::vector<std::size_t>(70, 7)),
         HelloStatus::named, "x.test"},
        {"OpenSSL TLS 1.2 hello without a name", fixture("openssl_tls12_no_sni.bin"), HelloStatus::unnamed,
         ""},
    };
}

class AcceptedHello : public testing::TestWithParam<Accepted> {};

TEST_P(AcceptedHello, NameAndLengthOfTheRecords)
{
    const Accepted &c = GetParam();
    ClientHello result = read(c.bytes);
    EXPECT_EQ(result.status, c.status);
    EXPECT_EQ(result.server_name, c.server_name);
    EXPECT_EQ(result.length, c.bytes.size());
}

TEST_P(AcceptedHello, EveryBeginningWaitsForMore)
{
    const Accepted &c = GetParam();
    for (std::size_t size = 0; size < c.bytes.size(); ++size) {
        ClientHello result = read(first_bytes(c.bytes, size));
        if (result.status != HelloStatus::incomplete || !result.server_name.empty() || result.length != 0) {
            ADD_FAILURE() << "the first " << size << " bytes give status " << static_cast<int>(result.status);
            break;
        }
    }
}

// What the client sends after its hello is its next records: they change nothing.
TEST_P(AcceptedHello, LaterBytesAreLeftAlone)
{
    const Accepted &c = GetParam();
    const Bytes later[] = {
        {0x14, 0x03, 0x03, 0x00, 0x01, 0x01},
        hello(tls13({server_name("other.test")})),
        text("GET / HTTP/1.1\r\n"),
        {0x16},
    };
    for (const Bytes &tail : later) {
        ClientHello result = read(c.bytes + tail);
        EXPECT_EQ(result.status, c.status);
        EXPECT_EQ(result.server_name, c.server_name);
        EXPECT_EQ(result.length, c.bytes.size());
    }
}

std::string case_name(const char *name, std::size_t index)
{
    std::string out;
    for (const char *p = name; *p; ++p)
        if ((*p >= 'a' && *p <= 'z') || (*p >= 'A' && *p <= 'Z') || (*p >= '0' && *p <= '9'))
            out += *p;
    return out + "_" + std::to_string(index);
}

std::string accepted_name(const testing::TestParamInfo<Accepted> &info)
{
    return case_name(info.param.name, info.index);
}

INSTANTIATE_TEST_SUITE_P(Hellos, AcceptedHello, testing::ValuesIn(accepted_hellos()), accepted_name);

struct Refused {
    const char *name;
    Bytes bytes;
};

void PrintTo(const Refused &c, std::ostream *out)
{
    *out << c.name;
}

Bytes record(unsigned char type, std::size_t version, const Bytes &payload)
{
    return Bytes{type} + number(version, 2) + vec(2, payload);
}

std::vector<Refused> refused_records()
{
    Bytes message = hello_message(tls13({server_name("site.test")}));
    return {
        {"HTTP text", text("GET / HTTP/1.1\r\nHost: site.test\r\n\r\n")},
        {"HTTP text, first byte only", text("G")},
        {"SSLv2-style hello", {0x80, 0x2e, 0x01, 0x03, 0x01, 0x00, 0x15, 0x00, 0x00, 0x00, 0x10}},
        {"alert record", record(21, 0x0301, {0x02, 0x28})},
        {"application data record", record(23, 0x0303, message)},
        {"SSL 3.0 record", records(message, {}, 0x0300)},
        {"SSL 3.0 record, header cut after its version", {0x16, 0x03, 0x00}},
        {"record major version 2", records(message, {}, 0x0201)},
        {"record version 3.4", records(message, {}, 0x0304)},
        {"record of length 0 first", record(22, 0x0301, {}) + records(message)},
        {"record longer than 16384", Bytes{0x16, 0x03, 0x01, 0x40, 0x01} + message},
        {"ServerHello first", records(handshake(body_bytes(Body{.extensions = tls13({})}), 2))},
        {"ServerHello first, its type byte only", {0x16, 0x03, 0x03, 0x00, 0x5a, 0x02}},
        {"another handshake message before the hello", records(Bytes{0, 0, 0, 0} + message)},
        {"a second handshake message in the hello's record", records(message + Bytes{0, 0, 0, 0})},
        {"change_cipher_spec between the hello's records",
         record(22, 0x0301, first_bytes(message, 10)) + Bytes{0x14, 0x03, 0x03, 0x00, 0x01, 0x01} +
             records(Bytes(message.begin() + 10, message.end()))},
        {"handshake length past the bound, header only",
         {0x16, 0x03, 0x01, 0x00, 0x04, 0x01, 0xff, 0xff, 0xff}},
        {"one record one byte past the bound", hello_at_bound(1)},
        {"records that fit alone but not with a second header", hello_at_bound(0, {100})},
    };
}

std::vector<Refused> refused_bodies()
{
    auto with_body = [](const Body &body) { return records(handshake(body_bytes(body))); };
    const std::vector<Extension> named = tls13({server_name("site.test")});
    Bytes ext = extensions_block(named);
    Bytes content(ext.begin() + 2, ext.end());
    return {
        {"body version 3.0", with_body(Body{.version = 0x0300, .extensions = tls13({})})},
        {"body version 4.3", with_body(Body{.version = 0x0403, .extensions = tls13({})})},
        {"session id of 33 bytes", with_body(Body{.session_id = Bytes(33, 1), .extensions = named})},
        {"odd cipher suites length",
         with_body(Body{.cipher_suites = {0x13, 0x01, 0x13}, .extensions = named})},
        {"no cipher suites", with_body(Body{.cipher_suites = {}, .extensions = named})},
        {"no compression methods", with_body(Body{.compression = {}, .extensions = named})},
        {"one stray byte after the compression methods", hello_ending({0x00})},
        {"extensions block shorter than its extensions", hello_ending(number(content.size() - 1, 2) + content)},
        {"extensions block longer than the hello", hello_ending(number(content.size() + 1, 2) + content)},
        {"extension longer than the block",
         hello_ending(vec(2, number(10, 2) + number(9, 2) + Bytes{0, 2, 0, 0x1d}))},
        {"a stray byte after the extensions", records(handshake(body_bytes(Body{}) + ext + Bytes{0}))},
    };
}

std::vector<Refused> refused_extensions()
{
    Bytes two_names = name_entry(0, "allowed.test") + name_entry(0, "blocked.test");
    return {
        {"two server_name extensions",
         hello(tls13({server_name("allowed.test"), server_name("blocked.test")}))},
        {"server_name twice, apart",
         hello({server_name("allowed.test"), supported_groups, server_name("blocked.test")})},
        {"another extension twice", hello({server_name("site.test"), supported_groups, supported_groups})},
        {"two host_names", hello(tls13({server_name_list(two_names)}))},
        {"unknown name type after the host_name",
         hello(tls13({server_name_list(name_entry(0, "allowed.test") + name_entry(1, "blocked.test"))}))},
        {"unknown name type before the host_name",
         hello(tls13({server_name_list(name_entry(7, "blocked.test") + name_entry(0, "allowed.test"))}))},
        {"only an unknown name type", hello(tls13({server_name_list(name_entry(1, "site.test"))}))},
        {"empty name", hello(tls13({server_name("")}))},
        {"empty server_name extension, as a server answers", hello(tls13({{0, {}}}))},
        {"empty name list", hello(tls13({server_name_list({})}))},
        {"name list shorter than the extension",
         hello(tls13({{0, vec(2, name_entry(0, "site.test")) + Bytes{0}}}))},
        {"name list longer than the extension", hello(tls13({{0, number(14, 2) + name_entry(0, "site.test")}}))},
        {"name longer than the list",
         hello(tls13({{0, vec(2, Bytes{0} + number(10, 2) + text("site.test"))}}))},
    };
}

std::vector<Refused> refused_names()
{
    using namespace std::string_literals;
    std::vector<Refused> rows;
    // Each of these lets two readers of the name disagree on where it ends or what it is.
    static const std::string names[] = {
        "allowed.test\0.blocked.test"s, "blocked%2etest", "blocked.test:443", "blocked .test", "a/b.test",
        "a\\b.test", "user@blocked.test", "caf\xc3\xa9.test", "blocked.test\r\n", "\x7f.test", "[::1]",
    };
    for (const std::string &name : names)
        rows.push_back({"bad name byte", hello(tls13({server_name(name)}))});
    // Refused as soon as the bad byte arrives, without the rest of the hello.
    Bytes nul = hello(tls13({server_name("site\0.test"s)}));
    rows.push_back({"name cut after a NUL", first_bytes(nul, offset_of(nul, "site") + 5)});
    return rows;
}

class RefusedHello : public testing::TestWithParam<Refused> {};

// Refused, and the client sending more changes nothing.
TEST_P(RefusedHello, IsMalformed)
{
    const Refused &c = GetParam();
    for (const Bytes &bytes : {c.bytes, c.bytes + hello(tls13({server_name("site.test")}))}) {
        ClientHello result = read(bytes);
        EXPECT_EQ(result.status, HelloStatus::malformed);
        EXPECT_EQ(result.server_name, "");
        EXPECT_EQ(result.length, 0u);
    }
}

std::string refused_name(const testing::TestParamInfo<Refused> &info)
{
    return case_name(info.param.name, info.index);
}

INSTANTIATE_TEST_SUITE_P(Records, RefusedHello, testing::ValuesIn(refused_records()), refused_name);
INSTANTIATE_TEST_SUITE_P(Bodies, RefusedHello, testing::ValuesIn(refused_bodies()), refused_name);
INSTANTIATE_TEST_SUITE_P(Extensions, RefusedHello, testing::ValuesIn(refused_extensions()), refused_name);
INSTANTIATE_TEST_SUITE_P(Names, RefusedHello, testing::ValuesIn(refused_names()), refused_name);

}  // namespace
