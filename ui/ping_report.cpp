/*
 * Runs the system's ping through the given runner and condenses what it printed into one log line.
 * Printed output is summarised even when the run timed out or ended with an error code; the
 * failure line is for a run that could not be made or printed nothing. A stop request is looked
 * for after the wait and again after the run, and either way nothing is logged.
 */
#include "ui/ping_report.h"

#include <charconv>
#include <regex>
#include <vector>

#include "base/strings.h"

namespace {

void logTo(const LogSink& log, const char* format, ...) NORVANE_PRINTF(2, 3);
void logTo(const LogSink& log, const char* format, ...) {
  if (!log) return;
  va_list args;
  va_start(args, format);
  log(format, args);
  va_end(args);
}

// Counts matches that do not overlap, resuming after each one. The needle must not be empty, or
// the search would never advance.
size_t countOccurrences(const std::string& text, std::string_view needle) {
  size_t n = 0;
  for (size_t at = text.find(needle); at != std::string::npos;
       at = text.find(needle, at + needle.size()))
    ++n;
  return n;
}

}  // namespace

std::string pingReportLine(const std::string& output) {
  const size_t replies = countOccurrences(output, "TTL=");
  if (replies == 0) return strformat("Ping %s：4 次请求全部超时", kPingReportTarget);

  // ping's output is in the system's code page; only its ASCII parts are matched, byte by byte.
  static const std::regex timeRe("([0-9]+)ms");
  std::vector<std::string> times;
  long long sum = 0;
  for (auto it = std::sregex_iterator(output.begin(), output.end(), timeRe);
       it != std::sregex_iterator(); ++it) {
    std::string digits = (*it)[1].str();
    times.push_back(digits);
    long long value = 0;
    std::from_chars(digits.data(), digits.data() + digits.size(), value);  // out of range: 0
    sum += value;
  }
  // Integer division drops the fraction: 12, 13, 12 and 14 sum to 51 and average 12. Without any
  // times the zero avoids a division by zero.
  const long long average = times.empty() ? 0 : sum / static_cast<long long>(times.size());
  return strformat("Ping %s：%zu/4 通，延迟 %s ms，平均 %lld ms", kPingReportTarget, replies,
                   join(times, "/").c_str(), average);
}

void printPingResult(const LogSink& log, CommandRunner& runner, Clock& clock,
                     std::stop_token stop) {
  if (!clock.sleepFor(std::chrono::milliseconds(1500), stop)) return;
  // Four requests of at most a second each; the deadline only guards against a ping that hangs.
  Result<CommandResult> run = runner.run("ping", {"-n", "4", "-w", "1000", kPingReportTarget},
                                         std::chrono::seconds(30), stop);
  // Tested before the result, so a ping ended by a stop request is not reported as a failure.
  if (stop.stop_requested()) return;
  if (!run.ok() || run->output.empty()) {
    std::string why = !run.ok()            ? run.error().text()
                      : run->timedOut      ? std::string("超时")
                      : run->exitCode != 0 ? strformat("exit status %d", run->exitCode)
                                           : std::string("无输出");
    logTo(log, "Ping %s 失败: %s", kPingReportTarget, why.c_str());
    return;
  }
  logTo(log, "%s", pingReportLine(run->output).c_str());
}
