/*
 * Runs reply bodies through exitAddressFromBody and expects either one address in normalized text
 * or a refusal.
 */
#include "api/exit_check.h"

#include <gtest/gtest.h>

namespace {

TEST(ExitCheckTest, TheAnswerNamesOneAddress) {
  // An accepted body is a bare address or an object whose ip key may be in any letter case;
  // whitespace around the address is dropped, and 2001:DB8::0:1 comes back as 2001:db8::1.
  const struct {
    const char* body;
    const char* address;  // nullptr: refused
  } cases[] = {
      {"198.51.100.21", "198.51.100.21"},
      {"198.51.100.21\n", "198.51.100.21"},
      {"  198.51.100.21\r\n", "198.51.100.21"},
      {"2001:DB8::0:1", "2001:db8::1"},
      {"{\"ip\":\"198.51.100.22\"}", "198.51.100.22"},
      {"{\"country\":\"CN\",\"IP\":\" 198.51.100.22 \"}\n", "198.51.100.22"},
      {"", nullptr},
      {"198.51.100", nullptr},
      {"198.51.100.21 extra", nullptr},
      {"<html>blocked</html>", nullptr},
      {"{\"ip\":\"not an address\"}", nullptr},
      {"{\"ip\":42}", nullptr},
      {"{\"address\":\"198.51.100.22\"}", nullptr},
      {"[\"198.51.100.22\"]", nullptr},
  };
  for (const auto& c : cases) {
    auto got = exitAddressFromBody(c.body);
    if (c.address) {
      ASSERT_TRUE(got.ok()) << c.body << ": " << got.error().text();
      EXPECT_EQ(*got, c.address) << c.body;
    } else {
      ASSERT_FALSE(got.ok()) << c.body;
      // rfind from position 0 can match only at the start, so this tests the message's prefix.
      EXPECT_EQ(got.error().text().rfind("出口核验地址返回的不是 IP 地址: ", 0), 0u) << c.body;
    }
  }
}

}  // namespace
