#include "tunnel/tunnel.h"

#include <algorithm>

#include "base/base64.h"
#include "base/scope_guard.h"
#include "base/strings.h"

namespace {

// Regular traffic on an idle tunnel keeps NAT and firewall mappings towards the node open.
constexpr int kKeepaliveSeconds = 25;
constexpr auto kHandshakePoll = std::chrono::milliseconds(300);

// join puts newlines only between the lines; the extra one terminates the last.
std::string configText(const std::vector<std::string>& lines) { return join(lines, "\n") + "\n"; }

// Held through every change of the host's network by any tunnel of the process, so a build
// never interleaves with another tunnel's teardown (which would delete routes the build just
// added for the same addresses).
std::mutex& hostChanges() {
  static std::mutex m;
  return m;
}

}  // namespace

// Line order matters: public_key opens a peer section, so the device-wide replace_peers and
// private_key must precede it, and the lines after it apply to that peer.
std::string creationConfig(const std::string& privateHex, const std::string& nodeHex,
                           const std::string& endpoint) {
  return configText({"replace_peers=true", "private_key=" + privateHex, "public_key=" + nodeHex,
                     "endpoint=" + endpoint,
                     strformat("persistent_keepalive_interval=%d", kKeepaliveSeconds),
                     "allowed_ip=0.0.0.0/0"});
}

// Leaves out private_key, so the engine keeps its own. replace_peers discards the old peer with
// its session and counters, which is why callers also renew peerSince_.
std::string peerConfig(const std::string& nodeHex, const std::string& endpoint) {
  return configText({"replace_peers=true", "public_key=" + nodeHex, "endpoint=" + endpoint,
                     strformat("persistent_keepalive_interval=%d", kKeepaliveSeconds),
                     "allowed_ip=0.0.0.0/0"});
}

// Without replace_peers this updates the existing peer, keeping its session and counters, so
// UpdateEndpoint leaves peerSince_ alone.
std::string endpointConfig(const std::string& nodeHex, const std::string& endpoint) {
  return strformat("public_key=%s\nendpoint=%s\n", nodeHex.c_str(), endpoint.c_str());
}

Result<std::shared_ptr<Tunnel>> startTunnel(const TunnelEnvironment& env,
                                            const TunnelParameters& params,
                                            const std::string& privateKey, bool global,
                                            const std::vector<std::string>& hostAddresses) {
  // Taken before the roll-back guards below, so their undoing runs under it too.
  std::lock_guard hostLock(hostChanges());
  if (env.ensureDriver) TRY(env.ensureDriver());
  Result<std::string> privateHex = b64ToHex(privateKey);
  if (!privateHex.ok()) return Error::wrap("私钥格式错误: ", privateHex.error());
  Result<std::string> nodeHex = b64ToHex(params.nodePublicKey);
  if (!nodeHex.ok()) return Error::wrap("节点公钥格式错误: ", nodeHex.error());

  const auto adapterError = [&env](const Error& cause) {
    std::string missing = env.missingDriverUpdate ? env.missingDriverUpdate() : std::string();
    if (!missing.empty()) return Error::wrap("创建虚拟网卡失败: ", cause, "（" + missing + "）");
    return Error::wrap("创建虚拟网卡失败: ", cause,
                       "（需要管理员权限；若 wintun.dll 已放好，可能是被杀软拦截或文件被 "
                       "Windows 阻止：右键 wintun.dll → 属性 → 解除锁定）");
  };
  Result<std::unique_ptr<wg::Tun>> tun = env.createTun(kAdapterName, kAdapterMtu);
  if (!tun.ok()) return adapterError(tun.error());
  Result<std::string> reported = (*tun)->name();
  const std::string iface = reported.ok() && !reported->empty() ? *reported : kAdapterName;

  Result<std::unique_ptr<wg::Device>> dev = wg::Device::create(
      std::move(*tun), env.createBind(), wg::Logger::errorsOnly("wg ", env.engineLog));
  // The adapter exists by now: what failed is the engine's own set-up, not the driver.
  if (!dev.ok()) return Error::wrap("创建 WireGuard 引擎失败: ", dev.error());

  std::shared_ptr<Tunnel> t(new Tunnel(*env.net, *env.clock));
  t->dev_ = std::move(*dev);
  t->iface_ = iface;
  t->nodePub_ = params.nodePublicKey;
  t->global_ = global;
  t->endpoint_ = params.endpoint;

  // Undone in reverse order on any early return: half-default routes, host routes, engine,
  // block.
  const FirewallPolicy blockBefore = env.block ? env.block->current() : FirewallPolicy{};
  ScopeGuard restoreBlock([&] {
    if (!t->block_) return;
    // A block that held before this build holds on: a failed reconnect must not open the host.
    // (Should putting it back fail, this build's policy, a block too, stays in place.)
    if (blockBefore.blocking)
      (void)env.block->apply(blockBefore);
    else
      env.block->lift();
  });
  if (global && env.block) {
    t->block_ = env.block;
    t->facts_ = FirewallFacts{true,
                              iface,
                              params.endpoint,
                              env.shield.centerAddresses,
                              env.shield.centerPort,
                              env.shield.directAddresses,
                              env.shield.allowLan};
    // Before the engine sends its first handshake: the block already in place (if any) names
    // the last line's endpoint, not this one.
    TRY(env.block->apply(firewallPolicy(t->facts_)));
  }
  ScopeGuard closeEngine([&] {
    t->closed_ = true;
    t->dev_->close();
  });

  t->peerSince_ = t->wallSeconds();
  if (Error err = t->dev_->ipcSet(creationConfig(*privateHex, *nodeHex, params.endpoint)))
    return Error::wrap("下发 WireGuard 配置失败: ", err);
  if (Error err = t->dev_->up()) return Error::wrap("启动 WireGuard 失败: ", err);

  // Host routes, the adapter's address and, for a global tunnel, the half-default routes and
  // DNS. Where the platform runs them as one batch (Windows: one netsh), they are collected
  // and run once; a batch that fails does not tell which command did, so what it may have made
  // is undone and the same steps run again one by one, whose errors and roll-back are exact.
  const std::string endpointAddress = endpointIP(params.endpoint);
  Result<DefaultRoute> gateway = t->net_.defaultGateway();
  if (gateway.ok()) {
    t->gateway_ = *gateway;
  } else if (global && !endpointAddress.empty()) {
    // With nothing to route the endpoint through, the half-default routes would send the
    // engine's own packets into the tunnel: never up, and never shown as connected.
    return Error::wrap("添加节点直连路由失败: ", gateway.error());
  }
  const Ipv6Presence ipv6 = global ? t->net_.ipv6Presence(iface) : Ipv6Presence{};
  bool defaultsTried = false;
  const auto undoHost = [&] {
    t->net_.beginBatch();
    if (defaultsTried) t->net_.delDefaultRoutes(iface, ipv6.adapter);
    for (const std::string& address : t->direct_) t->net_.delHostRoute(address, &t->gateway_);
    t->direct_.clear();
    t->net_.runBatchIgnoringFailures();
    defaultsTried = false;
  };
  const auto configureHost = [&]() -> Error {
    if (gateway.ok()) {
      // The endpoint's route is what keeps a global tunnel's own packets out of it: without
      // it the line would show as connected with nothing passing. Other routes the tool
      // refuses are passed over; one that could not be journaled fails the build, so that a
      // data folder which takes no records is reported, not found out by a dead line.
      if (!endpointAddress.empty()) {
        Error err = t->addDirectRouteLocked(endpointAddress, *gateway);
        if (err.is(ErrorKind::NotJournaled)) return err;
        if (err && global) return Error::wrap("添加节点直连路由失败: ", err);
      }
      for (const std::string& address : hostAddresses) {
        if (address.empty() || t->hasDirectLocked(address)) continue;
        Error err = t->addDirectRouteLocked(address, *gateway);
        if (err.is(ErrorKind::NotJournaled)) return err;
      }
    }
    TRY(t->net_.setAdapterAddress(iface, params.address));
    if (global) {
      defaultsTried = true;
      TRY(t->net_.addDefaultRoutes(iface, ipv6));
      // A DNS change that could not be journaled is not made, and a global line without it
      // would leave every name query on the LAN: the build fails.
      TRY(t->net_.setAdapterDNS(iface, params.dns));
    }
    return {};
  };
  ScopeGuard dropHost(undoHost);
  t->net_.beginBatch();
  Error hostErr = configureHost();
  if (hostErr) {
    t->net_.dropBatch();
  } else if (t->net_.runBatch()) {
    undoHost();
    hostErr = configureHost();
  }
  if (hostErr) return hostErr;
  t->ipv6Routes_ = global && ipv6.adapter;

  dropHost.disarm();
  closeEngine.disarm();
  restoreBlock.disarm();
  return t;
}

// Does not call Close, so the owner must do so before dropping the last reference, or the routes
// and DNS settings stay on the host.
Tunnel::~Tunnel() = default;

bool Tunnel::hasDirect(const std::string& address) const {
  std::lock_guard lock(mu_);
  return hasDirectLocked(address);
}

// The caller must hold mu_, or be the sole user of the object as startTunnel is.
bool Tunnel::hasDirectLocked(const std::string& address) const {
  return std::find(direct_.begin(), direct_.end(), address) != direct_.end();
}

std::string Tunnel::iface() const {
  std::lock_guard lock(mu_);
  return iface_;
}

std::vector<std::string> Tunnel::direct() const {
  std::lock_guard lock(mu_);
  return direct_;
}

// Does not look for duplicates; callers check hasDirectLocked first. The address is listed only
// once its route exists.
Error Tunnel::addDirectRouteLocked(const std::string& address, const DefaultRoute& via) {
  TRY(net_.addHostRoute(address, via));
  direct_.push_back(address);
  return {};
}

// Returns the address only if this call added its route. An existing route, a host name or a
// failure gives an empty string, so a caller rolling back removes just what it added and not a
// route that was already in use.
std::string Tunnel::pinEndpointRouteLocked(const std::string& endpoint) {
  const std::string address = endpointIP(endpoint);
  if (address.empty() || hasDirectLocked(address)) return {};
  Result<DefaultRoute> gateway = net_.defaultGateway();
  if (!gateway.ok() || addDirectRouteLocked(address, *gateway)) return {};
  return address;
}

void Tunnel::dropOldEndpointRouteLocked(const std::string& oldEndpoint,
                                        const std::string& newEndpoint) {
  // Addresses are compared without ports: if only the port changes, the route is still needed and
  // stays.
  const std::string oldIP = endpointIP(oldEndpoint);
  if (!oldIP.empty() && oldIP != endpointIP(newEndpoint)) dropDirectRouteLocked(oldIP);
}

Error Tunnel::shieldEndpointLocked(const std::string& endpoint) {
  if (!block_) return {};
  FirewallFacts facts = facts_;
  facts.endpoint = endpoint;
  TRY(block_->apply(firewallPolicy(facts)));
  facts_ = facts;
  return {};
}

// The entry leaves direct_ even if the route could not be deleted, since delHostRoute reports no
// failure.
void Tunnel::dropDirectRouteLocked(const std::string& address) {
  net_.delHostRoute(address);
  direct_ = removeString(direct_, address);
}

Error Tunnel::UpdateEndpoint(const std::string& newEndpoint, const std::string& oldEndpoint) {
  std::lock_guard lock(mu_);
  if (closed_ || newEndpoint == endpoint_) return {};
  std::string nodeHex = TRY(b64ToHex(nodePub_));
  std::lock_guard hostLock(hostChanges());
  const std::string previous = endpoint_;
  TRY(shieldEndpointLocked(newEndpoint));
  const std::string pinned = pinEndpointRouteLocked(newEndpoint);
  if (Error err = dev_->ipcSet(endpointConfig(nodeHex, newEndpoint))) {
    if (!pinned.empty()) dropDirectRouteLocked(pinned);
    (void)shieldEndpointLocked(previous);
    return err;
  }
  dropOldEndpointRouteLocked(oldEndpoint, newEndpoint);
  endpoint_ = newEndpoint;
  return {};
}

Error Tunnel::Reconfigure(const TunnelParameters& params) {
  std::lock_guard lock(mu_);
  if (closed_) return Error("隧道已关闭");
  std::string nodeHex = TRY(b64ToHex(params.nodePublicKey));
  std::lock_guard hostLock(hostChanges());
  if (Error err = shieldEndpointLocked(params.endpoint)) return Error::wrap("更新对端失败: ", err);
  const std::string pinned = pinEndpointRouteLocked(params.endpoint);
  const long long since = wallSeconds();
  if (Error err = dev_->ipcSet(peerConfig(nodeHex, params.endpoint))) {
    if (!pinned.empty()) dropDirectRouteLocked(pinned);
    (void)shieldEndpointLocked(endpoint_);
    return Error::wrap("更新对端失败: ", err);
  }
  peerSince_ = since;
  dropOldEndpointRouteLocked(endpoint_, params.endpoint);
  nodePub_ = params.nodePublicKey;
  endpoint_ = params.endpoint;
  return net_.setAdapterAddress(iface_, params.address);
}

bool Tunnel::repairHostRoutesLocked() {
  bool repaired = false;
  for (const std::string& address : direct_) {
    Result<bool> present = net_.hasHostRoute(address, gateway_);
    if (present.ok() && *present) continue;
    // Not there, or it cannot be told: put it back through the gateway. One that fails stays
    // missing and is tried again at the next call.
    if (!net_.repinHostRoute(address, gateway_)) repaired = true;
  }
  return repaired;
}

bool Tunnel::Rejoin(bool handshakeAnyway) {
  std::lock_guard lock(mu_);
  if (closed_) return false;
  Result<DefaultRoute> gateway = net_.defaultGateway();
  if (!gateway.ok()) return false;
  const bool moved = *gateway != gateway_;
  bool repaired = false;
  {
    std::lock_guard hostLock(hostChanges());
    if (moved) {
      // The new gateway is taken only once every route goes through it: one the system
      // refused is tried again at the next call, never taken as done.
      bool all = true;
      for (const std::string& address : direct_)
        if (net_.repinHostRoute(address, *gateway)) all = false;
      if (all) gateway_ = *gateway;
    } else {
      // The same gateway after a link went down and came back (Wi-Fi out of range, a cable
      // replugged): the kernel dropped every route through that link, ours among them, and
      // without them the endpoint's packets would go into the tunnel itself.
      repaired = repairHostRoutesLocked();
    }
  }
  if (!moved && !repaired && !handshakeAnyway) return false;
  Result<std::string> nodeHex = b64ToHex(nodePub_);
  if (nodeHex.ok()) {
    peerSince_ = wallSeconds();
    (void)dev_->ipcSet(peerConfig(*nodeHex, endpoint_));
  }
  return true;
}

// Rounded down to match the engine's whole-second handshake time: a peer installed at 100.9 gets
// 100, so a handshake reported as 100 still counts.
long long Tunnel::wallSeconds() const {
  return std::chrono::floor<std::chrono::seconds>(clock_.wallNow().time_since_epoch()).count();
}

// A zero or negative timeout returns false without looking at the counters, and a stop request
// ends the wait early with false.
bool Tunnel::WaitHandshake(std::chrono::nanoseconds timeout, std::stop_token stop) {
  const Clock::TimePoint deadline = clock_.now() + timeout;
  while (clock_.now() < deadline) {
    long long since;
    {
      std::lock_guard lock(mu_);
      since = peerSince_;
    }
    // A replacement meanwhile only moves `since` on: the counters are always the newest peer's.
    TunnelStats stats = tunnelStats();
    // Zero means that no handshake has happened yet.
    if (stats.valid && stats.lastHandshake > 0 && stats.lastHandshake >= since) return true;
    if (!clock_.sleepFor(kHandshakePoll, stop)) return false;
  }
  return false;
}

TunnelStats Tunnel::tunnelStats() {
  wg::Device* dev = nullptr;
  {
    std::lock_guard lock(mu_);
    if (closed_ || !dev_) return {};
    // The pointer outlives the lock because Close closes the engine but keeps dev_. The query runs
    // without mu_, so it does not hold up other calls.
    dev = dev_.get();
  }
  Result<std::string> state = dev->ipcGet();
  if (!state.ok()) return {};
  return parseTunnelStats(*state);
}

Error Tunnel::engineFailure() const { return dev_->failure(); }

// A key that is absent leaves its field untouched, and valid is set even for empty text. If a key
// occurs twice, the last one wins.
TunnelStats parseTunnelStats(std::string_view state) {
  TunnelStats stats;
  stats.valid = true;
  const std::pair<std::string_view, long long*> keys[] = {
      {"last_handshake_time_sec=", &stats.lastHandshake},
      {"rx_bytes=", &stats.rxBytes},
      {"tx_bytes=", &stats.txBytes},
  };
  for (const std::string& raw : split(state, "\n")) {
    const std::string line = trimSpace(raw);
    for (const auto& [key, value] : keys) {
      if (!std::string_view(line).starts_with(key)) continue;
      // An unreadable number counts as zero, so "rx_bytes=abc" gives 0.
      if (!parseDecimal(std::string_view(line).substr(key.size()), *value)) *value = 0;
    }
  }
  return stats;
}

void Tunnel::Close(bool keepBlock) {
  std::vector<std::string> direct;
  std::string iface;
  bool global = false, ipv6 = false;
  DefaultRoute gateway;
  HostBlock* block = nullptr;
  {
    std::lock_guard lock(mu_);
    if (closed_) return;
    closed_ = true;
    direct = direct_;
    iface = iface_;
    global = global_;
    ipv6 = ipv6Routes_;
    gateway = gateway_;
    block = block_;
  }
  std::lock_guard hostLock(hostChanges());
  net_.beginBatch();
  if (global) {
    net_.delDefaultRoutes(iface, ipv6);
    net_.resetAdapterDNS(iface);
  }
  for (const std::string& address : direct) net_.delHostRoute(address, &gateway);
  net_.runBatchIgnoringFailures();
  dev_->close();
  // Last: until the routes are back, the block is what keeps the traffic in.
  if (block && !keepBlock) block->lift();
}

// Converts a Base64 key to the 64 lower-case hex digits the engine's configuration takes, ignoring
// surrounding white space.
Result<std::string> b64ToHex(std::string_view key) {
  std::string bytes = TRY(base64Decode(trimSpace(key)));
  if (bytes.size() != 32) return Error("密钥长度不是 32 字节");
  static const char digits[] = "0123456789abcdef";
  std::string hex;
  hex.reserve(64);
  // Unsigned, because a negative char would make the shift yield a negative index. Byte 0xaf gives
  // digits[10] and digits[15], "af".
  for (unsigned char b : bytes) {
    hex += digits[b >> 4];
    hex += digits[b & 0x0f];
  }
  return hex;
}

std::string endpointIP(std::string_view endpoint) {
  std::string host, port;
  if (!splitHostPort(endpoint, host, port) || !isIPLiteral(host)) return "";
  return host;
}

std::vector<std::string> removeString(const std::vector<std::string>& list, const std::string& s) {
  std::vector<std::string> out;
  for (const std::string& item : list)
    if (item != s) out.push_back(item);
  return out;
}
