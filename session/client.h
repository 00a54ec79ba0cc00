#pragma once
// The session engine: turns an account into a running VPN session and back. Connect logs in,
// starts the tunnel with host routes that keep the control server and the direct hosts
// outside it, and starts the session's background tasks (long-poll, watchdog, latency probe,
// timed switch); Disconnect stops them, closes the tunnel and releases the line.

#include <chrono>
#include <condition_variable>
#include <cstdarg>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "api/operations.h"
#include "base/clock.h"
#include "base/error.h"
#include "base/log_sink.h"
#include "platform/process.h"
#include "session/exit_tracker.h"
#include "session/rotation.h"
#include "tunnel/parameters.h"

// The tunnel as the session uses it.
struct TunnelCounters {
  long long lastHandshakeUnix = 0;  // 0: never
  long long rxBytes = 0;
  long long txBytes = 0;
  bool valid = false;
};
class SessionTunnel {
 public:
  virtual ~SessionTunnel() = default;
  virtual Error UpdateEndpoint(const std::string& newEndpoint, const std::string& oldEndpoint) = 0;
  virtual Error Reconfigure(const TunnelParameters& params) = 0;
  // True as soon as a handshake completes after the call began; false at the time-out or as
  // soon as stop is requested.
  virtual bool WaitHandshake(std::chrono::nanoseconds timeout, std::stop_token stop) = 0;
  virtual TunnelCounters stats() = 0;
  // Why the tunnel has stopped carrying packets for good (its adapter went away, its socket
  // failed); no error while it works. Keepalives can keep the counters moving on such a tunnel,
  // so the watchdog asks this first.
  virtual Error failure() { return {}; }
  virtual void Close() = 0;  // a second call does nothing
  // As Close, but the block that keeps traffic from leaving outside the tunnel stays in place
  // (the kill switch). A tunnel without a block just closes.
  virtual void CloseKeepingBlock() { Close(); }
  // Follows a change of the physical network (host routes moved to a new default gateway, a
  // fresh handshake), or only starts a fresh handshake when handshakeAnyway; true when it did
  // anything.
  virtual bool Rejoin(bool handshakeAnyway) {
    (void)handshakeAnyway;
    return false;
  }
};

// The tunnel's part of the control server's record: its node, endpoint, address and DNS.
TunnelParameters tunnelParameters(const TunnelConfig& record);

struct KeyPairText {
  std::string privateKey;  // standard Base64
  std::string publicKey;
};

// Everything the session reaches outside itself. The real one talks to the control server,
// the tunnel and the system; tests put fakes in its place. The calls to the control server take
// the stop signal of the connect or session they serve: once it is requested they end at once
// (with an error), whatever the server does. The logout takes none: it is owed.
struct SessionEnvironment {
  Clock* clock = nullptr;
  CommandRunner* runner = nullptr;  // ping
  std::function<Result<KeyPairText>(const std::string& account)> loadOrCreateKey;
  std::function<Result<TunnelConfig>(const std::string& center, const std::string& account,
                                     const std::string& password, const std::string& publicKey,
                                     const std::string& city, std::stop_token stop)>
      login;
  std::function<Result<TunnelConfig>(const std::string& center, const std::string& sessionID,
                                     const std::string& city, std::stop_token stop)>
      switchLine;
  std::function<Result<TunnelConfig>(const std::string& center, const std::string& sessionID,
                                     long long version, int timeoutSeconds, std::stop_token stop)>
      wait;
  std::function<Error(const std::string& center, const std::string& sessionID)> logout;
  std::function<std::vector<std::string>(const std::string& center)> centerIPs;
  std::function<std::vector<std::string>(const std::vector<std::string>& hosts)> resolveHosts;
  std::function<Result<std::shared_ptr<SessionTunnel>>(
      const TunnelParameters& params, const std::string& privateKey, bool global,
      const std::vector<std::string>& hostRoutes, const TunnelShield& shield)>
      startTunnel;
  // The block a global tunnel leaves in place when the kill switch keeps it: whether one is in
  // place, and lifting it. Empty: this build has none.
  std::function<bool()> blockActive;
  std::function<void()> liftBlock;
  // The file log: every session message is also written there, already formatted.
  std::function<void(const std::string& line)> fileLog;
  // The exit check: the address the URL names as the caller's (api/exit_check.h). Empty: no
  // check in this build.
  std::function<Result<std::string>(const std::string& url, std::stop_token stop)> checkExit;
  // The journal of sessions held open at the control server, so a run that ends without its
  // logout has them released by the next start: a session is remembered as soon as its login
  // returns (before the host is touched) and forgotten once its logout went through or the
  // server no longer has it. Optional; failures are the journal's own.
  std::function<void(const std::string& sessionID)> rememberSession;
  std::function<void(const std::string& sessionID)> forgetSession;
};

// The session's lifecycle. Connect leaves Idle for Connecting and ends in Connected or, on
// failure or cancellation, in Idle; Disconnect goes through Disconnecting back to Idle.
enum class SessionState { Idle, Connecting, Connected, Disconnecting };

// How a disconnect leaves the host. Restore: as before the session. KeepBlock: with the kill
// switch on, the block stays (the window's city change, between two sessions); otherwise as
// Restore.
enum class DisconnectMode { Restore, KeepBlock };

class Client {
 public:
  // A new idle client; a missing log sink is replaced by one that does nothing.
  static std::shared_ptr<Client> NewClient(std::string center, bool global, LogSink onLog,
                                           SessionEnvironment env);
  // Disconnects a live session (its teardown and the logout it owes), then stops and joins
  // every task. Never call it from one of the client's tasks or callbacks.
  ~Client();

  void SetCity(std::string code);
  void SetAutoSwitch(long long minutes);
  void SetDirectHosts(std::vector<std::string> hosts);
  // On (the default): when the line goes down on its own (the control server ended the
  // session, the watchdog gave up), a global session keeps the block, so nothing leaves with
  // the real address until LiftBlock or the next connection. Off: the host is restored at once.
  void SetKillSwitch(bool on);
  // The block lets the LAN's private ranges pass (never DNS).
  void SetAllowLan(bool on);
  void SetCallbacks(std::function<void(const TunnelConfig&)> onInfo,
                    std::function<void(const Error&)> onErr);

  // Blocks through login and tunnel start; errors: "已经连接" unless Idle (or begun, below),
  // the key pair's error, the cleaned login error, the tunnel's error (after which the new
  // session is released), or kind Cancelled when a Disconnect cancelled it (whatever it had
  // built is rolled back and a line already taken released).
  Error Connect(const std::string& account, const std::string& password);
  // For an owner that decides to connect on one thread and connects on a task: moves an idle
  // client to Connecting at once, for the Connect that follows, so a Disconnect in between is
  // not lost on an idle client. Such a Disconnect returns at once, and that Connect then
  // returns kind Cancelled without doing anything. False (nothing done) unless idle.
  bool BeginConnect();
  std::optional<TunnelConfig> Connected();
  SessionState state();
  // Ends the session if there is one: tasks stopped, tunnel closed, then the line released,
  // and the session's tasks joined. During Connecting it cancels the connect and waits for its
  // roll-back. Returns when the client is idle; called from one of the session's own tasks
  // while another caller tears the session down, it returns at once.
  void Disconnect(DisconnectMode mode = DisconnectMode::Restore);
  // Whether the block of a line that went down is in place (the kill switch holds it).
  bool Blocked();
  // Lifts a block left in place, when no session is being set up or running (a teardown under
  // way is waited for): the host is as before. Logs one line when there was one.
  void LiftBlock();
  // Asks the control server for a new line and moves the tunnel to it.
  Error Switch();
  // The system's network changed, or it woke from sleep (resumed): a connected tunnel follows
  // the new default route, with a fresh handshake after a wake in any case. Logs one line when
  // the tunnel did anything. Any thread; nothing happens while not connected.
  void NetworkChanged(bool resumed);

  // The exit identity (session/exit_tracker.h): history, no reuse and the exit check, from the
  // next Connect on; and the exit as it stands, with onChecked told after every check.
  void SetExitOptions(ExitOptions options);
  void SetOnExitChecked(std::function<void(const ExitView&)> onChecked);
  ExitView Exit();
  // The timed switch (session/rotation.h): an upper bound for a random interval, effective
  // from the next interval; a hold that stops the countdown (kept across sessions) and the
  // time left, none while no timed switch runs.
  void SetAutoSwitchMax(long long minutes);
  void SetHold(bool on);
  bool Held();
  std::optional<std::chrono::seconds> NextSwitchIn();

  // The longest timed-switch period in minutes (ten years): longer periods are capped so the
  // deadline arithmetic stays inside the clock's 64-bit range.
  static constexpr long long kMaxAutoSwitchMinutes = kMaxSwitchMinutes;

  // The session's log: to the sink, then to the file log.
  void logf(const char* format, ...) NORVANE_PRINTF(2, 3);
  // The error's text with the control server's address hidden; only the text survives.
  static Error cleanErr(const Error& error);

 private:
  Client(std::string center, bool global, LogSink onLog, SessionEnvironment env);

  // One session's identity: results of a session that is no longer current are dropped.
  struct Session {
    std::stop_source stop;
    unsigned long long id = 0;
  };
  struct Task {
    unsigned long long sessionId = 0;
    std::jthread thread;
  };
  // What Disconnect takes from a connected client.
  struct Taken {
    TunnelConfig config;
    std::shared_ptr<SessionTunnel> tunnel;
    Session session;
  };

  void emitInfo(const TunnelConfig& config);
  // Stores config as the one in effect when the session id is still current.
  bool storeIfCurrent(unsigned long long sessionId, const TunnelConfig& config);
  bool isCurrent(unsigned long long sessionId);
  // Ends the session from inside, unless it was already taken: the tasks are stopped and the
  // tunnel closed, then onErr hears the error (so an owner that connects again never builds
  // over the old teardown), then the line is released.
  void endFromInside(unsigned long long sessionId, const Error& error);
  // Connected to Disconnecting: takes the session's fields. mu_ held.
  Taken takeLocked();
  // Stops the tasks and closes the tunnel of a taken session; the block stays with keepBlock
  // when the kill switch is on.
  void closeTaken(Taken& taken, bool keepBlock);
  // Releases the line, joins the session's other tasks and makes the client idle.
  void finishTaken(Taken& taken);
  // Whether the calling thread is one of this client's tasks.
  bool onOwnTask() const;
  // Joins tasks of sessions that have ended (all but the calling thread). mu_ not held.
  void joinEndedTasks();

  // The loops take the time their task was started, so their first tick does not depend on
  // how soon the thread gets to run.
  void waitLoop(std::stop_token stop, unsigned long long sessionId);
  void watchdogLoop(std::stop_token stop, unsigned long long sessionId, Clock::TimePoint started);
  void latencyLoop(std::stop_token stop, unsigned long long sessionId, Clock::TimePoint started);
  void autoSwitchLoop(std::stop_token stop, unsigned long long timer);
  // Each new exit of the session in turn: switched away when used too recently, checked,
  // written to the history (session/exits.cpp).
  void exitLoop(std::stop_token stop, unsigned long long sessionId);
  TunnelConfig avoidReuse(std::stop_token stop, TunnelConfig config, ExitVia via,
                          const ExitOptions& options);
  std::string checkExit(std::stop_token stop, const std::string& url, const std::string& assigned);
  // Switch, told how it came; with followUp the new exit is queued for the exit task (which
  // switches with followUp false when it goes on with the new exit itself).
  Result<TunnelConfig> switchLine(ExitVia via, bool followUp);

  const std::string center_;
  const bool global_;
  LogSink onLog_;
  SessionEnvironment env_;

  std::mutex mu_;
  std::condition_variable stateChanged_;  // notified on every change of state_
  SessionState state_ = SessionState::Idle;
  std::stop_source connectStop_;  // of the running Connect; requested by Disconnect
  bool connectBegun_ = false;     // Connecting by BeginConnect; no Connect runs yet
  bool begunCancelled_ = false;   // a Disconnect came between BeginConnect and Connect
  std::string city_;
  long long autoMin_ = 0;
  bool killSwitch_ = true;
  bool allowLan_ = false;
  std::optional<TunnelConfig> cfg_;
  std::shared_ptr<SessionTunnel> tun_;
  long long version_ = 0;
  std::vector<std::string> direct_;
  std::optional<Session> session_;
  unsigned long long nextSessionId_ = 1;
  std::function<void(const TunnelConfig&)> onInfo_;
  std::function<void(const Error&)> onErr_;
  std::vector<Task> tasks_;  // not joined yet; a session's own are joined as it ends

  // Each with its own lock, never taken with mu_ held.
  ExitTracker exits_;
  Rotation rotation_;
};
