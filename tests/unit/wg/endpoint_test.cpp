/*
 * Checks how an endpoint's text is parsed, printed and turned into bytes. A table feeds accepted
 * and refused strings to the parser, and each accepted one must print in canonical form and parse
 * back to an equal endpoint. A second test covers address families, the byte form, inequality and
 * the default endpoint.
 */
#include <gtest/gtest.h>

#include "wg/conn/bind.h"

namespace wg {
namespace {

TEST(Endpoint, ParsesNumericFormsOnly) {
  struct Case {
    const char* text;
    const char* canonical;  // nullptr: refused
  } cases[] = {
      {"192.0.2.1:51820", "192.0.2.1:51820"},
      {"203.0.113.255:0", "203.0.113.255:0"},
      {"10.0.0.1:65535", "10.0.0.1:65535"},
      {"[2001:db8::1]:51820", "[2001:db8::1]:51820"},
      {"[2001:0DB8:0000:0000:0000:0000:0000:0001]:1", "[2001:db8::1]:1"},
      {"[::ffff:192.0.2.1]:5", "[::ffff:c000:201]:5"},
      {"[::]:7", "[::]:7"},
      {"[1:0:0:2:0:0:0:3]:7", "[1:0:0:2::3]:7"},
      {"[1:0:2:3:4:5:6:7]:7", "[1:0:2:3:4:5:6:7]:7"},
      {"10.0.0.1:65536", nullptr},
      {"10.0.0.1:", nullptr},
      {"10.0.0.1", nullptr},
      {"10.0.0.1:+5", nullptr},
      {"10.0.0.1:0x10", nullptr},
      {"vpn.example:51820", nullptr},
      {"256.0.0.1:1", nullptr},
      {"10.0.0:1", nullptr},
      {"10.00.0.1:1", nullptr},
      {"2001:db8::1:51820", nullptr},
      {"[2001:db8::1]", nullptr},
      {"[fe80::1%eth0]:1", nullptr},
      {"[1::2::3]:1", nullptr},
      {"[1:2:3:4:5:6:7:8:9]:1", nullptr},
      {"[1:2:3:4:5:6:7::8]:1", nullptr},
      {"[:1::2]:1", nullptr},
      {"[10.0.0.1]:1", nullptr},
      {"", nullptr},
  };
  // In canonical IPv6 text the longest run of zero groups is shortened: 1:0:0:2:0:0:0:3 becomes
  // 1:0:0:2::3, while a single zero group stays written out.
  for (const auto& c : cases) {
    auto ep = Endpoint::parse(c.text);
    if (!c.canonical) {
      EXPECT_FALSE(ep.ok()) << c.text;
      continue;
    }
    ASSERT_TRUE(ep.ok()) << c.text << ": " << ep.error().text();
    EXPECT_EQ(ep->toString(), c.canonical);
    EXPECT_EQ(Endpoint::parse(ep->toString()).value(), *ep);
  }
}

TEST(Endpoint, FamiliesAndSenderBytes) {
  auto v4 = Endpoint::parse("192.0.2.1:258").value();
  EXPECT_TRUE(v4.isV4());
  // Address and port are both in network order: port 258 is 0x0102, giving 01 02. The explicit
  // length 6 keeps the zero byte from ending the string.
  EXPECT_EQ(v4.addrPortBytes(), std::string("\xc0\x00\x02\x01\x01\x02", 6));
  auto v6 = Endpoint::parse("[::1]:1").value();
  EXPECT_TRUE(v6.isV6());
  // 16 address bytes plus 2 for the port.
  EXPECT_EQ(v6.addrPortBytes().size(), 18u);
  EXPECT_NE(v4, Endpoint::parse("192.0.2.1:259").value());
  EXPECT_FALSE(Endpoint().isValid());
  EXPECT_EQ(Endpoint().toString(), "");
}

}  // namespace
}  // namespace wg
