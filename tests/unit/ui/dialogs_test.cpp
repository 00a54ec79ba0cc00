// The timer field's input rules, the ping report and the log view's bound.

#include <gtest/gtest.h>

#include <climits>
#include <map>
#include <nlohmann/json.hpp>

#include "tests/support/test_support.h"
#include "ui/log_lines.h"
#include "ui/ping_report.h"
#include "ui/timer_input.h"

using json = nlohmann::json;

// Runs recorded inputs through trimSpace and parseDecimalInt, then checks the range limits and
// refused spellings directly.
TEST(TimerInput, RecordedDecimalParsing) {
  // The integer reading the timer dialog's users know: sign and digits only, 64-bit range.
  const json cases = json::parse(referenceCasesJson())["timer_input_parseint"];
  // A key absent from the recorded data yields a null value, which counts as empty; without this
  // check the loop would pass having compared nothing.
  ASSERT_FALSE(cases.empty());
  for (const auto& c : cases) {
    const std::string input = c["input"];
    // Trimming is a separate step because parseDecimalInt itself refuses surrounding spaces, as "5
    // " and " 5" show below.
    std::optional<long long> got = parseDecimalInt(trimSpace(input));
    EXPECT_EQ(got.has_value(), c["ok"].get<bool>()) << input;
    // The expected value is read only after a successful parse, so a refused input needs no number
    // in its record.
    if (got) {
      EXPECT_EQ(*got, c["value"].get<long long>()) << input;
    }
  }
  // The minimum's magnitude is one more than LLONG_MAX, so a parser that built the positive number
  // first and then negated it would overflow here.
  EXPECT_EQ(parseDecimalInt("-9223372036854775808"), LLONG_MIN);
  EXPECT_EQ(parseDecimalInt("9223372036854775807"), LLONG_MAX);
  // A lone sign, a doubled sign and a digit outside ASCII are all refused.
  for (const char* bad : {"+", "-", "+-5", "--5", "5 ", " 5", "٣"})
    EXPECT_FALSE(parseDecimalInt(bad)) << bad;
}

// Zero is a valid answer and distinct from none, so callers must test the optional rather than its
// number. The ideographic space U+3000 is trimmed like an ordinary one.
TEST(TimerInput, WhatTheDialogAccepts) {
  struct {
    const char* text;
    std::optional<int> want;  // none: the dialog stays open
  } cases[] = {
      {" 20 ", 20},
      {"0", 0},
      {"+7", 7},
      {"-5", std::nullopt},
      {"abc", std::nullopt},
      {"1.5", std::nullopt},
      {"", std::nullopt},
      {"  ", std::nullopt},
      {"\u300020\u3000", 20},
      {"2147483647", INT_MAX},
      // Beyond the window's 32-bit count: refused rather than wrapped.
      {"2147483648", std::nullopt},
      {"9223372036854775808", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parseTimerMinutes(c.text), c.want) << '"' << c.text << '"';
}

// Zero and negative periods both fall back to 30, so the field never opens with a value below 1 in
// these cases.
TEST(TimerInput, FieldStartsWithTheCurrentPeriodOrThirty) {
  EXPECT_EQ(timerFieldText(0), "30");
  EXPECT_EQ(timerFieldText(-4), "30");
  EXPECT_EQ(timerFieldText(45), "45");
}

namespace {

// TTL= occurs four times, but there are seven times: 12, 12, 11 and 13 from the replies, then 11,
// 13 and 12 from the summary. They add up to 84, and 84 / 7 gives the average of 12.
const char* kFourReplies =
    "\r\nPinging 223.5.5.5 with 32 bytes of data:\r\n"
    "Reply from 223.5.5.5: bytes=32 time=12ms TTL=116\r\n"
    "Reply from 223.5.5.5: bytes=32 time=12ms TTL=116\r\n"
    "Reply from 223.5.5.5: bytes=32 time=11ms TTL=116\r\n"
    "Reply from 223.5.5.5: bytes=32 time=13ms TTL=116\r\n\r\n"
    "Ping statistics for 223.5.5.5:\r\n"
    "    Packets: Sent = 4, Received = 4, Lost = 0 (0% loss),\r\n"
    "Approximate round trip times in milli-seconds:\r\n"
    "    Minimum = 11ms, Maximum = 13ms, Average = 12ms\r\n";

// A runner that answers every command with one prepared result and records the command.
class OneAnswerRunner : public CommandRunner {
 public:
  explicit OneAnswerRunner(Result<CommandResult> answer) : answer_(std::move(answer)) {}
  // The timeout and stop token are ignored, so a run returns at once.
  Result<CommandResult> run(const std::string& program, const std::vector<std::string>& args,
                            std::optional<std::chrono::milliseconds>, std::stop_token) override {
    program_ = program;
    args_ = args;
    return answer_;
  }
  // Stays empty until the first run, which lets a test tell that no command has started.
  std::string program_;
  std::vector<std::string> args_;

 private:
  Result<CommandResult> answer_;
};

CommandResult output(std::string text, int exitCode = 0) {
  CommandResult r;
  r.exitCode = exitCode;
  r.output = std::move(text);
  return r;
}

}  // namespace

// The count before the slash is the number of TTL= marks, the 4 after it is fixed, and the average
// covers every time found. For <1ms and 3ms that is (1 + 3) / 2 = 2.
TEST(PingReport, SummaryLines) {
  struct {
    const char* what;
    std::string output;
    std::string want;
  } cases[] = {
      {"four replies and the summary figures", kFourReplies,
       "Ping 223.5.5.5：4/4 通，延迟 12/12/11/13/11/13/12 ms，平均 12 ms"},
      {"below one millisecond counts as 1",
       "Reply from 223.5.5.5: bytes=32 time<1ms TTL=64\r\nReply from 223.5.5.5: bytes=32 time=3ms "
       "TTL=64\r\n",
       "Ping 223.5.5.5：2/4 通，延迟 1/3 ms，平均 2 ms"},
      {"no TTL= is all timed out, whatever times it has",
       "Request timed out.\r\nMinimum = 0ms, Maximum = 0ms\r\n",
       "Ping 223.5.5.5：4 次请求全部超时"},
      {"TTL= is case-sensitive", "Reply from 223.5.5.5: time=5ms ttl=64\r\n",
       "Ping 223.5.5.5：4 次请求全部超时"},
      {"replies without times average 0", "Reply from 223.5.5.5: TTL=64\r\n",
       "Ping 223.5.5.5：1/4 通，延迟  ms，平均 0 ms"},
      // Localised output: only the ASCII parts are read, the rest passes through untouched.
      {"system code page text around the figures",
       "\xc0\xb4\xd7\xd4 223.5.5.5 \xb5\xc4\xbb\xd8\xb8\xb4: time=7ms TTL=52\r\n",
       "Ping 223.5.5.5：1/4 通，延迟 7 ms，平均 7 ms"},
  };
  for (const auto& c : cases) EXPECT_EQ(pingReportLine(c.output), c.want) << c.what;
}

// A failed run reports its error text; a run with empty output reports its exit status instead.
TEST(PingReport, RunsPingAndLogsOneLine) {
  struct {
    const char* what;
    Result<CommandResult> answer;
    std::string want;
  } cases[] = {
      {"replies", output(kFourReplies, 0),
       "Ping 223.5.5.5：4/4 通，延迟 12/12/11/13/11/13/12 ms，平均 12 ms"},
      {"exit status is not used", output("Reply: time=9ms TTL=1\r\n", 1),
       "Ping 223.5.5.5：1/4 通，延迟 9 ms，平均 9 ms"},
      {"ping missing", Result<CommandResult>(Error("找不到程序 ping")),
       "Ping 223.5.5.5 失败: 找不到程序 ping"},
      {"printed nothing", output("", 1), "Ping 223.5.5.5 失败: exit status 1"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.what);
    OneAnswerRunner runner(c.answer);
    FakeClock clock;
    std::vector<std::string> lines;
    LogSink log = [&](const char* format, va_list args) {
      lines.push_back(vstrformat(format, args));
    };
    // printPingResult blocks on the fake clock, so it needs its own thread while the test moves
    // time forward.
    std::thread report([&] { printPingResult(log, runner, clock); });
    // Time may advance only once the thread is waiting; otherwise the delay could start after the
    // advance and never end.
    ASSERT_TRUE(clock.awaitWaiters(1));
    clock.advance(std::chrono::milliseconds(1499));
    EXPECT_TRUE(runner.program_.empty());  // still waiting its 1.5 s
    clock.advance(std::chrono::milliseconds(1));
    // Joining first makes the thread's writes to the runner and the lines complete before they are
    // read.
    report.join();
    EXPECT_EQ(runner.program_, "ping");
    // The count of 4 passed here matches the fixed 4 in the report line.
    EXPECT_EQ(runner.args_, (std::vector<std::string>{"-n", "4", "-w", "1000", "223.5.5.5"}));
    EXPECT_EQ(lines, std::vector<std::string>{c.want});
  }
}

TEST(LogView, KeepsTheNewest200Entries) {
  std::tm at{};
  at.tm_hour = 7;
  at.tm_min = 5;
  at.tm_sec = 9;
  EXPECT_EQ(logViewEntry(at, "已连接：出口 IP 1.2.3.4"), "07:05:09  已连接：出口 IP 1.2.3.4\r\n");
  at.tm_hour = 23;
  // An empty message still keeps the two separating spaces and the line ending.
  EXPECT_EQ(logViewEntry(at, ""), "23:05:09  \r\n");

  LogLines lines;
  std::string text;
  for (int i = 1; i <= 201; ++i) text = lines.append(logViewEntry(at, "line " + std::to_string(i)));
  EXPECT_EQ(lines.size(), 200u);
  std::string want;
  for (int i = 2; i <= 201; ++i) want += "23:05:09  line " + std::to_string(i) + "\r\n";
  EXPECT_EQ(text, want);
}
