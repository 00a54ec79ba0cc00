#pragma once
// What may leave the host outside the tunnel while a global session is up (or its line is down
// and the kill switch holds the block): written once as data, so both platforms' firewalls
// apply the same rules and a test can read them as a table.
//
// The rules are an ordered list; the first that matches a packet decides. Whatever no rule
// permits is blocked, IPv4 and IPv6 alike.

#include <cstdint>
#include <string>
#include <vector>

// The session's facts the policy is made from. Addresses are literal IP texts (IPv4 or IPv6);
// entries that are not are left out.
struct FirewallFacts {
  bool global = false;      // a tunnel without the half-default routes blocks nothing
  std::string tunnelIface;  // every packet on it passes (it is the tunnel)
  std::string endpoint;     // the exit node, "host:port" as the engine has it; may be empty
  std::vector<std::string> centerAddresses;  // the control server's addresses, from login
  uint16_t centerPort = 443;
  std::vector<std::string> directAddresses;  // the user's direct hosts, meant to bypass
  bool allowLan = false;                     // the LAN's private ranges pass too (never port 53)
};

enum class FirewallAction { Permit, Block };
enum class FirewallProtocol { Any, Udp, Tcp, Icmpv6 };
enum class FirewallFamily { Any, V4, V6 };

// One rule. Empty or zero fields match anything.
struct FirewallRule {
  FirewallAction action = FirewallAction::Block;
  bool loopback = false;  // only packets on the loopback interface
  std::string iface;      // only packets on this interface
  FirewallFamily family = FirewallFamily::Any;
  std::string remote;  // an address or a prefix ("192.168.0.0/16", "fe80::/10")
  FirewallProtocol protocol = FirewallProtocol::Any;
  uint16_t remotePort = 0;
  uint16_t localPort = 0;
  std::vector<uint8_t> icmpTypes;  // Icmpv6 only: these message types

  bool operator==(const FirewallRule&) const = default;
};

struct FirewallPolicy {
  // False: nothing is blocked and nothing is applied (a tunnel without global routing).
  bool blocking = false;
  std::vector<FirewallRule> rules;  // first match decides; no match: blocked

  bool operator==(const FirewallPolicy&) const = default;
};

// The private ranges allow_lan opens: RFC 1918, link-local, unique-local IPv6, multicast.
const std::vector<std::string>& lanPrefixes();

// The block for facts, in order: loopback; the tunnel interface; UDP to the endpoint's address
// and port; TCP to the control server on its port; then DNS (UDP and TCP 53) blocked to every
// other address; the direct hosts; DHCP (v4 and v6); IPv6 neighbour discovery and router
// messages; with allowLan the private ranges. Everything else is blocked.
FirewallPolicy firewallPolicy(const FirewallFacts& facts);
