#include "tunnel/tunnel.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <future>
#include <thread>

#include "base/base64.h"
#include "tests/support/test_support.h"
#include "tests/unit/tunnel/recording_runner.h"
#include "wg/conn/bind_memory.h"
#include "wg/crypto.h"
#include "wg/tun/tun_memory.h"

using namespace std::chrono_literals;

namespace {

struct KeyText {
  std::string base64, hex;
};
struct KeyPairText {
  KeyText priv, pub;
};

KeyText keyText(std::span<const uint8_t> bytes) {
  std::string raw(bytes.begin(), bytes.end());
  return {base64Encode(raw), *b64ToHex(base64Encode(raw))};
}

KeyPairText makeKeys() {
  wg::Key priv = *wg::generatePrivateKey();
  wg::PublicKey pub = *wg::derivePublicKey(priv);
  return {keyText(priv.view()), keyText(pub)};
}

// The adapter as the test sees it: closing is recorded beyond the device's life, and the
// name it reports can be set.
class ObservedTun final : public wg::Tun {
 public:
  ObservedTun(Result<std::string> name, std::shared_ptr<std::atomic<bool>> closed)
      : inner_(std::make_unique<wg::MemoryTun>("mem0", 1300)),
        name_(std::move(name)),
        closed_(std::move(closed)) {}
  // Destroyed unclosed, a real device releases the system's adapter all the same.
  ~ObservedTun() override { *closed_ = true; }
  Result<size_t> read(std::span<const std::span<uint8_t>> p, std::span<size_t> s,
                      size_t offset) override {
    return inner_->read(p, s, offset);
  }
  Error write(std::span<const std::span<const uint8_t>> p, size_t offset) override {
    return inner_->write(p, offset);
  }
  size_t batchSize() const override { return inner_->batchSize(); }
  Result<int> mtu() override { return inner_->mtu(); }
  Result<std::string> name() override { return name_; }
  void close() override {
    *closed_ = true;
    inner_->close();
  }
  wg::MemoryTun& inner() { return *inner_; }

 private:
  std::unique_ptr<wg::MemoryTun> inner_;
  Result<std::string> name_;
  std::shared_ptr<std::atomic<bool>> closed_;
};

// A bind that cannot be opened, so the engine does not come up.
class UnopenableBind final : public wg::Bind {
 public:
  Result<Opened> open(uint16_t) override { return Error("bind: permission denied"); }
  void close() override {}
  Error send(std::span<const std::span<const uint8_t>>, const wg::Endpoint&) override {
    return wg::bindClosedError();
  }
  Error setMark(uint32_t) override { return {}; }
  size_t batchSize() const override { return 1; }
};

// An IPv4/UDP packet from src to dst with a valid header checksum.
std::vector<uint8_t> udpPacket(std::array<uint8_t, 4> src, std::array<uint8_t, 4> dst) {
  std::vector<uint8_t> p = {0x45, 0, 0, 32, 0, 1, 0, 0, 64, 17, 0, 0};
  p.insert(p.end(), src.begin(), src.end());
  p.insert(p.end(), dst.begin(), dst.end());
  const uint8_t udp[] = {0x30, 0x39, 0x00, 0x35, 0, 12, 0, 0, 'p', 'i', 'n', 'g'};
  p.insert(p.end(), std::begin(udp), std::end(udp));
  uint32_t sum = 0;
  for (size_t i = 0; i < 20; i += 2) sum += (p[i] << 8) | p[i + 1];
  while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
  p[10] = static_cast<uint8_t>(~sum >> 8);
  p[11] = static_cast<uint8_t>(~sum);
  return p;
}

// netsh and route command lines of the recorded runs, gateway 192.168.1.1.
Argv routeAdd(const std::string& ip) {
  return {"route", "add", ip, "mask", "255.255.255.255", "192.168.1.1", "metric", "1"};
}
Argv routeDel(const std::string& ip) { return {"route", "delete", ip}; }
const Argv kRoutePrint = {"route", "print", "-4", "0.0.0.0"};
Argv setAddress(const std::string& ip, const std::string& iface = "vpnclient") {
  return {"netsh",         "interface",     "ipv4",
          "set",           "address",       "name=" + iface,
          "source=static", "address=" + ip, "mask=255.255.255.255",
          "gateway=none",  "store=active"};
}
Argv setMtu(const std::string& iface = "vpnclient") {
  return {"netsh", "interface", "ipv4", "set", "subinterface", iface, "mtu=1300", "store=active"};
}
bool isV6(const std::string& prefix) { return prefix.find(':') != std::string::npos; }
Argv addDefault(const std::string& prefix) {
  return {"netsh", "interface", isV6(prefix) ? "ipv6" : "ipv4",  "add",      "route",
          prefix,  "vpnclient", isV6(prefix) ? "::" : "0.0.0.0", "metric=1", "store=active"};
}
Argv delDefault(const std::string& prefix) {
  return {"netsh", "interface", isV6(prefix) ? "ipv6" : "ipv4", "delete",
          "route", prefix,      "interface=vpnclient",          "store=active"};
}
const Argv kDnsSet = {"netsh",         "interface",        "ipv4",
                      "set",           "dnsservers",       "name=vpnclient",
                      "source=static", "address=10.9.0.1", "register=primary",
                      "validate=no"};
const Argv kDnsAdd = {"netsh",          "interface",        "ipv4",    "add",        "dnsservers",
                      "name=vpnclient", "address=10.9.0.2", "index=2", "validate=no"};
const Argv kDnsReset = {"netsh",      "interface",      "ipv4",       "set",
                        "dnsservers", "name=vpnclient", "source=dhcp"};

std::vector<Argv> concat(std::initializer_list<std::vector<Argv>> parts) {
  std::vector<Argv> all;
  for (const auto& p : parts) all.insert(all.end(), p.begin(), p.end());
  return all;
}

}  // namespace

class TunnelTest : public testing::Test {
 protected:
  void SetUp() override {
    runner.setOutput("route print -4 0.0.0.0",
                     readFile(std::filesystem::path(NORVANE_SOURCE_DIR) /
                              "tests/support/fixtures/route_print/single_default.txt"));
    params.endpoint = "198.51.100.21:51820";
    params.nodePublicKey = node.pub.base64;
    params.address = "10.9.0.7/24";
    params.dns = {"10.9.0.1", "10.9.0.2"};
  }

  TunnelEnvironment env() {
    TunnelEnvironment e;
    e.net = net.get();
    e.clock = clock;
    e.ensureDriver = [] { return Error(); };
    e.missingDriverUpdate = nullptr;
    e.createTun = [this](std::string_view name, int mtu) -> Result<std::unique_ptr<wg::Tun>> {
      tunRequests.push_back({std::string(name), mtu});
      tunClosed = std::make_shared<std::atomic<bool>>(false);
      auto tun = std::make_unique<ObservedTun>(tunName, tunClosed);
      clientTun = &tun->inner();
      return std::unique_ptr<wg::Tun>(std::move(tun));
    };
    e.createBind = [this] { return network.createBind({192, 0, 2, 10}); };
    return e;
  }

  Result<std::shared_ptr<Tunnel>> start(bool global = true) {
    return startTunnel(env(), params, client.priv.base64, global, hosts);
  }

  // The exit node: a second engine at the endpoint that knows the client.
  void startNode() {
    nodeTun = new wg::MemoryTun("node0", 1420);
    std::unique_ptr<wg::Bind> bind = network.createBind({198, 51, 100, 21});
    nodeBind = bind.get();
    auto dev = wg::Device::create(std::unique_ptr<wg::Tun>(nodeTun), std::move(bind), wg::Logger{});
    ASSERT_TRUE(dev.ok()) << dev.error().text();
    nodeDev = std::move(*dev);
    ASSERT_FALSE(nodeDev->ipcSet("private_key=" + node.priv.hex +
                                 "\nlisten_port=51820\npublic_key=" + client.pub.hex +
                                 "\nallowed_ip=10.9.0.7/32\n"));
    ASSERT_FALSE(nodeDev->up());
  }

  // WaitHandshake on the fake clock, moving time on whenever it sleeps.
  bool waitOnFakeClock(Tunnel& t, std::chrono::nanoseconds timeout) {
    auto done = std::async(std::launch::async, [&] { return t.WaitHandshake(timeout); });
    while (done.wait_for(1ms) != std::future_status::ready)
      if (fakeClock.waiters() > 0) fakeClock.advanceToNextDeadline();
    return done.get();
  }

  std::vector<Argv> globalStart() const {
    return {kRoutePrint,
            routeAdd("198.51.100.21"),
            routeAdd("203.0.113.10"),
            routeAdd("203.0.113.11"),
            setAddress("10.9.0.7"),
            setMtu(),
            addDefault("0.0.0.0/1"),
            addDefault("128.0.0.0/1"),
            addDefault("::/1"),
            addDefault("8000::/1"),
            kDnsSet,
            kDnsAdd};
  }
  const std::vector<Argv> dropHostRoutes = {routeDel("198.51.100.21"), routeDel("203.0.113.10"),
                                            routeDel("203.0.113.11")};
  const std::vector<Argv> dropDefaults = {delDefault("0.0.0.0/1"), delDefault("128.0.0.0/1"),
                                          delDefault("::/1"), delDefault("8000::/1")};

  RecordingRunner runner;
  MemoryRouteJournal journal;
  std::unique_ptr<HostNetwork> net = newNetshHostNetwork(runner, journal);
  FakeClock fakeClock;
  Clock* clock = &fakeClock;
  wg::MemoryNetwork network;
  KeyPairText client = makeKeys(), node = makeKeys();
  TunnelParameters params;
  // The endpoint's address again, an empty entry and a repeat are skipped.
  std::vector<std::string> hosts = {"203.0.113.10", "", "198.51.100.21", "203.0.113.11",
                                    "203.0.113.10"};
  Result<std::string> tunName = std::string("vpnclient");
  std::vector<std::pair<std::string, int>> tunRequests;
  std::shared_ptr<std::atomic<bool>> tunClosed;
  wg::MemoryTun* clientTun = nullptr;
  wg::MemoryTun* nodeTun = nullptr;  // owned by nodeDev
  wg::Bind* nodeBind = nullptr;      // owned by nodeDev
  std::unique_ptr<wg::Device> nodeDev;
};

TEST_F(TunnelTest, GlobalStartAndClose) {
  auto t = start();
  ASSERT_TRUE(t.ok()) << t.error().text();
  EXPECT_EQ(tunRequests, (std::vector<std::pair<std::string, int>>{{"vpnclient", 1300}}));
  EXPECT_EQ(runner.log(), globalStart());
  const std::vector<std::string> direct = {"198.51.100.21", "203.0.113.10", "203.0.113.11"};
  EXPECT_EQ((*t)->direct(), direct);
  EXPECT_EQ(journal.list(), direct);
  EXPECT_TRUE((*t)->hasDirect("203.0.113.11"));
  EXPECT_FALSE((*t)->hasDirect("203.0.113.1"));

  size_t before = runner.count();
  (*t)->Close();
  EXPECT_EQ(runner.since(before), concat({dropDefaults, {kDnsReset}, dropHostRoutes}));
  EXPECT_TRUE(*tunClosed);
  EXPECT_TRUE(journal.list().empty());

  before = runner.count();
  (*t)->Close();
  EXPECT_TRUE(runner.since(before).empty());
}

// The block shares the runner with the host commands, so the order of the two shows.
TEST_F(TunnelTest, AGlobalTunnelBlocksBeforeItSendsAndCanLeaveTheBlockBehind) {
  auto firewall = newNftFirewall(runner);
  HostBlock block(*firewall);
  const Argv nftApply = {"nft", "-f", "-"};
  const Argv nftDelete = {"nft", "delete", "table", "inet", "norvane"};
  auto startBlocked = [&] {
    TunnelEnvironment e = env();
    e.block = &block;
    e.shield.centerAddresses = {"203.0.113.10"};
    e.shield.directAddresses = {"203.0.113.11"};
    return startTunnel(e, params, client.priv.base64, true, hosts);
  };
  const auto endpointOpen = [&](size_t n, const std::string& endpoint) {
    return runner.inputAt(n).find("ip daddr " + endpoint +
                                  " meta l4proto udp udp dport 51820 accept") != std::string::npos;
  };

  auto t = startBlocked();
  ASSERT_TRUE(t.ok()) << t.error().text();
  EXPECT_EQ(runner.log(), concat({{nftApply}, globalStart()}));
  EXPECT_TRUE(endpointOpen(1, "198.51.100.21"));
  EXPECT_NE(runner.inputAt(1).find("ip daddr 203.0.113.10 meta l4proto tcp tcp dport 443 accept"),
            std::string::npos);

  // The new endpoint is let through before the engine turns to it.
  size_t before = runner.count();
  ASSERT_FALSE((*t)->UpdateEndpoint("198.51.100.22:51820", params.endpoint));
  EXPECT_EQ(runner.since(before),
            (std::vector<Argv>{nftApply, kRoutePrint, routeAdd("198.51.100.22"),
                               routeDel("198.51.100.21")}));
  EXPECT_TRUE(endpointOpen(before + 1, "198.51.100.22"));
  EXPECT_FALSE(endpointOpen(before + 1, "198.51.100.21"));

  // The line went down: the host routes go, the block stays.
  before = runner.count();
  (*t)->Close(true);
  EXPECT_EQ(runner.since(before), concat({dropDefaults,
                                          {kDnsReset, routeDel("203.0.113.10"),
                                           routeDel("203.0.113.11"), routeDel("198.51.100.22")}}));
  ASSERT_TRUE(block.active());
  const FirewallPolicy kept = block.current();

  // A reconnect that fails half-way leaves the block as it was, never an open host.
  runner.clear();
  runner.failLine(join(setAddress("10.9.0.7"), " "));
  EXPECT_FALSE(startBlocked().ok());
  EXPECT_EQ(runner.log().front(), nftApply);
  EXPECT_EQ(runner.log().back(), nftApply);
  EXPECT_EQ(block.current(), kept);
  EXPECT_TRUE(endpointOpen(runner.count(), "198.51.100.22"));

  // An explicit close lifts it, after everything else.
  runner.clear();
  t = startBlocked();
  ASSERT_TRUE(t.ok()) << t.error().text();
  (*t)->Close();
  EXPECT_EQ(runner.log().back(), nftDelete);
  EXPECT_FALSE(block.active());
}

// The IPv6 pair goes on only where the adapter has IPv6, and a refused one fails the start only
// while IPv6 could leave by another interface; otherwise a line in the log says why it is left.
TEST_F(TunnelTest, IPv6HalfDefaultRoutesFollowTheHost) {
  struct Case {
    const char* name;
    Ipv6Presence ipv6;
    bool refuseIpv6;     // netsh refuses the first IPv6 route
    const char* error;   // the start's error before the runner's text; nullptr: it comes up
    bool ipv6Commands;   // the IPv6 pair is tried (and deleted again)
    const char* logged;  // the start of the log line; nullptr: none
  };
  const std::vector<Case> cases = {
      {"IPv6 everywhere", {true, true}, false, nullptr, true, nullptr},
      {"IPv6 switched off on the host", {false, false}, false, nullptr, false, "隧道网卡没有 IPv6"},
      {"adapter without IPv6, LAN with it",
       {false, true},
       false,
       nullptr,
       false,
       "隧道网卡没有 IPv6"},
      {"refused, no IPv6 elsewhere",
       {true, false},
       true,
       nullptr,
       true,
       "本机没有其他 IPv6 连接，只接管 IPv4：添加全局路由失败: "},
      {"refused, IPv6 elsewhere", {true, true}, true, "添加全局路由失败: ", true, nullptr},
  };
  const std::vector<Argv> all = globalStart();
  const std::vector<Argv> v4Start(all.begin(), all.begin() + 8);
  const std::vector<Argv> dns = {kDnsSet, kDnsAdd};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    runner.clear();
    journal.clear();
    std::vector<std::string> logged;
    HostOptions options;
    options.probes.ipv6 = [&](const std::string& iface) {
      EXPECT_EQ(iface, "vpnclient");
      return c.ipv6;
    };
    options.log = [&](const std::string& line) { logged.push_back(line); };
    net = newNetshHostNetwork(runner, journal, options);
    if (c.refuseIpv6) runner.failLine(join(addDefault("::/1"), " "));
    auto t = start();

    std::vector<Argv> expected = v4Start;
    if (c.ipv6Commands) expected.push_back(addDefault("::/1"));
    if (c.ipv6Commands && !c.refuseIpv6) expected.push_back(addDefault("8000::/1"));
    std::vector<Argv> drops = {delDefault("0.0.0.0/1"), delDefault("128.0.0.0/1")};
    if (c.ipv6Commands) drops.insert(drops.end(), {delDefault("::/1"), delDefault("8000::/1")});
    if (c.error) {
      ASSERT_FALSE(t.ok());
      EXPECT_EQ(t.error().text(), c.error + runner.failureText(addDefault("::/1")));
      EXPECT_EQ(runner.log(), concat({expected, drops, dropHostRoutes}));
    } else {
      ASSERT_TRUE(t.ok()) << t.error().text();
      EXPECT_EQ(runner.log(), concat({expected, dns}));
      const size_t before = runner.count();
      (*t)->Close();
      EXPECT_EQ(runner.since(before), concat({drops, {kDnsReset}, dropHostRoutes}));
    }
    if (c.logged) {
      ASSERT_EQ(logged.size(), 1u);
      EXPECT_EQ(logged[0].rfind(c.logged, 0), 0u) << logged[0];
    } else {
      EXPECT_TRUE(logged.empty());
    }
  }
}

// Where netsh can take a batch (Windows), a connect is two child processes, `route print`
// and one netsh reading the rest, and a disconnect one. A batch that fails is undone and the
// steps run again one by one, so the start's error and its roll-back stay exact.
TEST_F(TunnelTest, ABatchedConnectAndDisconnectRunTwoProcessesAndOne) {
  HostOptions options;
  options.batch = true;
  options.probes.interfaceIndex = [](const std::string& address) {
    return address == "192.168.1.23" ? 7u : 0u;
  };
  net = newNetshHostNetwork(runner, journal, options);
  const auto routeAdd7 = [](const std::string& ip) {
    return "interface ipv4 add route prefix=" + ip +
           "/32 interface=7 nexthop=192.168.1.1 metric=1 store=active\r\n";
  };
  const auto routeDel7 = [](const std::string& ip) {
    return "interface ipv4 delete route prefix=" + ip + "/32 interface=7 store=active\r\n";
  };
  const std::string startScript =
      routeAdd7("198.51.100.21") + routeAdd7("203.0.113.10") + routeAdd7("203.0.113.11") +
      "interface ipv4 set address name=vpnclient source=static address=10.9.0.7 "
      "mask=255.255.255.255 gateway=none store=active\r\n"
      "interface ipv4 set subinterface vpnclient mtu=1300 store=active\r\n"
      "interface ipv4 add route 0.0.0.0/1 vpnclient 0.0.0.0 metric=1 store=active\r\n"
      "interface ipv4 add route 128.0.0.0/1 vpnclient 0.0.0.0 metric=1 store=active\r\n"
      "interface ipv6 add route ::/1 vpnclient :: metric=1 store=active\r\n"
      "interface ipv6 add route 8000::/1 vpnclient :: metric=1 store=active\r\n"
      "interface ipv4 set dnsservers name=vpnclient source=static address=10.9.0.1 "
      "register=primary validate=no\r\n"
      "interface ipv4 add dnsservers name=vpnclient address=10.9.0.2 index=2 validate=no\r\n";
  const std::string stopScript =
      "interface ipv4 delete route 0.0.0.0/1 interface=vpnclient store=active\r\n"
      "interface ipv4 delete route 128.0.0.0/1 interface=vpnclient store=active\r\n"
      "interface ipv6 delete route ::/1 interface=vpnclient store=active\r\n"
      "interface ipv6 delete route 8000::/1 interface=vpnclient store=active\r\n"
      "interface ipv4 set dnsservers name=vpnclient source=dhcp\r\n" +
      routeDel7("198.51.100.21") + routeDel7("203.0.113.10") + routeDel7("203.0.113.11");
  const Argv netshBatch = {"netsh"};
  // netsh's "Ok." after a command, and its prompts, are success.
  runner.setOutput("netsh", "netsh>确定。\r\n\r\nnetsh>Ok.\r\n");

  auto t = start();
  ASSERT_TRUE(t.ok()) << t.error().text();
  EXPECT_EQ(runner.log(), (std::vector<Argv>{kRoutePrint, netshBatch}));
  EXPECT_EQ(runner.inputAt(2), startScript);
  EXPECT_EQ(journal.list(),
            (std::vector<std::string>{"198.51.100.21", "203.0.113.10", "203.0.113.11"}));
  (*t)->Close();
  EXPECT_EQ(runner.log(), (std::vector<Argv>{kRoutePrint, netshBatch, netshBatch}));
  EXPECT_EQ(runner.inputAt(3), stopScript);
  EXPECT_TRUE(journal.list().empty());

  // The batch fails (here the address: its own run fails too): the batch is undone, and the
  // steps again one by one find the failure and roll back exactly what they made.
  const Argv address = {"netsh",         "interface",        "ipv4",
                        "set",           "address",          "name=vpnclient",
                        "source=static", "address=10.9.0.7", "mask=255.255.255.255",
                        "gateway=none",  "store=active"};
  for (const bool batchSaysSoOnly : {false, true}) {
    SCOPED_TRACE(batchSaysSoOnly);
    runner.clear();
    if (batchSaysSoOnly) {
      // Exit status 0, but netsh said something else than "Ok.".
      runner.setOutput("netsh", "找不到元素。\r\n");
    } else {
      runner.setOutput("netsh", "");
      runner.failAt(2);
    }
    runner.failLine(join(address, " "));
    t = start();
    ASSERT_FALSE(t.ok());
    EXPECT_EQ(t.error().text(), "设置隧道地址失败: " + runner.failureText(address));
    const auto addStep = [](const std::string& ip) {
      return Argv{"netsh",       "interface",
                  "ipv4",        "add",
                  "route",       "prefix=" + ip + "/32",
                  "interface=7", "nexthop=192.168.1.1",
                  "metric=1",    "store=active"};
    };
    const auto delStep = [](const std::string& ip) {
      return Argv{"netsh",       "interface",   "ipv4", "delete", "route", "prefix=" + ip + "/32",
                  "interface=7", "store=active"};
    };
    std::vector<Argv> expected = {kRoutePrint, netshBatch, netshBatch};
    if (batchSaysSoOnly) {
      // The undoing batch says the same, so each of its commands runs again on its own.
      expected.insert(expected.end(), dropDefaults.begin(), dropDefaults.end());
      expected.insert(expected.end(),
                      {delStep("198.51.100.21"), delStep("203.0.113.10"), delStep("203.0.113.11")});
    }
    expected.insert(expected.end(), {addStep("198.51.100.21"), addStep("203.0.113.10"),
                                     addStep("203.0.113.11"), address, netshBatch});
    if (batchSaysSoOnly) {
      expected.insert(expected.end(),
                      {delStep("198.51.100.21"), delStep("203.0.113.10"), delStep("203.0.113.11")});
    }
    EXPECT_EQ(runner.log(), expected);
    EXPECT_EQ(runner.inputAt(3), stopScript.substr(0, stopScript.find("interface ipv4 set")) +
                                     routeDel7("198.51.100.21") + routeDel7("203.0.113.10") +
                                     routeDel7("203.0.113.11"));
    EXPECT_TRUE(journal.list().empty());
    EXPECT_TRUE(*tunClosed);
  }
}

TEST_F(TunnelTest, NonGlobalLeavesDefaultRoutesAndDnsAlone) {
  auto t = start(false);
  ASSERT_TRUE(t.ok()) << t.error().text();
  EXPECT_EQ(runner.log(),
            (std::vector<Argv>{kRoutePrint, routeAdd("198.51.100.21"), routeAdd("203.0.113.10"),
                               routeAdd("203.0.113.11"), setAddress("10.9.0.7"), setMtu()}));
  size_t before = runner.count();
  (*t)->Close();
  EXPECT_EQ(runner.since(before), dropHostRoutes);
}

TEST_F(TunnelTest, EachFailingCommandOfTheStart) {
  struct Case {
    size_t failing;     // the command that fails, counted from 1
    const char* error;  // the start's error before the runner's text; nullptr: it comes up
    std::vector<Argv> log;
    std::vector<std::string> direct;
  };
  const std::vector<Argv> all = globalStart();
  const auto upTo = [&](size_t n) { return std::vector<Argv>(all.begin(), all.begin() + n); };
  const std::vector<Case> cases = {
      // No default route to keep the endpoint outside: the half-default routes would take
      // the engine's own packets, so the tunnel does not come up.
      {1, "添加节点直连路由失败: ", {kRoutePrint}, {}},
      // The endpoint's route fails: the half-default routes would take the engine's own
      // packets into the tunnel, which would show as connected with nothing passing.
      {2, "添加节点直连路由失败: ", upTo(2), {}},
      {4, nullptr, all, {"198.51.100.21", "203.0.113.10"}},
      {5, "设置隧道地址失败: ", concat({upTo(5), dropHostRoutes}), {}},
      {6, "设置隧道 MTU 失败: ", concat({upTo(6), dropHostRoutes}), {}},
      {7, "添加全局路由失败: ", concat({upTo(7), dropDefaults, dropHostRoutes}), {}},
      {8, "添加全局路由失败: ", concat({upTo(8), dropDefaults, dropHostRoutes}), {}},
      // An IPv6 route that cannot be added fails the start while another interface has IPv6:
      // it would leak beside the tunnel (IPv6HalfDefaultRoutesFollowTheHost has the rest).
      {9, "添加全局路由失败: ", concat({upTo(9), dropDefaults, dropHostRoutes}), {}},
      {10, "添加全局路由失败: ", concat({upTo(10), dropDefaults, dropHostRoutes}), {}},
      {11, nullptr, all, {"198.51.100.21", "203.0.113.10", "203.0.113.11"}},
      {12, nullptr, all, {"198.51.100.21", "203.0.113.10", "203.0.113.11"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.failing);
    runner.clear();
    journal.clear();
    runner.failAt(c.failing);
    auto t = start();
    EXPECT_EQ(runner.log(), c.log);
    if (c.error) {
      ASSERT_FALSE(t.ok());
      EXPECT_EQ(t.error().text(), c.error + runner.failureText(all[c.failing - 1]));
      EXPECT_TRUE(*tunClosed);
      EXPECT_TRUE(journal.list().empty());
    } else {
      ASSERT_TRUE(t.ok()) << t.error().text();
      EXPECT_EQ((*t)->direct(), c.direct);
      EXPECT_EQ(journal.list(), c.direct);
      EXPECT_FALSE(*tunClosed);
    }
  }
}

// A data folder that takes no records (read only, full) fails the build with its message, and
// the host is left as it was: no host route without its journal line, no DNS change without
// the copy that undoes it.
TEST_F(TunnelTest, AJournalThatCannotBeWrittenFailsTheStart) {
  struct RefusingJournal : MemoryRouteJournal {
    size_t allowed = 0;  // how many records it takes before it refuses
    Error remember(const std::string& address) override {
      if (allowed == 0) return dataFolderError("/data/Norvane", Error("Read-only file system"));
      --allowed;
      return MemoryRouteJournal::remember(address);
    }
  };
  for (size_t allowed : {0u, 1u}) {
    SCOPED_TRACE(allowed);
    runner.clear();
    RefusingJournal refusing;
    refusing.allowed = allowed;
    net = newNetshHostNetwork(runner, refusing);
    auto t = start();
    ASSERT_FALSE(t.ok());
    EXPECT_EQ(t.error().text(), "无法写入数据目录 /data/Norvane: Read-only file system");
    std::vector<Argv> expected = {kRoutePrint};
    if (allowed == 1)
      expected.insert(expected.end(), {routeAdd("198.51.100.21"), routeDel("198.51.100.21")});
    EXPECT_EQ(runner.log(), expected);
    EXPECT_TRUE(refusing.list().empty());
    EXPECT_TRUE(*tunClosed);
  }

  // The resolver copy (Linux) cannot be kept: the half-default routes and host routes go again.
  TempDir dir;
  std::filesystem::create_directories(dir.path() / "etc");
  writeFile(dir.path() / "etc" / "resolv.conf", "nameserver 192.0.2.53\n");
  writeFile(dir.path() / "state", "a file where the data folder should be");
  runner.clear();
  runner.setOutput("ip -4 route show table main default", "default via 192.168.1.1 dev eth0\n");
  net = newIpHostNetwork(
      runner, journal,
      ResolverSetup{(dir.path() / "etc").string(), (dir.path() / "none").string(),
                    (dir.path() / "state" / "resolv.conf.saved").string(), [] { return true; }});
  auto t = start();
  ASSERT_FALSE(t.ok());
  EXPECT_EQ(t.error().text().rfind("无法写入数据目录 " + (dir.path() / "state").string() + ": ", 0),
            0u)
      << t.error().text();
  EXPECT_EQ(readFile(dir.path() / "etc" / "resolv.conf"), "nameserver 192.0.2.53\n");
  EXPECT_TRUE(journal.list().empty());
  EXPECT_TRUE(*tunClosed);
  const std::vector<Argv> log = runner.log();
  ASSERT_GE(log.size(), 7u);
  EXPECT_EQ(std::vector<Argv>(log.end() - 7, log.end()),
            (std::vector<Argv>{{"ip", "-4", "route", "del", "0.0.0.0/1", "dev", "vpnclient"},
                               {"ip", "-4", "route", "del", "128.0.0.0/1", "dev", "vpnclient"},
                               {"ip", "-6", "route", "del", "::/1", "dev", "vpnclient"},
                               {"ip", "-6", "route", "del", "8000::/1", "dev", "vpnclient"},
                               {"ip", "-4", "route", "del", "198.51.100.21/32", "metric", "1"},
                               {"ip", "-4", "route", "del", "203.0.113.10/32", "metric", "1"},
                               {"ip", "-4", "route", "del", "203.0.113.11/32", "metric", "1"}}));
}

// PPPoE on this computer: the default route has no gateway. The endpoint and the host
// addresses get routes on its interface, so the engine's traffic stays outside the tunnel.
TEST_F(TunnelTest, OnLinkDefaultRouteGivesInterfaceHostRoutes) {
  runner.setOutput("route print -4 0.0.0.0",
                   readFile(std::filesystem::path(NORVANE_SOURCE_DIR) /
                            "tests/support/fixtures/route_print/onlink_only.txt"));
  const auto onLink = [](const std::string& ip) {
    return Argv{"route", "add", ip, "mask", "255.255.255.255", "10.64.0.2", "metric", "1"};
  };
  auto t = start();
  ASSERT_TRUE(t.ok()) << t.error().text();
  std::vector<Argv> log = runner.log();
  ASSERT_GE(log.size(), 4u);
  EXPECT_EQ(std::vector<Argv>(log.begin(), log.begin() + 4),
            (std::vector<Argv>{kRoutePrint, onLink("198.51.100.21"), onLink("203.0.113.10"),
                               onLink("203.0.113.11")}));
  EXPECT_EQ((*t)->direct(),
            (std::vector<std::string>{"198.51.100.21", "203.0.113.10", "203.0.113.11"}));
  size_t before = runner.count();
  (*t)->Close();
  std::vector<Argv> closing = runner.since(before);
  EXPECT_EQ(std::vector<Argv>(closing.end() - 3, closing.end()), dropHostRoutes);
}

TEST_F(TunnelTest, WithoutADefaultRouteOnlyANonGlobalTunnelComesUp) {
  // Nothing takes the endpoint's traffic away from the physical link then.
  runner.failAt(1);
  auto t = start(false);
  ASSERT_TRUE(t.ok()) << t.error().text();
  EXPECT_EQ(runner.log(), (std::vector<Argv>{kRoutePrint, setAddress("10.9.0.7"), setMtu()}));
  EXPECT_TRUE((*t)->direct().empty());
}

TEST_F(TunnelTest, FailuresBeforeAndInsideTheEngine) {
  struct Case {
    const char* name;
    std::function<void(TunnelEnvironment&, std::string& privateKey)> arrange;
    std::string error;
    bool adapterMade;
  };
  const std::string suffix =
      "（需要管理员权限；若 wintun.dll 已放好，可能是被杀软拦截或文件被 Windows "
      "阻止：右键 wintun.dll → 属性 → 解除锁定）";
  const std::vector<Case> cases = {
      {"driver",
       [](TunnelEnvironment& e, std::string&) {
         e.ensureDriver = [] { return Error("释放 wintun.dll 失败: disk full"); };
       },
       "释放 wintun.dll 失败: disk full", false},
      {"private key of 31 bytes",
       [](TunnelEnvironment&, std::string& key) { key = base64Encode(std::string(31, 'k')); },
       "私钥格式错误: 密钥长度不是 32 字节", false},
      {"node key not Base64",
       [this](TunnelEnvironment&, std::string&) { params.nodePublicKey = "not base64"; },
       "节点公钥格式错误: illegal base64 data at input byte 3", false},
      {"adapter",
       [](TunnelEnvironment& e, std::string&) {
         e.createTun = [](std::string_view, int) -> Result<std::unique_ptr<wg::Tun>> {
           return Error("Access is denied.");
         };
       },
       "创建虚拟网卡失败: Access is denied." + suffix, false},
      // A known missing update replaces the hints, which would point the wrong way.
      {"adapter, the system lacks an update",
       [](TunnelEnvironment& e, std::string&) {
         e.createTun = [](std::string_view, int) -> Result<std::unique_ptr<wg::Tun>> {
           return Error("错误 3758096962");
         };
         e.missingDriverUpdate = [] { return std::string("缺少 KB2921916"); };
       },
       "创建虚拟网卡失败: 错误 3758096962（缺少 KB2921916）", false},
      // The adapter was made: the engine's own failure must not send the user to the driver.
      {"engine set-up",
       [](TunnelEnvironment& e, std::string&) {
         e.createBind = [] { return std::unique_ptr<wg::Bind>(); };
       },
       "创建 WireGuard 引擎失败: device needs a tun and a bind", true},
      {"engine refuses a host-name endpoint",
       [this](TunnelEnvironment&, std::string&) { params.endpoint = "exit.example:51820"; },
       "下发 WireGuard 配置失败: ", true},
      {"engine cannot come up",
       [](TunnelEnvironment& e, std::string&) {
         e.createBind = [] { return std::make_unique<UnopenableBind>(); };
       },
       "启动 WireGuard 失败: bind: permission denied", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    runner.clear();
    tunRequests.clear();
    TunnelEnvironment e = env();
    std::string privateKey = client.priv.base64;
    c.arrange(e, privateKey);
    auto t = startTunnel(e, params, privateKey, true, hosts);
    ASSERT_FALSE(t.ok());
    EXPECT_EQ(t.error().text().substr(0, c.error.size()), c.error);
    EXPECT_TRUE(runner.log().empty());
    EXPECT_EQ(tunRequests.size(), c.adapterMade ? 1u : 0u);
    if (c.adapterMade) {
      EXPECT_TRUE(*tunClosed);
    }
  }
}

TEST_F(TunnelTest, AdapterNameAsReported) {
  const std::pair<Result<std::string>, std::string> cases[] = {
      {std::string("vpnclient 2"), "vpnclient 2"},
      {std::string(""), "vpnclient"},
      {Error("no name"), "vpnclient"},
  };
  for (const auto& [reported, iface] : cases) {
    SCOPED_TRACE(iface);
    runner.clear();
    tunName = reported;
    auto t = start(false);
    ASSERT_TRUE(t.ok()) << t.error().text();
    EXPECT_EQ((*t)->iface(), iface);
    EXPECT_EQ(runner.log()[4], setAddress("10.9.0.7", iface));
    (*t)->Close();
  }
}

TEST_F(TunnelTest, ClosedTunnelTakesNoChanges) {
  auto t = start();
  ASSERT_TRUE(t.ok());
  (*t)->Close();
  size_t before = runner.count();
  EXPECT_FALSE((*t)->UpdateEndpoint("198.51.100.22:51820", params.endpoint));
  EXPECT_EQ((*t)->Reconfigure(params).text(), "隧道已关闭");
  EXPECT_FALSE((*t)->tunnelStats().valid);
  EXPECT_FALSE(waitOnFakeClock(**t, 1s));
  EXPECT_TRUE(runner.since(before).empty());
}

// The adapter failing under a running tunnel (read end-of-file, as a removed adapter gives) is
// what the session's watchdog reads from engineFailure; an orderly close is no failure.
TEST_F(TunnelTest, AnAdapterThatFailsUnderTheTunnelIsItsEngineFailure) {
  auto t = start();
  ASSERT_TRUE(t.ok()) << t.error().text();
  EXPECT_FALSE((*t)->engineFailure());
  clientTun->fail(Error("end of file"));
  for (int i = 0; i < 5000 && !(*t)->engineFailure(); ++i) std::this_thread::sleep_for(1ms);
  EXPECT_EQ((*t)->engineFailure().text(), "tun read: end of file");
  (*t)->Close();

  auto closed = start();
  ASSERT_TRUE(closed.ok()) << closed.error().text();
  (*closed)->Close();
  EXPECT_FALSE((*closed)->engineFailure());
}

TEST_F(TunnelTest, WaitHandshakeGivesUpAtTheDeadline) {
  auto t = start();  // no node answers
  ASSERT_TRUE(t.ok());
  TunnelStats stats = (*t)->tunnelStats();
  EXPECT_TRUE(stats.valid);
  EXPECT_EQ(stats.lastHandshake, 0);

  Clock::TimePoint begin = fakeClock.now();
  EXPECT_FALSE(waitOnFakeClock(**t, 1s));
  EXPECT_GE(fakeClock.now() - begin, 1s);
  EXPECT_LT(fakeClock.now() - begin, 1s + 300ms + 1ms);

  begin = fakeClock.now();
  EXPECT_FALSE(waitOnFakeClock(**t, 0s));
  EXPECT_EQ(fakeClock.now(), begin);
  (*t)->Close();
}

TEST_F(TunnelTest, EndpointMoves) {
  auto t = start();
  ASSERT_TRUE(t.ok());

  // Same endpoint: nothing sent, nothing run.
  size_t before = runner.count();
  EXPECT_FALSE((*t)->UpdateEndpoint(params.endpoint, params.endpoint));
  EXPECT_TRUE(runner.since(before).empty());

  // The engine refuses a name: nothing changes.
  EXPECT_TRUE((*t)->UpdateEndpoint("exit.example:51820", params.endpoint).contains("IPC error"));
  EXPECT_TRUE(runner.since(before).empty());

  // A new address: the old route goes (although it was also a host address), the new one comes.
  EXPECT_FALSE((*t)->UpdateEndpoint("198.51.100.22:51820", params.endpoint));
  EXPECT_EQ(runner.since(before),
            (std::vector<Argv>{kRoutePrint, routeAdd("198.51.100.22"), routeDel("198.51.100.21")}));
  EXPECT_EQ((*t)->direct(),
            (std::vector<std::string>{"203.0.113.10", "203.0.113.11", "198.51.100.22"}));
  EXPECT_EQ(journal.list(), (*t)->direct());

  // Only the port changes: the route stays.
  before = runner.count();
  EXPECT_FALSE((*t)->UpdateEndpoint("198.51.100.22:51821", "198.51.100.22:51820"));
  EXPECT_TRUE(runner.since(before).empty());

  // Moving to an address that already has a route adds none.
  EXPECT_FALSE((*t)->UpdateEndpoint("203.0.113.10:51820", "198.51.100.22:51821"));
  EXPECT_EQ(runner.since(before), std::vector<Argv>{routeDel("198.51.100.22")});
  EXPECT_EQ((*t)->direct(), (std::vector<std::string>{"203.0.113.10", "203.0.113.11"}));
  (*t)->Close();
}

TEST_F(TunnelTest, ReconfigureReplacesPeerAndAddress) {
  auto t = start();
  ASSERT_TRUE(t.ok());

  // Same node and endpoint: routes untouched, the adapter re-addressed.
  size_t before = runner.count();
  EXPECT_FALSE((*t)->Reconfigure(params));
  EXPECT_EQ(runner.since(before), (std::vector<Argv>{setAddress("10.9.0.7"), setMtu()}));

  // Failures before the engine took it change nothing.
  TunnelParameters bad = params;
  bad.nodePublicKey = base64Encode(std::string(33, 'n'));
  EXPECT_EQ((*t)->Reconfigure(bad).text(), "密钥长度不是 32 字节");
  bad = params;
  bad.endpoint = "exit.example:51820";
  EXPECT_TRUE((*t)->Reconfigure(bad).text().starts_with("更新对端失败: IPC error"));
  before = runner.count();

  // A new node, endpoint and address.
  TunnelParameters next = params;
  KeyPairText other = makeKeys();
  next.nodePublicKey = other.pub.base64;
  next.endpoint = "198.51.100.30:51820";
  next.address = "10.9.0.8/24";
  next.dns = {"10.9.9.9"};  // not used
  EXPECT_FALSE((*t)->Reconfigure(next));
  EXPECT_EQ(runner.since(before),
            (std::vector<Argv>{kRoutePrint, routeAdd("198.51.100.30"), routeDel("198.51.100.21"),
                               setAddress("10.9.0.8"), setMtu()}));

  // The address step fails: its error, but peer and endpoint have moved already.
  TunnelParameters third = next;
  third.endpoint = "198.51.100.31:51820";
  before = runner.count();
  runner.failAt(before + 4);
  EXPECT_EQ((*t)->Reconfigure(third).text(),
            "设置隧道地址失败: " + runner.failureText(setAddress("10.9.0.8")));
  EXPECT_TRUE((*t)->hasDirect("198.51.100.31"));
  before = runner.count();
  EXPECT_FALSE((*t)->UpdateEndpoint(third.endpoint, next.endpoint));
  EXPECT_TRUE(runner.since(before).empty());
  (*t)->Close();
}

TEST_F(TunnelTest, CloseWaitsForAChangeInProgress) {
  auto t = start();
  ASSERT_TRUE(t.ok());
  TunnelParameters next = params;
  next.endpoint = "198.51.100.30:51820";
  next.address = "10.9.0.8";
  runner.hold(join(setAddress("10.9.0.8"), " "));
  size_t before = runner.count();
  std::thread change([&] { EXPECT_FALSE((*t)->Reconfigure(next)); });
  runner.awaitHeld();
  std::thread close([&] { (*t)->Close(); });
  std::this_thread::sleep_for(50ms);  // room for a Close that would not wait
  EXPECT_EQ(runner.log().back(), setAddress("10.9.0.8"));
  runner.release();
  change.join();
  close.join();
  EXPECT_EQ(runner.since(before),
            concat({{kRoutePrint, routeAdd("198.51.100.30"), routeDel("198.51.100.21"),
                     setAddress("10.9.0.8"), setMtu()},
                    dropDefaults,
                    {kDnsReset, routeDel("203.0.113.10"), routeDel("203.0.113.11"),
                     routeDel("198.51.100.30")}}));
}

// Whether the engine sends a handshake initiation to the endpoint within the time given.
static bool initiationSent(wg::MemoryNetwork& network,
                           const std::string& endpoint = "198.51.100.21:51820",
                           std::chrono::milliseconds within = 5s) {
  const auto end = std::chrono::steady_clock::now() + within;
  while (std::chrono::steady_clock::now() < end) {
    for (const wg::Datagram& d : network.takeSent())
      if (!d.bytes.empty() && d.bytes[0] == 1 && d.to.toString() == endpoint) return true;
    std::this_thread::sleep_for(5ms);
  }
  return false;
}

// `route print -4 ADDRESS` as it reads while the host route to address goes through gateway.
std::string routePrintOfHostRoute(const std::string& address, const std::string& gateway) {
  return "IPv4 Route Table\r\nActive Routes:\r\n"
         "Network Destination        Netmask          Gateway       Interface  Metric\r\n  " +
         address + "  255.255.255.255  " + gateway + "  192.168.1.23  36\r\n" +
         "Persistent Routes:\r\n  None\r\n";
}
Argv routePrintHost(const std::string& ip) { return {"route", "print", "-4", ip}; }

TEST_F(TunnelTest, RejoinMovesHostRoutesToANewGatewayAndHandshakesAgain) {
  auto t = start();
  ASSERT_TRUE(t.ok()) << t.error().text();
  const std::vector<std::string> journaled = journal.list();
  ASSERT_TRUE(initiationSent(network));
  const auto routesVia = [&](const std::string& gateway) {
    for (const std::string& ip : journaled)
      runner.setOutput("route print -4 " + ip, routePrintOfHostRoute(ip, gateway));
  };
  std::vector<Argv> checks = {kRoutePrint};
  for (const std::string& ip : journaled) checks.push_back(routePrintHost(ip));

  // The same gateway with every host route in place: nothing to do, unless asked for a
  // handshake (after sleep).
  routesVia("192.168.1.1");
  size_t before = runner.count();
  EXPECT_FALSE((*t)->Rejoin(false));
  EXPECT_EQ(runner.since(before), checks);
  EXPECT_FALSE(initiationSent(network));
  before = runner.count();
  EXPECT_TRUE((*t)->Rejoin(true));
  EXPECT_EQ(runner.since(before), checks);
  EXPECT_TRUE(initiationSent(network));

  // A new gateway (the old one's delete failing, as when its interface has gone): every host
  // route is moved to it, the journal stays as it was, and a handshake starts.
  runner.setOutput("route print -4 0.0.0.0",
                   readFile(std::filesystem::path(NORVANE_SOURCE_DIR) /
                            "tests/support/fixtures/route_print/two_gateways.txt"));
  runner.failLine("route delete 203.0.113.10");
  const auto routeAddVia = [](const std::string& ip) {
    return Argv{"route", "add", ip, "mask", "255.255.255.255", "172.20.10.1", "metric", "1"};
  };
  const std::vector<Argv> moving = {kRoutePrint,
                                    routeDel("198.51.100.21"),
                                    routeAddVia("198.51.100.21"),
                                    routeDel("203.0.113.10"),
                                    routeAddVia("203.0.113.10"),
                                    routeDel("203.0.113.11"),
                                    routeAddVia("203.0.113.11")};
  // One add is refused: the new gateway is not taken as the routes' own, so the next change
  // moves them all again rather than finding nothing to do.
  runner.failLine(join(routeAddVia("203.0.113.10"), " "));
  before = runner.count();
  EXPECT_TRUE((*t)->Rejoin(false));
  EXPECT_EQ(runner.since(before), moving);
  EXPECT_TRUE(initiationSent(network));
  runner.clear();
  EXPECT_TRUE((*t)->Rejoin(false));
  EXPECT_EQ(runner.log(), moving);
  EXPECT_EQ(journal.list(), journaled);
  EXPECT_EQ((*t)->direct(), journaled);
  EXPECT_TRUE(initiationSent(network));
  routesVia("172.20.10.1");
  before = runner.count();
  EXPECT_FALSE((*t)->Rejoin(false));  // now the routes' own gateway
  EXPECT_EQ(runner.since(before), checks);

  (*t)->Close();
  before = runner.count();
  EXPECT_FALSE((*t)->Rejoin(true));
  EXPECT_TRUE(runner.since(before).empty());
}

// A link that goes down and comes back on the same network (Wi-Fi out of range and back)
// keeps the gateway but loses every route through it: the missing host routes are put back,
// a route through another gateway counts as missing, and one that cannot be added is tried
// again at the next call, never taken as done.
TEST_F(TunnelTest, RejoinPutsBackHostRoutesALinkDropTookAway) {
  hosts = {"203.0.113.10"};
  auto t = start();
  ASSERT_TRUE(t.ok()) << t.error().text();
  const std::vector<std::string> journaled = journal.list();
  ASSERT_EQ(journaled, (std::vector<std::string>{"198.51.100.21", "203.0.113.10"}));
  ASSERT_TRUE(initiationSent(network));

  // The endpoint's route is gone; the direct host's points elsewhere; its re-add fails once.
  runner.setOutput("route print -4 203.0.113.10",
                   routePrintOfHostRoute("203.0.113.10", "10.1.1.1"));
  runner.failLine("route add 203.0.113.10 mask 255.255.255.255 192.168.1.1 metric 1");
  size_t before = runner.count();
  EXPECT_TRUE((*t)->Rejoin(false));
  EXPECT_EQ(
      runner.since(before),
      (std::vector<Argv>{kRoutePrint, routePrintHost("198.51.100.21"), routeDel("198.51.100.21"),
                         routeAdd("198.51.100.21"), routePrintHost("203.0.113.10"),
                         routeDel("203.0.113.10"), routeAdd("203.0.113.10")}));
  EXPECT_TRUE(initiationSent(network));
  EXPECT_EQ(journal.list(), journaled);
  EXPECT_EQ((*t)->direct(), journaled);

  // The next change finds the endpoint's route back and tries the failed one again.
  runner.setOutput("route print -4 198.51.100.21",
                   routePrintOfHostRoute("198.51.100.21", "192.168.1.1"));
  before = runner.count();
  EXPECT_FALSE((*t)->Rejoin(false));  // that add failed again: nothing put back
  EXPECT_EQ(runner.since(before),
            (std::vector<Argv>{kRoutePrint, routePrintHost("198.51.100.21"),
                               routePrintHost("203.0.113.10"), routeDel("203.0.113.10"),
                               routeAdd("203.0.113.10")}));
  (*t)->Close();
}

// A new peer greets its endpoint at once; that first handshake must not go into the tunnel
// for want of the endpoint's host route.
TEST_F(TunnelTest, ANewEndpointHasItsRouteBeforeTheEngineSendsToIt) {
  auto t = start();
  ASSERT_TRUE(t.ok()) << t.error().text();
  TunnelParameters next = params;
  next.nodePublicKey = makeKeys().pub.base64;
  next.endpoint = "198.51.100.30:51820";
  network.takeSent();
  runner.hold(join(routeAdd("198.51.100.30"), " "));
  std::thread change([&] { EXPECT_FALSE((*t)->Reconfigure(next)); });
  runner.awaitHeld();
  EXPECT_FALSE(initiationSent(network, next.endpoint, 300ms));
  runner.release();
  change.join();
  EXPECT_TRUE(initiationSent(network, next.endpoint));
  (*t)->Close();
}

TEST_F(TunnelTest, ABuildWaitsForAnotherTunnelsTeardown) {
  auto first = start();
  ASSERT_TRUE(first.ok());
  runner.hold(join(routeDel("203.0.113.10"), " "));
  size_t before = runner.count();
  std::thread close([&] { (*first)->Close(); });
  runner.awaitHeld();
  Result<std::shared_ptr<Tunnel>> second = Error("not started");
  std::thread build([&] { second = start(); });
  std::this_thread::sleep_for(50ms);  // room for a build that would not wait
  EXPECT_EQ(runner.log().back(), routeDel("203.0.113.10"));
  runner.release();
  close.join();
  build.join();
  ASSERT_TRUE(second.ok()) << second.error().text();
  // The whole teardown, then the whole build: the build's routes stay.
  EXPECT_EQ(runner.since(before),
            concat({dropDefaults, {kDnsReset}, dropHostRoutes, globalStart()}));
  EXPECT_EQ(journal.list(),
            (std::vector<std::string>{"198.51.100.21", "203.0.113.10", "203.0.113.11"}));
  (*second)->Close();
}

// With the node answering in memory: real handshakes, real clock.
TEST_F(TunnelTest, HandshakeTrafficAndAMovedEndpoint) {
  clock = &systemClock();
  startNode();
  auto t = start();
  ASSERT_TRUE(t.ok()) << t.error().text();
  ASSERT_TRUE((*t)->WaitHandshake(10s));
  TunnelStats stats = (*t)->tunnelStats();
  EXPECT_TRUE(stats.valid);
  EXPECT_GT(stats.lastHandshake, 0);
  EXPECT_GT(stats.txBytes, 0);
  EXPECT_GT(stats.rxBytes, 0);

  // The node roams; packets follow the new endpoint on the same session.
  wg::MemoryNetwork::moveBind(*nodeBind, {198, 51, 100, 22});
  ASSERT_FALSE((*t)->UpdateEndpoint("198.51.100.22:51820", params.endpoint));
  network.takeSent();
  clientTun->inject(udpPacket({10, 9, 0, 7}, {192, 0, 2, 99}));
  auto arrived = nodeTun->awaitWritten(5s);
  ASSERT_TRUE(arrived.has_value());
  EXPECT_EQ(*arrived, udpPacket({10, 9, 0, 7}, {192, 0, 2, 99}));
  bool viaNewEndpoint = false;
  for (const wg::Datagram& d : network.takeSent())
    viaNewEndpoint |= d.to.toString() == "198.51.100.22:51820";
  EXPECT_TRUE(viaNewEndpoint);

  // Replacing the peer drops its session: the wait is answered by a fresh handshake.
  TunnelParameters moved = params;
  moved.endpoint = "198.51.100.22:51820";
  ASSERT_FALSE((*t)->Reconfigure(moved));
  EXPECT_TRUE((*t)->WaitHandshake(10s));
  (*t)->Close();
  nodeDev->close();
}

// The handshake a replacement starts may complete while the host commands after it still run
// (slow tools, a loaded machine): the wait that follows counts it, however late it begins.
TEST_F(TunnelTest, WaitAfterReplacementCountsAHandshakeCompletedDuringIt) {
  clock = &systemClock();
  startNode();
  auto t = start();
  ASSERT_TRUE(t.ok()) << t.error().text();
  ASSERT_TRUE((*t)->WaitHandshake(10s));
  // The node's last handshake, in nanoseconds since the epoch.
  const auto nodeHandshake = [&] {
    long long ns = 0;
    for (const std::string& line : split(nodeDev->ipcGet().value(), "\n")) {
      if (line.starts_with("last_handshake_time_sec="))
        ns += std::stoll(line.substr(24)) * 1000000000;
      if (line.starts_with("last_handshake_time_nsec=")) ns += std::stoll(line.substr(25));
    }
    return ns;
  };
  const long long before = nodeHandshake();

  // Held at the address, after the peer was replaced: its handshake completes meanwhile, and
  // the wall clock moves into a later second before the change returns.
  TunnelParameters next = params;
  next.address = "10.9.0.8";
  runner.hold(join(setAddress("10.9.0.8"), " "));
  std::thread change([&] { EXPECT_FALSE((*t)->Reconfigure(next)); });
  runner.awaitHeld();
  const auto end = std::chrono::steady_clock::now() + 10s;
  while (nodeHandshake() <= before && std::chrono::steady_clock::now() < end)
    std::this_thread::sleep_for(5ms);
  const long long done = nodeHandshake();
  EXPECT_GT(done, before) << "no handshake with the replaced peer";
  while (systemClock().wallNow() <
         std::chrono::system_clock::time_point(std::chrono::seconds(done / 1000000000 + 1)))
    std::this_thread::sleep_for(5ms);
  runner.release();
  change.join();

  EXPECT_TRUE((*t)->WaitHandshake(2s));
  (*t)->Close();
  nodeDev->close();
}

TEST(TunnelConfigText, Texts) {
  const std::string priv(64, 'a'), node(64, 'b');
  EXPECT_EQ(creationConfig(priv, node, "198.51.100.21:51820"),
            "replace_peers=true\nprivate_key=" + priv + "\npublic_key=" + node +
                "\nendpoint=198.51.100.21:51820\npersistent_keepalive_interval=25\n"
                "allowed_ip=0.0.0.0/0\n");
  EXPECT_EQ(peerConfig(node, "[2001:db8::1]:51820"),
            "replace_peers=true\npublic_key=" + node +
                "\nendpoint=[2001:db8::1]:51820\npersistent_keepalive_interval=25\n"
                "allowed_ip=0.0.0.0/0\n");
  EXPECT_EQ(endpointConfig(node, "198.51.100.22:51820"),
            "public_key=" + node + "\nendpoint=198.51.100.22:51820\n");
}
