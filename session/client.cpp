#include "session/client.h"

#include "api/transport.h"
#include "base/strings.h"

TunnelParameters tunnelParameters(const TunnelConfig& record) {
  return {record.Endpoint, record.NodePublicKey, record.TunnelIP, record.DNS};
}

std::shared_ptr<Client> Client::NewClient(std::string center, bool global, LogSink onLog,
                                          SessionEnvironment env) {
  return std::shared_ptr<Client>(
      new Client(std::move(center), global, std::move(onLog), std::move(env)));
}

Client::Client(std::string center, bool global, LogSink onLog, SessionEnvironment env)
    : center_(std::move(center)), global_(global), onLog_(std::move(onLog)), env_(std::move(env)) {
  if (!onLog_) onLog_ = [](const char*, va_list) {};
  if (!env_.clock) env_.clock = &systemClock();
  if (!env_.runner) env_.runner = &systemRunner();
}

Client::~Client() {
  {
    std::lock_guard g(mu_);
    for (auto& s : stops_) s.request_stop();
  }
  for (auto& t : tasks_)
    if (t.joinable() && t.get_id() != std::this_thread::get_id()) t.join();
}

void Client::SetCity(std::string code) {
  std::lock_guard g(mu_);
  city_ = std::move(code);
}

void Client::SetAutoSwitch(long long minutes) {
  std::lock_guard g(mu_);
  autoMin_ = minutes;
}

void Client::SetDirectHosts(std::vector<std::string> hosts) {
  std::lock_guard g(mu_);
  direct_ = std::move(hosts);
}

void Client::SetCallbacks(std::function<void(const TunnelConfig&)> onInfo,
                          std::function<void(const Error&)> onErr) {
  std::lock_guard g(mu_);
  onInfo_ = std::move(onInfo);
  onErr_ = std::move(onErr);
}

void Client::logf(const char* format, ...) {
  va_list args;
  va_start(args, format);
  va_list copy;
  va_copy(copy, args);
  onLog_(format, args);
  va_end(args);
  std::string line = vstrformat(format, copy);
  va_end(copy);
  if (env_.fileLog) env_.fileLog(line);
}

Error Client::cleanErr(const Error& error) {
  if (!error) return {};
  return Error(sanitizeCenter(error.text()));
}

void Client::emitInfo(const TunnelConfig& config) {
  std::function<void(const TunnelConfig&)> onInfo;
  {
    std::lock_guard g(mu_);
    onInfo = onInfo_;
  }
  if (onInfo) onInfo(config);
}

bool Client::isCurrent(unsigned long long sessionId) {
  std::lock_guard g(mu_);
  return session_ && session_->id == sessionId && cfg_ && tun_;
}

bool Client::storeIfCurrent(unsigned long long sessionId, const TunnelConfig& config) {
  std::lock_guard g(mu_);
  if (!session_ || session_->id != sessionId || !cfg_) return false;
  cfg_ = config;
  version_ = config.Version;
  return true;
}

void Client::endFromInside(unsigned long long sessionId, const Error& error) {
  std::function<void(const Error&)> onErr;
  {
    std::lock_guard g(mu_);
    if (!session_ || session_->id != sessionId) return;  // already disconnected: drop it
    onErr = onErr_;
  }
  if (onErr) onErr(error);
  Disconnect();
}

Error Client::Connect(const std::string& account, const std::string& password) {
  std::unique_lock lock(mu_);
  if (cfg_) return Error("已经连接");
  auto keys = env_.loadOrCreateKey(account);
  if (!keys.ok()) return keys.error();
  const std::string center = center_;
  const std::string city = city_;
  const bool global = global_;
  const long long autoMin = autoMin_;
  const std::vector<std::string> direct = direct_;
  lock.unlock();

  logf("登录账号 %s", account.c_str());
  auto login = env_.login(center, account, password, keys->publicKey, city);
  if (!login.ok()) return cleanErr(login.error());
  TunnelConfig config = std::move(login).value();
  logf("已分配出口 IP %s", config.PublicIP.c_str());

  std::vector<std::string> hosts = env_.centerIPs(center);
  for (auto& ip : env_.resolveHosts(direct)) hosts.push_back(std::move(ip));

  auto tunnel = env_.startTunnel(tunnelParameters(config), keys->privateKey, global, hosts);
  if (!tunnel.ok()) {
    (void)env_.logout(center, config.SessionID);
    return tunnel.error();
  }

  unsigned long long sessionId;
  std::stop_token stop;
  lock.lock();
  cfg_ = config;
  version_ = config.Version;
  tun_ = std::move(tunnel).value();
  sessionId = nextSessionId_++;
  session_ = Session{std::stop_source(), sessionId};
  stops_.push_back(session_->stop);
  stop = session_->stop.get_token();
  lock.unlock();

  emitInfo(config);

  // Every task ends on the session's stop signal (fired by Disconnect or the destructor).
  auto start = [&](auto body) {
    std::lock_guard g(mu_);
    tasks_.emplace_back([stop, body] { body(stop); });
  };
  const Clock::TimePoint started = env_.clock->now();
  start([this, sessionId](std::stop_token st) { waitLoop(st, sessionId); });
  start([this, sessionId, started](std::stop_token st) { watchdogLoop(st, sessionId, started); });
  start([this, started](std::stop_token st) { latencyLoop(st, started); });
  if (autoMin > 0) {
    long long minutes = std::min(autoMin, kMaxAutoSwitchMinutes);
    std::chrono::nanoseconds period = std::chrono::minutes(minutes);
    start([this, started, period](std::stop_token st) { autoSwitchLoop(st, started, period); });
  }
  return {};
}

std::optional<TunnelConfig> Client::Connected() {
  std::lock_guard g(mu_);
  return cfg_;
}

void Client::Disconnect() {
  std::optional<TunnelConfig> config;
  std::shared_ptr<SessionTunnel> tunnel;
  std::optional<Session> session;
  {
    std::lock_guard g(mu_);
    config.swap(cfg_);
    tunnel.swap(tun_);
    session.swap(session_);
  }
  if (session) session->stop.request_stop();
  if (tunnel) tunnel->Close();
  if (config) {
    Error err = env_.logout(center_, config->SessionID);
    if (err)
      logf("通知中心下线失败: %s", cleanErr(err).text().c_str());
    else
      logf("已下线，线路已释放");
  }
}

void Client::NetworkChanged(bool resumed) {
  std::shared_ptr<SessionTunnel> tunnel;
  {
    std::lock_guard g(mu_);
    if (!cfg_ || !tun_) return;
    tunnel = tun_;
  }
  if (tunnel->Rejoin(resumed)) logf("网络已变化，线路已重新接入");
}
