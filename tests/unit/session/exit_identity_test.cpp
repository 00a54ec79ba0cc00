// The session's exit identity against a scripted control server: exits used too recently are
// switched away, the kept one is checked and written to the history with how it came, and the
// timed switch follows its bounds and hold.
#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <optional>

#include "base/strings.h"
#include "session/client.h"
#include "tests/support/test_support.h"

using namespace std::chrono_literals;

namespace {

TunnelConfig line(const std::string& publicIP, long long version) {
  TunnelConfig c;
  c.SessionID = "s-1";
  c.PublicIP = publicIP;
  c.Endpoint = publicIP + ":51820";
  c.NodePublicKey = "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=";
  c.TunnelIP = "10.7.0.2/32";
  c.City = "110100";
  c.CityName = "北京";
  c.Version = version;
  return c;
}

struct Tunnel : SessionTunnel {
  Error UpdateEndpoint(const std::string&, const std::string&) override { return {}; }
  Error Reconfigure(const TunnelParameters&) override { return {}; }
  bool WaitHandshake(std::chrono::nanoseconds, std::stop_token) override { return true; }
  TunnelCounters stats() override { return {0, 0, 0, false}; }
  void Close() override {}
};

struct Harness {
  FakeClock clock;
  TempDir dir;
  std::shared_ptr<ExitHistory> history =
      std::make_shared<ExitHistory>((dir.path() / "history.jsonl").string());
  std::mutex m;
  std::deque<std::string> switchExits;  // the exits switches hand out, in turn
  std::deque<Result<std::string>> checks;
  int switches = 0;
  // The center tells each switch's line through the long-poll too, before the switch returns.
  bool echoSwitches = false;
  std::optional<TunnelConfig> echo;
  std::condition_variable_any echoed;
  std::vector<std::string> lines;

  std::shared_ptr<Client> client(ExitOptions options, bool global = true) {
    SessionEnvironment e;
    e.clock = &clock;
    e.loadOrCreateKey = [](const std::string&) -> Result<KeyPairText> {
      return KeyPairText{"cHJpdmF0ZQ==", "cHVibGlj"};
    };
    e.login = [](auto&&...) -> Result<TunnelConfig> { return line("198.51.100.21", 1); };
    e.switchLine = [this](auto&&...) -> Result<TunnelConfig> {
      std::unique_lock g(m);
      if (switchExits.empty()) return Error("该城市暂无可用线路");
      ++switches;
      auto ip = switchExits.front();
      switchExits.pop_front();
      TunnelConfig next = line(ip, 1 + switches);
      if (echoSwitches) {
        echo = next;
        echoed.notify_all();
        // Until the long-poll has told it (bounded in real time).
        const std::string told = "线路已更新：北京，出口 " + ip;
        echoed.wait_for(g, 5s, [&] { return std::count(lines.begin(), lines.end(), told) > 0; });
      }
      return next;
    };
    e.wait = [this](auto&&... args) -> Result<TunnelConfig> {
      std::stop_token stop = std::get<4>(std::tie(args...));
      if (echoSwitches) {
        std::unique_lock g(m);
        if (echoed.wait(g, stop, [&] { return echo.has_value(); })) {
          TunnelConfig next = *echo;
          echo.reset();
          return next;
        }
        return Error::of(ErrorKind::Cancelled, "request cancelled");
      }
      clock.sleepFor(24h * 365, stop);
      return Error::of(ErrorKind::Cancelled, "request cancelled");
    };
    e.logout = [](auto&&...) { return Error(); };
    e.centerIPs = [](const std::string&) { return std::vector<std::string>{}; };
    e.resolveHosts = [](const std::vector<std::string>&) { return std::vector<std::string>{}; };
    e.startTunnel = [](auto&&...) -> Result<std::shared_ptr<SessionTunnel>> {
      return std::shared_ptr<SessionTunnel>(std::make_shared<Tunnel>());
    };
    e.checkExit = [this](const std::string&, std::stop_token) -> Result<std::string> {
      std::lock_guard g(m);
      if (checks.empty()) return Error("no check scripted");
      auto r = checks.front();
      checks.pop_front();
      return r;
    };
    struct NoPing : CommandRunner {
      Result<CommandResult> run(const std::string&, const std::vector<std::string>&,
                                std::optional<std::chrono::milliseconds>,
                                std::stop_token stop) override {
        std::this_thread::sleep_for(1ms);
        return stop.stop_requested() ? Result<CommandResult>(Error("stopped"))
                                     : CommandResult{1, "", false};
      }
    };
    static NoPing noPing;
    e.runner = &noPing;
    auto c = Client::NewClient(
        "https://center.example", global,
        [this](const char* f, va_list a) {
          std::string s = vstrformat(f, a);
          std::lock_guard g(m);
          lines.push_back(s);
          echoed.notify_all();
        },
        std::move(e));
    options.history = history;
    c->SetExitOptions(std::move(options));
    return c;
  }

  std::vector<std::string> logLines() {
    std::lock_guard g(m);
    return lines;
  }
  bool logged(const std::string& text) {
    for (const auto& l : logLines())
      if (l == text) return true;
    return false;
  }
  // The history's lines as "via exit verified".
  std::vector<std::string> recorded() {
    std::vector<std::string> out;
    for (const auto& r : history->read())
      out.push_back(r.Via + " " + r.ExitIP + " " + r.VerifiedIP);
    return out;
  }
  // Runs simulated time forward until pred holds (bounded in real time).
  template <class Pred>
  bool runUntil(Pred pred) {
    for (int i = 0; i < 3000; ++i) {
      if (pred()) return true;
      clock.awaitWaiters(1, 20ms);
      std::this_thread::sleep_for(1ms);
      if (pred()) return true;
      clock.advance(1s);
    }
    return pred();
  }
  void used(const std::string& ip, std::chrono::hours ago) {
    ASSERT_FALSE(
        history->append(ExitRecord{historyTime(clock.wallNow() - ago), "", "", ip, "", "connect"})
            .failed());
  }
};

TEST(ExitIdentityTest, AnExitUsedRecentlyIsSwitchedAwayAtOnce) {
  const struct {
    const char* what;
    std::vector<std::pair<std::string, int>> used;  // exit, hours ago
    std::deque<std::string> switchExits;
    int switches;
    std::string kept;
    const char* logged;
  } cases[] = {
      {"not used", {{"198.51.100.21", 30}}, {"198.51.100.22"}, 0, "198.51.100.21", nullptr},
      {"used: one switch",
       {{"198.51.100.21", 2}},
       {"198.51.100.22"},
       1,
       "198.51.100.22",
       "出口 198.51.100.21 在 24 小时内用过，换一个"},
      {"every exit used: three tries, then the last is kept",
       {{"198.51.100.21", 1}, {"198.51.100.22", 1}, {"198.51.100.23", 1}},
       {"198.51.100.22", "198.51.100.23", "198.51.100.22", "198.51.100.24"},
       3,
       "198.51.100.22",
       "换线 3 次仍是 24 小时内用过的出口，保留出口 198.51.100.22"},
      {"the switch is refused: the exit stays",
       {{"198.51.100.21", 1}},
       {},
       0,
       "198.51.100.21",
       "无法避开用过的出口: 该城市暂无可用线路"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Harness h;
    for (const auto& [ip, hours] : c.used) h.used(ip, std::chrono::hours(hours));
    h.switchExits = c.switchExits;
    auto client = h.client(ExitOptions{nullptr, 24, ""});
    ASSERT_FALSE(client->Connect("a", "p").failed());
    const size_t before = c.used.size();
    ASSERT_TRUE(h.runUntil([&] { return h.history->read().size() > before; }));
    EXPECT_EQ(h.switches, c.switches);
    EXPECT_EQ(client->Connected()->PublicIP, c.kept);
    EXPECT_EQ(client->Exit().assigned, c.kept);
    EXPECT_EQ(h.history->read().back().ExitIP, c.kept);
    EXPECT_EQ(h.history->read().back().Via, "connect");  // how the session came to it
    if (c.logged) {
      EXPECT_TRUE(h.logged(c.logged)) << join(h.logLines(), "\n");
    }
    client->Disconnect();
    EXPECT_EQ(client->Exit().assigned, "");
  }
}

// The long-poll tells the line the reuse switch brought before that switch is handled: the
// new exit is not taken for a reused one because of its own history line.
TEST(ExitIdentityTest, TheCentersNewsOfOurOwnSwitchIsNoNewExit) {
  Harness h;
  h.used("198.51.100.21", std::chrono::hours(2));
  h.switchExits = {"198.51.100.22", "198.51.100.23"};
  h.echoSwitches = true;
  auto client = h.client(ExitOptions{nullptr, 24, ""});
  ASSERT_FALSE(client->Connect("a", "p").failed());
  ASSERT_TRUE(h.runUntil([&] { return h.history->read().size() > 1; }));
  // Time for a wrongly queued second look at the same exit to happen.
  for (int i = 0; i < 20; ++i) {
    h.clock.advance(1s);
    std::this_thread::sleep_for(5ms);
  }
  EXPECT_EQ(h.switches, 1);
  EXPECT_FALSE(h.logged("出口 198.51.100.22 在 24 小时内用过，换一个")) << join(h.logLines(), "\n");
  EXPECT_EQ(h.recorded(),
            (std::vector<std::string>{"connect 198.51.100.21 ", "connect 198.51.100.22 "}));
  client->Disconnect();
}

TEST(ExitIdentityTest, TheExitIsCheckedOnceMoreAfterAFailureAndRecorded) {
  const struct {
    const char* what;
    std::deque<Result<std::string>> checks;
    bool global;
    std::string verified;
    std::vector<const char*> logged;
  } cases[] = {
      {"agrees",
       {std::string("198.51.100.21")},
       true,
       "198.51.100.21",
       {"出口已核验：198.51.100.21"}},
      {"differs",
       {std::string("203.0.113.7")},
       true,
       "203.0.113.7",
       {"警告：实际出口 203.0.113.7 与分配的出口 198.51.100.21 不一致"}},
      {"fails, then agrees",
       {Error("timed out"), std::string("198.51.100.21")},
       true,
       "198.51.100.21",
       {"出口核验失败，稍后重试: timed out", "出口已核验：198.51.100.21"}},
      {"fails twice: the session goes on",
       {Error("timed out"), Error("refused")},
       true,
       "",
       {"出口核验失败，稍后重试: timed out", "出口核验失败: refused"}},
      {"not global: not checked", {std::string("203.0.113.7")}, false, "", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Harness h;
    h.checks = c.checks;
    auto client = h.client(ExitOptions{nullptr, 0, "http://203.0.113.80/"}, c.global);
    ASSERT_FALSE(client->Connect("a", "p").failed());
    ASSERT_TRUE(h.runUntil([&] { return !h.history->read().empty(); }));
    EXPECT_EQ(h.recorded(), std::vector<std::string>{"connect 198.51.100.21 " + c.verified});
    EXPECT_EQ(client->Exit().verified, c.verified);
    EXPECT_EQ(client->Exit().checked, c.global);
    for (const char* l : c.logged) EXPECT_TRUE(h.logged(l)) << l;
    EXPECT_TRUE(client->Connected());
    client->Disconnect();
  }
}

TEST(ExitIdentityTest, SwitchesAreRecordedWithHowTheyCameAndTheHoldStopsTheTimer) {
  Harness h;
  h.switchExits = {"198.51.100.22", "198.51.100.23", "198.51.100.24"};
  auto client = h.client(ExitOptions{nullptr, 0, ""});
  client->SetAutoSwitch(10);
  client->SetAutoSwitchMax(10);
  EXPECT_EQ(client->NextSwitchIn(), std::nullopt);
  ASSERT_FALSE(client->Connect("a", "p").failed());
  EXPECT_EQ(client->NextSwitchIn(), 600s);
  ASSERT_FALSE(client->Switch().failed());
  ASSERT_TRUE(h.runUntil([&] { return h.history->read().size() == 2; }));

  // Held: hours pass without a timed switch; the time left stands still.
  client->SetHold(true);
  const auto left = client->NextSwitchIn();
  for (int i = 0; i < 50; ++i) {
    h.clock.advance(60s);
    std::this_thread::sleep_for(1ms);
  }
  EXPECT_EQ(h.switches, 1);
  EXPECT_EQ(client->NextSwitchIn(), left);
  EXPECT_TRUE(client->Held());
  EXPECT_TRUE(h.logged("定时切换已暂停"));

  client->SetHold(false);
  ASSERT_TRUE(h.runUntil([&] { return h.history->read().size() == 3; }));
  EXPECT_EQ(h.recorded(),
            (std::vector<std::string>{"connect 198.51.100.21 ", "switch 198.51.100.22 ",
                                      "timer 198.51.100.23 "}));
  client->Disconnect();
  EXPECT_EQ(client->NextSwitchIn(), std::nullopt);
}

}  // namespace
