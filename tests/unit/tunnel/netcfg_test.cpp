#include "tunnel/netcfg.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "tests/support/test_support.h"
#include "tests/unit/tunnel/recording_runner.h"

namespace fs = std::filesystem;

namespace {

// The path starts at the source directory compiled in as a macro, so the fixtures are found
// whatever directory the tests run from.
std::string routePrintFixture(const std::string& name) {
  return readFile(fs::path(NORVANE_SOURCE_DIR) / "tests/support/fixtures/route_print" / name);
}

}  // namespace

TEST(RunCmd, ReportsCommandCauseAndTrimmedOutput) {
  RecordingRunner runner;
  runner.setOutput("route print -4 0.0.0.0", "\r\n  table text \r\n");
  CmdOutput ok = runCmd(runner, {"route", {"print", "-4", "0.0.0.0"}});
  EXPECT_FALSE(ok.err);
  EXPECT_EQ(ok.output, "table text");

  // The log is not cleared within this test, so this netsh run is command 2 and the start failure
  // further down is command 3. The padding in the script shows that blank lines and indentation
  // are trimmed both in the output and inside the error's parentheses.
  runner.setOutput("netsh interface ipv4 set address name=vpnclient", "\r\n  找不到元素。\r\n\r\n");
  runner.failAt(2);
  CmdOutput bad =
      runCmd(runner, {"netsh", {"interface", "ipv4", "set", "address", "name=vpnclient"}});
  EXPECT_EQ(bad.err.text(),
            "netsh interface ipv4 set address name=vpnclient 失败: exit status 1 (找不到元素。)");
  EXPECT_EQ(bad.output, "找不到元素。");

  // A command that cannot start gives an Error and no CommandResult, so the runner's text becomes
  // the cause and, with no output to quote, the parentheses stay empty.
  runner.failStartAt(3);
  CmdOutput missing = runCmd(runner, {"route", {"delete", "192.0.2.1"}});
  EXPECT_EQ(missing.err.text(), "route delete 192.0.2.1 失败: exec: \"route\": file not found ()");
  EXPECT_EQ(missing.output, "");
}

// A tool that never returns is killed at the deadline runCmd sets, and reported.
TEST(RunCmd, EveryCommandHasADeadlineAndATimedOutOneFails) {
  // Does not really hang: it notes the deadline it was handed and answers at once as a killed
  // process would, with exit code -1, partial output and the timed-out flag. The flag has to win
  // over the exit code, so the error says 超时 and not exit status -1, and the partial output is
  // still kept.
  struct HangingRunner : CommandRunner {
    std::optional<std::chrono::milliseconds> deadline;
    Result<CommandResult> run(const std::string&, const std::vector<std::string>&,
                              std::optional<std::chrono::milliseconds> d,
                              std::stop_token) override {
      deadline = d;
      return CommandResult{-1, "partial\r\n", true};
    }
  } runner;
  CmdOutput out = runCmd(runner, {"netsh", {"interface", "ipv4", "show", "route"}});
  // Stops the test here if runCmd passed no deadline, because the next line dereferences the
  // optional.
  ASSERT_TRUE(runner.deadline.has_value());
  EXPECT_EQ(*runner.deadline, kHostCommandDeadline);
  EXPECT_EQ(out.err.text(), "netsh interface ipv4 show route 失败: 超时 (partial)");
  EXPECT_EQ(out.output, "partial");
}

// The same checks run against both platforms' command lines.
struct PlatformCase {
  const char* name;
  std::function<std::unique_ptr<HostNetwork>(CommandRunner&, RouteJournal&)> make;
  std::vector<Argv> address;        // setAdapterAddress("vpnclient", "10.9.0.7/24")
  // Decides which error prefix a failure gets: with 3 of 4 on ip, commands 1 to 3 report the
  // address and command 4 the MTU; with 1 of 2 on netsh, command 2 is already the MTU.
  size_t addressCommands;           // how many of those set the address (the rest: MTU)
  std::vector<Argv> defaultRoutes;  // addDefaultRoutes("vpnclient")
  std::vector<Argv> delDefaults;    // delDefaultRoutes("vpnclient")
  Argv hostRouteAdd;                // addHostRoute("198.51.100.21", gateway 192.168.1.1)
  Argv hostRouteDel;                // delHostRoute("198.51.100.21")
  DefaultRoute onLink;              // an on-link default route of this platform
  Argv onLinkRouteAdd;              // addHostRoute("198.51.100.21", onLink)
  std::vector<Argv> staleExtra;     // cleanupStale after the route deletes
};

// GoogleTest finds this by argument lookup when it prints a parameter; without it a failing case
// would be shown as a dump of the struct's bytes.
static void PrintTo(const PlatformCase& p, std::ostream* os) { *os << p.name; }

// Builds the platform's HostNetwork anew for each test. The factory takes the runner and journal
// by reference, so net is declared after them and is destroyed first.
class HostNetworkTest : public testing::TestWithParam<PlatformCase> {
 protected:
  void SetUp() override { net = GetParam().make(runner, journal); }
  RecordingRunner runner;
  MemoryRouteJournal journal;
  std::unique_ptr<HostNetwork> net;
};

// The delete expected for one journaled host route, chosen by PlatformCase::name. It has to stay
// in step with hostRouteDel, which spells out the same command for 198.51.100.21.
static Argv routeDelete(const std::string& platform, const std::string& address) {
  if (platform == "netsh") return {"route", "delete", address};
  return {"ip", "-4", "route", "del", address + "/32", "metric", "1"};
}

TEST_P(HostNetworkTest, AdapterAddressDropsPrefixAndSetsMtu) {
  const PlatformCase& p = GetParam();
  runner.setOutput(
      "ip -4 -o address show dev vpnclient",
      "7: vpnclient    inet 10.9.0.5/32 scope global vpnclient\\       valid_lft forever\n"
      "7: vpnclient    inet 10.9.0.7/32 scope global vpnclient\\       valid_lft forever");
  EXPECT_FALSE(net->setAdapterAddress("vpnclient", "10.9.0.7/24"));
  EXPECT_EQ(runner.log(), p.address);

  // Without a prefix length the address is used whole: the same command lines.
  runner.clear();
  EXPECT_FALSE(net->setAdapterAddress("vpnclient", "10.9.0.7"));
  EXPECT_EQ(runner.log(), p.address);
}

TEST_P(HostNetworkTest, AdapterAddressStopsAtTheFailingCommand) {
  const PlatformCase& p = GetParam();
  runner.setOutput("ip -4 -o address show dev vpnclient",
                   "7: vpnclient    inet 10.9.0.5/32 scope global vpnclient");
  // Fails each command in turn and expects the log to end with it. For ip, n = 2 fails the address
  // listing itself, so the error quotes the listing scripted above and the delete that depends on
  // it is not attempted.
  for (size_t n = 1; n <= p.address.size(); ++n) {
    SCOPED_TRACE(n);
    runner.clear();
    runner.failAt(n);
    Error err = net->setAdapterAddress("vpnclient", "10.9.0.7/24");
    const char* prefix = n <= p.addressCommands ? "设置隧道地址失败: " : "设置隧道 MTU 失败: ";
    EXPECT_EQ(err.text(), prefix + runner.failureText(p.address[n - 1]));
    EXPECT_EQ(runner.log(), std::vector<Argv>(p.address.begin(), p.address.begin() + n));
  }
}

TEST_P(HostNetworkTest, DefaultRoutesAddBothOrStopAtFirstFailure) {
  const PlatformCase& p = GetParam();
  EXPECT_FALSE(net->addDefaultRoutes("vpnclient"));
  EXPECT_EQ(runner.log(), p.defaultRoutes);

  // A failure at n leaves exactly n commands in the log, so addDefaultRoutes does not take back
  // the routes it had already added; undoing them is up to its caller, through delDefaultRoutes.
  for (size_t n = 1; n <= p.defaultRoutes.size(); ++n) {
    SCOPED_TRACE(n);
    runner.clear();
    runner.failAt(n);
    EXPECT_EQ(net->addDefaultRoutes("vpnclient").text(),
              "添加全局路由失败: " + runner.failureText(p.defaultRoutes[n - 1]));
    EXPECT_EQ(runner.log(),
              std::vector<Argv>(p.defaultRoutes.begin(), p.defaultRoutes.begin() + n));
  }

  // Deleting tries every one even when the first fails.
  runner.clear();
  runner.failAt(1);
  net->delDefaultRoutes("vpnclient");
  EXPECT_EQ(runner.log(), p.delDefaults);
}

const DefaultRoute kViaGateway{"192.168.1.1", ""};

TEST_P(HostNetworkTest, HostRoutesKeepTheJournal) {
  const PlatformCase& p = GetParam();
  EXPECT_FALSE(net->addHostRoute("198.51.100.21", kViaGateway));
  EXPECT_FALSE(net->addHostRoute("198.51.100.21", kViaGateway));
  // The second add runs the command again, but the journal keeps the address once, so a later
  // cleanup deletes it once.
  EXPECT_EQ(runner.log(), (std::vector<Argv>{p.hostRouteAdd, p.hostRouteAdd}));
  EXPECT_EQ(journal.list(), std::vector<std::string>{"198.51.100.21"});

  // A failed add is not recorded and reports the runner's error as it is.
  runner.failAt(3);
  Error err = net->addHostRoute("203.0.113.5", kViaGateway);
  Argv failedAdd = p.hostRouteAdd;
  for (std::string& a : failedAdd) a = replaceAll(a, "198.51.100.21", "203.0.113.5");
  EXPECT_EQ(err.text(), runner.failureText(failedAdd));
  EXPECT_EQ(journal.list(), std::vector<std::string>{"198.51.100.21"});

  // A failed delete still forgets the address.
  runner.clear();
  runner.failAt(1);
  net->delHostRoute("198.51.100.21");
  EXPECT_EQ(runner.log(), std::vector<Argv>{p.hostRouteDel});
  EXPECT_TRUE(journal.list().empty());
}

// Written ahead: the record is there before the route, so a run killed between the two leaves
// a record (harmless) rather than a route nobody knows of; a journal that will not take the
// record stops the change.
TEST_P(HostNetworkTest, HostRoutesAreJournaledBeforeTheyAreAdded) {
  const PlatformCase& p = GetParam();
  struct WatchedJournal : MemoryRouteJournal {
    RecordingRunner* runner = nullptr;
    Error refuse;
    std::vector<size_t> commandsBefore;  // how many commands had run at each remember
    Error remember(const std::string& address) override {
      commandsBefore.push_back(runner->count());
      if (refuse) return refuse;
      return MemoryRouteJournal::remember(address);
    }
  } watched;
  watched.runner = &runner;
  net = GetParam().make(runner, watched);

  EXPECT_FALSE(net->addHostRoute("198.51.100.21", kViaGateway));
  EXPECT_EQ(watched.commandsBefore, std::vector<size_t>{0});
  EXPECT_EQ(runner.log(), std::vector<Argv>{p.hostRouteAdd});

  watched.refuse = dataFolderError("/data/Norvane", Error("No space left on device"));
  EXPECT_EQ(net->addHostRoute("203.0.113.5", kViaGateway).text(),
            "无法写入数据目录 /data/Norvane: No space left on device");
  EXPECT_EQ(runner.count(), 1u);  // no route without its record
  EXPECT_EQ(watched.list(), std::vector<std::string>{"198.51.100.21"});

  // A failed add drops the record it made, and only that one.
  watched.refuse = Error();
  runner.failLine(join(p.hostRouteAdd, " "));
  EXPECT_TRUE(net->addHostRoute("198.51.100.21", kViaGateway).failed());
  EXPECT_EQ(watched.list(), std::vector<std::string>{"198.51.100.21"});
  Argv other = p.hostRouteAdd;
  for (std::string& a : other) a = replaceAll(a, "198.51.100.21", "203.0.113.5");
  runner.failLine(join(other, " "));
  EXPECT_TRUE(net->addHostRoute("203.0.113.5", kViaGateway).failed());
  EXPECT_EQ(watched.list(), std::vector<std::string>{"198.51.100.21"});
}

TEST_P(HostNetworkTest, CleanupStaleRemovesJournaledRoutesThenAdapterState) {
  const PlatformCase& p = GetParam();
  for (bool failEverything : {false, true}) {
    SCOPED_TRACE(failEverything);
    runner.clear();
    ASSERT_FALSE(journal.remember("198.51.100.21"));
    ASSERT_FALSE(journal.remember("203.0.113.5"));
    if (failEverything)
      for (size_t n = 1; n <= 2 + p.staleExtra.size(); ++n) runner.failAt(n);
    net->cleanupStale();
    std::vector<Argv> expected = {routeDelete(p.name, "198.51.100.21"),
                                  routeDelete(p.name, "203.0.113.5")};
    expected.insert(expected.end(), p.staleExtra.begin(), p.staleExtra.end());
    EXPECT_EQ(runner.log(), expected);
    EXPECT_TRUE(journal.list().empty());
  }
}

// Windows start-up: with no "vpnclient" adapter there is nothing on it to undo, so only the
// journaled routes are deleted and the window is not held back; with one, its undoing is one
// netsh reading the commands, each run again on its own when that batch fails.
TEST(NetshCleanupStale, SkipsAnAdapterThatIsNotThereAndBatchesTheRest) {
  const std::string undo =
      "interface ipv4 delete route 0.0.0.0/1 interface=vpnclient store=active\r\n"
      "interface ipv4 delete route 128.0.0.0/1 interface=vpnclient store=active\r\n"
      "interface ipv6 delete route ::/1 interface=vpnclient store=active\r\n"
      "interface ipv6 delete route 8000::/1 interface=vpnclient store=active\r\n"
      "interface ipv4 set dnsservers name=vpnclient source=dhcp\r\n";
  const Argv dhcp = {"netsh",      "interface",      "ipv4",       "set",
                     "dnsservers", "name=vpnclient", "source=dhcp"};
  for (const bool adapter : {false, true}) {
    for (const bool batchFails : {false, true}) {
      SCOPED_TRACE(testing::Message() << "adapter " << adapter << ", batch fails " << batchFails);
      RecordingRunner runner;
      MemoryRouteJournal journal;
      ASSERT_FALSE(journal.remember("198.51.100.21"));
      HostOptions options;
      options.batch = true;
      std::vector<std::string> asked;
      options.probes.adapterExists = [&](const std::string& name) {
        asked.push_back(name);
        return adapter;
      };
      if (batchFails) runner.failAt(2);
      newNetshHostNetwork(runner, journal, options)->cleanupStale();
      EXPECT_EQ(asked, std::vector<std::string>{"vpnclient"});
      std::vector<Argv> expected = {{"route", "delete", "198.51.100.21"}};
      if (adapter) expected.push_back({"netsh"});
      if (adapter && batchFails) {
        const auto del = [](const char* family, const char* prefix) {
          return Argv{"netsh", "interface",           family,        "delete", "route",
                      prefix,  "interface=vpnclient", "store=active"};
        };
        expected.insert(expected.end(), {del("ipv4", "0.0.0.0/1"), del("ipv4", "128.0.0.0/1"),
                                         del("ipv6", "::/1"), del("ipv6", "8000::/1"), dhcp});
      }
      EXPECT_EQ(runner.log(), expected);
      if (adapter) {
        EXPECT_EQ(runner.inputAt(2), undo);
      }
      EXPECT_TRUE(journal.list().empty());
    }
  }
}

// A batch netsh that could not be started at all ran nothing: it is started once more before
// its commands go one by one.
TEST(NetshBatch, ANetshThatCouldNotStartIsTriedOnceMore) {
  const auto del = [](const char* family, const char* prefix) {
    return Argv{"netsh", "interface",           family,        "delete", "route",
                prefix,  "interface=vpnclient", "store=active"};
  };
  const std::vector<Argv> oneByOne = {
      del("ipv4", "0.0.0.0/1"),
      del("ipv4", "128.0.0.0/1"),
      del("ipv6", "::/1"),
      del("ipv6", "8000::/1"),
      {"netsh", "interface", "ipv4", "set", "dnsservers", "name=vpnclient", "source=dhcp"}};
  for (const size_t failedStarts : {1u, 2u}) {
    SCOPED_TRACE(failedStarts);
    RecordingRunner runner;
    MemoryRouteJournal journal;
    HostOptions options;
    options.batch = true;
    options.probes.adapterExists = [](const std::string&) { return true; };
    for (size_t n = 1; n <= failedStarts; ++n) runner.failStartAt(n);
    newNetshHostNetwork(runner, journal, options)->cleanupStale();
    std::vector<Argv> expected = {{"netsh"}, {"netsh"}};
    if (failedStarts == 2) expected.insert(expected.end(), oneByOne.begin(), oneByOne.end());
    EXPECT_EQ(runner.log(), expected);
  }
}
// Linux reads IPv6 from the kernel's files: the device's disable_ipv6, and a global address
// (scope 00) on another device than the tunnel's and the loopback.
TEST(LinuxIpv6Presence, ReadsTheKernelsFiles) {
  struct Case {
    const char* name;
    const char* disabled;   // the tunnel's disable_ipv6; nullptr: no such file (no IPv6 at all)
    const char* addresses;  // net/if_inet6
    Ipv6Presence expected;
  };
  const char* const lanGlobal =
      "00000000000000000000000000000001 01 80 10 80       lo\n"
      "fe800000000000000000000000000001 03 40 20 80     eth0\n"
      "20010db8000000000000000000000005 03 40 00 00     eth0\n";
  const char* const linkLocalOnly =
      "00000000000000000000000000000001 01 80 10 80       lo\n"
      "fe800000000000000000000000000001 03 40 20 80     eth0\n"
      "20010db8000000000000000000000007 04 40 00 00 vpnclient\n";
  const Case cases[] = {
      {"IPv6 on", "0\n", lanGlobal, {true, true}},
      {"tunnel's IPv6 off", "1\n", lanGlobal, {false, true}},
      {"only link-local elsewhere, a global one on the tunnel",
       "0\n",
       linkLocalOnly,
       {true, false}},
      {"no IPv6 in the kernel", nullptr, nullptr, {false, false}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir proc;
    if (c.disabled) {
      std::filesystem::create_directories(proc.path() / "sys/net/ipv6/conf/vpnclient");
      writeFile(proc.path() / "sys/net/ipv6/conf/vpnclient/disable_ipv6", c.disabled);
    }
    if (c.addresses) {
      std::filesystem::create_directories(proc.path() / "net");
      writeFile(proc.path() / "net/if_inet6", c.addresses);
    }
    EXPECT_EQ(linuxIpv6Presence(proc.path().string(), "vpnclient"), c.expected);
  }
}

static std::vector<PlatformCase> platformCases() {
  PlatformCase netsh{
      "netsh",
      [](CommandRunner& r, RouteJournal& j) { return newNetshHostNetwork(r, j); },
      {{"netsh", "interface", "ipv4", "set", "address", "name=vpnclient", "source=static",
        "address=10.9.0.7", "mask=255.255.255.255", "gateway=none", "store=active"},
       {"netsh", "interface", "ipv4", "set", "subinterface", "vpnclient", "mtu=1300",
        "store=active"}},
      1,
      {{"netsh", "interface", "ipv4", "add", "route", "0.0.0.0/1", "vpnclient", "0.0.0.0",
        "metric=1", "store=active"},
       {"netsh", "interface", "ipv4", "add", "route", "128.0.0.0/1", "vpnclient", "0.0.0.0",
        "metric=1", "store=active"},
       {"netsh", "interface", "ipv6", "add", "route", "::/1", "vpnclient", "::", "metric=1",
        "store=active"},
       {"netsh", "interface", "ipv6", "add", "route", "8000::/1", "vpnclient", "::", "metric=1",
        "store=active"}},
      {{"netsh", "interface", "ipv4", "delete", "route", "0.0.0.0/1", "interface=vpnclient",
        "store=active"},
       {"netsh", "interface", "ipv4", "delete", "route", "128.0.0.0/1", "interface=vpnclient",
        "store=active"},
       {"netsh", "interface", "ipv6", "delete", "route", "::/1", "interface=vpnclient",
        "store=active"},
       {"netsh", "interface", "ipv6", "delete", "route", "8000::/1", "interface=vpnclient",
        "store=active"}},
      {"route", "add", "198.51.100.21", "mask", "255.255.255.255", "192.168.1.1", "metric", "1"},
      {"route", "delete", "198.51.100.21"},
      {"", "10.64.0.2"},
      {"route", "add", "198.51.100.21", "mask", "255.255.255.255", "10.64.0.2", "metric", "1"},
      {}};
  netsh.staleExtra = netsh.delDefaults;
  netsh.staleExtra.push_back(
      {"netsh", "interface", "ipv4", "set", "dnsservers", "name=vpnclient", "source=dhcp"});

  // Not in the host's namespace and no resolver copy kept: DNS is left alone.
  PlatformCase ipRoute{
      "ip",
      [](CommandRunner& r, RouteJournal& j) {
        return newIpHostNetwork(r, j, ResolverSetup{"", "", "", [] { return false; }});
      },
      {{"ip", "-4", "address", "replace", "10.9.0.7/32", "dev", "vpnclient"},
       {"ip", "-4", "-o", "address", "show", "dev", "vpnclient"},
       {"ip", "-4", "address", "del", "10.9.0.5/32", "dev", "vpnclient"},
       {"ip", "link", "set", "dev", "vpnclient", "mtu", "1300", "up"}},
      3,
      {{"ip", "-4", "route", "add", "0.0.0.0/1", "dev", "vpnclient", "metric", "1"},
       {"ip", "-4", "route", "add", "128.0.0.0/1", "dev", "vpnclient", "metric", "1"},
       {"ip", "-6", "route", "add", "::/1", "dev", "vpnclient", "metric", "1"},
       {"ip", "-6", "route", "add", "8000::/1", "dev", "vpnclient", "metric", "1"}},
      {{"ip", "-4", "route", "del", "0.0.0.0/1", "dev", "vpnclient"},
       {"ip", "-4", "route", "del", "128.0.0.0/1", "dev", "vpnclient"},
       {"ip", "-6", "route", "del", "::/1", "dev", "vpnclient"},
       {"ip", "-6", "route", "del", "8000::/1", "dev", "vpnclient"}},
      {"ip", "-4", "route", "add", "198.51.100.21/32", "via", "192.168.1.1", "metric", "1"},
      {"ip", "-4", "route", "del", "198.51.100.21/32", "metric", "1"},
      {"", "ppp0"},
      {"ip", "-4", "route", "add", "198.51.100.21/32", "dev", "ppp0", "metric", "1"},
      {}};
  ipRoute.staleExtra = ipRoute.delDefaults;
  return {netsh, ipRoute};
}

// A default route without a gateway: the host route goes on its interface (Windows: the
// interface's own address as the gateway, which makes route add an on-link route there;
// Linux: a device route), and is journaled like any other.
TEST_P(HostNetworkTest, OnLinkHostRoutesGoOnTheInterface) {
  const PlatformCase& p = GetParam();
  EXPECT_FALSE(net->addHostRoute("198.51.100.21", p.onLink));
  EXPECT_EQ(runner.log(), std::vector<Argv>{p.onLinkRouteAdd});
  EXPECT_EQ(journal.list(), std::vector<std::string>{"198.51.100.21"});
  // The delete is the same command as for a route through a gateway: it names neither gateway nor
  // interface, so the journal needs to keep only the address.
  net->delHostRoute("198.51.100.21");
  EXPECT_EQ(runner.log().back(), p.hostRouteDel);
}

INSTANTIATE_TEST_SUITE_P(Platforms, HostNetworkTest, testing::ValuesIn(platformCases()),
                         [](const testing::TestParamInfo<PlatformCase>& info) {
                           // Becomes part of the test's name, so it has to be unique and made of
                           // letters, digits or underscores.
                           return std::string(info.param.name);
                         });

TEST(NetshDns, ServersGetSetThenAddWithTheirPositionAsIndex) {
  struct Case {
    std::vector<std::string> servers;
    std::vector<Argv> expected;
  };
  auto set = [](const char* s) {
    return Argv{"netsh",
                "interface",
                "ipv4",
                "set",
                "dnsservers",
                "name=vpnclient",
                "source=static",
                std::string("address=") + s,
                "register=primary",
                "validate=no"};
  };
  auto add = [](const char* s, const char* index) {
    return Argv{"netsh",
                "interface",
                "ipv4",
                "add",
                "dnsservers",
                "name=vpnclient",
                std::string("address=") + s,
                std::string("index=") + index,
                "validate=no"};
  };
  const Case cases[] = {
      {{}, {set("223.5.5.5"), add("114.114.114.114", "2")}},
      {{"10.9.0.1"}, {set("10.9.0.1")}},
      {{"10.9.0.1", "10.9.0.2", "10.9.0.3"},
       {set("10.9.0.1"), add("10.9.0.2", "2"), add("10.9.0.3", "3")}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(join(c.servers, ","));
    RecordingRunner runner;
    MemoryRouteJournal journal;
    for (size_t n = 1; n <= c.expected.size(); ++n) runner.failAt(n);  // every one still tried
    EXPECT_FALSE(newNetshHostNetwork(runner, journal)->setAdapterDNS("vpnclient", c.servers));
    EXPECT_EQ(runner.log(), c.expected);
  }
}

// Windows 7 keeps a crashed run's adapter, and its address, until a later clean-up: netsh then
// says the object exists. The address is taken from the interfaces that are down and set once
// more; any other failure, or nobody to take it from, fails as it is.
TEST(NetshAddress, AnAddressHeldByAnInterfaceThatIsDownIsTakenFromIt) {
  const Argv set = {"netsh",         "interface",        "ipv4",
                    "set",           "address",          "name=vpnclient",
                    "source=static", "address=10.9.0.7", "mask=255.255.255.255",
                    "gateway=none",  "store=active"};
  const Argv mtu = {"netsh",        "interface", "ipv4",     "set",
                    "subinterface", "vpnclient", "mtu=1300", "store=active"};
  const Argv take = {
      "netsh", "interface", "ipv4", "delete", "address", "name=vpnclient 1", "address=10.9.0.7"};
  struct Case {
    const char* name;
    const char* answer;
    std::vector<std::string> holders;
    std::vector<Argv> expected;
    bool fails;
  };
  const Case cases[] = {
      {"held, Chinese", "对象已存在。", {"vpnclient 1"}, {set, take, set, mtu}, false},
      {"held, English",
       "The object already exists.",
       {"vpnclient 1"},
       {set, take, set, mtu},
       false},
      {"nobody holds it", "对象已存在。", {}, {set}, true},
      {"another failure", "参数错误。", {"vpnclient 1"}, {set}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RecordingRunner runner;
    MemoryRouteJournal journal;
    HostOptions options;
    std::vector<std::string> asked;
    options.probes.downHolders = [&](const std::string& address) {
      asked.push_back(address);
      return c.holders;
    };
    runner.setOutput(join(set, " "), c.answer);
    runner.failAt(1);
    Error err = newNetshHostNetwork(runner, journal, options)
                    ->setAdapterAddress("vpnclient", "10.9.0.7/32");
    EXPECT_EQ(err.failed(), c.fails) << err.text();
    EXPECT_EQ(runner.log(), c.expected);
  }
}

// A default route as the tests write it: "via <gateway>", "on-link <interface>", or the error.
static std::string describe(const Result<DefaultRoute>& route) {
  // Errors are turned into text as well, so a table row can expect a route or a failure with the
  // same string comparison.
  if (!route.ok()) return route.error().text();
  return route->onLink() ? "on-link " + route->interface : "via " + route->gateway;
}

TEST(NetshGateway, ReadsTheRoutePrintTables) {
  struct Case {
    const char* fixture;
    const char* route;
  };
  const Case cases[] = {
      {"single_default.txt", "via 192.168.1.1"},
      {"tunnel_up_zh.txt", "via 192.168.1.1"},   // the half-default route does not count
      {"two_gateways.txt", "via 172.20.10.1"},   // metric 25 beats 35; persistent routes ignored
      {"equal_metrics.txt", "via 192.168.1.1"},  // the first of equal metrics
      {"onlink_only.txt", "on-link 10.64.0.2"},  // PPPoE: no gateway, the interface's address
      // A translated On-link ("在链路上") with metric 5 is the route in use, not the one of 35.
      {"onlink_zh.txt", "on-link 10.64.0.2"},
      {"persistent_only.txt", "未找到默认网关"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.fixture);
    RecordingRunner runner;
    MemoryRouteJournal journal;
    // The key must equal the command line exactly; for any other the runner would answer with
    // empty output.
    runner.setOutput("route print -4 0.0.0.0", routePrintFixture(c.fixture));
    EXPECT_EQ(describe(newNetshHostNetwork(runner, journal)->defaultGateway()), c.route);
    EXPECT_EQ(runner.log(), (std::vector<Argv>{{"route", "print", "-4", "0.0.0.0"}}));
  }
}

// A row needs five fields split on spaces or tabs: destination, mask, gateway, interface address,
// metric. Further fields are ignored. A gateway column holding a word instead of an address makes
// the route on-link, and then the interface column must hold a usable address.
TEST(NetshGateway, LineRules) {
  struct Case {
    const char* text;
    const char* route;
  };
  const char* none = "未找到默认网关";
  // The first case shows that a bad row is skipped and does not end the search: x25 is no number,
  // so the second row wins with 40. 2147483647 is the largest signed 32-bit value and is not
  // chosen even when it is the only row, while one less is.
  const Case cases[] = {
      {"0.0.0.0 0.0.0.0 192.168.1.1 192.168.1.23 x25\n0.0.0.0 0.0.0.0 10.0.0.1 10.0.0.2 40",
       "via 10.0.0.1"},                                               // bad metric skipped
      {"0.0.0.0 0.0.0.0 192.168.1.1 192.168.1.23 2147483647", none},  // never taken
      {"0.0.0.0 0.0.0.0 192.168.1.1 192.168.1.23 2147483646", "via 192.168.1.1"},
      {"0.0.0.0 0.0.0.0 0.0.0.0 192.168.1.23 5", none},
      {"0.0.0.0 0.0.0.0 192.168.1.1 192.168.1.23", none},  // four fields
      {"  0.0.0.0\t0.0.0.0   192.168.1.1  192.168.1.23   25   extra\r", "via 192.168.1.1"},
      {"0.0.0.0 0.0.0.0 On-link 100.64.7.9 26", "on-link 100.64.7.9"},
      {"0.0.0.0 0.0.0.0 On-link 100.64.7.9 26\n0.0.0.0 0.0.0.0 192.168.1.1 192.168.1.23 25",
       "via 192.168.1.1"},                           // the lower metric wins
      {"0.0.0.0 0.0.0.0 On-link On-link 26", none},  // no interface address
      {"0.0.0.0 0.0.0.0 On-link 0.0.0.0 26", none},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(describe(gatewayFromRoutePrint(c.text)), c.route);
  }

  // When the command itself fails, its own error is passed on and not replaced by 未找到默认网关, so the
  // two causes stay distinguishable.
  RecordingRunner runner;
  MemoryRouteJournal journal;
  runner.failAt(1);
  Result<DefaultRoute> gw = newNetshHostNetwork(runner, journal)->defaultGateway();
  EXPECT_EQ(gw.error().text(), runner.failureText({"route", "print", "-4", "0.0.0.0"}));
}

// Whether a host route of ours is still there, read from each platform's listing.
TEST(HostRouteListing, RoutePrintAndIpRoute) {
  const DefaultRoute viaGateway{"192.168.1.1", "192.168.1.23"};
  const DefaultRoute onLink{"", "10.64.0.2"};
  const std::string header =
      "IPv4 Route Table\r\nActive Routes:\r\n"
      "Network Destination        Netmask          Gateway       Interface  Metric\r\n";
  const struct {
    std::string text;
    DefaultRoute via;
    bool present;
  } printCases[] = {
      {header + "  198.51.100.21  255.255.255.255  192.168.1.1  192.168.1.23  36\r\n", viaGateway,
       true},
      {header + "  198.51.100.21  255.255.255.255  172.20.10.1  172.20.10.4  26\r\n", viaGateway,
       false},
      {header + "  198.51.100.0  255.255.255.0  192.168.1.1  192.168.1.23  36\r\n", viaGateway,
       false},
      {header + "  198.51.100.21  255.255.255.255  On-link  10.64.0.2  26\r\n", onLink, true},
      {header + "  198.51.100.21  255.255.255.255  在链路上  10.64.0.2  26\r\n", onLink, true},
      {header + "  198.51.100.21  255.255.255.255  On-link  10.64.0.9  26\r\n", onLink, false},
      // The persistent table (four columns) is no route in place.
      {header + "Persistent Routes:\r\n  198.51.100.21  255.255.255.255  192.168.1.1  1\r\n",
       viaGateway, false},
      {header + "  None\r\n", viaGateway, false},
  };
  for (const auto& c : printCases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(hostRouteInRoutePrint(c.text, "198.51.100.21", c.via), c.present);
  }

  const DefaultRoute viaVeth{"198.51.100.1", "veth0"};
  const DefaultRoute ppp{"", "ppp0"};
  const struct {
    const char* text;
    DefaultRoute via;
    bool present;
  } ipCases[] = {
      {"198.51.100.21 via 198.51.100.1 dev veth0 metric 1 \n", viaVeth, true},
      {"198.51.100.21 via 198.51.100.1 dev veth1 metric 1 \n", viaVeth, false},
      {"198.51.100.21 via 192.0.2.1 dev veth0 metric 1 \n", viaVeth, false},
      {"198.51.100.21 via 198.51.100.1 dev veth0 \n", viaVeth, false},  // not ours: no metric 1
      {"198.51.100.21 dev ppp0 scope link metric 1 \n", ppp, true},
      {"198.51.100.21 via 10.0.0.1 dev ppp0 metric 1 \n", ppp, false},
      {"", viaVeth, false},
  };
  for (const auto& c : ipCases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(hostRouteInIpRoute(c.text, c.via), c.present);
  }

  RecordingRunner runner;
  MemoryRouteJournal journal;
  runner.setOutput("ip -4 route show 198.51.100.21/32", ipCases[0].text);
  Result<bool> present =
      newIpHostNetwork(runner, journal, ResolverSetup{})->hasHostRoute("198.51.100.21", viaVeth);
  ASSERT_TRUE(present.ok());
  EXPECT_TRUE(*present);
  runner.failLine("route print -4 198.51.100.21");
  EXPECT_TRUE(newNetshHostNetwork(runner, journal)
                  ->hasHostRoute("198.51.100.21", viaGateway)
                  .error()
                  .failed());
  EXPECT_EQ(runner.log(), (std::vector<Argv>{{"ip", "-4", "route", "show", "198.51.100.21/32"},
                                             {"route", "print", "-4", "198.51.100.21"}}));
}

// Picks the lowest metric, the first line winning a tie. Routes on the interface named in the
// second argument are left out: with vpnclient at metric 1 and eth0 at 9, eth0 is chosen, since a
// host route sent through the tunnel would not keep traffic outside it.
TEST(IpGateway, LowestMetricDefaultNotOurs) {
  struct Case {
    const char* text;
    const char* route;
  };
  const char* none = "未找到默认网关";
  const Case cases[] = {
      {"default via 192.168.1.1 dev eth0 proto dhcp src 192.168.1.23 metric 100",
       "via 192.168.1.1"},
      {"default via 192.168.1.1 dev eth0 metric 600\ndefault via 10.0.0.1 dev wlan0 metric 50",
       "via 10.0.0.1"},
      {"default via 192.168.1.1 dev eth0 metric 50\ndefault via 10.0.0.1 dev wlan0 metric 50",
       "via 192.168.1.1"},
      {"default via 192.168.1.1 dev eth0 metric 5\ndefault via 10.0.0.1 dev wlan0",
       "via 10.0.0.1"},  // no metric is metric 0
      // A device route (PPP, some tethering) is a default route too: host routes go on ppp0.
      {"default dev ppp0 scope link metric 1\ndefault via 192.168.1.1 dev eth0 metric 100",
       "on-link ppp0"},
      {"default dev ppp0 scope link", "on-link ppp0"},
      {"default via 10.9.0.1 dev vpnclient metric 1\ndefault via 192.168.1.1 dev eth0 metric 9",
       "via 192.168.1.1"},
      {"default dev vpnclient scope link", none},
      {"", none},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(describe(gatewayFromIpRoute(c.text, "vpnclient")), c.route);
  }

  RecordingRunner runner;
  MemoryRouteJournal journal;
  runner.setOutput("ip -4 route show table main default",
                   "default via 198.51.100.1 dev veth0 metric 10 \n");
  auto net = newIpHostNetwork(runner, journal, ResolverSetup{});
  Result<DefaultRoute> gw = net->defaultGateway();
  ASSERT_TRUE(gw.ok());
  // Compares the whole struct, because describe shows only the gateway: a route through a gateway
  // carries its interface too. The trailing space in the scripted line must not end up in either.
  EXPECT_EQ(*gw, (DefaultRoute{"198.51.100.1", "veth0"}));
  EXPECT_EQ(runner.log(),
            (std::vector<Argv>{{"ip", "-4", "route", "show", "table", "main", "default"}}));
}

// DNS on Linux: systemd-resolved in the host's namespace, otherwise the resolver file the
// process reads, kept restorable.
class IpDnsTest : public testing::Test {
 protected:
  std::unique_ptr<HostNetwork> make(bool initialNetns) {
    ResolverSetup setup{(dir.path() / "etc").string(), (dir.path() / "resolve").string(),
                        (dir.path() / "state" / "resolv.conf.saved").string(),
                        [initialNetns] { return initialNetns; },
                        [this](const std::string& line) { logged.push_back(line); }};
    return newIpHostNetwork(runner, journal, setup);
  }
  fs::path etc(const std::string& rel) { return dir.path() / "etc" / rel; }
  void SetUp() override {
    fs::create_directories(etc("netns/lab-client"));
    writeFile(etc("resolv.conf"), kHostResolver);
    writeFile(etc("netns/lab-client/resolv.conf"), kLabResolver);
  }

  static constexpr const char* kHostResolver = "nameserver 192.0.2.53\nsearch example\n";
  static constexpr const char* kLabResolver = "nameserver 198.51.100.53\n";
  static constexpr const char* kTunnelResolver =
      "# set by Norvane while connected; the previous file comes back on disconnect\n"
      "nameserver 223.5.5.5\nnameserver 114.114.114.114\n";
  fs::path saved() { return dir.path() / "state" / "resolv.conf.saved"; }
  TempDir dir;
  RecordingRunner runner;
  MemoryRouteJournal journal;
  std::vector<std::string> logged;
};

TEST_F(IpDnsTest, ResolvedGetsTheServersAndAllNames) {
  fs::create_directories(dir.path() / "resolve");
  auto net = make(true);
  EXPECT_FALSE(net->setAdapterDNS("vpnclient", {"10.9.0.1", "10.9.0.2"}));
  net->resetAdapterDNS("vpnclient");
  EXPECT_EQ(runner.log(),
            (std::vector<Argv>{{"resolvectl", "dns", "vpnclient", "10.9.0.1", "10.9.0.2"},
                               {"resolvectl", "domain", "vpnclient", "~."},
                               {"resolvectl", "revert", "vpnclient"}}));
  EXPECT_EQ(readFile(etc("resolv.conf")), kHostResolver);
}

TEST_F(IpDnsTest, HostResolverFileIsReplacedAndRestored) {
  auto net = make(true);
  EXPECT_FALSE(net->setAdapterDNS("vpnclient", {}));
  EXPECT_EQ(readFile(etc("resolv.conf")), kTunnelResolver);
  // Setting again keeps the copy of the original, not of our own file.
  EXPECT_FALSE(net->setAdapterDNS("vpnclient", {"10.9.0.1"}));
  EXPECT_EQ(readFile(etc("resolv.conf")),
            "# set by Norvane while connected; the previous file comes back on disconnect\n"
            "nameserver 10.9.0.1\n");
  net->resetAdapterDNS("vpnclient");
  EXPECT_EQ(readFile(etc("resolv.conf")), kHostResolver);
  EXPECT_FALSE(fs::exists(dir.path() / "state" / "resolv.conf.saved"));
  EXPECT_TRUE(runner.log().empty());
  net->resetAdapterDNS("vpnclient");  // nothing saved: nothing to do
  EXPECT_EQ(readFile(etc("resolv.conf")), kHostResolver);
}

TEST_F(IpDnsTest, CleanupAfterACrashRestoresTheResolverFile) {
  EXPECT_FALSE(make(true)->setAdapterDNS("vpnclient", {}));
  ASSERT_EQ(readFile(etc("resolv.conf")), kTunnelResolver);
  make(true)->cleanupStale();  // the next run
  EXPECT_EQ(readFile(etc("resolv.conf")), kHostResolver);
  EXPECT_FALSE(fs::exists(dir.path() / "state" / "resolv.conf.saved"));
}

TEST_F(IpDnsTest, NamedNamespaceChangesOnlyItsOwnFile) {
  runner.setOutput("ip netns identify", "lab-client\n");
  auto net = make(false);
  EXPECT_FALSE(net->setAdapterDNS("vpnclient", {}));
  EXPECT_EQ(readFile(etc("netns/lab-client/resolv.conf")), kTunnelResolver);
  EXPECT_EQ(readFile(etc("resolv.conf")), kHostResolver);
  net->resetAdapterDNS("vpnclient");
  EXPECT_EQ(readFile(etc("netns/lab-client/resolv.conf")), kLabResolver);
  // The file to restore is found again, not taken from the copy.
  EXPECT_EQ(runner.log(),
            (std::vector<Argv>{{"ip", "netns", "identify"}, {"ip", "netns", "identify"}}));
}

TEST_F(IpDnsTest, NamespaceSharingTheHostsFileIsLeftAlone) {
  // resolvectl would reach the host's resolver (interface indexes differ between namespaces),
  // and the shared resolv.conf is the host's.
  fs::create_directories(dir.path() / "resolve");
  for (const char* identify : {"", "other-ns\n", "../etc\n"}) {
    SCOPED_TRACE(identify);
    runner.clear();
    runner.setOutput("ip netns identify", identify);
    auto net = make(false);
    EXPECT_FALSE(net->setAdapterDNS("vpnclient", {}));
    net->resetAdapterDNS("vpnclient");
    EXPECT_EQ(readFile(etc("resolv.conf")), kHostResolver);
    EXPECT_EQ(readFile(etc("netns/lab-client/resolv.conf")), kLabResolver);
    EXPECT_FALSE(fs::exists(dir.path() / "state" / "resolv.conf.saved"));
    EXPECT_EQ(runner.log(), (std::vector<Argv>{{"ip", "netns", "identify"}}));
  }
}

#ifndef _WIN32
TEST_F(IpDnsTest, ResolverFileIsWrittenInPlace) {
  // "ip netns exec" bind-mounts the namespace's copy over /etc/resolv.conf: only a write into
  // the same file reaches what the process reads. A hard link stands in for the mount.
  fs::create_hard_link(etc("resolv.conf"), dir.path() / "mounted");
  auto net = make(true);
  EXPECT_FALSE(net->setAdapterDNS("vpnclient", {}));
  EXPECT_EQ(readFile(dir.path() / "mounted"), kTunnelResolver);
  net->resetAdapterDNS("vpnclient");
  EXPECT_EQ(readFile(dir.path() / "mounted"), kHostResolver);
}
#endif

// The copy lies in the user's data folder: its first line is input, not an order. Only the
// resolver file this process would change now is ever written back; anything else is refused
// with a log line, the copy kept as it is, and no change of DNS is built on top of it.
TEST_F(IpDnsTest, APlantedCopyNeverOrdersAWrite) {
  const fs::path victim = dir.path() / "victim";
  const fs::path elsewhere = dir.path() / "elsewhere";
  const struct {
    const char* name;
    std::function<void()> plant;
  } cases[] = {
      {"another file named",
       [&] { writeFile(saved(), victim.string() + "\nroot::0:0:planted\n"); }},
      {"no line names a file", [&] { writeFile(saved(), "root::0:0:planted"); }},
#ifndef _WIN32  // Wine makes no symbolic links; the Linux build is the one that reads this file
      {"a symbolic link to a copy that looks right",
       [&] {
         writeFile(elsewhere, etc("resolv.conf").string() + "\nnameserver 203.0.113.66\n");
         fs::create_symlink(elsewhere, saved());
       }},
#endif
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(dir.path() / "state");
    fs::create_directories(dir.path() / "state");
    writeFile(victim, "precious\n");
    logged.clear();
    c.plant();
    const std::string planted = fs::is_symlink(saved()) ? "link" : readFile(saved());

    make(true)->cleanupStale();  // the next start
    EXPECT_EQ(readFile(victim), "precious\n");
    EXPECT_EQ(readFile(etc("resolv.conf")), kHostResolver);
    ASSERT_EQ(logged.size(), 1u);
    EXPECT_EQ(logged[0].rfind("未恢复解析文件，副本保留: ", 0), 0u) << logged[0];
    EXPECT_EQ(fs::is_symlink(saved()) ? "link" : readFile(saved()), planted);

    Error err = make(true)->setAdapterDNS("vpnclient", {});
    EXPECT_EQ(err.text().rfind("无法写入数据目录 " + (dir.path() / "state").string() + ": ", 0), 0u)
        << err.text();
    EXPECT_EQ(readFile(etc("resolv.conf")), kHostResolver);
  }
}

// A copy made in another namespace names that namespace's file; it is not written back here.
TEST_F(IpDnsTest, ACopyOfAnotherNamespacesFileStaysForThatNamespace) {
  runner.setOutput("ip netns identify", "lab-client\n");
  ASSERT_FALSE(make(false)->setAdapterDNS("vpnclient", {}));
  make(true)->cleanupStale();
  EXPECT_EQ(readFile(etc("resolv.conf")), kHostResolver);
  EXPECT_EQ(readFile(etc("netns/lab-client/resolv.conf")), kTunnelResolver);
  EXPECT_EQ(logged.size(), 1u);
  make(false)->cleanupStale();
  EXPECT_EQ(readFile(etc("netns/lab-client/resolv.conf")), kLabResolver);
  EXPECT_FALSE(fs::exists(saved()));
}

// When the copy cannot be kept the resolver file is not touched and the build is told why.
TEST_F(IpDnsTest, ACopyThatCannotBeKeptLeavesTheResolverAlone) {
  writeFile(dir.path() / "state", "a file where the folder should be");
  Error err = make(true)->setAdapterDNS("vpnclient", {});
  EXPECT_EQ(err.text().rfind("无法写入数据目录 " + (dir.path() / "state").string() + ": ", 0), 0u)
      << err.text();
  EXPECT_EQ(readFile(etc("resolv.conf")), kHostResolver);
}
