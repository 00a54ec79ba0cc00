#include "tunnel/firewall.h"

namespace {

// Placeholder until the filtering-platform back end lands: applies nothing.
class NoFirewall final : public Firewall {
 public:
  Error apply(const FirewallPolicy&) override { return {}; }
  void remove() override {}
  void removeStale() override {}
};

}  // namespace

std::unique_ptr<Firewall> newHostFirewall(CommandRunner&) { return std::make_unique<NoFirewall>(); }
