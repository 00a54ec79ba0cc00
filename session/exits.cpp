// The session's exit identity: each new exit switched away when used too recently, checked
// through the tunnel, and written to the history; the timed switch's bounds and hold.
#include "session/client.h"

using namespace std::chrono_literals;

namespace {

// Switches in a row to get away from exits used too recently; then the last one stays.
constexpr int kReuseTries = 3;
constexpr long long kMaxAvoidHours = 10LL * 365 * 24;
// A failed check is tried once more after this pause.
constexpr auto kCheckRetryPause = 3s;

}  // namespace

void Client::SetExitOptions(ExitOptions options) { exits_.setOptions(std::move(options)); }

void Client::SetOnExitChecked(std::function<void(const ExitView&)> onChecked) {
  exits_.setOnChecked(std::move(onChecked));
}

ExitView Client::Exit() { return exits_.view(); }

void Client::SetAutoSwitchMax(long long minutes) { rotation_.setUpperMinutes(minutes); }

void Client::SetHold(bool on) {
  if (rotation_.held() == on) return;
  rotation_.setHeld(on);
  logf(on ? "定时切换已暂停" : "定时切换已恢复");
}

bool Client::Held() { return rotation_.held(); }

std::optional<std::chrono::seconds> Client::NextSwitchIn() { return rotation_.timeLeft(); }

void Client::exitLoop(std::stop_token stop, unsigned long long sessionId) {
  std::string current;  // the exit the last event came to
  while (auto event = exits_.next(sessionId, stop)) {
    // The control server telling of a switch of ours, queued before that switch was handled
    // here: the same exit, no new one (its own history line would read as a reuse).
    if (event->via == ExitVia::Center && event->config.PublicIP == current) continue;
    const ExitOptions options = exits_.options();
    TunnelConfig config = event->config;
    if (options.history && options.avoidReuseHours > 0)
      config = avoidReuse(stop, std::move(config), event->via, options);
    if (stop.stop_requested()) return;
    current = config.PublicIP;

    const std::string verified = checkExit(stop, options.checkUrl, config.PublicIP);
    if (stop.stop_requested()) return;
    if (!options.checkUrl.empty() && global_) exits_.checked(sessionId, config.PublicIP, verified);

    if (!options.history) continue;
    ExitRecord record{historyTime(env_.clock->wallNow()),
                      config.City,
                      config.CityName,
                      config.PublicIP,
                      verified,
                      exitViaText(event->via)};
    if (Error err = options.history->append(record))
      logf("写入出口记录失败: %s", err.text().c_str());
  }
}

TunnelConfig Client::avoidReuse(std::stop_token stop, TunnelConfig config, ExitVia via,
                                const ExitOptions& options) {
  const long long hours = std::min(options.avoidReuseHours, kMaxAvoidHours);
  for (int tries = 0;; ++tries) {
    const auto since = env_.clock->wallNow() - std::chrono::hours(hours);
    if (!options.history->usedSince(config.PublicIP, since)) return config;
    if (tries == kReuseTries) {
      logf("换线 %d 次仍是 %lld 小时内用过的出口，保留出口 %s", kReuseTries, hours,
           config.PublicIP.c_str());
      return config;
    }
    logf("出口 %s 在 %lld 小时内用过，换一个", config.PublicIP.c_str(), hours);
    // Not queued again: this task goes on with the new exit itself.
    auto next = switchLine(via, false);
    if (stop.stop_requested()) return config;
    if (!next.ok()) {
      logf("无法避开用过的出口: %s", next.error().text().c_str());
      return config;
    }
    config = std::move(next).value();
  }
}

std::string Client::checkExit(std::stop_token stop, const std::string& url,
                              const std::string& assigned) {
  // Only a global tunnel carries the check's request: otherwise it would leave beside it and
  // see the real address.
  if (url.empty() || !global_ || !env_.checkExit) return {};
  for (int attempt = 1;; ++attempt) {
    auto seen = env_.checkExit(url, stop);
    if (stop.stop_requested()) return {};
    if (seen.ok()) {
      if (*seen == assigned)
        logf("出口已核验：%s", seen->c_str());
      else
        logf("警告：实际出口 %s 与分配的出口 %s 不一致", seen->c_str(), assigned.c_str());
      return *seen;
    }
    if (attempt == 2) {
      logf("出口核验失败: %s", seen.error().text().c_str());
      return {};
    }
    logf("出口核验失败，稍后重试: %s", seen.error().text().c_str());
    if (!env_.clock->sleepFor(kCheckRetryPause, stop)) return {};
  }
}
