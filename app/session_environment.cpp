/*
 * Connects the session client to the real system by filling a SessionEnvironment with callbacks
 * for the control server, keys, tunnel, block and logs. The host network and the block are
 * function-local statics, created on first use and shared by the tunnels started here, while each
 * start gets its own adapter around a new Tunnel. The callbacks fetch these shared objects when
 * they run, so building the environment does not create them.
 */
#include "app/session_environment.h"

#include "api/exit_check.h"
#include "api/keys.h"
#include "api/operations.h"
#include "app/log.h"
#include "app/session_journal.h"
#include "app/settings.h"
#include "app/startup.h"
#include "tunnel/tunnel.h"

namespace {

// The running tunnel as the session uses it.
class SessionTunnelAdapter final : public SessionTunnel {
 public:
  // Shares ownership, so the Tunnel stays alive at least as long as the adapter the session holds.
  explicit SessionTunnelAdapter(std::shared_ptr<Tunnel> tunnel) : tunnel_(std::move(tunnel)) {}
  Error UpdateEndpoint(const std::string& newEndpoint, const std::string& oldEndpoint) override {
    return tunnel_->UpdateEndpoint(newEndpoint, oldEndpoint);
  }
  Error Reconfigure(const TunnelParameters& params) override {
    return tunnel_->Reconfigure(params);
  }
  bool WaitHandshake(std::chrono::nanoseconds timeout, std::stop_token stop) override {
    return tunnel_->WaitHandshake(timeout, stop);
  }
  TunnelCounters stats() override {
    TunnelStats s = tunnel_->tunnelStats();
    // Filled by position: the order must follow the fields of TunnelCounters.
    return {s.lastHandshake, s.rxBytes, s.txBytes, s.valid};
  }
  Error failure() override { return tunnel_->engineFailure(); }
  void Close() override { tunnel_->Close(); }
  // The argument is what separates this from a plain Close: the tunnel goes, the block stays.
  void CloseKeepingBlock() override { tunnel_->Close(true); }
  bool Rejoin(bool handshakeAnyway) override { return tunnel_->Rejoin(handshakeAnyway); }

 private:
  std::shared_ptr<Tunnel> tunnel_;
};

// The host network and its journal live as long as the process: tunnels of every session
// share them, one at a time.
HostNetwork& hostNetwork() {
  // Must be declared before net, which is handed a reference to it; statics are destroyed in
  // reverse order, so the journal outlives the network.
  static FileRouteJournal journal;
  static std::unique_ptr<HostNetwork> net =
      newHostNetwork(systemRunner(), journal, dataDir(),
                     [](const std::string& line) { stdLogf("%s", line.c_str()); });
  return *net;
}

}  // namespace

HostBlock& hostBlock() {
  // Declared before block for the same reason: block is built on this firewall and must be
  // destroyed first.
  static std::unique_ptr<Firewall> firewall = newHostFirewall(systemRunner());
  static HostBlock block(*firewall);
  return block;
}

// Also installs the process-wide driver log, so calling it has an effect beyond the returned
// value.
SessionEnvironment realSessionEnvironment() {
  // The driver's own lines (why an adapter could not be made, the driver's version) join the
  // engine's in the standard log.
  setDriverLog([](const std::string& line) { standardLog().print(line); });
  SessionEnvironment env;
  env.clock = &systemClock();
  env.runner = &systemRunner();
  env.loadOrCreateKey = [](const std::string& account) -> Result<KeyPairText> {
    // The data directory is resolved on each call. The key pair is copied into the session's own
    // type, and an error is passed on unchanged.
    auto keys = loadOrCreateKey(dataDir(), account);
    if (!keys.ok()) return keys.error();
    return KeyPairText{keys->privateKey, keys->publicKey};
  };
  env.login = [](const std::string& center, const std::string& account, const std::string& password,
                 const std::string& publicKey, const std::string& city,
                 std::stop_token) { return apiLogin(center, account, password, publicKey, city); };
  env.switchLine = [](const std::string& center, const std::string& sessionID,
                      const std::string& city,
                      std::stop_token stop) { return apiSwitch(center, sessionID, city, stop); };
  env.wait = [](const std::string& center, const std::string& sessionID, long long version,
                int timeoutSeconds, std::stop_token stop) {
    return apiWait(center, sessionID, version, timeoutSeconds, stop);
  };
  env.logout = [](const std::string& center, const std::string& sessionID) {
    return apiLogout(center, sessionID);
  };
  env.centerIPs = [](const std::string& center) {
    // The block's state is read at the moment of the call, since it can change between logins.
    return loginCenterIPs(center, hostBlock().active());
  };
  env.resolveHosts = [](const std::vector<std::string>& hosts) { return resolveHosts(hosts); };
  env.startTunnel = [](const TunnelParameters& params, const std::string& privateKey, bool global,
                       const std::vector<std::string>& hostRoutes,
                       const TunnelShield& shield) -> Result<std::shared_ptr<SessionTunnel>> {
    // Only the pointers in this local are shared; they refer to the process-wide statics and stay
    // valid after it is gone.
    TunnelEnvironment tenv;
    tenv.net = &hostNetwork();
    tenv.block = &hostBlock();
    tenv.shield = shield;
    // The engine's error lines join the standard log (client.log, and the console).
    tenv.engineLog = [](const std::string& line) { standardLog().print(line); };
    auto tunnel = startTunnel(tenv, params, privateKey, global, hostRoutes);
    if (!tunnel.ok()) return tunnel.error();
    // Moves the tunnel out of the result and returns it through the SessionTunnel interface, so
    // the session does not depend on Tunnel itself.
    return std::shared_ptr<SessionTunnel>(
        std::make_shared<SessionTunnelAdapter>(std::move(tunnel).value()));
  };
  // Both callbacks act on the same block the tunnels receive, so the session sees and lifts what a
  // closed tunnel left in place.
  env.blockActive = [] { return hostBlock().active(); };
  env.liftBlock = [] { hostBlock().lift(); };
  env.fileLog = [](const std::string& line) { fileLogMessage(line); };
  env.checkExit = [](const std::string& url, std::stop_token stop) {
    return fetchExitAddress(url, stop);
  };
  // Supplies the two remaining callbacks, rememberSession and forgetSession, which keep open
  // sessions on disk for the next start to release.
  journalSessions(env);
  return env;
}
