// Host configuration with the Windows tools netsh and route.

#include "base/strings.h"
#include "tunnel/netcfg.h"

namespace {

// The IPv4 pair takes over the default route; the IPv6 pair keeps IPv6 from leaving beside the
// tunnel, which the engine then answers as unreachable.
struct HalfDefault {
  const char* family;
  const char* prefix;
  const char* nextHop;
};
const HalfDefault kHalfDefaults[] = {{"ipv4", "0.0.0.0/1", "0.0.0.0"},
                                     {"ipv4", "128.0.0.0/1", "0.0.0.0"},
                                     {"ipv6", "::/1", "::"},
                                     {"ipv6", "8000::/1", "::"}};
const char* const kDefaultDns[] = {"223.5.5.5", "114.114.114.114"};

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
    return gatewayFromRoutePrint(out.output);
  }

  Error setAdapterAddress(const std::string& iface, const std::string& address) override {
    const std::string ip = address.substr(0, address.find('/'));
    CmdOutput out = run(netsh({"set", "address", "name=" + iface, "source=static", "address=" + ip,
                               "mask=255.255.255.255", "gateway=none", "store=active"}));
    if (out.err) return Error::wrap("设置隧道地址失败: ", out.err);
    out = run(
        netsh({"set", "subinterface", iface, strformat("mtu=%d", kAdapterMtu), "store=active"}));
    if (out.err) return Error::wrap("设置隧道 MTU 失败: ", out.err);
    return {};
  }

  Error addDefaultRoutes(const std::string& iface) override {
    for (const HalfDefault& r : kHalfDefaults) {
      CmdOutput out = run(netsh(
          {"add", "route", r.prefix, iface, r.nextHop, "metric=1", "store=active"}, r.family));
      if (out.err) return Error::wrap("添加全局路由失败: ", out.err);
    }
    return {};
  }

  void delDefaultRoutes(const std::string& iface) override {
    for (const HalfDefault& r : kHalfDefaults)
      (void)run(
          netsh({"delete", "route", r.prefix, "interface=" + iface, "store=active"}, r.family));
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
  Command hostRouteAddCommand(const std::string& address, const DefaultRoute& via) const override {
    // For an on-link route the gateway is the interface's own address: route adds it as a
    // route on that interface without a next hop.
    const std::string& next = via.onLink() ? via.interface : via.gateway;
    return {"route", {"add", address, "mask", "255.255.255.255", next, "metric", "1"}};
  }
  Command hostRouteDeleteCommand(const std::string& address) const override {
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

std::unique_ptr<HostNetwork> newNetshHostNetwork(CommandRunner& runner, RouteJournal& journal) {
  return std::make_unique<NetshHostNetwork>(runner, journal);
}
