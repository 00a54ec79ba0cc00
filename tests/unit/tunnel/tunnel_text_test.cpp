/*
 * Checks the tunnel's text helpers by feeding literal strings and comparing exact results.
 * Endpoint parsing runs against both shared JSON reference cases and a local table, while the key,
 * list and counter tests build their own input. The tests share no state, so they can run in any
 * order.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "base/base64.h"
#include "tests/support/test_support.h"
#include "tunnel/tunnel.h"

TEST(EndpointIP, ReferenceCases) {
  // Held here: a loop over a member of the parsed temporary would outlive it.
  const nlohmann::json cases = nlohmann::json::parse(referenceCasesJson());
  // The const json needs this key to exist, since its operator[] cannot insert a missing one.
  for (const auto& c : cases["endpoint_ip"]) {
    const std::string input = c["input"];
    EXPECT_EQ(endpointIP(input), c["endpointIP"].get<std::string>()) << input;
  }
}

TEST(EndpointIP, AddressForms) {
  // An empty ip means the endpoint must be rejected; the port never appears in the result.
  struct Case {
    const char* endpoint;
    const char* ip;
  };
  const Case cases[] = {
      {"[::]:1", "::"},
      {"[1:2:3:4:5:6:7:8]:1", "1:2:3:4:5:6:7:8"},
      {"[1:2:3:4:5:6:7::8]:1", ""},  // "::" must stand for at least one group
      {"[1::2::3]:1", ""},
      {"[1:2:3:4:5:6:1.2.3.4]:1", "1:2:3:4:5:6:1.2.3.4"},
      {"[12345::1]:1", ""},
      {"[::1]x:1", ""},
      {"[::1]:1]", ""},
      {"1.2.3.256:1", ""},
      {"1.2.3:1", ""},
      {"0.0.0.0:51820", "0.0.0.0"},
  };
  for (const Case& c : cases) EXPECT_EQ(endpointIP(c.endpoint), c.ip) << c.endpoint;
}

TEST(B64ToHex, ThirtyTwoBytesBecomeLowercaseHex) {
  std::string bytes;
  // Runs from 0x07 to 0xff in steps of 8, covering bytes above 0x7f that a signed char could
  // sign-extend into wrong hex.
  for (int i = 0; i < 32; ++i) bytes += static_cast<char>(i * 8 + 7);
  const std::string expected = "070f171f272f373f474f575f676f777f878f979fa7afb7bfc7cfd7dfe7eff7ff";
  // Surrounding whitespace must not change the decoded key.
  for (const std::string& text : {base64Encode(bytes), "  " + base64Encode(bytes) + "\n"}) {
    Result<std::string> hex = b64ToHex(text);
    ASSERT_TRUE(hex.ok()) << hex.error().text();
    EXPECT_EQ(*hex, expected);
  }
  // These are valid base64, so only the decoded length can fail.
  for (size_t size : {31u, 33u, 0u}) {
    EXPECT_EQ(b64ToHex(base64Encode(std::string(size, 'k'))).error().text(), "密钥长度不是 32 字节")
        << size;
  }
  // The offset is zero-based: 42 letters precede the '-', which standard base64 lacks.
  EXPECT_EQ(b64ToHex("AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA-_").error().text(),
            "illegal base64 data at input byte 42");
}

TEST(RemoveString, DropsEveryEqualElementKeepingOrder) {
  EXPECT_EQ(removeString({"a", "b", "a", "c"}, "a"), (std::vector<std::string>{"b", "c"}));
  EXPECT_EQ(removeString({"a", "b"}, "x"), (std::vector<std::string>{"a", "b"}));
  EXPECT_TRUE(removeString({}, "x").empty());
}

TEST(TunnelStatsText, ReadsTheThreeCounters) {
  TunnelStats s = parseTunnelStats(
      "private_key=00\npublic_key=11\nendpoint=198.51.100.21:51820\n"
      "last_handshake_time_sec=1766260000\nlast_handshake_time_nsec=5\n"
      "rx_bytes=12\r\n  tx_bytes=34  \nrx_bytes=56\n");
  EXPECT_TRUE(s.valid);
  EXPECT_EQ(s.lastHandshake, 1766260000);
  EXPECT_EQ(s.rxBytes, 56);  // the later line wins
  EXPECT_EQ(s.txBytes, 34);

  // Unparsable or overflowing values leave their counter at 0 without invalidating the rest.
  s = parseTunnelStats("last_handshake_time_sec=soon\nrx_bytes=99999999999999999999\ntx_bytes=7");
  EXPECT_TRUE(s.valid);
  EXPECT_EQ(s.lastHandshake, 0);
  EXPECT_EQ(s.rxBytes, 0);
  EXPECT_EQ(s.txBytes, 7);
}
