#include "session/probe.h"

#include <gtest/gtest.h>

struct PingCase {
  const char* name;
  std::string output;
  int count;
  PingResult expected;
};

static void expectCases(const std::vector<PingCase>& cases) {
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    PingResult r = parsePingOutput(c.output, c.count);
    EXPECT_EQ(r.ok, c.expected.ok);
    EXPECT_EQ(r.averageMs, c.expected.averageMs);
    EXPECT_EQ(r.lossPercent, c.expected.lossPercent);
  }
}

#ifdef _WIN32
TEST(PingOutput, WindowsReplyTimes) {
  const std::string gbkTime = "\xca\xb1\xbc\xe4";  // "时间" in the console's GBK code page
  expectCases({
      {"three replies of four",
       "Reply from 223.5.5.5: bytes=32 time=12ms TTL=117\r\n"
       "Reply from 223.5.5.5: bytes=32 time=14ms TTL=117\r\n"
       "Reply from 223.5.5.5: bytes=32 time=13ms TTL=117\r\n"
       "Request timed out.\r\n",
       4,
       {13, 25, true}},
      {"below one millisecond",
       "Reply from 223.5.5.5: bytes=32 time<1ms TTL=64\r\n",
       1,
       {1, 0, true}},
      {"summary lines count too, loss never negative",
       "time=10ms\r\ntime=10ms\r\ntime=10ms\r\ntime=10ms\r\nMinimum = 10ms, Maximum = 10ms, "
       "Average = 10ms",
       4,
       {10, 0, true}},
      {"localised output after the invalid bytes are dropped",
       bytesToString("\xc0\xb4\xd7\xd4 223.5.5.5 " + gbkTime + "=20ms TTL=117"),
       4,
       {20, 75, true}},
      {"all timed out", "Request timed out.\r\nRequest timed out.\r\n", 4, {0, 100, false}},
  });
}
#else
TEST(PingOutput, LinuxReplyTimes) {
  expectCases({
      {"three replies of four",
       "64 bytes from 223.5.5.5: icmp_seq=1 ttl=63 time=12.4 ms\n"
       "64 bytes from 223.5.5.5: icmp_seq=2 ttl=63 time=14.9 ms\n"
       "64 bytes from 223.5.5.5: icmp_seq=4 ttl=63 time=13.0 ms\n"
       "--- 223.5.5.5 ping statistics ---\n"
       "4 packets transmitted, 3 received, 25% packet loss, time 3004ms\n"
       "rtt min/avg/max/mdev = 12.4/13.4/14.9/1.0 ms\n",
       4,
       {13, 25, true}},
      {"below one millisecond counts as 1",
       "64 bytes from 223.5.5.5: icmp_seq=1 ttl=64 time=0.045 ms\n",
       1,
       {1, 0, true}},
      {"all timed out",
       "--- 223.5.5.5 ping statistics ---\n4 packets transmitted, 0 received, 100% packet loss, "
       "time 3060ms\n",
       4,
       {0, 100, false}},
  });
}
#endif

TEST(PingOutput, HintAndByteCleaning) {
  EXPECT_EQ(nonGlobalHint(true), "");
  EXPECT_EQ(nonGlobalHint(false), "（未接管全局路由，测的是本机物理链路）");
  EXPECT_EQ(bytesToString("a\xff\xfe"
                          "b\xe5\x8c"
                          "c北"),
            "abc北");
}
