/*
 * Drives a real Client through logins, long polls, line switches, watchdog restarts and
 * disconnects with everything around it faked. Harness supplies the SessionEnvironment functions,
 * scripted answers and a FakeClock, while one FakeTunnel records what the session asks of its
 * tunnel. The client's background work sleeps on the fake clock; a test queues answers, then calls
 * runUntil to move time forward until the effect shows. Log lines, callbacks, the journal and the
 * counters are the evidence. A harness is shut down before its client goes, so that a parked long
 * poll returns.
 */
#include "session/client.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <deque>

#include "api/transport.h"
#include "base/strings.h"

using namespace std::chrono_literals;

namespace {

// The built-in center: the only base URL the error texts hide.
const std::string kCenter = defaultCenter();

// Only the fields the tests vary are parameters; version decides whether the client takes a polled
// record as new.
TunnelConfig line(const std::string& tunnelIP, const std::string& endpoint, long long version,
                  const std::string& publicIP = "198.51.100.21") {
  TunnelConfig c;
  c.SessionID = "s-1";
  c.PublicIP = publicIP;
  c.Endpoint = endpoint;
  c.NodePublicKey = "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=";
  c.TunnelIP = tunnelIP;
  c.NodeName = "出口一";
  c.DNS = {"10.7.0.1"};
  c.Version = version;
  return c;
}

// Records the calls that act on the tunnel in order, formatted as text so that a test can compare
// the whole list. Close and CloseKeepingBlock stay out of that list and are counted instead; stats
// and failure only report. calls, counters and lost are shared with the client's threads and
// guarded by m.
struct FakeTunnel : SessionTunnel {
  std::mutex m;
  std::vector<std::string> calls;
  std::atomic<int> closes{0};
  bool handshakes = true;
  TunnelCounters counters{0, 0, 0, true};
  Error failReconfigure;
  FakeClock* clock = nullptr;

  void record(std::string c) {
    std::lock_guard g(m);
    calls.push_back(std::move(c));
  }
  std::vector<std::string> log() {
    std::lock_guard g(m);
    return calls;
  }
  Error UpdateEndpoint(const std::string& n, const std::string& o) override {
    record("endpoint " + n + " from " + o);
    return {};
  }
  Error Reconfigure(const TunnelParameters& p) override {
    record("reconfigure " + p.address + " " + p.endpoint);
    return failReconfigure;
  }
  bool WaitHandshake(std::chrono::nanoseconds timeout, std::stop_token stop) override {
    record("wait " +
           std::to_string(std::chrono::duration_cast<std::chrono::seconds>(timeout).count()));
    // A silent peer costs the full timeout in simulated time, so clock must be set before
    // handshakes is turned off; Harness::client() sets it.
    if (handshakes) return true;
    clock->sleepFor(timeout, stop);
    return false;
  }
  TunnelCounters stats() override {
    std::lock_guard g(m);
    return counters;
  }
  Error lost;  // what failure() reports; set under m
  Error failure() override {
    std::lock_guard g(m);
    return lost;
  }
  // A global tunnel's block: Close lifts it, CloseKeepingBlock leaves it.
  std::atomic<bool>* block = nullptr;
  std::atomic<int> keeps{0};
  void Close() override {
    ++closes;
    if (block) *block = false;
  }
  void CloseKeepingBlock() override { ++keeps; }
  bool rejoins = false;  // whether Rejoin reports that it did something
  bool Rejoin(bool handshakeAnyway) override {
    record(handshakeAnyway ? "rejoin after wake" : "rejoin");
    return rejoins;
  }
};

// A scripted control server and the rest of the session's surroundings.
struct Harness {
  FakeClock clock;
  std::shared_ptr<FakeTunnel> tunnel = std::make_shared<FakeTunnel>();
  // Guards the queues, the captured text and shuttingDown. The client's log and info callbacks
  // take it, so a test must not call the client while holding it.
  std::mutex m;
  std::condition_variable_any cv;
  std::deque<Result<TunnelConfig>> waitAnswers;
  std::deque<Result<TunnelConfig>> switchAnswers;
  // Stays in place after use, unlike the queued answers, so one harness can log in repeatedly.
  Result<TunnelConfig> loginAnswer = line("10.7.0.2/32", "198.51.100.21:51820", 1);
  Error tunnelError;
  std::optional<TunnelParameters> started;  // what the last tunnel was started with
  std::optional<TunnelShield> shield;       // and what its block lets pass
  std::atomic<bool> blocked{false};
  std::atomic<int> lifts{0};
  std::atomic<int> logouts{0}, waits{0};
  Error logoutError;
  std::vector<std::string> journal;  // remember and forget of sessions, and tunnel starts
  std::vector<std::string> lines;
  std::vector<std::string> errors;
  std::vector<std::string> infos;
  bool shuttingDown = false;

  // Each run yields a single reply of 9 ms in the platform's own ping format, whatever the
  // arguments.
  struct Runner : CommandRunner {
    Result<CommandResult> run(const std::string&, const std::vector<std::string>&,
                              std::optional<std::chrono::milliseconds>, std::stop_token) override {
#ifdef _WIN32
      return CommandResult{0, "Reply from 223.5.5.5: bytes=32 time=9ms TTL=63\r\n", false};
#else
      return CommandResult{0, "64 bytes from 223.5.5.5: icmp_seq=1 ttl=63 time=9.0 ms\n", false};
#endif
    }
  } runner;

  SessionEnvironment env() {
    SessionEnvironment e;
    e.clock = &clock;
    e.runner = &runner;
    e.loadOrCreateKey = [](const std::string&) -> Result<KeyPairText> {
      return KeyPairText{"cHJpdmF0ZQ==", "cHVibGlj"};
    };
    e.login = [this](auto&&...) { return loginAnswer; };
    e.switchLine = [this](auto&&...) -> Result<TunnelConfig> {
      std::lock_guard g(m);
      // An empty script is an error and not a wait, which lets a test provoke a failing switch by
      // queuing too few answers.
      if (switchAnswers.empty()) return Error("no switch scripted");
      auto a = switchAnswers.front();
      switchAnswers.pop_front();
      return a;
    };
    e.wait = [this](const std::string&, const std::string&, long long, int timeout,
                    std::stop_token stop) {
      std::unique_lock l(m);
      ++waits;
      cv.notify_all();
      // Ends on an answer, a shutdown, a stop or the poll's simulated timeout. The lock is
      // released while waiting, which lets answerWait add to the queue.
      clock.waitUntil(l, cv, clock.now() + std::chrono::seconds(timeout), stop,
                      [&] { return !waitAnswers.empty() || shuttingDown; });
      // A poll that ends without an answer gives an empty record rather than an error.
      if (waitAnswers.empty()) return Result<TunnelConfig>(TunnelConfig{});
      auto a = waitAnswers.front();
      waitAnswers.pop_front();
      return a;
    };
    e.logout = [this](auto&&...) {
      ++logouts;
      return logoutError;
    };
    e.rememberSession = [this](const std::string& id) { note("remember " + id); };
    e.forgetSession = [this](const std::string& id) { note("forget " + id); };
    e.centerIPs = [](const std::string&) { return std::vector<std::string>{"198.51.100.2"}; };
    e.resolveHosts = [](const std::vector<std::string>&) { return std::vector<std::string>{}; };
    e.startTunnel = [this](const TunnelParameters& params, const std::string&, bool global,
                           const std::vector<std::string>&,
                           const TunnelShield& s) -> Result<std::shared_ptr<SessionTunnel>> {
      started = params;
      shield = s;
      // Noted ahead of the scripted failure, so a start that fails also leaves its mark in the
      // journal.
      note("tunnel");
      if (tunnelError) return tunnelError;
      // Only a global tunnel that did start puts up the block; Close takes it down through the
      // pointer set next.
      if (global) blocked = true;
      tunnel->block = &blocked;
      return std::shared_ptr<SessionTunnel>(tunnel);
    };
    e.blockActive = [this] { return blocked.load(); };
    e.liftBlock = [this] {
      ++lifts;
      blocked = false;
    };
    return e;
  }

  // The client's environment and callbacks hold this harness by pointer, so it must outlive the
  // client. Clients made from one harness share its single tunnel, whose counts and call list add
  // up across them.
  std::shared_ptr<Client> client(bool global = true) {
    tunnel->clock = &clock;
    auto c = Client::NewClient(
        kCenter, global,
        [this](const char* f, va_list a) {
          std::string s = vstrformat(f, a);
          std::lock_guard g(m);
          lines.push_back(s);
        },
        env());
    c->SetCallbacks(
        [this](const TunnelConfig& t) {
          std::lock_guard g(m);
          infos.push_back(t.PublicIP);
        },
        [this](const Error& e) {
          std::lock_guard g(m);
          errors.push_back(e.text());
        });
    return c;
  }

  void note(std::string what) {
    std::lock_guard g(m);
    journal.push_back(std::move(what));
  }
  void answerWait(Result<TunnelConfig> a) {
    std::lock_guard g(m);
    waitAnswers.push_back(std::move(a));
    cv.notify_all();
  }
  // Wakes a parked long poll without simulated time having to move. There is no way back: later
  // polls return at once.
  void shutdown() {
    std::lock_guard g(m);
    shuttingDown = true;
    cv.notify_all();
  }
  std::vector<std::string> logLines() {
    std::lock_guard g(m);
    return lines;
  }
  // Counts the lines that begin with prefix; logLines hands out a copy, so m is not held during
  // the scan.
  int count(const std::string& prefix) {
    int n = 0;
    for (auto& l : logLines()) n += l.rfind(prefix, 0) == 0;
    return n;
  }
  // Runs simulated time forward until pred holds (or gives up after many steps).
  template <class Pred>
  bool runUntil(Pred pred, int steps = 2000) {
    // Each step first gives some thread up to 50 ms of real time to go to sleep on the clock, then
    // checks again before jumping to the next deadline. Jumping earlier could carry time past work
    // a thread has not begun; the second check keeps time still once pred holds.
    for (int i = 0; i < steps; ++i) {
      if (pred()) return true;
      clock.awaitWaiters(1, 50ms);
      std::this_thread::sleep_for(1ms);
      if (pred()) return true;
      clock.advanceToNextDeadline();
    }
    return pred();
  }
};

class ClientTest : public ::testing::Test {
 protected:
  Harness h;
  std::shared_ptr<Client> c;
  void TearDown() override {
    // The long poll is released first, as simulated time stands still from here on.
    h.shutdown();
    if (c) c->Disconnect();
    h.shutdown();
    c.reset();
  }
};

TEST_F(ClientTest, ConnectRefusedAlreadyConnectedAndTunnelFailure) {
  // Refused login: cleaned text, no logout, idle.
  h.loginAnswer = Error("连接中心失败: Post \"" + kCenter + "/api/client/login\": refused")
                      .mark(ErrorKind::Unreachable);
  c = h.client();
  Error err = c->Connect("a", "p");
  // The base URL is replaced by 中心, while the path and the cause stay readable.
  EXPECT_EQ(err.text(), "连接中心失败: Post \"中心/api/client/login\": refused");
  EXPECT_TRUE(err.is(ErrorKind::Unreachable));  // masked, yet still told apart from a refusal
  EXPECT_EQ(h.logouts, 0);
  EXPECT_FALSE(c->Connected());

  // Tunnel failure after login: the new session is released, the error passes unchanged.
  h.loginAnswer = line("10.7.0.2/32", "198.51.100.21:51820", 1);
  h.tunnelError = Error("创建虚拟网卡失败");
  EXPECT_EQ(c->Connect("a", "p").text(), "创建虚拟网卡失败");
  // Only the second attempt had a session to release: the refused login left the count at 0.
  EXPECT_EQ(h.logouts, 1);
  EXPECT_FALSE(c->Connected());

  h.tunnelError = Error();
  ASSERT_FALSE(c->Connect("a", "p").failed());
  // The tunnel gets the record's node, endpoint, address and DNS.
  EXPECT_EQ(h.started, (TunnelParameters{"198.51.100.21:51820",
                                         "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=",
                                         "10.7.0.2/32",
                                         {"10.7.0.1"}}));
  size_t before = h.logLines().size();
  EXPECT_EQ(c->Connect("a", "p").text(), "已经连接");
  EXPECT_EQ(h.logLines().size(), before);
  // Refused, failed at the tunnel and successful make three; the call while connected ends before
  // the login line.
  EXPECT_EQ(h.count("登录账号 a"), 3);
}

TEST_F(ClientTest, ConcurrentDisconnectsCloseOnceAndLogOutOnce) {
  c = h.client();
  ASSERT_FALSE(c->Connect("a", "p").failed());
  std::vector<std::jthread> callers;
  for (int i = 0; i < 4; ++i) callers.emplace_back([&] { c->Disconnect(); });
  // Destroying a jthread joins it, so all four calls are over before the counts are read.
  callers.clear();
  EXPECT_EQ(h.tunnel->closes, 1);
  EXPECT_EQ(h.logouts, 1);
  EXPECT_EQ(h.count("已下线，线路已释放"), 1);
  // A later call on an idle client must add nothing either.
  c->Disconnect();
  EXPECT_EQ(h.logouts, 1);
}

// A session is journaled before the host is touched and leaves the journal once its logout went
// through or the server no longer has it; one the server could not be told about stays for the
// next start to release.
TEST_F(ClientTest, JournalHoldsTheSessionUntilItsLogoutGoesThrough) {
  const std::vector<std::string> kept = {"remember s-1", "tunnel"};
  const std::vector<std::string> released = {"remember s-1", "tunnel", "forget s-1"};
  const Error unreachable("连接中心失败: Post \"" + kCenter + "/api/client/logout\": timeout");
  struct Case {
    const char* what;
    bool tunnelFails;
    Error logout;
    std::vector<std::string> journal;
  };
  const Case cases[] = {
      {"disconnect", false, Error(), released},
      {"connect whose tunnel fails", true, Error(), released},
      {"disconnect, session gone at the server", false, Error("会话不存在"), released},
      {"disconnect, logout not through", false, unreachable, kept},
      {"connect whose tunnel fails, logout not through", true, unreachable, kept},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    // The previous round's client is already gone, so nothing else writes to the journal here.
    h.journal.clear();
    h.tunnelError = k.tunnelFails ? Error("创建虚拟网卡失败") : Error();
    h.logoutError = k.logout;
    c = h.client();
    EXPECT_EQ(c->Connect("a", "p").failed(), k.tunnelFails);
    // Runs after a failed connect too, where it must not add a second forget to the journal.
    c->Disconnect();
    c.reset();
    EXPECT_EQ(h.journal, k.journal);
  }
}

TEST_F(ClientTest, NetworkChangeReachesAConnectedTunnelAndIsLoggedWhenItActed) {
  c = h.client();
  c->NetworkChanged(false);  // idle: nothing to follow
  ASSERT_FALSE(c->Connect("a", "p").failed());
  c->NetworkChanged(false);
  h.tunnel->rejoins = true;
  c->NetworkChanged(true);
  // The call made while idle is absent: three calls so far, two entries.
  EXPECT_EQ(h.tunnel->log(), (std::vector<std::string>{"rejoin", "rejoin after wake"}));
  // The first rejoin reported false and so gave no line.
  EXPECT_EQ(h.count("网络已变化，线路已重新接入"), 1);
  c->Disconnect();
  c->NetworkChanged(true);
  EXPECT_EQ(h.tunnel->log().size(), 2u);
}

TEST_F(ClientTest, SessionEndedByTheServerDisconnects) {
  c = h.client();
  ASSERT_FALSE(c->Connect("a", "p").failed());
  // This text ends the session at once, whereas an HTTP 502 from the same poll is only retried, as
  // the long-poll failure test shows.
  h.answerWait(Error("会话不存在"));
  ASSERT_TRUE(h.runUntil([&] { return h.logouts == 1; }));
  EXPECT_EQ(h.count("会话已结束: 会话不存在"), 1);
  EXPECT_EQ(h.errors, std::vector<std::string>{"会话不存在"});
  // The kill switch is on unless turned off: the tunnel goes, its block stays.
  EXPECT_EQ(h.tunnel->keeps, 1);
  EXPECT_EQ(h.tunnel->closes, 0);
  EXPECT_FALSE(c->Connected());
}

// Whether the block outlives the session: only for a global session that the kill switch
// covers and that went down on its own or is left for the next one (a city change).
TEST(ClientKillSwitch, TheBlockStaysOnlyWhenTheLineWentDownUnderTheSwitch) {
  enum class End { ServerEnded, Disconnect, DisconnectKeepingBlock };
  struct Case {
    const char* name;
    bool killSwitch, global;
    End end;
    bool kept;
  } cases[] = {
      {"server ended, switch on", true, true, End::ServerEnded, true},
      {"server ended, switch off", false, true, End::ServerEnded, false},
      {"server ended, no global routing", true, false, End::ServerEnded, false},
      {"the user disconnects", true, true, End::Disconnect, false},
      {"a city change between sessions", true, true, End::DisconnectKeepingBlock, true},
      {"a city change, switch off", false, true, End::DisconnectKeepingBlock, false},
  };
  for (const Case& k : cases) {
    // A fresh harness for each row, because the tunnel's counts, the log and the block would carry
    // over.
    Harness h;
    auto c = h.client(k.global);
    c->SetKillSwitch(k.killSwitch);
    c->SetAllowLan(true);
    ASSERT_FALSE(c->Connect("a", "p").failed()) << k.name;
    ASSERT_TRUE(h.shield) << k.name;
    EXPECT_EQ(*h.shield, (TunnelShield{{"198.51.100.2"}, 443, {}, true})) << k.name;
    if (k.end == End::ServerEnded) {
      h.answerWait(Error("会话已结束"));
      ASSERT_TRUE(h.runUntil([&] { return h.logouts == 1; })) << k.name;
    } else {
      c->Disconnect(k.end == End::Disconnect ? DisconnectMode::Restore : DisconnectMode::KeepBlock);
    }
    EXPECT_EQ(h.tunnel->keeps == 1, k.kept) << k.name;
    // Reads the harness's flag through blockActive: CloseKeepingBlock leaves it set, Close clears
    // it, and a session without global routing never set it.
    EXPECT_EQ(c->Blocked(), k.kept) << k.name;
    EXPECT_EQ(h.count("线路中断，已阻断联网以防真实 IP 泄露"), k.kept ? 1 : 0) << k.name;
    c->LiftBlock();
    EXPECT_FALSE(c->Blocked()) << k.name;
    // Lifting when nothing is blocked stays silent.
    EXPECT_EQ(h.count("已解除联网阻断，网络已恢复"), k.kept ? 1 : 0) << k.name;
    h.shutdown();
  }
}

TEST_F(ClientTest, ABlockIsLiftedOnlyWhileNoSessionRuns) {
  c = h.client();
  ASSERT_FALSE(c->Connect("a", "p").failed());
  c->LiftBlock();  // the running session's block is the session's own
  EXPECT_EQ(h.lifts, 0);
  EXPECT_TRUE(c->Blocked());
  c->Disconnect(DisconnectMode::KeepBlock);
  ASSERT_TRUE(c->Blocked());
  // Connecting again from the block replaces it with the new tunnel's.
  ASSERT_FALSE(c->Connect("a", "p").failed());
  // The block held between the sessions is not taken down on the way, which would open a gap
  // before the new tunnel stands.
  EXPECT_EQ(h.lifts, 0);
  c->Disconnect();
  EXPECT_FALSE(c->Blocked());
}

TEST_F(ClientTest, LongPollFailuresAreLoggedAtFirstSixthEleventh) {
  c = h.client();
  ASSERT_FALSE(c->Connect("a", "p").failed());
  for (int i = 0; i < 12; ++i) h.answerWait(Error("中心返回 HTTP 502"));
  // Twelve answers are queued, so the thirteenth poll starts with the last failure already dealt
  // with.
  ASSERT_TRUE(h.runUntil([&] { return h.waits >= 13; }));
  std::vector<std::string> failures;
  for (auto& l : h.logLines())
    if (l.rfind("等待中心更新失败", 0) == 0) failures.push_back(l);
  // The first failure and then every fifth after it is logged, so twelve in a row give lines for
  // 1, 6 and 11.
  EXPECT_EQ(failures, (std::vector<std::string>{"等待中心更新失败(1): 中心返回 HTTP 502",
                                                "等待中心更新失败(6): 中心返回 HTTP 502",
                                                "等待中心更新失败(11): 中心返回 HTTP 502"}));
}

TEST_F(ClientTest, LongPollAppliesTheLeastChange) {
  c = h.client();
  ASSERT_FALSE(c->Connect("a", "p").failed());
  // Same version: ignored. Same address and endpoint: stored without a tunnel change.
  h.answerWait(line("10.7.0.2/32", "198.51.100.21:51820", 1));
  h.answerWait(line("10.7.0.2/32", "198.51.100.21:51820", 2));
  // A new endpoint only: moved, no handshake wait.
  h.answerWait(line("10.7.0.2/32", "198.51.100.21:51821", 3));
  // A new tunnel address: the peer is replaced and a handshake awaited.
  h.answerWait(line("10.7.0.9/32", "198.51.100.21:51821", 4, "198.51.100.22"));
  ASSERT_TRUE(h.runUntil([&] { return c->Connected() && c->Connected()->Version == 4; }));
  // Version 2 leaves no tunnel call and version 3 brings no wait; the 8 is the handshake timeout
  // in seconds.
  EXPECT_EQ(h.tunnel->log(),
            (std::vector<std::string>{"endpoint 198.51.100.21:51821 from 198.51.100.21:51820",
                                      "reconfigure 10.7.0.9/32 198.51.100.21:51821", "wait 8"}));
  // Versions 2, 3 and 4 each log a line; the repeated version 1 does not.
  EXPECT_EQ(h.count("线路已更新：出口一，出口 "), 3);
  EXPECT_EQ(c->Connected()->PublicIP, "198.51.100.22");
}

TEST_F(ClientTest, WatchdogRestartsSilentTunnelAndGivesUpAtTheFifth) {
  c = h.client();
  ASSERT_FALSE(c->Connect("a", "p").failed());
  // The 16th tick, 320 s after the start, in wall time (no handshake ever: its age is that).
  const long long tickUnix = std::chrono::duration_cast<std::chrono::seconds>(
                                 (h.clock.wallNow() + 320s).time_since_epoch())
                                 .count();
  // Never a handshake, counters never change: restarted at the first tick past 300 s, with the
  // figures of that tick however late the watchdog wakes. Here it wakes late on purpose: the
  // clock jumps past that tick at once.
  h.clock.advance(330s);
  // Ticks are 20 s apart. The 15th falls on 300 s exactly, which is not yet past the limit, so the
  // 16th at 320 s is the one that acts.
  ASSERT_TRUE(h.runUntil([&] { return h.count("隧道无握手/无流量") == 1; }));
  std::string first;
  for (auto& l : h.logLines())
    if (l.rfind("隧道无握手/无流量", 0) == 0) first = l;
  // The last handshake is 0 in the counters, so its age comes out as the whole wall time since the
  // epoch.
  EXPECT_EQ(first, strformat("隧道无握手/无流量（握手 %lld 秒前，静默 320 秒），第 1 次重新拉起",
                             tickUnix));
  // Ten times the usual steps, as the remaining restarts and the silences between them all have to
  // pass in simulated time.
  ASSERT_TRUE(h.runUntil([&] { return h.logouts == 1; }, 20000));
  EXPECT_EQ(h.count("隧道无握手/无流量"), 5);
  EXPECT_EQ(h.count("连续多次无法恢复，主动断开以便重新连接"), 1);
  EXPECT_EQ(h.errors, std::vector<std::string>{"隧道长时间无法恢复，请重新连接"});
}

TEST_F(ClientTest, AnAdapterLostUnderTheSessionEndsItWithAClearMessage) {
  c = h.client();
  ASSERT_FALSE(c->Connect("a", "p").failed());
  // Keepalives still move the counters and the handshake is fresh: only the failure tells.
  h.tunnel->counters = {
      std::chrono::duration_cast<std::chrono::seconds>(h.clock.wallNow().time_since_epoch())
          .count(),
      100, 100, true};
  {
    std::lock_guard g(h.tunnel->m);
    h.tunnel->lost = Error("tun read: 虚拟网卡已被移除 (WintunReceivePacket)");
  }
  ASSERT_TRUE(h.runUntil([&] { return h.logouts == 1; }));
  EXPECT_FALSE(c->Connected());
  // count matches by prefix, so the function name at the end of the error can be left off.
  EXPECT_EQ(h.count("虚拟网卡或隧道引擎已失效，连接已断开: tun read: 虚拟网卡已被移除"), 1);
  EXPECT_EQ(h.errors, std::vector<std::string>{"虚拟网卡已失效（可能被禁用、重置或被其他程序更换了"
                                               "驱动），连接已断开，请重新连接"});
  // Not revived in place: the peer is never replaced on a dead adapter.
  EXPECT_EQ(h.tunnel->log(), std::vector<std::string>{});
  // A line that went down on its own: the kill switch keeps the block.
  EXPECT_EQ(h.tunnel->keeps, 1);
}

TEST_F(ClientTest, WatchdogLeavesAFlowingTunnelWithoutHandshakeAlone) {
  c = h.client();
  ASSERT_FALSE(c->Connect("a", "p").failed());
  // 40 ticks of 20 s make 800 s, well past the 300 s after which a silent tunnel is restarted. The
  // received bytes grow before each advance, so no tick should see a standstill.
  for (int tick = 1; tick <= 40; ++tick) {
    {
      std::lock_guard g(h.tunnel->m);
      h.tunnel->counters.rxBytes += 100;
    }
    h.clock.advance(20s);
    // Real time for the watchdog to wake and read the counters before they move again.
    std::this_thread::sleep_for(2ms);
  }
  EXPECT_EQ(h.count("隧道无握手/无流量"), 0);
}

TEST_F(ClientTest, SwitchWithoutHandshakeRetriesOnceAndStillTakesEffect) {
  c = h.client();
  ASSERT_FALSE(c->Connect("a", "p").failed());
  h.tunnel->handshakes = false;
  h.switchAnswers.push_back(line("10.7.0.2/32", "198.51.100.22:51820", 2, "198.51.100.22"));
  // Starts out failed, so the check below also proves that Switch assigned a result.
  Error result = Error("not run");
  auto start = h.clock.now();
  // Switch blocks on simulated time, which runUntil moves from this thread, so it needs a thread
  // of its own.
  std::jthread sw([&] { result = c->Switch(); });
  ASSERT_TRUE(h.runUntil([&] { return h.count("已切换线路") == 1; }));
  sw.join();
  EXPECT_FALSE(result.failed());
  // The first wait takes 8 s, leaving at least 5 s for the retry.
  EXPECT_GE(h.clock.now() - start, 13s);
  EXPECT_EQ(h.count("新线路未在 8 秒内握手，重新拉起一次"), 1);
  EXPECT_EQ(h.count("新线路仍未握手，请稍后重试换线"), 1);
  EXPECT_EQ(c->Connected()->PublicIP, "198.51.100.22");
}

TEST_F(ClientTest, SwitchWithoutSessionAndLateSwitchResultIsDropped) {
  c = h.client();
  EXPECT_EQ(c->Switch().text(), "未连接");
  ASSERT_FALSE(c->Connect("a", "p").failed());
  h.tunnel->handshakes = false;
  h.switchAnswers.push_back(line("10.7.0.2/32", "198.51.100.22:51820", 2, "198.51.100.22"));
  Error result;
  std::atomic<bool> done{false};
  std::jthread sw([&] {
    result = c->Switch();
    done = true;
  });
  ASSERT_TRUE(h.runUntil([&] { return h.count("新线路未在 8 秒内握手") == 1; }));
  // The first handshake wait has failed and the switch is in its retry, so the session ends
  // underneath it.
  c->Disconnect();
  // The switch may still be asleep on the clock; without time moving, the join could hang.
  h.runUntil([&] { return done.load(); });
  sw.join();
  EXPECT_EQ(result.text(), "未连接");
  EXPECT_FALSE(c->Connected());
  EXPECT_EQ(h.count("已切换线路"), 0);
  EXPECT_EQ(h.infos, std::vector<std::string>{"198.51.100.21"});
}

TEST_F(ClientTest, TimedSwitchRunsEveryPeriodAndLogsFailures) {
  c = h.client();
  c->SetAutoSwitch(1);
  ASSERT_FALSE(c->Connect("a", "p").failed());
  h.switchAnswers.push_back(line("10.7.0.2/32", "198.51.100.22:51820", 2, "198.51.100.22"));
  // One answer is scripted, so the first timed switch succeeds and the second fails on the empty
  // queue, which marks two full periods.
  ASSERT_TRUE(h.runUntil([&] { return h.count("定时切换失败: no switch scripted") == 1; }));
  EXPECT_EQ(h.count("已切换线路，公网 IP 198.51.100.22"), 1);
  // Two periods of one minute each.
  EXPECT_GE(h.clock.now().time_since_epoch(), 120s);
}

TEST_F(ClientTest, HugeTimedSwitchPeriodDoesNotFailTheSession) {
  c = h.client();
  // In minutes this is 12,000,000,000 s or 1.2e19 ns, more than the 9.22e18 a signed 64-bit count
  // holds, so a plain conversion to nanoseconds would overflow.
  c->SetAutoSwitch(200000000);
  EXPECT_FALSE(c->Connect("a", "p").failed());
  EXPECT_TRUE(c->Connected());
}

TEST_F(ClientTest, LatencyProbeLogsAfterFiveSeconds) {
  // Without global routing the result line also carries the note that the physical link was
  // measured.
  c = h.client(false);
  ASSERT_FALSE(c->Connect("a", "p").failed());
  // The first probe's line (time may run on to a second one before the check).
  ASSERT_TRUE(h.runUntil([&] { return h.count("延迟测试") >= 1; }));
  std::string first;
  for (auto& l : h.logLines())
    if (first.empty() && l.rfind("延迟测试", 0) == 0) first = l;
  // The 75% loss fits one reply out of four, and the mean is that single reply's 9 ms.
  EXPECT_EQ(first,
            "延迟测试 223.5.5.5：平均 9ms，丢包 75%（出口 "
            "198.51.100.21）（未接管全局路由，测的是本机物理链路）");
}

}  // namespace
