#pragma once
// Cryptokey routing: which peer owns which inner addresses. Sending looks up the destination
// (longest prefix wins); receiving checks that a packet's source maps back to the peer that
// sent it. A prefix belongs to exactly one peer: inserting it for one takes it from another.
//
// Thread-safe: lookups share a lock, changes take it exclusively.

#include <cstdint>
#include <functional>
#include <memory>
#include <shared_mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace wg {

class Peer;

// An address prefix with the host bits cleared (192.0.2.7/24 is kept as 192.0.2.0/24).
struct IpPrefix {
  std::vector<uint8_t> addr;  // 4 or 16 bytes
  int bits = 0;

  // "10.0.0.0/8", "2001:db8::/32"; the length must fit the family. A bare address is refused.
  static Result<IpPrefix> parse(std::string_view text);
  std::string toString() const;
  bool operator==(const IpPrefix&) const = default;
};

class AllowedIps {
 public:
  AllowedIps();
  ~AllowedIps();
  AllowedIps(const AllowedIps&) = delete;
  AllowedIps& operator=(const AllowedIps&) = delete;

  // Gives `prefix` to `peer`, taking it from any other peer. The table holds the peer until
  // its last prefix goes, so a peer found here is always alive.
  void insert(const IpPrefix& prefix, std::shared_ptr<Peer> peer);
  // Drops every prefix of `peer`.
  void removePeer(const Peer* peer);
  // The peer with the longest prefix containing `addr` (4 or 16 bytes), or nullptr.
  std::shared_ptr<Peer> lookup(std::span<const uint8_t> addr) const;
  // Whether the longest prefix containing `addr` is peer's (lookup without the copy).
  bool routesTo(std::span<const uint8_t> addr, const Peer* peer) const;
  // The prefixes of `peer`, IPv4 before IPv6, each family in address order.
  std::vector<IpPrefix> prefixesOf(const Peer* peer) const;
  // Every prefix with its peer, in the order of prefixesOf (per peer), in one walk. fn runs
  // under the table's lock and must not call back into it.
  void forEachPrefix(const std::function<void(const Peer*, const IpPrefix&)>& fn) const;

  // Inner addresses of an IP packet; an empty span when the packet is too short for its
  // header or is neither IPv4 nor IPv6.
  static std::span<const uint8_t> sourceOf(std::span<const uint8_t> packet);
  static std::span<const uint8_t> destinationOf(std::span<const uint8_t> packet);

 private:
  struct Node;
  mutable std::shared_mutex mu_;
  std::unique_ptr<Node> v4_, v6_;
};

}  // namespace wg
