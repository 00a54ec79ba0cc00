/*
 * Checks IpAddress through its text and byte forms. One table drives the parser: a row is either
 * refused or must parse, print in canonical form, report the byte length of its family, unmap as
 * stated and survive a round trip through both text and bytes. A second test covers what sets
 * IPv4, IPv6 and IPv4-mapped addresses apart, with loopback judged on the address as it stands.
 */
#include "base/ip_address.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

TEST(IpAddress, LiteralTexts) {
  struct Case {
    const char* in;
    const char* text;      // nullptr: refused
    int family;            // 4 or 6
    const char* unmapped;  // text() of unmapped(), where it differs
  } cases[] = {
      // IPv4: dotted decimal, four parts, 0-255, no leading zeros.
      {"192.0.2.1", "192.0.2.1", 4},
      {"0.0.0.0", "0.0.0.0", 4},
      {"203.0.113.255", "203.0.113.255", 4},
      {"255.255.255.255", "255.255.255.255", 4},
      {"256.1.1.1", nullptr},
      {"1.2.3.256", nullptr},
      {"01.2.3.4", nullptr},
      {"10.00.0.1", nullptr},
      {"1.2.3", nullptr},
      {"1.2.3.4.5", nullptr},
      {"1.2.3.4 ", nullptr},
      // IPv6: every RFC 4291 form, written back in the RFC 5952 one.
      {"::", "::", 6},
      {"::1", "::1", 6},
      {"2001:db8::1", "2001:db8::1", 6},
      {"2001:0DB8:0000:0000:0000:0000:0000:0001", "2001:db8::1", 6},
      {"2001:DB8:0:0:1:0:0:1", "2001:db8::1:0:0:1", 6},
      {"1:0:0:2:0:0:0:3", "1:0:0:2::3", 6},
      {"1:0:2:3:4:5:6:7", "1:0:2:3:4:5:6:7", 6},
      {"1:2:3:4:5:6:7:8", "1:2:3:4:5:6:7:8", 6},
      {"1::", "1::", 6},
      {"::1.2.3.4", "::102:304", 6},
      {"1:2:3:4:5:6:1.2.3.4", "1:2:3:4:5:6:102:304", 6},
      {"::ffff:192.0.2.1", "::ffff:c000:201", 6, "192.0.2.1"},
      {"::ffff:1.2.3.4", "::ffff:102:304", 6, "1.2.3.4"},
      {"1:2:3:4:5:6:7::8", nullptr},  // "::" must stand for at least one group
      {"1:2:3:4:5:6:7:1.2.3.4", nullptr},
      {"1::2::3", nullptr},
      {"1:::2", nullptr},
      {"1:2:3:4:5:6:7:8:9", nullptr},
      {"12345::1", nullptr},
      {":1::2", nullptr},
      {"1:", nullptr},
      {"::01.2.3.4", nullptr},
      // Never names, zones, brackets or ports.
      {"fe80::1%eth0", nullptr},
      {"[::1]", nullptr},
      {"10.0.0.1:1", nullptr},
      {"host.example", nullptr},
      {"", nullptr},
  };
  for (const Case& c : cases) {
    auto ip = IpAddress::parse(c.in);
    // Refused rows leave family and unmapped zero-initialized, so those fields must not be read
    // for them.
    if (!c.text) {
      EXPECT_FALSE(ip) << c.in;
      continue;
    }
    ASSERT_TRUE(ip) << c.in;
    EXPECT_EQ(ip->text(), c.text) << c.in;
    EXPECT_EQ(ip->bytes().size(), c.family == 4 ? 4u : 16u) << c.in;
    EXPECT_EQ(ip->unmapped().text(), c.unmapped ? c.unmapped : c.text) << c.in;
    EXPECT_EQ(IpAddress::parse(ip->text()), ip) << c.in;
    EXPECT_EQ(IpAddress::fromBytes(ip->bytes()), ip) << c.in;
  }
}

TEST(IpAddress, FamiliesMappingAndLoopback) {
  const IpAddress v4 = IpAddress::v4(127, 0, 0, 1);
  const IpAddress mapped = IpAddress::parse("::ffff:127.0.0.1").value();
  EXPECT_TRUE(v4.isV4() && v4.isLoopback());
  EXPECT_TRUE(mapped.isV6() && mapped.isV4Mapped() && !mapped.isLoopback());
  // Equality takes the family into account: the mapped form equals the IPv4 address only after
  // unmapped(), or when both are widened with asV6().
  EXPECT_NE(mapped, v4);
  EXPECT_EQ(mapped.unmapped(), v4);
  EXPECT_EQ(v4.asV6(), mapped.asV6());
  EXPECT_TRUE(IpAddress::parse("::1")->isLoopback());
  EXPECT_FALSE(IpAddress::parse("::2")->isLoopback());
  EXPECT_FALSE(IpAddress::parse("128.0.0.1")->isLoopback());
  EXPECT_EQ(IpAddress().text(), "::");
  // Five bytes fit neither family, so there is no address to return.
  EXPECT_FALSE(IpAddress::fromBytes(std::vector<uint8_t>(5)));
}

}  // namespace
