/*
 * Checks address prefixes and the table that maps them to peers. Prefix texts are parsed and
 * printed back, then inserted with placeholder peers, and lookups are compared by raw pointer. The
 * table tests build their own table, so no state passes between them. The last test needs no
 * table: it reads source and destination addresses straight out of raw packet headers.
 */
#include "wg/allowed_ips.h"

#include <gtest/gtest.h>

#include "base/ip_address.h"

namespace wg {
namespace {

// Stand-ins: distinct addresses that are never dereferenced, held without ownership.
std::shared_ptr<Peer> peerNo(int n) {
  // Calls with the same n give equal raw pointers, though each result has its own control block:
  // peerNo(3) is address 48 every time.
  return std::shared_ptr<Peer>(reinterpret_cast<Peer*>(static_cast<uintptr_t>(n) * 16),
                               [](Peer*) {});
}

std::vector<uint8_t> ip(const char* text) {
  auto address = IpAddress::parse(text).value();
  return std::vector<uint8_t>(address.bytes().begin(), address.bytes().end());
}
std::string formatIpAddress(std::span<const uint8_t> bytes) {
  return IpAddress::fromBytes(bytes).value().text();
}

TEST(IpPrefix, ParsesAndMasks) {
  struct Case {
    const char* text;
    const char* canonical;  // nullptr: refused
  } cases[] = {
      {"10.0.0.0/8", "10.0.0.0/8"},
      {"192.0.2.77/24", "192.0.2.0/24"},
      {"0.0.0.0/0", "0.0.0.0/0"},
      {"198.51.100.7/32", "198.51.100.7/32"},
      {"2001:db8::1/32", "2001:db8::/32"},
      {"2001:DB8:0:0:1::/128", "2001:db8:0:0:1::/128"},
      {"::/0", "::/0"},
      {"10.0.0.1/33", nullptr},
      {"2001:db8::/129", nullptr},
      {"10.0.0.1", nullptr},
      {"10.0.0.1/", nullptr},
      {"10.0.0.1/08", nullptr},
      {"10.0.0.1/-1", nullptr},
      {"host.example/24", nullptr},
      {"010.0.0.1/8", nullptr},
  };
  for (const auto& c : cases) {
    auto p = IpPrefix::parse(c.text);
    if (!c.canonical) {
      EXPECT_FALSE(p.ok()) << c.text;
      continue;
    }
    // Stops the test on an unexpected refusal, since the next line needs a parsed value.
    ASSERT_TRUE(p.ok()) << c.text << ": " << p.error().text();
    EXPECT_EQ(p->toString(), c.canonical);
  }
}

TEST(AllowedIps, LongestPrefixWinsPerFamily) {
  AllowedIps table;
  table.insert(IpPrefix::parse("0.0.0.0/0").value(), peerNo(1));
  table.insert(IpPrefix::parse("10.0.0.0/8").value(), peerNo(2));
  table.insert(IpPrefix::parse("10.1.0.0/16").value(), peerNo(3));
  table.insert(IpPrefix::parse("10.1.2.3/32").value(), peerNo(4));
  table.insert(IpPrefix::parse("2001:db8::/32").value(), peerNo(5));

  struct Case {
    const char* addr;
    std::shared_ptr<Peer> want;
  } cases[] = {
      {"192.0.2.1", peerNo(1)}, {"10.200.0.1", peerNo(2)}, {"10.1.9.9", peerNo(3)},
      {"10.1.2.3", peerNo(4)},  {"10.1.2.4", peerNo(3)},   {"2001:db8:ffff::1", peerNo(5)},
      {"2001:db9::1", nullptr},  // the IPv4 default route does not cover IPv6
  };
  for (const auto& c : cases) {
    EXPECT_EQ(table.lookup(ip(c.addr)).get(), c.want.get()) << c.addr;
    // For the unrouted address the wanted peer is null, and routesTo must agree with the null
    // lookup.
    EXPECT_TRUE(table.routesTo(ip(c.addr), c.want.get())) << c.addr;
  }
  // Being covered by peer 3's /16 is not enough, because the longer /32 belongs to peer 4.
  EXPECT_FALSE(table.routesTo(ip("10.1.2.3"), peerNo(3).get()));
  // Five bytes fit neither address family, so no peer is found, even with both default and IPv6
  // routes present.
  EXPECT_EQ(table.lookup(std::vector<uint8_t>(5)), nullptr);
}

TEST(AllowedIps, PrefixMovesBetweenPeersAndRemovalPrunes) {
  AllowedIps table;
  auto p24 = IpPrefix::parse("192.0.2.0/24").value();
  auto p32 = IpPrefix::parse("192.0.2.9/32").value();
  table.insert(p24, peerNo(1));
  table.insert(p32, peerNo(1));
  table.insert(p24, peerNo(2));  // taken over
  EXPECT_EQ(table.lookup(ip("192.0.2.1")).get(), peerNo(2).get());
  EXPECT_EQ(table.lookup(ip("192.0.2.9")).get(), peerNo(1).get());
  // A takeover must also take the prefix off the old peer's list, leaving the nested /32 there.
  EXPECT_EQ(table.prefixesOf(peerNo(1).get()), std::vector<IpPrefix>{p32});
  EXPECT_EQ(table.prefixesOf(peerNo(2).get()), std::vector<IpPrefix>{p24});

  table.removePeer(peerNo(2).get());
  EXPECT_EQ(table.lookup(ip("192.0.2.1")), nullptr);
  EXPECT_EQ(table.lookup(ip("192.0.2.9")).get(), peerNo(1).get());
  table.removePeer(peerNo(1).get());
  EXPECT_TRUE(table.prefixesOf(peerNo(1).get()).empty());
}

TEST(AllowedIps, ListsPrefixesV4FirstInAddressOrder) {
  AllowedIps table;
  // Inserted in an order unlike the expected one; at the same address, the shorter prefix is
  // listed first.
  for (const char* p : {"2001:db8::/48", "198.51.100.0/24", "10.0.0.0/8", "10.0.0.0/16"})
    table.insert(IpPrefix::parse(p).value(), peerNo(1));
  std::vector<std::string> got;
  for (auto& p : table.prefixesOf(peerNo(1).get())) got.push_back(p.toString());
  EXPECT_EQ(got, (std::vector<std::string>{"10.0.0.0/8", "10.0.0.0/16", "198.51.100.0/24",
                                           "2001:db8::/48"}));
}

TEST(AllowedIps, InnerAddressesOfPackets) {
  std::vector<uint8_t> v4(20);
  // Version 4 with a header of five 32-bit words, the 20 bytes allocated.
  v4[0] = 0x45;
  v4[12] = 10, v4[15] = 1;  // 10.0.0.1
  v4[16] = 10, v4[19] = 2;
  EXPECT_EQ(formatIpAddress(AllowedIps::sourceOf(v4)), "10.0.0.1");
  EXPECT_EQ(formatIpAddress(AllowedIps::destinationOf(v4)), "10.0.0.2");
  std::vector<uint8_t> v6(40);
  v6[0] = 0x60;
  // The IPv6 source fills bytes 8 to 23, so these set its first group and last byte.
  v6[8] = 0x20, v6[9] = 0x01, v6[23] = 1;
  EXPECT_EQ(formatIpAddress(AllowedIps::sourceOf(v6)), "2001::1");
  // One byte short of a full header gives an empty span.
  EXPECT_TRUE(AllowedIps::sourceOf(std::span(v4).first(19)).empty());
  EXPECT_TRUE(AllowedIps::sourceOf(std::span(v6).first(39)).empty());
  // Version 5 is neither family, though the length would do for IPv4.
  v4[0] = 0x55;
  EXPECT_TRUE(AllowedIps::sourceOf(v4).empty());
  EXPECT_TRUE(AllowedIps::destinationOf({}).empty());
}

}  // namespace
}  // namespace wg
