/*
 * Serialises calls to the back end behind one mutex and mirrors the last policy it accepted.
 */
#include "tunnel/firewall.h"

Error HostBlock::apply(const FirewallPolicy& policy) {
  if (!policy.blocking) {
    // Called before mu_ is taken: lift() locks it too, and std::mutex is not recursive.
    lift();
    return {};
  }
  std::lock_guard lock(mu_);
  if (Error err = firewall_.apply(policy)) return Error::wrap("启用防泄露防火墙失败: ", err);
  current_ = policy;
  return {};
}

void HostBlock::lift() {
  std::lock_guard lock(mu_);
  if (!current_.blocking) return;
  firewall_.remove();
  current_ = FirewallPolicy{};
}

bool HostBlock::active() const {
  std::lock_guard lock(mu_);
  return current_.blocking;
}

FirewallPolicy HostBlock::current() const {
  std::lock_guard lock(mu_);
  return current_;
}
