#pragma once
// The host firewall that keeps traffic from leaving outside the tunnel (firewall_policy.h says
// what passes), and the block as the process holds it.
//
// Back ends: nftables on Linux (one table "inet norvane", replaced in one transaction), the
// Windows Filtering Platform on Windows (a dynamic session: every filter goes with the process,
// however it ends). Each back end applies a whole policy at once and never leaves a moment in
// which neither the old nor the new policy holds.

#include <memory>
#include <mutex>
#include <string>

#include "base/error.h"
#include "platform/process.h"
#include "tunnel/firewall_policy.h"

// The name of the Linux table, also what the README tells users to delete by hand.
inline constexpr const char* kFirewallTable = "norvane";

class Firewall {
 public:
  virtual ~Firewall() = default;
  // Puts policy in place of what this back end applied before, in one step; on failure what
  // was in place stays. A policy that does not block is the same as remove(). Errors carry the
  // back end's own text.
  virtual Error apply(const FirewallPolicy& policy) = 0;
  // Removes what this back end applied. Failures are ignored: there is nothing left to try.
  virtual void remove() = 0;
  // Start-up: removes what a run that ended without tearing down left (Linux: the table; on
  // Windows the filters went with that process, so there is nothing to do).
  virtual void removeStale() = 0;
};

// Linux: the nftables script that replaces the table with policy (an empty table is created
// first so that deleting it never fails, then deleted and made anew, all in one transaction).
std::string nftRuleset(const FirewallPolicy& policy);
// Linux: applies nftRuleset through `nft -f -` and deletes the table through the runner.
std::unique_ptr<Firewall> newNftFirewall(CommandRunner& runner);
// This platform's back end.
std::unique_ptr<Firewall> newHostFirewall(CommandRunner& runner);

// The block the process keeps: at most one policy at a time, shared by the tunnels of every
// session one after another, so a kill switch outlives the tunnel whose line went down. Any
// thread.
class HostBlock {
 public:
  explicit HostBlock(Firewall& firewall) : firewall_(firewall) {}
  // Applies policy (a policy that does not block lifts the block). On failure the policy in
  // place before stays in place and in effect: "启用防泄露防火墙失败: %w".
  Error apply(const FirewallPolicy& policy);
  // Lifts the block; nothing happens when none is in place.
  void lift();
  bool active() const;
  // The policy in effect; one that does not block when none is.
  FirewallPolicy current() const;

 private:
  Firewall& firewall_;
  mutable std::mutex mu_;  // held through the back end's call, so applies never interleave
  FirewallPolicy current_;
};
