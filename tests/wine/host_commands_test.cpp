// The Windows host network code through real child processes. netsh and route here are copies
// of the recording stand-in (tests/support/recording_tool_main.cpp) that host_commands_test.sh
// installs in the Wine prefix's system folder, where CreateProcess finds the real tools; every
// command line below is the one a child received after quoting and the C runtime's parsing,
// and every output is what came back through the captured pipe.

#include <gtest/gtest.h>
#include <windows.h>

#include <filesystem>
#include <functional>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "base/strings.h"
#include "base/utf.h"
#include "platform/process.h"
#include "tests/support/test_support.h"
#include "tunnel/netcfg.h"

namespace fs = std::filesystem;

namespace {

using Argv = std::vector<std::string>;

// Sets a variable in the process environment that children inherit.
class ChildEnv {
 public:
  // Keeps only the pointer to the name, so the caller's string has to outlive the object; the
  // fixture passes literals. The value is set as wide characters, so a path outside the ANSI code
  // page survives.
  ChildEnv(const wchar_t* name, const fs::path& value) : name_(name) {
    SetEnvironmentVariableW(name, value.wstring().c_str());
  }
  // A null value deletes the variable. An earlier value is not restored.
  ~ChildEnv() { SetEnvironmentVariableW(name_, nullptr); }

 private:
  const wchar_t* name_;
};

// Puts the common "netsh interface <family>" in front of the arguments. The program name is
// included because the recorded lines start with it.
Argv netsh(std::initializer_list<std::string> args, const char* family = "ipv4") {
  Argv argv{"netsh", "interface", family};
  argv.insert(argv.end(), args.begin(), args.end());
  return argv;
}

const Argv kSetAddress =
    netsh({"set", "address", "name=vpnclient", "source=static", "address=10.9.0.7",
           "mask=255.255.255.255", "gateway=none", "store=active"});
const Argv kSetMtu = netsh({"set", "subinterface", "vpnclient", "mtu=1300", "store=active"});
const Argv kAddLow =
    netsh({"add", "route", "0.0.0.0/1", "vpnclient", "0.0.0.0", "metric=1", "store=active"});
const Argv kAddHigh =
    netsh({"add", "route", "128.0.0.0/1", "vpnclient", "0.0.0.0", "metric=1", "store=active"});
const Argv kDelLow = netsh({"delete", "route", "0.0.0.0/1", "interface=vpnclient", "store=active"});
const Argv kDelHigh =
    netsh({"delete", "route", "128.0.0.0/1", "interface=vpnclient", "store=active"});
// The same split for IPv6: ::/1 and 8000::/1 cover the whole address space and leave ::/0 alone.
const Argv kAddLow6 =
    netsh({"add", "route", "::/1", "vpnclient", "::", "metric=1", "store=active"}, "ipv6");
const Argv kAddHigh6 =
    netsh({"add", "route", "8000::/1", "vpnclient", "::", "metric=1", "store=active"}, "ipv6");
const Argv kDelLow6 =
    netsh({"delete", "route", "::/1", "interface=vpnclient", "store=active"}, "ipv6");
const Argv kDelHigh6 =
    netsh({"delete", "route", "8000::/1", "interface=vpnclient", "store=active"}, "ipv6");
// Order counts, as the recorded command lines are compared as a sequence: IPv4 before IPv6, the
// low half before the high one.
const std::vector<Argv> kAddDefaults = {kAddLow, kAddHigh, kAddLow6, kAddHigh6};
const std::vector<Argv> kDelDefaults = {kDelLow, kDelHigh, kDelLow6, kDelHigh6};
// Switching the source to DHCP drops the static servers set on the adapter.
const Argv kDnsDhcp = netsh({"set", "dnsservers", "name=vpnclient", "source=dhcp"});
const Argv kRoutePrint = {"route", "print", "-4", "0.0.0.0"};

// The first server uses "set", which replaces the adapter's list; further ones are appended by
// dnsAdd().
Argv dnsSet(const std::string& server) {
  return netsh({"set", "dnsservers", "name=vpnclient", "source=static", "address=" + server,
                "register=primary", "validate=no"});
}
// `index` is the place in the server list. It starts at 2, since dnsSet() has already filled place
// 1.
Argv dnsAdd(const std::string& server, int index) {
  return netsh({"add", "dnsservers", "name=vpnclient", "address=" + server,
                "index=" + std::to_string(index), "validate=no"});
}
// The mask makes this a route to one host. The next hop is the gateway of kGateway; its interface
// address does not appear in the command.
Argv routeAdd(const std::string& address) {
  return {"route", "add", address, "mask", "255.255.255.255", "192.168.1.1", "metric", "1"};
}
Argv routeDelete(const std::string& address) { return {"route", "delete", address}; }
const DefaultRoute kGateway{"192.168.1.1", "192.168.1.23"};

class HostCommandsTest : public testing::Test {
 protected:
  // What the stand-ins recorded since the last call.
  std::vector<Argv> recorded() {
    // Each log line is one command as a JSON array of its arguments.
    std::vector<Argv> lines;
    for (const std::string& line : split(readFile(log_), "\n")) {
      if (line.empty()) continue;
      lines.push_back(nlohmann::json::parse(line).get<Argv>());
    }
    // Deleting the log makes the next call return only what ran in between, so every call to
    // recorded() also starts a new section of the test.
    fs::remove(log_);
    return lines;
  }
  // The command line (program and arguments joined by spaces) exits with status and prints
  // output.
  void reply(const Argv& argv, int status, const std::string& output = "") {
    // Each reply gets a file of its own (reply1.txt, reply2.txt and so on), so several rules can
    // be active with different outputs.
    std::string name = "reply" + std::to_string(++replies_) + ".txt";
    writeFile(dir_.path() / name, output);
    rules_ += join(argv, " ") + "\t" + std::to_string(status) + "\t" + name + "\n";
    writeFile(dir_.path() / "rules.txt", rules_);
  }
  // Builds the error text expected for a failed command. `output` is given here already trimmed,
  // while reply() takes the raw bytes.
  static std::string failure(const Argv& argv, int status, const std::string& output) {
    return join(argv, " ") + " 失败: exit status " + std::to_string(status) + " (" + output + ")";
  }

  // Declared first because the log path and both variables are built from it. Destruction runs in
  // reverse, so the variables are cleared before the folder goes.
  TempDir dir_;
  fs::path log_ = dir_.path() / "commands.log";
  ChildEnv logEnv_{L"NORVANE_RECORD_LOG", log_};
  ChildEnv rulesEnv_{L"NORVANE_RECORD_RULES", dir_.path() / "rules.txt"};
  // Clearing this string does not change rules.txt; the old rules stay in force until the next
  // reply() writes the file again.
  std::string rules_;
  int replies_ = 0;
  MemoryRouteJournal journal_;
  // Declared after `journal_`, which it updates, so it is destroyed first.
  std::unique_ptr<HostNetwork> net_ = newNetshHostNetwork(systemRunner(), journal_);
};

}  // namespace

TEST_F(HostCommandsTest, EachOperationRunsItsCommandLines) {
  struct Step {
    const char* name;
    std::function<void(HostNetwork&)> action;
    std::vector<Argv> expected;
  };
  const Step steps[] = {
      {"address",
       [](HostNetwork& n) { EXPECT_FALSE(n.setAdapterAddress("vpnclient", "10.9.0.7/24")); },
       {kSetAddress, kSetMtu}},
      {"default routes", [](HostNetwork& n) { EXPECT_FALSE(n.addDefaultRoutes("vpnclient")); },
       kAddDefaults},
      {"no DNS servers",
       [](HostNetwork& n) { EXPECT_FALSE(n.setAdapterDNS("vpnclient", {})); },
       {dnsSet("223.5.5.5"), dnsAdd("114.114.114.114", 2)}},
      {"one DNS server",
       [](HostNetwork& n) { EXPECT_FALSE(n.setAdapterDNS("vpnclient", {"10.9.0.1"})); },
       {dnsSet("10.9.0.1")}},
      {"two DNS servers",
       [](HostNetwork& n) {
         EXPECT_FALSE(n.setAdapterDNS("vpnclient", {"10.9.0.1", "10.9.0.2"}));
       },
       {dnsSet("10.9.0.1"), dnsAdd("10.9.0.2", 2)}},
      {"remove default routes", [](HostNetwork& n) { n.delDefaultRoutes("vpnclient"); },
       kDelDefaults},
      {"reset DNS", [](HostNetwork& n) { n.resetAdapterDNS("vpnclient"); }, {kDnsDhcp}},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.name);
    step.action(*net_);
    // Reading the log after every step also empties it, so each step is compared with its own
    // commands only.
    EXPECT_EQ(recorded(), step.expected);
  }
}

TEST_F(HostCommandsTest, FailingCommandsReportTheToolsOwnOutput) {
  // The tool's output arrives as its bytes, trimmed: here UTF-8 with CRLF line ends.
  reply(kSetAddress, 1, "\r\n找不到元素。\r\n\r\n");
  EXPECT_EQ(net_->setAdapterAddress("vpnclient", "10.9.0.7").text(),
            "设置隧道地址失败: " + failure(kSetAddress, 1, "找不到元素。"));
  EXPECT_EQ(recorded(), std::vector<Argv>{kSetAddress});  // the MTU is not touched

  reply(kSetMtu, 3, "");
  // The second of the four default routes is refused, so adding stops there and no IPv6 route is
  // attempted.
  reply(kAddHigh, 5, "  The object already exists.\r\n");
  // A failed delete does not stop the others: all four are still recorded below.
  reply(kDelLow, 1, "Element not found.\r\n");
  reply(dnsSet("223.5.5.5"), 1, "");
  EXPECT_EQ(net_->addDefaultRoutes("vpnclient").text(),
            "添加全局路由失败: " + failure(kAddHigh, 5, "The object already exists."));
  net_->delDefaultRoutes("vpnclient");
  // With no servers given, the refusal of the first built-in one is not reported, and the second
  // is still added.
  EXPECT_FALSE(net_->setAdapterDNS("vpnclient", {}));
  EXPECT_EQ(recorded(),
            (std::vector<Argv>{kAddLow, kAddHigh, kDelLow, kDelHigh, kDelLow6, kDelHigh6,
                               dnsSet("223.5.5.5"), dnsAdd("114.114.114.114", 2)}));

  // An IPv6 route the system refuses (IPv6 turned off on the adapter) stops the routes there;
  // the tunnel's roll-back then removes the routes of both families.
  rules_.clear();
  reply(kAddHigh6, 1, "Element not found.\r\n");
  EXPECT_EQ(net_->addDefaultRoutes("vpnclient").text(),
            "添加全局路由失败: " + failure(kAddHigh6, 1, "Element not found."));
  // All four deletes run although the last route was never added, so a roll-back need not know how
  // far the adding got.
  net_->delDefaultRoutes("vpnclient");
  EXPECT_EQ(recorded(), (std::vector<Argv>{kAddLow, kAddHigh, kAddLow6, kAddHigh6, kDelLow,
                                           kDelHigh, kDelLow6, kDelHigh6}));
}

TEST_F(HostCommandsTest, HostRoutesKeepTheJournalAndStaleOnesAreCleanedUp) {
  EXPECT_FALSE(net_->addHostRoute("198.51.100.21", kGateway));
  EXPECT_FALSE(net_->addHostRoute("203.0.113.5", kGateway));
  EXPECT_EQ(recorded(), (std::vector<Argv>{routeAdd("198.51.100.21"), routeAdd("203.0.113.5")}));

  reply(routeAdd("192.0.2.9"), 1, "The route addition failed: The parameter is incorrect.\r\n");
  // Unlike the adapter and default-route errors, this text has no phrase of its own in front of
  // the command.
  EXPECT_EQ(
      net_->addHostRoute("192.0.2.9", kGateway).text(),
      failure(routeAdd("192.0.2.9"), 1, "The route addition failed: The parameter is incorrect."));
  EXPECT_EQ(journal_.list(), (std::vector<std::string>{"198.51.100.21", "203.0.113.5"}));

  // A delete that fails still forgets the address.
  EXPECT_EQ(recorded(), std::vector<Argv>{routeAdd("192.0.2.9")});
  reply(routeDelete("198.51.100.21"), 1, "The route deletion failed: Element not found.\r\n");
  net_->delHostRoute("198.51.100.21");
  EXPECT_EQ(recorded(), std::vector<Argv>{routeDelete("198.51.100.21")});
  EXPECT_EQ(journal_.list(), std::vector<std::string>{"203.0.113.5"});

  // Puts an address in the journal without adding its route, as if it were left over from an
  // earlier run.
  ASSERT_FALSE(journal_.remember("198.51.100.22"));
  net_->cleanupStale();
  // Host routes go first, in journal order, then the default routes of both families, and last the
  // DNS setting. The adapter name is not passed in, yet the commands name vpnclient.
  EXPECT_EQ(recorded(), (std::vector<Argv>{routeDelete("203.0.113.5"), routeDelete("198.51.100.22"),
                                           kDelLow, kDelHigh, kDelLow6, kDelHigh6, kDnsDhcp}));
  EXPECT_TRUE(journal_.list().empty());
}

TEST_F(HostCommandsTest, DefaultGatewayReadsWhatRoutePrintPrints) {
  const fs::path fixtures = fs::path(NORVANE_SOURCE_DIR) / "tests/support/fixtures/route_print";
  struct Case {
    const char* fixture;
    const char* result;  // the gateway, "on-link" and the interface, or the error text
  };
  const Case cases[] = {
      {"tunnel_up_zh.txt", "192.168.1.1"},
      {"two_gateways.txt", "172.20.10.1"},
      {"onlink_only.txt", "on-link 10.64.0.2"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.fixture);
    std::string table = readFile(fixtures / c.fixture);
    // Stops here if the fixture has no content, since an empty table would say nothing about the
    // parsing.
    ASSERT_FALSE(table.empty());
    // Every case answers the same command line, so the rule of the previous case is dropped before
    // the new one is written.
    rules_.clear();
    reply(kRoutePrint, 0, table);
    Result<DefaultRoute> gateway = net_->defaultGateway();
    // Folds the three outcomes (error, on-link, gateway) into one string, so that an unexpected
    // outcome shows its own text in the failure message.
    EXPECT_EQ(!gateway.ok()        ? gateway.error().text()
              : gateway->onLink() ? "on-link " + gateway->interface
                                  : gateway->gateway,
              c.result);
    EXPECT_EQ(recorded(), std::vector<Argv>{kRoutePrint});
  }

  rules_.clear();
  reply(kRoutePrint, 1, "\r\n拒绝访问。\r\n");
  // When the command fails, its output becomes the error text and is not read as a route table.
  EXPECT_EQ(net_->defaultGateway().error().text(), failure(kRoutePrint, 1, "拒绝访问。"));
}

TEST_F(HostCommandsTest, AdapterNamesReachTheToolAsOneArgument) {
  // A localised adapter name with spaces, quotes and a trailing backslash.
  const std::string name = "以太网 \"2\" \\";
  // Both the inner quotes and the final backslash need escaping on a Windows command line: a
  // backslash left single before the closing quote would turn that quote into a literal character
  // and run the argument into the next one.
  EXPECT_FALSE(net_->setAdapterAddress(name, "10.9.0.7"));
  // Two servers are given so that the name passes through both the "set" and the "add" form.
  EXPECT_FALSE(net_->setAdapterDNS(name, {"10.9.0.1", "10.9.0.2"}));
  // The name has to survive inside a larger argument ("name=" + name) as well as alone, as in the
  // subinterface command.
  EXPECT_EQ(recorded(),
            (std::vector<Argv>{
                netsh({"set", "address", "name=" + name, "source=static", "address=10.9.0.7",
                       "mask=255.255.255.255", "gateway=none", "store=active"}),
                netsh({"set", "subinterface", name, "mtu=1300", "store=active"}),
                netsh({"set", "dnsservers", "name=" + name, "source=static", "address=10.9.0.1",
                       "register=primary", "validate=no"}),
                netsh({"add", "dnsservers", "name=" + name, "address=10.9.0.2", "index=2",
                       "validate=no"})}));
}
