/*
 * Feeds canned ping output to parsePingOutput and compares the success flag, average and loss it
 * returns, so no network is needed. _WIN32 decides which output format is compiled in: on Windows
 * two builders assemble English and Chinese text around the given reply times, elsewhere the Linux
 * text is written out whole. Both sets run through one table-driven helper. The last test, of the
 * hint text and the byte cleaning, is built on every platform.
 */
#include "session/probe.h"

#include <gtest/gtest.h>

#include "base/strings.h"

struct PingCase {
  const char* name;
  std::string output;
  // Requests sent, passed separately from the text; loss is measured against it, so one reply with
  // a count of 4 means 75% loss.
  int count;
  // Braced values in the tables follow PingResult's order: average in ms, loss in percent, then
  // ok.
  PingResult expected;
};

// Uses EXPECT, not ASSERT, so one wrong field hides neither the other fields nor the later cases;
// the trace names the case that failed.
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
// Whole outputs of Windows ping, English and Chinese (as UTF-8, after the code page), with 4, 1
// and 0 replies. The summary line has the reply form too and must not count: 10, 10, 10, 30
// average 15, where the summary's 10, 30 and 15 would make it 16.
static std::string englishPing(const std::vector<std::string>& lines, int received,
                               const char* summary) {
  std::string out = "\r\nPinging 223.5.5.5 with 32 bytes of data:\r\n";
  // An empty entry stands for a request that timed out; any other is the time field, label
  // included.
  for (const std::string& l : lines)
    out += l.empty() ? "Request timed out.\r\n"
                     : "Reply from 223.5.5.5: bytes=32 " + l + " TTL=117\r\n";
  // Sent is fixed at 4, so each missing reply is worth 25%: received = 1 prints Lost = 3 (75%
  // loss).
  out += strformat(
      "\r\nPing statistics for 223.5.5.5:\r\n    Packets: Sent = 4, Received = %d, Lost = %d (%d%% "
      "loss),\r\n",
      received, 4 - received, (4 - received) * 25);
  // A null summary leaves out the round-trip block, as in the cases with no reply.
  if (summary)
    out += std::string("Approximate round trip times in milli-seconds:\r\n    ") + summary + "\r\n";
  return out;
}

static std::string chinesePing(const std::vector<std::string>& lines, int received,
                               const char* summary) {
  std::string out = "\r\n正在 Ping 223.5.5.5 具有 32 字节的数据:\r\n";
  for (const std::string& l : lines)
    out += l.empty() ? "请求超时。\r\n" : "来自 223.5.5.5 的回复: 字节=32 " + l + " TTL=117\r\n";
  out += strformat(
      "\r\n223.5.5.5 的 Ping 统计信息:\r\n    数据包: 已发送 = 4，已接收 = %d，丢失 = %d (%d%% "
      "丢失)，\r\n",
      received, 4 - received, (4 - received) * 25);
  if (summary) out += std::string("往返行程的估计时间(以毫秒为单位):\r\n    ") + summary + "\r\n";
  return out;
}

// Replies must be counted from their own lines, not the statistics: the unreachable case says
// Received = 1 yet expects 100% loss. Two replies to a count of 1 would give -100%, so loss stops
// at 0.
TEST(PingOutput, WindowsCountsReplyLinesOnly) {
  // These bytes are not "时间" when read as UTF-8, so the reply has to be recognised without a
  // readable label before "=20ms".
  const std::string gbkTime = "\xca\xb1\xbc\xe4";  // "时间" in the console's GBK code page
  expectCases({
      {"English, four replies",
       englishPing({"time=10ms", "time=10ms", "time=10ms", "time=30ms"}, 4,
                   "Minimum = 10ms, Maximum = 30ms, Average = 15ms"),
       4,
       {15, 0, true}},
      {"English, one reply",
       englishPing({"", "time=12ms", "", ""}, 1, "Minimum = 12ms, Maximum = 12ms, Average = 12ms"),
       4,
       {12, 75, true}},
      {"English, none", englishPing({"", "", "", ""}, 0, nullptr), 4, {0, 100, false}},
      {"Chinese, four replies",
       chinesePing({"时间=10ms", "时间=10ms", "时间=10ms", "时间=30ms"}, 4,
                   "最短 = 10ms，最长 = 30ms，平均 = 15ms"),
       4,
       {15, 0, true}},
      {"Chinese, one reply",
       chinesePing({"", "", "时间=12ms", ""}, 1, "最短 = 12ms，最长 = 12ms，平均 = 12ms"),
       4,
       {12, 75, true}},
      {"Chinese, none", chinesePing({"", "", "", ""}, 0, nullptr), 4, {0, 100, false}},
      {"below one millisecond",
       "Reply from 223.5.5.5: bytes=32 time<1ms TTL=64\r\n",
       1,
       {1, 0, true}},
      {"unreachable is no reply",
       "Reply from 192.168.1.1: Destination host unreachable.\r\n"
       "    Packets: Sent = 1, Received = 1, Lost = 0 (0% loss),\r\n",
       1,
       {0, 100, false}},
      {"more replies than requests: loss never negative",
       englishPing({"time=10ms", "time=10ms"}, 2, nullptr),
       1,
       {10, 0, true}},
      {"localised output after the invalid bytes are dropped",
       bytesToString("\xc0\xb4\xd7\xd4 223.5.5.5 " + gbkTime + "=20ms TTL=117"),
       4,
       {20, 75, true}},
  });
}
#else
// The first case averages 12.4, 14.9 and 13.0 to 13.4 and expects 13, so the fraction is dropped,
// while 0.045 ms must give 1 and not 0. The "time 3004ms" total must not count as a reply.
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
  // The literal is split because b and c are hex digits and would join the escape before them. E5
  // 8C starts a three-byte character that the c cuts short: both bytes go, the c stays.
  EXPECT_EQ(bytesToString("a\xff\xfe"
                          "b\xe5\x8c"
                          "c北"),
            "abc北");
}
