#pragma once
// The client's one WireGuard tunnel: the virtual adapter "vpnclient", the user-space engine
// that carries its packets to the exit node, and the host configuration (address, MTU, host
// routes and, for a global tunnel, the half-default routes and DNS) that sends the machine's
// IPv4 traffic through it (and, where the adapter has IPv6, keeps IPv6 from going anywhere
// else).
//
// Locking: mu is the tunnel's own lock. UpdateEndpoint and Reconfigure hold it for their whole
// run, engine call and host commands included, so tunnel changes never interleave. Close and
// tunnelStats hold it only to read and mark fields. Besides, the host's network is changed by
// one tunnel at a time, process-wide: a build (startTunnel, roll-back included), a teardown
// (Close) and the host part of UpdateEndpoint and Reconfigure each run under one process-wide
// lock, taken after mu where both are held.

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/error.h"
#include "tunnel/firewall.h"
#include "tunnel/netcfg.h"
#include "tunnel/parameters.h"
#include "tunnel/wintun_provision.h"
#include "wg/conn/bind.h"
#include "wg/device.h"
#include "wg/tun/tun.h"

// What a tunnel is built with besides its parameters.
struct TunnelEnvironment {
  HostNetwork* net = nullptr;
  // The process's block. A global tunnel puts its policy in place before the engine sends
  // anything and keeps it while it lives; none when null.
  HostBlock* block = nullptr;
  TunnelShield shield;  // what the block lets pass besides the tunnel and its endpoint
  Clock* clock = &systemClock();
  // Makes the driver available before the adapter is created; its error is returned
  // unchanged. Skipped when empty.
  std::function<Error()> ensureDriver = ensureWintun;
  std::function<Result<std::unique_ptr<wg::Tun>>(std::string_view name, int mtu)> createTun =
      wg::createTun;
  // What the system lacks when the adapter cannot be made; it replaces the usual hints.
  std::function<std::string()> missingDriverUpdate = ::missingDriverUpdate;
  std::function<std::unique_ptr<wg::Bind>()> createBind = wg::createUdpBind;
  // Where the engine's error lines (prefixed "wg ") go; standard error when empty.
  wg::Logger::Sink engineLog;
};

struct TunnelStats {
  long long lastHandshake = 0;  // Unix seconds of the last completed handshake; 0: none yet
  long long rxBytes = 0;
  long long txBytes = 0;
  bool valid = false;
};

class Tunnel {
 public:
  // Points the peer at newEndpoint and moves the endpoint's host route from the address of
  // oldEndpoint to the new one. Success without effect when closed or already there. Errors:
  // the stored node key's conversion error or the engine's, both unchanged (nothing changed).
  Error UpdateEndpoint(const std::string& newEndpoint, const std::string& oldEndpoint);
  // Replaces the peer with params' node (a fresh handshake follows), moves the endpoint's
  // host route and re-addresses the adapter with params.address. Errors: "隧道已关闭"; the
  // node key's conversion error; "更新对端失败: %w" (nothing changed); the address or MTU
  // error (the peer and its route already replaced).
  Error Reconfigure(const TunnelParameters& params);
  // True as soon as the peer in place has completed a handshake since it was put there (by
  // the build, Reconfigure or a Rejoin that replaced it; compared in whole seconds), even
  // when that happened before the call: the handshake a replacement starts often completes
  // while the host commands after it still run. False once timeout has passed or stop is
  // requested. Polls every 300 ms through the clock.
  bool WaitHandshake(std::chrono::nanoseconds timeout, std::stop_token stop = {});
  // The engine's counters; not valid when closed or when the engine cannot be asked.
  TunnelStats tunnelStats();
  // Why the engine has stopped carrying packets for good (its adapter or socket failed);
  // no error while it works. Such a tunnel stays broken until it is closed and rebuilt.
  Error engineFailure() const;
  // Follows a change of the physical network. When the default gateway is no longer the one
  // the host routes go through, they are moved to the new one; with the same gateway, host
  // routes that are no longer in the routing table (their link went down and came back) are
  // put back, and one that cannot be is tried again at the next call. Then, after a move or a
  // repair, or when asked (a wake from sleep), the peer is replaced so that a fresh handshake
  // tells the exit node the new source address at once. True when it did any of these; false
  // when closed, nothing changed, or no gateway is found.
  bool Rejoin(bool handshakeAnyway);
  // Removes the half-default routes and DNS (global only), then the host routes, then closes
  // the engine and the adapter, and last lifts the block, unless keepBlock: then the block
  // stays after the tunnel has gone (the kill switch), until HostBlock::lift or the next
  // tunnel's policy. Only the first call does anything.
  void Close(bool keepBlock = false);

  // Whether this tunnel owns a host route for address.
  bool hasDirect(const std::string& address) const;
  std::string iface() const;
  std::vector<std::string> direct() const;

  ~Tunnel();

 private:
  friend Result<std::shared_ptr<Tunnel>> startTunnel(const TunnelEnvironment& env,
                                                     const TunnelParameters& params,
                                                     const std::string& privateKey, bool global,
                                                     const std::vector<std::string>& hostAddresses);
  Tunnel(HostNetwork& net, Clock& clock) : net_(net), clock_(clock) {}
  long long wallSeconds() const;
  bool hasDirectLocked(const std::string& address) const;
  Error addDirectRouteLocked(const std::string& address, const DefaultRoute& via);
  // The endpoint's host route comes before the engine is pointed at it: with the half-default
  // routes in place, a handshake sent to an address without its route would go into the
  // tunnel itself, and the engine tries again only after the rekey time-out. Returns the
  // address it added a route for (empty when none was needed or it failed).
  std::string pinEndpointRouteLocked(const std::string& endpoint);
  // Drops the old endpoint's host route once the engine has left it.
  void dropOldEndpointRouteLocked(const std::string& oldEndpoint, const std::string& newEndpoint);
  void dropDirectRouteLocked(const std::string& address);
  // Puts the block's policy for endpoint in place (global tunnels with a block only), before the
  // engine is pointed there: the old endpoint's permit goes, the new one's comes.
  Error shieldEndpointLocked(const std::string& endpoint);
  // Puts back the host routes through gateway_ that the routing table no longer holds; true
  // when it put any back. Called with the host-change lock held.
  bool repairHostRoutesLocked();

  HostNetwork& net_;
  Clock& clock_;
  HostBlock* block_ = nullptr;
  FirewallFacts facts_;              // the block's facts; the endpoint follows the peer
  std::unique_ptr<wg::Device> dev_;  // kept until destruction so tunnelStats may use it unlocked
  mutable std::mutex mu_;
  std::string iface_;
  std::string nodePub_;
  bool global_ = false;
  std::string endpoint_;
  DefaultRoute gateway_;     // the route the host routes go through
  bool ipv6Routes_ = false;  // the IPv6 half-default routes were asked for
  std::vector<std::string> direct_;
  long long peerSince_ = 0;  // wall-clock Unix seconds when the peer in place was configured
  bool closed_ = false;
};

// Builds the whole tunnel for params with the client's private key (Base64). hostAddresses
// (IPv4 texts) keep using the physical gateway, as does the endpoint's address. On error no
// part of the tunnel remains. Errors: ensureDriver's; "私钥格式错误: %w"; "节点公钥格式错误: %w";
// "创建虚拟网卡失败: %v（…）" for the adapter; "创建 WireGuard 引擎失败: %w" for the engine's own
// set-up; "下发 WireGuard 配置失败: %w"; "启动 WireGuard 失败: %w";
// "添加节点直连路由失败: %w" when a global tunnel would carry its own traffic to the endpoint
// (no default route to keep the endpoint's address outside it, or its host route refused);
// "启用防泄露防火墙失败: %w" when the block cannot be put in place; "无法写入数据目录 …" when a
// host route or the DNS change could not be journaled (neither is made then); the host
// configuration's address, MTU and half-default route errors unchanged. A block in place before the
// call (a line that went down under the kill switch) is in place again after a failure.
Result<std::shared_ptr<Tunnel>> startTunnel(const TunnelEnvironment& env,
                                            const TunnelParameters& params,
                                            const std::string& privateKey, bool global,
                                            const std::vector<std::string>& hostAddresses);

// The three counters from the engine's "get" text; a later line overrides an earlier one and
// a value that is not a decimal number counts as 0. Always valid.
TunnelStats parseTunnelStats(std::string_view state);

// The engine's configuration texts: creation, peer replacement and endpoint move. Keys are in
// hex.
std::string creationConfig(const std::string& privateHex, const std::string& nodeHex,
                           const std::string& endpoint);
std::string peerConfig(const std::string& nodeHex, const std::string& endpoint);
std::string endpointConfig(const std::string& nodeHex, const std::string& endpoint);

// A 32-byte key in standard Base64 (surrounding white space allowed) as 64 lowercase hex
// digits. Fails with the decoder's error or "密钥长度不是 32 字节".
Result<std::string> b64ToHex(std::string_view key);

// The address part of an endpoint text ("198.51.100.21:51820" → "198.51.100.21",
// "[2001:db8::1]:51820" → "2001:db8::1") when it is a literal IP address; "" for a host name,
// a zone, or a text that does not split into host and port.
std::string endpointIP(std::string_view endpoint);

// list without the elements equal to s, order kept.
std::vector<std::string> removeString(const std::vector<std::string>& list, const std::string& s);
