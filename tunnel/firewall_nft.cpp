// The block as an nftables table: one output chain that drops what the policy does not permit.

#include "base/strings.h"
#include "tunnel/firewall.h"
#include "tunnel/netcfg.h"

namespace {

constexpr auto kNftDeadline = std::chrono::seconds(30);

// nft quotes interface names; ours are plain, but a name is outside input all the same.
std::string quoted(const std::string& name) {
  std::string out = "\"";
  // Drops quotes, backslashes and newlines instead of escaping them, so a name cannot end the
  // string early: a"b comes out as "ab".
  for (char c : name)
    if (c != '"' && c != '\\' && c != '\n') out += c;
  return out + "\"";
}

std::string protocolName(FirewallProtocol protocol) {
  return protocol == FirewallProtocol::Udp ? "udp" : "tcp";
}

// Joins the matches and the verdict into one line: a Block on Udp port 53 gives "meta l4proto udp
// udp dport 53 drop". An empty result means that the remote is no IP literal, and nftRuleset()
// then leaves the rule out.
std::string ruleText(const FirewallRule& rule) {
  std::vector<std::string> parts;
  if (rule.loopback) parts.push_back("oifname \"lo\"");
  if (!rule.iface.empty()) parts.push_back("oifname " + quoted(rule.iface));
  const bool v6 = rule.family == FirewallFamily::V6;
  if (!rule.remote.empty()) {
    // Without a slash find() gives npos and substr() keeps the whole text, so single addresses and
    // prefixes share this check.
    if (!isIPLiteral(rule.remote.substr(0, rule.remote.find('/')))) return {};
    parts.push_back(std::string(v6 ? "ip6" : "ip") + " daddr " + rule.remote);
  } else if (rule.family != FirewallFamily::Any) {
    // A daddr match already fixes the family, so this is needed only when there is no remote.
    parts.push_back(v6 ? "meta nfproto ipv6" : "meta nfproto ipv4");
  }
  switch (rule.protocol) {
    case FirewallProtocol::Any:
      break;
    case FirewallProtocol::Icmpv6: {
      std::vector<std::string> types;
      for (uint8_t type : rule.icmpTypes) types.push_back(strformat("%u", type));
      parts.push_back("meta l4proto icmpv6");
      // Types 133 and 134 give "icmpv6 type { 133, 134 }"; with no types the rule matches every
      // ICMPv6 message.
      if (!types.empty()) parts.push_back("icmpv6 type { " + join(types, ", ") + " }");
      break;
    }
    case FirewallProtocol::Udp:
    case FirewallProtocol::Tcp: {
      const std::string name = protocolName(rule.protocol);
      parts.push_back("meta l4proto " + name);
      if (rule.localPort) parts.push_back(name + strformat(" sport %u", rule.localPort));
      if (rule.remotePort) parts.push_back(name + strformat(" dport %u", rule.remotePort));
      break;
    }
  }
  parts.push_back(rule.action == FirewallAction::Permit ? "accept" : "drop");
  return join(parts, " ");
}

class NftFirewall final : public Firewall {
 public:
  explicit NftFirewall(CommandRunner& runner) : runner_(runner) {}

  Error apply(const FirewallPolicy& policy) override {
    if (!policy.blocking) {
      remove();
      return {};
    }
    Result<CommandResult> ran =
        runner_.runWithInput("nft", {"-f", "-"}, nftRuleset(policy), kNftDeadline);
    if (!ran.ok()) return Error::wrap("nft -f - 失败: ", ran.error());
    // An ok result only means that nft was run; a script it rejected shows in the exit status.
    if (ran->timedOut || ran->exitCode != 0)
      return errorf("nft -f - 失败: %s (%s)",
                    ran->timedOut ? "超时" : strformat("exit status %d", ran->exitCode).c_str(),
                    trimSpace(ran->output).c_str());
    return {};
  }

  void remove() override {
    (void)runner_.run("nft", {"delete", "table", "inet", kFirewallTable}, kNftDeadline);
  }
  void removeStale() override { remove(); }

 private:
  // Held by reference: the runner must outlive this object.
  CommandRunner& runner_;
};

}  // namespace

std::string nftRuleset(const FirewallPolicy& policy) {
  const std::string table = std::string("inet ") + kFirewallTable;
  std::string text = "table " + table + " {}\n" + "delete table " + table + "\n";
  text += "table " + table + " {\n";
  text += "  chain output {\n";
  // The chain's own policy is drop, so a packet that no rule accepts is lost. The inet family puts
  // IPv4 and IPv6 through this one chain.
  text += "    type filter hook output priority filter; policy drop;\n";
  // Rules keep the policy's order, because an accept or drop ends the chain for that packet.
  for (const FirewallRule& rule : policy.rules)
    if (std::string line = ruleText(rule); !line.empty()) text += "    " + line + "\n";
  text += "  }\n}\n";
  return text;
}

std::unique_ptr<Firewall> newNftFirewall(CommandRunner& runner) {
  return std::make_unique<NftFirewall>(runner);
}
