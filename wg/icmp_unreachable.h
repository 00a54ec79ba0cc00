#pragma once
// The answer to a packet from the host that no peer's allowed IPs cover: an ICMP (IPv4) or
// ICMPv6 destination-unreachable, written back to the host as a router would send it, so the
// application fails over (to IPv4, say) at once instead of after its own time-outs.
//
// Threading: one thread at a time (the engine's tun reader).

#include <cstdint>
#include <span>
#include <vector>

#include "base/clock.h"

namespace wg {

class UnreachableResponder {
 public:
  explicit UnreachableResponder(Clock& clock);

  // The whole IP packet answering `packet` (ICMP host unreachable, ICMPv6 address
  // unreachable; source the address that could not be reached, destination the sender), or
  // an empty vector when none is due: not a well-formed IPv4 or IPv6 packet, an ICMP error or
  // an unknown ICMP message itself, a fragment other than the first, a sender or destination no
  // error goes to (unspecified, loopback, multicast, broadcast), or over the rate limit.
  std::vector<uint8_t> answer(std::span<const uint8_t> packet);

 private:
  bool take();

  Clock& clock_;
  double tokens_;
  Clock::TimePoint last_;
};

}  // namespace wg
