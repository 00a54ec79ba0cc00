// The session's upkeep: the long-poll that follows the control server's changes, the watchdog
// that revives a silent tunnel, the line switch and the timed switch.
#include <optional>

#include "session/client.h"

using namespace std::chrono_literals;

namespace {

constexpr int kWaitTimeoutSeconds = 25;
constexpr auto kWaitRetryPause = 2s;
// A wait answered at once with nothing new is not asked again before this much time has passed
// since it was asked, so a server that does not hold is polled about once a second at most.
constexpr auto kMinPollSpacing = 1s;
constexpr auto kHandshakeWaitAfterReplace = 8s;
constexpr auto kWatchdogPeriod = 20s;
constexpr long long kStaleHandshakeSeconds = 240;
constexpr auto kRestartSpacing = 60s;
constexpr auto kSilenceLimit = 300s;
constexpr int kRestartLimit = 5;
constexpr auto kSwitchFirstWait = 8s;
constexpr auto kSwitchSecondWait = 5s;

long long unixSeconds(std::chrono::system_clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
}

}  // namespace

void Client::waitLoop(std::stop_token stop, unsigned long long sessionId) {
  int fails = 0;
  while (!stop.stop_requested()) {
    TunnelConfig current;
    std::shared_ptr<SessionTunnel> tunnel;
    long long version;
    {
      std::lock_guard g(mu_);
      if (!cfg_ || !tun_) return;
      current = *cfg_;
      tunnel = tun_;
      version = version_;
    }

    const Clock::TimePoint asked = env_.clock->now();
    auto answer = env_.wait(center_, current.SessionID, version, kWaitTimeoutSeconds, stop);
    if (stop.stop_requested()) return;
    if (!answer.ok()) {
      std::string text = cleanErr(answer.error()).text();
      if (sessionGone(text)) {
        if (!isCurrent(sessionId)) return;
        logf("会话已结束: %s", text.c_str());
        endFromInside(sessionId, Error(text));
        return;
      }
      ++fails;
      if (fails % 5 == 1) logf("等待中心更新失败(%d): %s", fails, text.c_str());
      if (!env_.clock->sleepFor(kWaitRetryPause, stop)) return;
      continue;
    }
    fails = 0;
    const TunnelConfig& next = *answer;
    if (next.Version <= version) {
      if (!env_.clock->sleepUntil(asked + kMinPollSpacing, stop)) return;
      continue;
    }

    if (next.TunnelIP == current.TunnelIP) {
      if (next.Endpoint != current.Endpoint) {
        if (Error err = tunnel->UpdateEndpoint(next.Endpoint, current.Endpoint)) {
          logf("更新 Endpoint 失败: %s", err.text().c_str());
          // The next poll brings the same line at once: retried after the failed-poll pause.
          if (!env_.clock->sleepFor(kWaitRetryPause, stop)) return;
          continue;
        }
      }
    } else {
      if (Error err = tunnel->Reconfigure(tunnelParameters(next))) {
        logf("线路切换后重配隧道失败: %s", err.text().c_str());
        if (!env_.clock->sleepFor(kWaitRetryPause, stop)) return;
        continue;
      }
      tunnel->WaitHandshake(kHandshakeWaitAfterReplace, stop);
    }

    // A change that arrives after the session was taken belongs to no session any more.
    if (!storeIfCurrent(sessionId, next)) return;
    logf("线路已更新：%s，出口 %s", labelText(next).c_str(), next.PublicIP.c_str());
    emitInfo(next);
    exits_.post(sessionId, next, ExitVia::Center);
  }
}

void Client::watchdogLoop(std::stop_token stop, unsigned long long sessionId,
                          Clock::TimePoint started) {
  Clock& clock = *env_.clock;
  Clock::TimePoint lastRestart = started;
  std::optional<Clock::TimePoint> lastActivity;
  long long lastRx = 0, lastTx = 0;
  int restarts = 0;
  Clock::TimePoint tick = started;

  while (true) {
    tick += kWatchdogPeriod;
    if (!clock.sleepUntil(tick, stop)) return;

    TunnelConfig current;
    std::shared_ptr<SessionTunnel> tunnel;
    {
      std::lock_guard g(mu_);
      if (!cfg_ || !tun_) return;
      current = *cfg_;
      tunnel = tun_;
    }
    if (Error lost = tunnel->failure()) {
      // A rebuilt adapter would need the whole connect again (address, routes, block): the
      // session ends and says why, so the user is never shown a line that carries nothing.
      if (!isCurrent(sessionId)) return;
      logf("虚拟网卡或隧道引擎已失效，连接已断开: %s", lost.text().c_str());
      endFromInside(sessionId, Error("虚拟网卡已失效（可能被禁用、重置或被其他程序更换了驱动），"
                                     "连接已断开，请重新连接"));
      return;
    }
    TunnelCounters counters = tunnel->stats();
    if (!counters.valid) continue;

    // Judged at the tick's scheduled time, not when this thread got to run: a late wake-up
    // counts neither as silence nor as handshake age. The wall time is read now (it may have
    // been set meanwhile) and taken back by the lateness.
    const Clock::TimePoint now = tick;
    const auto wallAtTick = clock.wallNow() - (clock.now() - tick);
    if (counters.rxBytes != lastRx || counters.txBytes != lastTx) lastActivity = now;
    lastRx = counters.rxBytes;
    lastTx = counters.txBytes;
    if (!lastActivity) lastActivity = started;

    const long long handshakeAge = unixSeconds(wallAtTick) - counters.lastHandshakeUnix;
    const bool staleHandshake = counters.lastHandshakeUnix > 0 &&
                                handshakeAge > kStaleHandshakeSeconds &&
                                now - lastRestart > kRestartSpacing;
    const bool silent = now - *lastActivity > kSilenceLimit;
    if (!staleHandshake && !silent) continue;

    ++restarts;
    const long long silence =
        std::chrono::duration_cast<std::chrono::seconds>(now - *lastActivity).count();
    logf("隧道无握手/无流量（握手 %lld 秒前，静默 %lld 秒），第 %d 次重新拉起", handshakeAge,
         silence, restarts);
    if (Error err = tunnel->Reconfigure(tunnelParameters(current))) {
      logf("重新拉起失败: %s", err.text().c_str());
    } else {
      lastRestart = now;
      lastActivity = now;
    }

    if (restarts >= kRestartLimit) {
      if (!isCurrent(sessionId)) return;
      logf("连续多次无法恢复，主动断开以便重新连接");
      endFromInside(sessionId, Error("隧道长时间无法恢复，请重新连接"));
      return;
    }
  }
}

Error Client::Switch() {
  auto switched = switchLine(ExitVia::Switch, true);
  return switched.ok() ? Error() : switched.error();
}

Result<TunnelConfig> Client::switchLine(ExitVia via, bool followUp) {
  TunnelConfig current;
  std::shared_ptr<SessionTunnel> tunnel;
  std::string city;
  unsigned long long sessionId;
  std::stop_token stop;
  {
    std::lock_guard g(mu_);
    if (state_ != SessionState::Connected || !cfg_ || !tun_ || !session_) return Error("未连接");
    current = *cfg_;
    tunnel = tun_;
    city = city_;
    sessionId = session_->id;
    stop = session_->stop.get_token();
  }

  // A session that ends meanwhile cancels the request and the waits: nothing takes effect.
  auto fresh = env_.switchLine(center_, current.SessionID, city, stop);
  if (stop.stop_requested()) return Error("未连接");
  if (!fresh.ok()) return cleanErr(fresh.error());
  const TunnelConfig& next = *fresh;

  if (Error err = tunnel->Reconfigure(tunnelParameters(next))) return Result<TunnelConfig>(err);
  if (!tunnel->WaitHandshake(kSwitchFirstWait, stop) && !stop.stop_requested()) {
    logf("新线路未在 8 秒内握手，重新拉起一次");
    (void)tunnel->Reconfigure(tunnelParameters(next));
    if (!tunnel->WaitHandshake(kSwitchSecondWait, stop) && !stop.stop_requested())
      logf("新线路仍未握手，请稍后重试换线");
  }

  // The session may have ended while the new line came up: then nothing takes effect.
  if (!storeIfCurrent(sessionId, next)) return Error("未连接");
  logf("已切换线路，公网 IP %s", next.PublicIP.c_str());
  emitInfo(next);
  exits_.post(sessionId, next, via, followUp);
  return next;
}

void Client::autoSwitchLoop(std::stop_token stop, unsigned long long timer) {
  while (rotation_.waitDue(timer, stop)) {
    auto switched = switchLine(ExitVia::Timer, true);
    if (stop.stop_requested()) break;  // the session ended under it: nothing to report
    if (!switched.ok()) logf("定时切换失败: %s", switched.error().text().c_str());
    rotation_.next(timer);
  }
  rotation_.end(timer);
}
