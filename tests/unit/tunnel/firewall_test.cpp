/*
 * Checks the outbound firewall at three levels: the rule list computed from a session's facts, the
 * nft commands and script that list becomes, and how the block wrapper behaves when a replacement
 * fails. The helpers build expected rules, and the policy test joins them in evaluation order,
 * because equality covers position as well as content. Order carries meaning: a packet takes the
 * verdict of the first rule it matches, so moving an accept across the DNS drops changes what gets
 * through. The nft tests use a recording runner, so they compare command lines and standard input
 * without needing nft.
 */
#include "tunnel/firewall.h"

#include <gtest/gtest.h>

#include "tests/unit/tunnel/recording_runner.h"

namespace {

using Action = FirewallAction;
using Proto = FirewallProtocol;
using Family = FirewallFamily;

// Port 0 means no port match, and Proto::Any no protocol match: a rule with only a remote address
// renders as "ip6 daddr 2001:db8::5 accept".
FirewallRule permit(std::string remote, Family family, Proto proto = Proto::Any,
                    uint16_t port = 0) {
  FirewallRule r;
  r.action = Action::Permit;
  r.family = family;
  r.remote = std::move(remote);
  r.protocol = proto;
  r.remotePort = port;
  return r;
}

// What every blocking policy opens besides the session's own hosts, in order.
std::vector<FirewallRule> linkKeeping() {
  // The two numbers are the remote port, then the local one: 67, 68 renders as "udp sport 68 udp
  // dport 67". Under a drop policy the host could not renew its lease without this.
  FirewallRule dhcp4{Action::Permit, false, "", Family::V4, "", Proto::Udp, 67, 68, {}};
  FirewallRule dhcp6{Action::Permit, false, "", Family::V6, "", Proto::Udp, 547, 546, {}};
  // Neighbour and router discovery run over ICMPv6, so dropping these types would cut IPv6 on the
  // physical link, including the path to an IPv6 endpoint.
  FirewallRule nd{Action::Permit,           false, "", Family::V6, "", Proto::Icmpv6, 0, 0,
                  {133, 134, 135, 136, 137}};
  return {dhcp4, dhcp6, nd};
}

// The tunnel rule stands ahead of the DNS block, so queries sent through the tunnel still pass
// while those leaving by another interface are dropped.
std::vector<FirewallRule> head(const std::string& iface) {
  FirewallRule lo;
  lo.action = Action::Permit;
  lo.loopback = true;
  FirewallRule tun;
  tun.action = Action::Permit;
  tun.iface = iface;
  return {lo, tun};
}

// Family::Any covers IPv4 and IPv6 with one rule, and TCP is needed as well because DNS also runs
// over it.
std::vector<FirewallRule> dnsBlock() {
  FirewallRule udp{Action::Block, false, "", Family::Any, "", Proto::Udp, 53, 0, {}};
  FirewallRule tcp = udp;
  tcp.protocol = Proto::Tcp;
  return {udp, tcp};
}

std::vector<FirewallRule> concat(std::initializer_list<std::vector<FirewallRule>> parts) {
  std::vector<FirewallRule> out;
  for (const auto& part : parts) out.insert(out.end(), part.begin(), part.end());
  return out;
}

}  // namespace

TEST(FirewallPolicy, RulesFollowTheSessionFacts) {
  FirewallFacts base;
  base.global = true;
  base.tunnelIface = "vpnclient";
  base.endpoint = "198.51.100.21:51820";
  base.centerAddresses = {"192.0.2.10", "2001:db8::10"};
  // Differs from the 443 that appears in the nft test, where no port is set, so the expected rules
  // show that this value is used.
  base.centerPort = 8443;

  struct Case {
    const char* name;
    FirewallFacts facts;
    FirewallPolicy want;
  };
  FirewallFacts noGlobal = base;
  noGlobal.global = false;
  FirewallFacts direct = base;
  direct.directAddresses = {"203.0.113.5", "intranet.example", "2001:db8::5"};
  FirewallFacts lan = base;
  lan.allowLan = true;
  FirewallFacts v6Endpoint = base;
  v6Endpoint.endpoint = "[2001:db8::21]:53";  // an exit node on port 53 still gets through
  v6Endpoint.centerAddresses = {};
  FirewallFacts named = base;
  named.endpoint = "exit.example:51820";  // not an address: nothing to open for it

  const auto sessionHosts =
      std::vector<FirewallRule>{permit("192.0.2.10", Family::V4, Proto::Tcp, 8443),
                                permit("2001:db8::10", Family::V6, Proto::Tcp, 8443)};
  const FirewallRule endpoint = permit("198.51.100.21", Family::V4, Proto::Udp, 51820);
  std::vector<FirewallRule> lanRules;
  for (const std::string& prefix : lanPrefixes())
    lanRules.push_back(
        permit(prefix, prefix.find(':') != std::string::npos ? Family::V6 : Family::V4));

  const Case cases[] = {
      {"without global routing nothing is blocked", noGlobal, {false, {}}},
      {"global",
       base,
       {true, concat({head("vpnclient"), {endpoint}, sessionHosts, dnsBlock(), linkKeeping()})}},
      {"direct hosts pass whole, after the DNS block; names are left out",
       direct,
       {true, concat({head("vpnclient"),
                      {endpoint},
                      sessionHosts,
                      dnsBlock(),
                      {permit("203.0.113.5", Family::V4), permit("2001:db8::5", Family::V6)},
                      linkKeeping()})}},
      {"the LAN opens last, behind the DNS block",
       lan,
       {true,
        concat(
            {head("vpnclient"), {endpoint}, sessionHosts, dnsBlock(), linkKeeping(), lanRules})}},
      {"an IPv6 endpoint on port 53",
       v6Endpoint,
       {true, concat({head("vpnclient"),
                      {permit("2001:db8::21", Family::V6, Proto::Udp, 53)},
                      dnsBlock(),
                      linkKeeping()})}},
      {"an endpoint given by name",
       named,
       {true, concat({head("vpnclient"), sessionHosts, dnsBlock(), linkKeeping()})}},
  };
  for (const Case& c : cases) EXPECT_EQ(firewallPolicy(c.facts), c.want) << c.name;
}

// The policy test builds its LAN rules from lanPrefixes() itself, so a missing range would go
// unnoticed there; this list is fixed by hand. Extra ranges do not fail it.
TEST(FirewallPolicy, LanRangesAreThePrivateOnes) {
  for (const char* prefix :
       {"10.0.0.0/8", "172.16.0.0/12", "192.168.0.0/16", "169.254.0.0/16", "fe80::/10", "fc00::/7"})
    EXPECT_NE(std::find(lanPrefixes().begin(), lanPrefixes().end(), prefix), lanPrefixes().end())
        << prefix;
}

TEST(NftFirewall, ReplacesItsTableInOneTransaction) {
  FirewallFacts facts;
  facts.global = true;
  facts.tunnelIface = "vpnclient";
  facts.endpoint = "198.51.100.21:51820";
  facts.centerAddresses = {"192.0.2.10"};
  facts.directAddresses = {"2001:db8::5"};
  RecordingRunner runner;
  auto firewall = newNftFirewall(runner);
  ASSERT_FALSE(firewall->apply(firewallPolicy(facts)));
  firewall->remove();

  EXPECT_EQ(runner.log(),
            (std::vector<Argv>{{"nft", "-f", "-"}, {"nft", "delete", "table", "inet", "norvane"}}));
  // Declaring the empty table first makes the delete succeed even when no table exists yet. nft
  // applies a file as a whole, so the old rules stay in force until the new ones replace them.
  EXPECT_EQ(runner.inputAt(1),
            "table inet norvane {}\n"
            "delete table inet norvane\n"
            "table inet norvane {\n"
            "  chain output {\n"
            "    type filter hook output priority filter; policy drop;\n"
            "    oifname \"lo\" accept\n"
            "    oifname \"vpnclient\" accept\n"
            "    ip daddr 198.51.100.21 meta l4proto udp udp dport 51820 accept\n"
            "    ip daddr 192.0.2.10 meta l4proto tcp tcp dport 443 accept\n"
            "    meta l4proto udp udp dport 53 drop\n"
            "    meta l4proto tcp tcp dport 53 drop\n"
            "    ip6 daddr 2001:db8::5 accept\n"
            "    meta nfproto ipv4 meta l4proto udp udp sport 68 udp dport 67 accept\n"
            "    meta nfproto ipv6 meta l4proto udp udp sport 546 udp dport 547 accept\n"
            "    meta nfproto ipv6 meta l4proto icmpv6 icmpv6 type { 133, 134, 135, 136, 137 } "
            "accept\n"
            "  }\n"
            "}\n");
}

TEST(HostBlock, AFailedApplyKeepsThePolicyInPlace) {
  FirewallFacts facts;
  facts.global = true;
  facts.tunnelIface = "vpnclient";
  facts.endpoint = "198.51.100.21:51820";
  RecordingRunner runner;
  auto firewall = newNftFirewall(runner);
  HostBlock block(*firewall);
  const FirewallPolicy first = firewallPolicy(facts);
  ASSERT_FALSE(block.apply(first));
  EXPECT_TRUE(block.active());

  // A different endpoint makes the second policy unequal to the first, so the later comparison can
  // tell which one is held.
  facts.endpoint = "198.51.100.22:51820";
  runner.setOutput("nft -f -", "Error: Could not process rule: No such file or directory");
  runner.failAt(2);
  Error err = block.apply(firewallPolicy(facts));
  EXPECT_EQ(err.text(),
            "启用防泄露防火墙失败: nft -f - 失败: exit status 1 (Error: Could not process rule: "
            "No such file or directory)");
  EXPECT_EQ(block.current(), first);

  block.lift();
  block.lift();  // a second lift has nothing to remove
  EXPECT_FALSE(block.active());
  // Three commands: the first apply, the failed one and a single table delete.
  EXPECT_EQ(runner.count(), 3u);
}
