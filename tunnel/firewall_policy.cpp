#include "tunnel/firewall_policy.h"

#include "tunnel/netcfg.h"

namespace {

FirewallFamily familyOf(const std::string& address) {
  return address.find(':') != std::string::npos ? FirewallFamily::V6 : FirewallFamily::V4;
}

FirewallRule permitTo(const std::string& address, FirewallProtocol protocol, uint16_t port) {
  FirewallRule rule;
  rule.action = FirewallAction::Permit;
  rule.family = familyOf(address);
  rule.remote = address;
  rule.protocol = protocol;
  rule.remotePort = port;
  return rule;
}

bool parsePort(const std::string& text, uint16_t& port) {
  long long value = 0;
  if (!parseDecimal(text, value) || value < 1 || value > 65535) return false;
  port = static_cast<uint16_t>(value);
  return true;
}

}  // namespace

const std::vector<std::string>& lanPrefixes() {
  static const std::vector<std::string> prefixes = {
      "10.0.0.0/8",  "172.16.0.0/12", "192.168.0.0/16", "169.254.0.0/16",
      "224.0.0.0/4", "fe80::/10",     "fc00::/7",       "ff00::/8"};
  return prefixes;
}

FirewallPolicy firewallPolicy(const FirewallFacts& facts) {
  FirewallPolicy policy;
  if (!facts.global) return policy;
  policy.blocking = true;
  std::vector<FirewallRule>& rules = policy.rules;

  FirewallRule loopback;
  loopback.action = FirewallAction::Permit;
  loopback.loopback = true;
  rules.push_back(loopback);

  if (!facts.tunnelIface.empty()) {
    FirewallRule tunnel;
    tunnel.action = FirewallAction::Permit;
    tunnel.iface = facts.tunnelIface;
    rules.push_back(tunnel);
  }

  // The engine's own packets, and the control server for the long-poll and a reconnect. Both
  // come before the DNS block: an exit node may well listen on port 53.
  std::string host, port;
  uint16_t endpointPort = 0;
  if (splitHostPort(facts.endpoint, host, port) && isIPLiteral(host) &&
      parsePort(port, endpointPort))
    rules.push_back(permitTo(host, FirewallProtocol::Udp, endpointPort));
  for (const std::string& address : facts.centerAddresses)
    if (isIPLiteral(address) && facts.centerPort != 0)
      rules.push_back(permitTo(address, FirewallProtocol::Tcp, facts.centerPort));

  // A resolver outside the tunnel sees every name the user looks up, from the real address.
  for (FirewallProtocol protocol : {FirewallProtocol::Udp, FirewallProtocol::Tcp}) {
    FirewallRule dns;
    dns.action = FirewallAction::Block;
    dns.protocol = protocol;
    dns.remotePort = 53;
    rules.push_back(dns);
  }

  for (const std::string& address : facts.directAddresses)
    if (isIPLiteral(address)) rules.push_back(permitTo(address, FirewallProtocol::Any, 0));

  // What keeps the link itself up: DHCP leases and IPv6 neighbour and router messages.
  FirewallRule dhcp4;
  dhcp4.action = FirewallAction::Permit;
  dhcp4.family = FirewallFamily::V4;
  dhcp4.protocol = FirewallProtocol::Udp;
  dhcp4.localPort = 68;
  dhcp4.remotePort = 67;
  rules.push_back(dhcp4);
  FirewallRule dhcp6 = dhcp4;
  dhcp6.family = FirewallFamily::V6;
  dhcp6.localPort = 546;
  dhcp6.remotePort = 547;
  rules.push_back(dhcp6);
  FirewallRule neighbours;
  neighbours.action = FirewallAction::Permit;
  neighbours.family = FirewallFamily::V6;
  neighbours.protocol = FirewallProtocol::Icmpv6;
  // Router solicitation and advertisement, neighbour solicitation and advertisement, redirect.
  neighbours.icmpTypes = {133, 134, 135, 136, 137};
  rules.push_back(neighbours);

  if (facts.allowLan)
    for (const std::string& prefix : lanPrefixes()) {
      FirewallRule lan;
      lan.action = FirewallAction::Permit;
      lan.family = familyOf(prefix);
      lan.remote = prefix;
      rules.push_back(lan);
    }
  return policy;
}
