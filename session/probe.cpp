#include "session/probe.h"

#include <regex>

#include "base/strings.h"
#include "base/utf.h"
#include "session/client.h"

namespace {

// Windows prints "时间=12ms" / "time<1ms"; Linux prints "time=12.3 ms" (fractions dropped,
// and a time below one millisecond counts as 1, as Windows reports it).
#ifdef _WIN32
const std::regex& replyPattern() {
  static const std::regex re(R"([=<]\s*([0-9]+)\s*ms)");
  return re;
}
#else
const std::regex& replyPattern() {
  static const std::regex re(R"(time[=<]\s*([0-9]+)(?:\.[0-9]+)?\s*ms)");
  return re;
}
#endif

}  // namespace

std::vector<std::string> pingArgs(const std::string& target, int count) {
#ifdef _WIN32
  return {"-n", std::to_string(count), "-w", "1000", target};
#else
  return {"-n", "-c", std::to_string(count), "-W", "1", target};
#endif
}

PingResult parsePingOutput(std::string_view output, int count) {
  long long sum = 0;
  int replies = 0;
  const auto add = [&](const std::string& digits) {
    long long ms = std::stoll(digits.substr(0, 9));
#ifndef _WIN32
    if (ms == 0) ms = 1;
#endif
    sum += ms;
    ++replies;
  };
#ifdef _WIN32
  // One time per reply line ("... 时间=12ms TTL=117"). The summary ("最短 = 12ms，最长 = 12ms，
  // 平均 = 12ms") has the same form but is no reply: counted, it made one reply of four read
  // as no loss.
  for (const std::string& line : split(output, "\n")) {
    if (line.find("TTL=") == std::string::npos) continue;
    std::smatch m;
    if (std::regex_search(line, m, replyPattern())) add(m[1].str());
  }
#else
  std::string text(output);
  for (auto it = std::sregex_iterator(text.begin(), text.end(), replyPattern());
       it != std::sregex_iterator(); ++it)
    add((*it)[1].str());
#endif
  if (replies == 0) return {};
  PingResult r;
  r.averageMs = static_cast<int>(sum / replies);
  r.lossPercent = count > 0 ? std::max(0, (count - replies) * 100 / count) : 0;
  r.ok = true;
  return r;
}

PingResult pingOnce(CommandRunner& runner, const std::string& target, int count,
                    std::stop_token stop) {
  auto run = runner.run("ping", pingArgs(target, count), std::chrono::seconds(12), stop);
  if (!run.ok() || run->timedOut) return {};
  return parsePingOutput(bytesToString(toolOutputText(run->output)), count);
}

std::string nonGlobalHint(bool global) {
  return global ? "" : "（未接管全局路由，测的是本机物理链路）";
}

std::string bytesToString(std::string_view raw) {
  // Drop (rather than replace) every byte that does not start a valid sequence.
  std::string out;
  out.reserve(raw.size());
  for (size_t i = 0; i < raw.size();) {
    size_t len = 1;
    while (len <= 4 && i + len <= raw.size() && !isValidUtf8(raw.substr(i, len))) ++len;
    if (len <= 4 && i + len <= raw.size()) {
      out.append(raw.substr(i, len));
      i += len;
    } else {
      ++i;
    }
  }
  return out;
}

void Client::latencyLoop(std::stop_token stop, unsigned long long sessionId,
                         Clock::TimePoint started) {
  using namespace std::chrono_literals;
  Clock& clock = *env_.clock;
  Clock::TimePoint tick = started + 5s;
  if (!clock.sleepUntil(tick, stop)) return;
  while (true) {
    std::string publicIP;
    {
      std::lock_guard g(mu_);
      if (!cfg_) return;
      publicIP = cfg_->PublicIP;
    }
    PingResult r = pingOnce(*env_.runner, kProbeTarget, 4, stop);
    // A result that comes after the session ended belongs to no session: no false alarm.
    if (stop.stop_requested() || !isCurrent(sessionId)) return;
    if (r.ok)
      logf("延迟测试 %s：平均 %dms，丢包 %d%%（出口 %s）%s", kProbeTarget, r.averageMs,
           r.lossPercent, publicIP.c_str(), nonGlobalHint(global_).c_str());
    else
      logf("延迟测试 %s 失败（出口 %s），隧道可能已中断", kProbeTarget, publicIP.c_str());
    tick += 60s;
    if (!clock.sleepUntil(tick, stop)) return;
  }
}
