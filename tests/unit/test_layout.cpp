// The sizes and layouts a host daemon relies on when it links the library.
#include <cstddef>
#include <cstdint>

#include <gtest/gtest.h>

#include "vetrel/vetrel.h"

namespace {

// Whole struct sizes are checked only where pointers have 4 bytes; the offsets below are written
// in terms of the pointer size and hold for both widths.
constexpr bool is_32_bit = sizeof(void *) == 4;

// Byte counts are written as plain numbers so that a changed constant in the header fails here
// instead of moving both sides. Only the two port tables depend on the size of int.
TEST(Layout, FixedTablesAndBuffers)
{
    EXPECT_EQ(sizeof tunnellist, 10000u);
    EXPECT_EQ(sizeof uploadwhitelist, 10000u);
    EXPECT_EQ(sizeof blockedcontent, 10000u);
    EXPECT_EQ(sizeof viruswhitelist, 10000u);
    EXPECT_EQ(sizeof blockedports, 100 * sizeof(int));
    EXPECT_EQ(sizeof connect_ports, 100 * sizeof(int));
    EXPECT_EQ(sizeof httpbody, 65536u);
    EXPECT_EQ(sizeof reason, 200u);
    EXPECT_EQ(sizeof virwhite_reason, 200u);
    EXPECT_EQ(sizeof virfilename, 50u);
    EXPECT_EQ(sizeof request, 15u);
    EXPECT_EQ(sizeof clientip, 64u);
    EXPECT_EQ(sizeof clientaddr, 16u);
    EXPECT_EQ(sizeof proxyaddr, 16u);
    EXPECT_EQ(sizeof VIRFILE_DIR, 1024u);
    EXPECT_EQ(sizeof TMP_DIR, 1024u);
    EXPECT_EQ(sizeof vetrel_root, 1024u);
    EXPECT_EQ(sizeof tls_ca_cert, 1024u);
    EXPECT_EQ(sizeof tls_ca_key, 1024u);
    EXPECT_EQ(sizeof tls_ca_name, 256u);
    EXPECT_EQ(sizeof tls_trust_file, 1024u);
    EXPECT_EQ(sizeof hostip, 255u);
    EXPECT_EQ(sizeof allowedsubnet, 400u);
    EXPECT_EQ(sizeof icra, 160u);
    EXPECT_EQ(sizeof rsac, 16u);
    EXPECT_EQ(sizeof safesurf, 44u);
}

// These widths must not follow the platform: a pointer or a long would grow to 8 bytes on a
// typical 64-bit Unix build and shift what the host shares.
TEST(Layout, HostStorageIsFourBytesEach)
{
    for (std::size_t size : {sizeof WhiteIP, sizeof BlackIP, sizeof whiteclientip,
                             sizeof blacklistclientip, sizeof InternalNetwork, sizeof URL_CACHE,
                             sizeof bindingport, sizeof maxchild, sizeof clientlen})
        EXPECT_EQ(size, 4u);
    for (std::size_t size : {sizeof OnlyAllowInternalNetwork, sizeof caching, sizeof loglevel,
                             sizeof blockip, sizeof urlcheck, sizeof logenable})
        EXPECT_EQ(size, 1u);
}

// The two counters follow the pointer without a gap: offsets 0, 4 and 8 on 32 bits, 0, 8 and 12 on
// 64 bits.
TEST(Layout, HeaderTypes)
{
    EXPECT_EQ(offsetof(HttpHeader, first), 0u);
    EXPECT_EQ(offsetof(HttpHeader, totalLength), sizeof(void *));
    EXPECT_EQ(offsetof(HttpHeader, lineCount), sizeof(void *) + 4);
    EXPECT_EQ(offsetof(HeaderLine, next), sizeof(void *));
    if (is_32_bit) {
        EXPECT_EQ(sizeof(HttpHeader), 12u);  // three 32-bit words
        EXPECT_EQ(sizeof(HeaderLine), 8u);
    }
}

TEST(Layout, ListAndPatternTypes)
{
    EXPECT_EQ(sizeof(UrlList), 3 * sizeof(void *));
    EXPECT_EQ(offsetof(IpPattern, pattern), 0u);
    EXPECT_EQ(offsetof(IpPattern, next), 16u);
    EXPECT_EQ(offsetof(SymbolTable, buckets), sizeof(void *));
    // One pointer before the buckets and 256 pointer-sized slots in them put count at 257
    // pointers. On 32 bits that is 1028, and the 4 bytes of count make the 1032 checked below.
    EXPECT_EQ(offsetof(SymbolTable, count), sizeof(void *) * 257);
    EXPECT_EQ(offsetof(AccessRule, start_minute), 8u);
    EXPECT_EQ(offsetof(AccessRule, action), 16u);
    if (is_32_bit) {
        EXPECT_EQ(sizeof(IpPattern), 20u);
        EXPECT_EQ(sizeof(Symbol), 32u);
        EXPECT_EQ(sizeof(SymbolTable), 1032u);
    }
}

// Holds only while nothing in the same process has written to these globals before this test runs.
TEST(Layout, EverythingStartsZeroed)
{
    EXPECT_EQ(ProxyPresent, 0);
    EXPECT_EQ(PROXY_TIMEOUT, 0);
    EXPECT_EQ(vetrel_root[0], '\0');
    EXPECT_EQ(tunnellist[0][0], '\0');
    EXPECT_EQ(blockedports[0], 0);
    EXPECT_EQ(reqheader.first, nullptr);
    EXPECT_EQ(url, nullptr);
    EXPECT_EQ(errorcode, nullptr);
}

}  // namespace
