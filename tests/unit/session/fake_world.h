/*
 * Fills a SessionEnvironment with lambdas, a fake tunnel and a fake command runner that share one
 * mutex-guarded state. A typical call notes itself, settles its behaviour, then takes the lock to
 * update the counts and build its answer. Held calls wait on one condition variable, and a test
 * reads the outcome as a copy of the counts. The lambdas, tunnels and runners point back into the
 * world, so it must outlive the clients that use them.
 */
#pragma once
// A world for session tests: a control server that grants lines, answers waits and takes
// logouts, and a host whose tunnels and host routes are counted. How each call behaves is
// fixed by the test or, with a seed, drawn at random per call. Every call notes the client it
// serves, so one made after that client was destroyed is caught.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/clock.h"
#include "base/strings.h"
#include "session/client.h"

namespace fake {

using namespace std::chrono_literals;

// The two holds differ in what follows a stop. HoldUntilStopped gives up and grants nothing, while
// HoldUntilReleased is deaf to the stop and grants its line even when the client no longer wants
// it.
enum class Login { Grant, Refuse, HoldUntilStopped, HoldUntilReleased };
enum class TunnelStart { Start, Fail, HoldUntilReleased };
enum class TunnelClose { Close, HoldUntilReleased };
// HoldOnClock answers "nothing new" when the poll's timeout has passed in simulated time; NoChange
// gives the same answer at once, so pacing the next poll is left to the client.
enum class Wait { HoldUntilStopped, HoldOnClock, NoChange, MovedEndpoint, Refuse, EndSession };
enum class Ping { Reply, HoldUntilStopped };

// Whether a client is gone: set once its destructor has returned.
struct Life {
  // Atomic because note() reads it without the lock, on whatever thread the call runs.
  std::atomic<bool> dead{false};
  std::string name;
};

class World {
 public:
  explicit World(FakeClock& clock) : clock_(clock) {}

  // Fixed behaviours (a test sets them before the calls).
  Login login = Login::Grant;
  TunnelStart tunnelStart = TunnelStart::Start;
  TunnelClose tunnelClose = TunnelClose::Close;  // not drawn at random
  Wait wait = Wait::HoldUntilStopped;
  Ping ping = Ping::Reply;
  // Has no effect once a seed is set: apply() then fails on a draw of one in four.
  bool failApply = false;  // UpdateEndpoint and Reconfigure fail
  // With a seed, every call draws its behaviour instead, and takes 0 to 2 ms of real time.
  void randomise(unsigned seed) {
    std::lock_guard g(mu_);
    rng_.emplace(seed);
  }

  // What happened, read under the world's lock through snapshot().
  struct Counts {
    int granted = 0;                  // lines handed out by login
    std::set<std::string> open;       // lines neither released by a logout nor ended by the server
    std::set<std::string> journaled;  // sessions remembered and not forgotten
    int tunnelsStarted = 0, tunnelsOpen = 0, maxTunnelsOpen = 0;
    // A multiset, so a route held by two tunnels at once is two entries, and closing one tunnel
    // leaves the other's in place.
    std::multiset<std::string> routes;  // host routes of the open tunnels
    int routeClashes = 0;               // a route added while another tunnel held it
    int polls = 0, applies = 0, loginsArrived = 0, tunnelsArrived = 0;
    int waitsEndedByStop = 0;
    int closesArrived = 0;                // tunnel closes begun (held ones included)
    int blocksKept = 0;                   // tunnels closed with CloseKeepingBlock
    std::vector<std::string> afterDeath;  // calls made for a destroyed client
    std::vector<std::string> history;     // lines, tunnels and their ends, in order
  };
  Counts snapshot() {
    std::lock_guard g(mu_);
    return counts_;
  }
  // Ends every hold of kind HoldUntilReleased begun so far (later ones hold again).
  void release() {
    std::lock_guard g(mu_);
    // A count and not a flag: a hold begun at 3 ends when it reads 4, while one begun after that
    // starts from 4 and waits for 5.
    ++releases_;
    cv_.notify_all();
  }
  // Blocks (in real time, up to a bound) until pred holds over the counts.
  bool awaitCounts(const std::function<bool(const Counts&)>& pred) {
    const auto until = std::chrono::steady_clock::now() + 30s;
    while (std::chrono::steady_clock::now() < until) {
      // pred works on a copy with the lock already dropped, so the calls under test go on while it
      // runs.
      if (pred(snapshot())) return true;
      std::this_thread::sleep_for(1ms);
    }
    return false;
  }

  // The surroundings of one client; life says when it is gone.
  SessionEnvironment env(std::shared_ptr<Life> life) {
    SessionEnvironment e;
    e.clock = &clock_;
    // The environment gets a bare pointer; the world keeps the runner itself in runners_.
    e.runner = &runnerFor(life);
    e.loadOrCreateKey = [this, life](const std::string&) -> Result<KeyPairText> {
      note(*life, "key");
      return KeyPairText{"cHJpdmF0ZQ==", "cHVibGlj"};
    };
    e.login = [this, life](const std::string&, const std::string&, const std::string&,
                           const std::string&, const std::string&,
                           std::stop_token stop) -> Result<TunnelConfig> {
      // note() and draw() lock mu_ themselves, and it is not recursive, so both must come before
      // the lock below.
      note(*life, "login");
      // Repeating a choice weights it: with a seed, four of seven logins are granted at once and
      // each other outcome has one chance in seven.
      Login mode = draw(login, {Login::Grant, Login::Grant, Login::Grant, Login::Grant,
                                Login::Refuse, Login::HoldUntilStopped, Login::HoldUntilReleased});
      std::unique_lock l(mu_);
      ++counts_.loginsArrived;
      if (mode == Login::Refuse) return Error("账号或密码错误");
      if (mode == Login::HoldUntilStopped) {
        holdLocked(l, stop, false);
        // Only a stop cancels. A hold that runs into its real-time bound falls through and grants
        // a line.
        if (stop.stop_requested()) return Error::of(ErrorKind::Cancelled, "request cancelled");
      }
      // The empty token keeps the client's stop out of it, so the line may be granted after a
      // disconnect and then has to be logged out.
      if (mode == Login::HoldUntilReleased) holdLocked(l, {}, true);
      auto line = grantLocked();
      counts_.history.push_back(life->name + " granted " + line->SessionID);
      return line;
    };
    e.switchLine = [this, life](const std::string&, const std::string& sessionID,
                                const std::string&, std::stop_token) -> Result<TunnelConfig> {
      note(*life, "switch");
      pause();
      std::lock_guard g(mu_);
      if (!counts_.open.count(sessionID)) return Error("会话不存在");
      // Without a seed the coin is never true, so a switch of an open session succeeds.
      if (coinLocked()) return Error("该城市暂无可用线路");
      // The session keeps its id while its version rises, from 1 to 2 on a first switch, and the
      // endpoint moves to another host.
      return lineLocked(sessionID, ++versions_[sessionID], "198.51.100.22:51820");
    };
    e.wait = [this, life](const std::string&, const std::string& sessionID, long long version,
                          int timeoutSeconds, std::stop_token stop) -> Result<TunnelConfig> {
      note(*life, "wait");
      Wait mode =
          draw(wait, {Wait::HoldUntilStopped, Wait::HoldOnClock, Wait::NoChange, Wait::NoChange,
                      Wait::MovedEndpoint, Wait::Refuse, Wait::EndSession, Wait::EndSession});
      std::unique_lock l(mu_);
      ++counts_.polls;
      switch (mode) {
        case Wait::HoldUntilStopped:
          holdLocked(l, stop, false);
          if (stop.stop_requested()) ++counts_.waitsEndedByStop;
          return Error::of(ErrorKind::Cancelled, "request cancelled");
        case Wait::HoldOnClock:
          // The predicate is never true, so a release() that wakes cv_ does not end this wait.
          clock_.waitUntil(l, cv_, clock_.now() + std::chrono::seconds(timeoutSeconds), stop,
                           [] { return false; });
          return lineLocked(sessionID, version, "198.51.100.21:51820");
        case Wait::NoChange:
          return lineLocked(sessionID, version, "198.51.100.21:51820");
        case Wait::MovedEndpoint:
          // The version rises with each such answer, and the port flips between 51821 and 51822
          // along with it.
          return lineLocked(sessionID, ++versions_[sessionID],
                            strformat("198.51.100.21:%lld", 51821 + versions_[sessionID] % 2));
        case Wait::Refuse:
          return Error("中心返回 HTTP 502");
        case Wait::EndSession:
          counts_.history.push_back(life->name + " ended by the server " + sessionID);
          // The server's end settles the line: it no longer counts as unreleased, and a later
          // logout of it gets an error. The journal entry stays until the client forgets the
          // session.
          counts_.open.erase(sessionID);
          return Error("会话不存在");
      }
      return Error("unreachable");
    };
    e.logout = [this, life](const std::string&, const std::string& sessionID) {
      note(*life, "logout");
      pause();
      std::lock_guard g(mu_);
      // Recorded before the check, so a logout of a line already gone shows in the history too.
      counts_.history.push_back(life->name + " logout " + sessionID);
      if (!counts_.open.erase(sessionID)) return Error("会话不存在");
      return Error();
    };
    e.centerIPs = [](const std::string&) { return std::vector<std::string>{"198.51.100.2"}; };
    e.resolveHosts = [](const std::vector<std::string>&) { return std::vector<std::string>{}; };
    e.startTunnel = [this, life](const TunnelParameters& params, const std::string&, bool,
                                 const std::vector<std::string>& hosts,
                                 const TunnelShield&) -> Result<std::shared_ptr<SessionTunnel>> {
      note(*life, "startTunnel");
      TunnelStart mode = draw(
          tunnelStart, {TunnelStart::Start, TunnelStart::Start, TunnelStart::Start,
                        TunnelStart::Start, TunnelStart::Fail, TunnelStart::HoldUntilReleased});
      std::unique_lock l(mu_);
      ++counts_.tunnelsArrived;
      if (mode == TunnelStart::Fail) return Error("创建虚拟网卡失败");
      // The arrival is already counted but no route or open tunnel is, so a test can wait for
      // tunnelsArrived and act while the start is pending.
      if (mode == TunnelStart::HoldUntilReleased) holdLocked(l, {}, true);
      std::vector<std::string> routes = hosts;
      routes.push_back(params.endpoint.substr(0, params.endpoint.find(':')));
      for (const std::string& r : routes) {
        // Looked up before the insert, or every route would clash with itself.
        if (counts_.routes.count(r)) ++counts_.routeClashes;
        counts_.routes.insert(r);
      }
      ++counts_.tunnelsStarted;
      counts_.history.push_back(life->name + " tunnel up");
      counts_.maxTunnelsOpen = std::max(counts_.maxTunnelsOpen, ++counts_.tunnelsOpen);
      return std::shared_ptr<SessionTunnel>(std::make_shared<Tunnel>(*this, life, routes));
    };
    e.fileLog = [this, life](const std::string& line) { note(*life, "log: " + line); };
    e.rememberSession = [this, life](const std::string& sessionID) {
      note(*life, "remember");
      std::lock_guard g(mu_);
      counts_.journaled.insert(sessionID);
    };
    e.forgetSession = [this, life](const std::string& sessionID) {
      note(*life, "forget");
      std::lock_guard g(mu_);
      counts_.journaled.erase(sessionID);
    };
    return e;
  }

  // A log sink for the client of life.
  LogSink sink(std::shared_ptr<Life> life) {
    // The format is noted unexpanded; the arguments are not read.
    return [this, life](const char* format, va_list) { note(*life, std::string("log ") + format); };
  }

 private:
  // Has no destructor that closes it, so a tunnel dropped without a close stays in tunnelsOpen and
  // routes, where the test finds it.
  class Tunnel : public SessionTunnel {
   public:
    Tunnel(World& w, std::shared_ptr<Life> life, std::vector<std::string> routes)
        : w_(w), life_(std::move(life)), routes_(std::move(routes)) {}
    Error UpdateEndpoint(const std::string&, const std::string&) override { return apply(); }
    Error Reconfigure(const TunnelParameters&) override { return apply(); }
    bool WaitHandshake(std::chrono::nanoseconds timeout, std::stop_token stop) override {
      w_.note(*life_, "handshake");
      // Without a seed the handshake succeeds at once. With one, a quarter of the calls sleep out
      // the whole timeout on the fake clock and then report failure.
      if (!w_.coin()) return true;
      w_.clock_.sleepFor(timeout, stop);
      return false;
    }
    TunnelCounters stats() override {
      w_.note(*life_, "stats");
      std::lock_guard g(mu_);
      // Grows by one per reading, so traffic appears to flow whenever the client looks.
      ++rx_;
      return {
          std::chrono::duration_cast<std::chrono::seconds>(w_.clock_.wallNow().time_since_epoch())
              .count(),
          rx_, rx_, true};
    }
    void Close() override { close(false); }
    void CloseKeepingBlock() override { close(true); }

   private:
    void close(bool keepBlock) {
      w_.note(*life_, keepBlock ? "close keeping the block" : "close");
      w_.pause();  // a teardown takes its time, as route deletes do
      std::unique_lock l(w_.mu_);
      // Only the first close counts. closed_ is set before a possible hold, so a second close
      // returns at once even while the first is held, and tunnelsOpen drops once.
      if (closed_) return;
      closed_ = true;
      ++w_.counts_.closesArrived;
      if (w_.tunnelClose == TunnelClose::HoldUntilReleased) w_.holdLocked(l, {}, true);
      if (keepBlock) ++w_.counts_.blocksKept;
      w_.counts_.history.push_back(life_->name +
                                   (keepBlock ? " tunnel closed, block kept" : " tunnel closed"));
      --w_.counts_.tunnelsOpen;
      // Erases by iterator to remove a single entry; erasing by value would also take the same
      // route of another tunnel.
      for (const std::string& r : routes_) w_.counts_.routes.erase(w_.counts_.routes.find(r));
    }
    Error apply() {
      w_.note(*life_, "apply");
      w_.pause();
      std::lock_guard g(w_.mu_);
      // Counted before the outcome is known, so refused applies and those on a closed tunnel are
      // included.
      ++w_.counts_.applies;
      if (closed_) return Error("隧道已关闭");
      bool fail = w_.rng_ ? w_.coinLocked() : w_.failApply;
      return fail ? Error("更新对端失败: ipc") : Error();
    }
    World& w_;
    std::shared_ptr<Life> life_;
    std::vector<std::string> routes_;
    bool closed_ = false;  // guarded by the world's lock
    std::mutex mu_;
    long long rx_ = 0;
  };

  class Runner : public CommandRunner {
   public:
    Runner(World& w, std::shared_ptr<Life> life) : w_(w), life_(std::move(life)) {}
    // The program name and arguments do not affect the result: it is one ping reply in the
    // platform's format, or Cancelled after a hold.
    Result<CommandResult> run(const std::string& program, const std::vector<std::string>&,
                              std::optional<std::chrono::milliseconds>,
                              std::stop_token stop) override {
      w_.note(*life_, program);
      Ping mode = w_.draw(w_.ping, {Ping::Reply, Ping::HoldUntilStopped});
      if (mode == Ping::HoldUntilStopped) {
        std::unique_lock l(w_.mu_);
        w_.holdLocked(l, stop, false);
        return Error::of(ErrorKind::Cancelled, program + ": 已取消");
      }
#ifdef _WIN32
      return CommandResult{0, "Reply from 223.5.5.5: bytes=32 time=9ms TTL=63\r\n", false};
#else
      return CommandResult{0, "64 bytes from 223.5.5.5: icmp_seq=1 ttl=63 time=9.0 ms\n", false};
#endif
    }

   private:
    World& w_;
    std::shared_ptr<Life> life_;
  };

  CommandRunner& runnerFor(const std::shared_ptr<Life>& life) {
    std::lock_guard g(mu_);
    // Held by unique_ptr so that growth of the vector does not move a runner whose address a
    // client already has.
    runners_.push_back(std::make_unique<Runner>(*this, life));
    return *runners_.back();
  }

  void note(const Life& life, const std::string& what) {
    // A live client's call leaves here without locking. For a dead one the lock is taken, so the
    // caller must not hold it.
    if (!life.dead) return;
    std::lock_guard g(mu_);
    counts_.afterDeath.push_back(life.name + ": " + what);
  }

  template <class Mode>
  Mode draw(Mode fixed, std::initializer_list<Mode> choices) {
    pause();
    std::lock_guard g(mu_);
    if (!rng_) return fixed;
    return *(choices.begin() + std::uniform_int_distribution<size_t>(0, choices.size() - 1)(*rng_));
  }
  // The caller holds mu_. True one time in four with a seed, never without.
  bool coinLocked() { return rng_ && std::uniform_int_distribution<int>(0, 3)(*rng_) == 0; }
  bool coin() {
    std::lock_guard g(mu_);
    return coinLocked();
  }
  void pause() {
    int ms = 0;
    {
      std::lock_guard g(mu_);
      if (rng_) ms = std::uniform_int_distribution<int>(0, 2)(*rng_);
    }
    // Sleeps after the lock is dropped, so that other calls can overtake this one.
    if (ms) std::this_thread::sleep_for(std::chrono::milliseconds(ms));
  }

  // Blocks until stop (or, when untilReleased, until release()); a real-time bound keeps a
  // test that fails from hanging for ever.
  void holdLocked(std::unique_lock<std::mutex>& l, std::stop_token stop, bool untilReleased) {
    const auto until = std::chrono::steady_clock::now() + 60s;
    const long long began = releases_;
    while (std::chrono::steady_clock::now() < until) {
      if (untilReleased ? releases_ != began : stop.stop_requested()) return;
      // Wakes every 2 ms because a stop request does not notify cv_; release() does.
      cv_.wait_for(l, 2ms);
    }
  }

  Result<TunnelConfig> grantLocked() {
    // The running count makes each id unique: "s-1", then "s-2".
    std::string id = strformat("s-%d", ++counts_.granted);
    counts_.open.insert(id);
    versions_[id] = 1;
    return lineLocked(id, 1, "198.51.100.21:51820");
  }
  // Only builds the answer: it neither checks that the session is open nor records the version.
  TunnelConfig lineLocked(const std::string& id, long long version, const std::string& endpoint) {
    TunnelConfig c;
    c.SessionID = id;
    c.PublicIP = "198.51.100.21";
    c.Endpoint = endpoint;
    c.NodePublicKey = "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=";
    c.TunnelIP = "10.7.0.2/32";
    c.Version = version;
    return c;
  }

  FakeClock& clock_;
  // Guards the generator, the release count, the counts, the versions and the runners, as well as
  // each tunnel's closed_.
  std::mutex mu_;
  std::condition_variable_any cv_;
  std::optional<std::mt19937> rng_;
  long long releases_ = 0;
  Counts counts_;
  // Set to 1 at the grant and raised by switches and moved endpoints; entries outlive their
  // sessions.
  std::map<std::string, long long> versions_;
  std::vector<std::unique_ptr<Runner>> runners_;
};

}  // namespace fake
