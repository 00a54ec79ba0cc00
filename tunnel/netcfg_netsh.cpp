// Host configuration with the Windows tools netsh and route.

#include "base/strings.h"
#include "tunnel/netcfg.h"

namespace {

// The IPv4 pair takes over the default route; the IPv6 pair, where the adapter has IPv6, keeps
// IPv6 from leaving beside the tunnel, which the engine then answers as unreachable.
struct HalfDefault {
  const char* family;
  const char* prefix;
  // The family's unspecified address, which tells netsh the route is on-link, leaving by the
  // adapter without a gateway.
  const char* nextHop;
};
const HalfDefault kHalfDefaults[] = {{"ipv4", "0.0.0.0/1", "0.0.0.0"},
                                     {"ipv4", "128.0.0.0/1", "0.0.0.0"},
                                     {"ipv6", "::/1", "::"},
                                     {"ipv6", "8000::/1", "::"}};
const char* const kDefaultDns[] = {"223.5.5.5", "114.114.114.114"};

// netsh's answer when an address is held elsewhere, in the system's language.
bool alreadyExists(std::string_view output) {
  return output.find("对象已存在") != std::string_view::npos ||
         output.find("already exists") != std::string_view::npos;
}

// Puts the context words in front of args: {"add", "route"} with "ipv6" runs as `netsh interface
// ipv6 add route`.
Command netsh(std::vector<std::string> args, const char* family = "ipv4") {
  args.insert(args.begin(), {"interface", family});
  return {"netsh", std::move(args)};
}

class NetshHostNetwork : public HostNetwork {
 public:
  using HostNetwork::HostNetwork;

  Result<DefaultRoute> defaultGateway() override {
    CmdOutput out = run({"route", {"print", "-4", "0.0.0.0"}});
    TRY(out.err);
    DefaultRoute route = TRY(gatewayFromRoutePrint(out.output));
    if (options_.probes.interfaceIndex)
      route.index = options_.probes.interfaceIndex(route.interface);
    return route;
  }

  Error setAdapterAddress(const std::string& iface, const std::string& address) override {
    const std::string ip = address.substr(0, address.find('/'));
    const Command set = netsh({"set", "address", "name=" + iface, "source=static", "address=" + ip,
                               "mask=255.255.255.255", "gateway=none", "store=active"});
    CmdOutput out = run(set);
    // Another interface that is down still holds the address: taken from it, then set again.
    if (out.err && alreadyExists(out.output) && options_.probes.downHolders) {
      std::vector<std::string> holders = options_.probes.downHolders(ip);
      for (const std::string& holder : holders) {
        say("地址 " + ip + " 仍在未连接的网卡 " + holder + " 上，先从它上面删除");
        (void)run(netsh({"delete", "address", "name=" + holder, "address=" + ip}));
      }
      if (!holders.empty()) out = run(set);
    }
    if (out.err) return Error::wrap("设置隧道地址失败: ", out.err);
    out = run(
        netsh({"set", "subinterface", iface, strformat("mtu=%d", kAdapterMtu), "store=active"}));
    if (out.err) return Error::wrap("设置隧道 MTU 失败: ", out.err);
    return {};
  }

  Error setAdapterDNS(const std::string& iface, const std::vector<std::string>& servers) override {
    std::vector<std::string> list = servers;
    if (list.empty()) list.assign(std::begin(kDefaultDns), std::end(kDefaultDns));
    (void)run(netsh({"set", "dnsservers", "name=" + iface, "source=static", "address=" + list[0],
                     "register=primary", "validate=no"}));
    for (size_t i = 1; i < list.size(); ++i)
      (void)run(netsh({"add", "dnsservers", "name=" + iface, "address=" + list[i],
                       strformat("index=%zu", i + 1), "validate=no"}));
    // Nothing to keep: the adapter goes with the tunnel, and the start-up clean-up resets it.
    return {};
  }

  void resetAdapterDNS(const std::string& iface) override {
    (void)run(netsh({"set", "dnsservers", "name=" + iface, "source=dhcp"}));
  }

 protected:
  std::vector<Command> defaultRouteAddCommands(const std::string& iface) const override {
    std::vector<Command> commands;
    for (const HalfDefault& r : kHalfDefaults)
      commands.push_back(netsh(
          {"add", "route", r.prefix, iface, r.nextHop, "metric=1", "store=active"}, r.family));
    return commands;
  }
  std::vector<Command> defaultRouteDeleteCommands(const std::string& iface) const override {
    std::vector<Command> commands;
    for (const HalfDefault& r : kHalfDefaults)
      commands.push_back(
          netsh({"delete", "route", r.prefix, "interface=" + iface, "store=active"}, r.family));
    return commands;
  }
  bool batchable(const Command& command) const override { return command.program == "netsh"; }
  Command batchCommand() const override { return {"netsh", {}}; }
  std::string batchScript(const std::vector<Command>& commands) const override {
    return netshScript(commands);
  }
  bool batchSucceeded(const CmdOutput& out) const override {
    return !out.err && netshOutputClean(out.output);
  }

  Command hostRouteAddCommand(const std::string& address, const DefaultRoute& via) const override {
    // On the default route's interface by its index, when known: netsh then takes it, with the
    // rest of a batch. For an on-link route route's gateway is the interface's own address,
    // which adds it on that interface without a next hop.
    if (via.index != 0)
      return netsh({"add", "route", "prefix=" + address + "/32",
                    strformat("interface=%u", via.index),
                    "nexthop=" + (via.onLink() ? std::string("0.0.0.0") : via.gateway), "metric=1",
                    "store=active"});
    const std::string& next = via.onLink() ? via.interface : via.gateway;
    return {"route", {"add", address, "mask", "255.255.255.255", next, "metric", "1"}};
  }
  Command hostRouteDeleteCommand(const std::string& address,
                                 const DefaultRoute* via) const override {
    if (via && via->index != 0)
      return netsh({"delete", "route", "prefix=" + address + "/32",
                    strformat("interface=%u", via->index), "store=active"});
    return {"route", {"delete", address}};
  }
  Command hostRouteShowCommand(const std::string& address) const override {
    return {"route", {"print", "-4", address}};
  }
  bool hostRouteListed(std::string_view output, const std::string& address,
                       const DefaultRoute& via) const override {
    return hostRouteInRoutePrint(output, address, via);
  }
};

}  // namespace

std::unique_ptr<HostNetwork> newNetshHostNetwork(CommandRunner& runner, RouteJournal& journal,
                                                 HostOptions options) {
  return std::make_unique<NetshHostNetwork>(runner, journal, std::move(options));
}
