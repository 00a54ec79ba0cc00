#include "session/client.h"

#include "api/transport.h"
#include "base/scope_guard.h"
#include "base/strings.h"
#include "platform/http.h"

TunnelParameters tunnelParameters(const TunnelConfig& record) {
  return {record.Endpoint, record.NodePublicKey, record.TunnelIP, record.DNS};
}

namespace {
// A logout that did not get through keeps the session in the journal, for the next start.
void forgetReleased(const SessionEnvironment& env, const std::string& sessionID,
                    const Error& logout) {
  if (env.forgetSession && (!logout || sessionGone(logout.text()))) env.forgetSession(sessionID);
}
}  // namespace

std::shared_ptr<Client> Client::NewClient(std::string center, bool global, LogSink onLog,
                                          SessionEnvironment env) {
  return std::shared_ptr<Client>(
      new Client(std::move(center), global, std::move(onLog), std::move(env)));
}

Client::Client(std::string center, bool global, LogSink onLog, SessionEnvironment env)
    : center_(std::move(center)), global_(global), onLog_(std::move(onLog)), env_(std::move(env)) {
  // An empty sink becomes a no-op, so logf can call it without a check.
  if (!onLog_) onLog_ = [](const char*, va_list) {};
  if (!env_.clock) env_.clock = &systemClock();
  if (!env_.runner) env_.runner = &systemRunner();
}

Client::~Client() {
  Disconnect();
  std::vector<Task> left;
  {
    // The tasks are moved out so that the joins run without mu_, which a task may need in order to
    // finish.
    std::lock_guard g(mu_);
    left.swap(tasks_);
  }
  // Only tasks of sessions that have ended remain, each stopped already.
  for (Task& t : left) t.thread.join();
}

void Client::SetCity(std::string code) {
  std::lock_guard g(mu_);
  city_ = std::move(code);
}

// Connect copies this value when it begins, so a running switch loop keeps its period. Zero or
// less starts no such loop.
void Client::SetAutoSwitch(long long minutes) {
  std::lock_guard g(mu_);
  autoMin_ = minutes;
}

void Client::SetDirectHosts(std::vector<std::string> hosts) {
  std::lock_guard g(mu_);
  direct_ = std::move(hosts);
}

void Client::SetKillSwitch(bool on) {
  std::lock_guard g(mu_);
  killSwitch_ = on;
}

void Client::SetAllowLan(bool on) {
  std::lock_guard g(mu_);
  allowLan_ = on;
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
  // onLog_ uses up args, so the file log needs its own copy of the argument list.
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
  // The text without the server's address; what kind of failure it was stays known.
  Error clean(sanitizeCenter(error.text()));
  for (ErrorKind kind : {ErrorKind::Unreachable, ErrorKind::Refused, ErrorKind::Cancelled})
    if (error.is(kind)) clean = clean.mark(kind);
  return clean;
}

void Client::emitInfo(const TunnelConfig& config) {
  std::function<void(const TunnelConfig&)> onInfo;
  {
    std::lock_guard g(mu_);
    // Copied so that the callback runs without mu_ and may itself call into the client.
    onInfo = onInfo_;
  }
  if (onInfo) onInfo(config);
}

SessionState Client::state() {
  std::lock_guard g(mu_);
  return state_;
}

// The answer can be out of date once mu_ is released; storeIfCurrent therefore makes the same test
// and its write under one lock.
bool Client::isCurrent(unsigned long long sessionId) {
  std::lock_guard g(mu_);
  return state_ == SessionState::Connected && session_ && session_->id == sessionId;
}

bool Client::storeIfCurrent(unsigned long long sessionId, const TunnelConfig& config) {
  std::lock_guard g(mu_);
  if (state_ != SessionState::Connected || !session_ || session_->id != sessionId) return false;
  cfg_ = config;
  version_ = config.Version;
  return true;
}

namespace {
// The client whose task runs on this thread, if any.
thread_local const Client* taskOwner = nullptr;
}  // namespace

// Connect sets taskOwner at the start of each task thread, so this is false on outside threads and
// on another client's tasks.
bool Client::onOwnTask() const { return taskOwner == this; }

void Client::joinEndedTasks() {
  std::vector<Task> ended;
  {
    std::lock_guard g(mu_);
    const std::thread::id self = std::this_thread::get_id();
    const unsigned long long live =
        state_ == SessionState::Connected && session_ ? session_->id : 0;
    for (auto it = tasks_.begin(); it != tasks_.end();) {
      // The calling thread is skipped because a thread cannot join itself; its entry stays for a
      // later call or the destructor.
      if (it->sessionId != live && it->thread.get_id() != self) {
        ended.push_back(std::move(*it));
        it = tasks_.erase(it);
      } else {
        ++it;
      }
    }
  }
  for (Task& t : ended) t.thread.join();
}

// The caller must hold mu_ and have found the client Connected with a session. Leaving that state
// here makes a second caller fail the same test, so a session is torn down once.
Client::Taken Client::takeLocked() {
  Taken taken{std::move(*cfg_), std::move(tun_), std::move(*session_)};
  // Moving from an optional leaves it engaged, so it must be reset to read as empty.
  cfg_.reset();
  tun_.reset();
  session_.reset();
  state_ = SessionState::Disconnecting;
  stateChanged_.notify_all();
  return taken;
}

void Client::closeTaken(Taken& taken, bool keepBlock) {
  bool keep;
  {
    std::lock_guard g(mu_);
    keep = keepBlock && killSwitch_ && global_;
  }
  taken.session.stop.request_stop();
  exits_.end(taken.session.id);
  if (!taken.tunnel) return;
  if (!keep) {
    taken.tunnel->Close();
    return;
  }
  taken.tunnel->CloseKeepingBlock();
  if (Blocked()) logf("线路中断，已阻断联网以防真实 IP 泄露");
}

void Client::finishTaken(Taken& taken) {
  Error err = env_.logout(center_, taken.config.SessionID);
  forgetReleased(env_, taken.config.SessionID, err);
  if (err)
    logf("通知中心下线失败: %s", cleanErr(err).text().c_str());
  else
    logf("已下线，线路已释放");
  // The session's tasks are stopped: each ends promptly, so nothing of it outlives this call
  // (except the calling task itself, joined later).
  joinEndedTasks();
  std::lock_guard g(mu_);
  state_ = SessionState::Idle;
  stateChanged_.notify_all();
}

void Client::endFromInside(unsigned long long sessionId, const Error& error) {
  std::function<void(const Error&)> onErr;
  Taken taken;
  {
    std::lock_guard g(mu_);
    if (state_ != SessionState::Connected || !session_ || session_->id != sessionId)
      return;  // already disconnected: drop it
    taken = takeLocked();
    onErr = onErr_;
  }
  closeTaken(taken, true);
  if (onErr) onErr(error);
  finishTaken(taken);
}

Error Client::Connect(const std::string& account, const std::string& password) {
  std::stop_token stop;
  std::string center, city;
  bool global;
  long long autoMin;
  std::vector<std::string> direct;
  bool allowLan;
  {
    std::lock_guard g(mu_);
    if (begunCancelled_) {
      begunCancelled_ = false;
      return Error::of(ErrorKind::Cancelled, "连接已取消");
    }
    if (state_ == SessionState::Connecting && connectBegun_) {
      connectBegun_ = false;  // this Connect takes over what BeginConnect started
    } else {
      if (state_ != SessionState::Idle) return Error("已经连接");
      state_ = SessionState::Connecting;
      connectStop_ = std::stop_source();
    }
    stop = connectStop_.get_token();
    center = center_;
    city = city_;
    global = global_;
    autoMin = autoMin_;
    direct = direct_;
    allowLan = allowLan_;
    stateChanged_.notify_all();
  }
  joinEndedTasks();
  // Every way out but success leaves the client idle again.
  ScopeGuard backToIdle([&] {
    std::lock_guard g(mu_);
    state_ = SessionState::Idle;
    stateChanged_.notify_all();
  });
  const auto cancelled = [] { return Error::of(ErrorKind::Cancelled, "连接已取消"); };

  auto keys = env_.loadOrCreateKey(account);
  if (!keys.ok()) return keys.error();
  if (stop.stop_requested()) return cancelled();

  // Resolved before the login, which then goes to these addresses too: while a block is in
  // place no name can be looked up outside the tunnel, and the block lets exactly these pass.
  TunnelShield shield;
  shield.centerAddresses = env_.centerIPs(center);
  if (auto url = parseHttpUrl(center); url.ok())
    shield.centerPort = static_cast<uint16_t>(url->effectivePort());
  shield.allowLan = allowLan;

  logf("登录账号 %s", account.c_str());
  auto login = env_.login(center, account, password, keys->publicKey, city, stop);
  if (!login.ok()) return stop.stop_requested() ? cancelled() : cleanErr(login.error());
  const TunnelConfig config = std::move(login).value();
  if (env_.rememberSession) env_.rememberSession(config.SessionID);
  // From here on a line is taken: every early return releases it. No message is logged.
  ScopeGuard releaseLine(
      [&] { forgetReleased(env_, config.SessionID, env_.logout(center, config.SessionID)); });
  if (stop.stop_requested()) return cancelled();
  logf("已分配出口 IP %s", config.PublicIP.c_str());

  std::vector<std::string> hosts = shield.centerAddresses;
  shield.directAddresses = env_.resolveHosts(direct);
  for (const std::string& ip : shield.directAddresses) hosts.push_back(ip);
  if (stop.stop_requested()) return cancelled();

  auto started =
      env_.startTunnel(tunnelParameters(config), keys->privateKey, global, hosts, shield);
  if (!started.ok()) return started.error();
  std::shared_ptr<SessionTunnel> tunnel = std::move(started).value();
  ScopeGuard closeTunnel([&] { tunnel->Close(); });  // runs before the line is released

  unsigned long long sessionId;
  std::stop_token sessionStop;
  {
    std::lock_guard g(mu_);
    // Checked under mu_: a Disconnect either cancelled before this point or finds the
    // client connected.
    if (connectStop_.stop_requested()) return cancelled();
    cfg_ = config;
    version_ = config.Version;
    tun_ = tunnel;
    sessionId = nextSessionId_++;
    session_ = Session{std::stop_source(), sessionId};
    sessionStop = session_->stop.get_token();
    state_ = SessionState::Connected;
    stateChanged_.notify_all();
  }
  closeTunnel.disarm();
  releaseLine.disarm();
  backToIdle.disarm();

  if (isCurrent(sessionId)) emitInfo(config);

  // Every task ends on the session's stop signal (fired by Disconnect or the destructor).
  // Started only while the session is still current, after its first report.
  const Clock::TimePoint begun = env_.clock->now();
  exits_.begin(sessionId, config, env_.clock->wallNow());
  unsigned long long timer = 0;
  if (autoMin > 0) timer = rotation_.begin(*env_.clock, begun, autoMin);
  if (!isCurrent(sessionId)) {  // a Disconnect came meanwhile: it may have ended them first
    exits_.end(sessionId);
    rotation_.end(timer);
    return {};
  }
  std::lock_guard g(mu_);
  if (state_ != SessionState::Connected || !session_ || session_->id != sessionId) return {};
  auto start = [&](auto body) {
    tasks_.push_back(Task{sessionId, std::jthread([this, sessionStop, body] {
                            taskOwner = this;
                            body(sessionStop);
                          })});
  };
  start([this, sessionId](std::stop_token st) { waitLoop(st, sessionId); });
  start([this, sessionId, begun](std::stop_token st) { watchdogLoop(st, sessionId, begun); });
  start([this, sessionId, begun](std::stop_token st) { latencyLoop(st, sessionId, begun); });
  start([this, sessionId](std::stop_token st) { exitLoop(st, sessionId); });
  if (timer) start([this, timer](std::stop_token st) { autoSwitchLoop(st, timer); });
  return {};
}

// Claims the Connecting state ahead of the Connect call that does the work. Until that call or a
// Disconnect comes, further BeginConnect calls return false.
bool Client::BeginConnect() {
  std::lock_guard g(mu_);
  if (state_ != SessionState::Idle) return false;
  state_ = SessionState::Connecting;
  connectStop_ = std::stop_source();
  connectBegun_ = true;
  // Clears an unused earlier cancellation, which would otherwise fail the new attempt.
  begunCancelled_ = false;
  stateChanged_.notify_all();
  return true;
}

std::optional<TunnelConfig> Client::Connected() {
  std::lock_guard g(mu_);
  return cfg_;
}

bool Client::Blocked() { return env_.blockActive && env_.blockActive(); }

void Client::LiftBlock() {
  {
    std::unique_lock lock(mu_);
    // A teardown under way (the line just went down) finishes first; then there is no session.
    if (!onOwnTask())
      stateChanged_.wait(lock, [&] { return state_ != SessionState::Disconnecting; });
    if (state_ != SessionState::Idle) return;
  }
  if (!Blocked() || !env_.liftBlock) return;
  env_.liftBlock();
  logf("已解除联网阻断，网络已恢复");
}

void Client::Disconnect(DisconnectMode mode) {
  std::unique_lock lock(mu_);
  for (;;) {
    switch (state_) {
      case SessionState::Idle:
        return;
      case SessionState::Connecting:
        if (connectBegun_) {  // nothing built yet: the Connect to come finds it cancelled
          connectBegun_ = false;
          begunCancelled_ = true;
          state_ = SessionState::Idle;
          stateChanged_.notify_all();
          return;
        }
        connectStop_.request_stop();
        stateChanged_.wait(lock, [&] { return state_ != SessionState::Connecting; });
        continue;  // idle after the roll-back, or connected when the connect got there first
      case SessionState::Disconnecting: {
        // A task of the session being torn down must not wait: the teardown joins it.
        if (onOwnTask()) return;
        stateChanged_.wait(lock, [&] { return state_ != SessionState::Disconnecting; });
        return;
      }
      case SessionState::Connected: {
        Taken taken = takeLocked();
        lock.unlock();
        closeTaken(taken, mode == DisconnectMode::KeepBlock);
        finishTaken(taken);
        return;
      }
    }
  }
}

void Client::NetworkChanged(bool resumed) {
  std::shared_ptr<SessionTunnel> tunnel;
  {
    std::lock_guard g(mu_);
    if (!cfg_ || !tun_) return;
    // The shared pointer keeps the tunnel object alive if a Disconnect takes it while Rejoin runs
    // outside the lock.
    tunnel = tun_;
  }
  if (tunnel->Rejoin(resumed)) logf("网络已变化，线路已重新接入");
}
