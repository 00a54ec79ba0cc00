// A binary trie per address family, one level per bit. Lookups walk at most 32 or 128 levels
// and remember the last owner seen, which is the longest matching prefix.

#include "wg/allowed_ips.h"

#include <algorithm>
#include <mutex>

#include "base/ip_address.h"

namespace wg {

// A node's depth is its prefix length and the child indices leading to it are the prefix bits.
// peer is set only where a prefix ends; the root stands for length 0.
struct AllowedIps::Node {
  std::unique_ptr<Node> child[2];
  std::shared_ptr<Peer> peer;
};

namespace {

// Counts from the top bit of byte 0: bit 9 is bit 1 of the second byte, read as addr[1] >> 6 & 1.
int bitAt(std::span<const uint8_t> addr, int i) { return addr[i / 8] >> (7 - i % 8) & 1; }

// Removes `peer` below `node`; returns whether `node` itself has become empty.
template <class Node>
bool prune(Node* node, const Peer* peer) {
  if (node->peer.get() == peer) node->peer = nullptr;
  // Children go first, so a chain of nodes that led only to this peer's prefix disappears from the
  // bottom up in one call.
  for (auto& c : node->child)
    if (c && prune(c.get(), peer)) c.reset();
  return !node->peer && !node->child[0] && !node->child[1];
}

// Every owned node below `node` in address order (a prefix before the longer ones in it).
template <class Node, class Fn>
void walk(const Node* node, std::vector<uint8_t>& path, int depth, const Fn& fn) {
  if (node->peer) fn(node->peer.get(), IpPrefix{path, depth});
  for (int b = 0; b < 2; ++b) {
    if (!node->child[b]) continue;
    // path always spells the current node's prefix with zeros after it. At depth 9 this sets 0x40
    // in path[1]. Nodes at full depth have no children, so the index stays inside path.
    if (b) path[depth / 8] |= static_cast<uint8_t>(0x80 >> depth % 8);
    walk(node->child[b].get(), path, depth + 1, fn);
    if (b) path[depth / 8] &= static_cast<uint8_t>(~(0x80 >> depth % 8));
  }
}

}  // namespace

Result<IpPrefix> IpPrefix::parse(std::string_view text) {
  auto bad = [&] {
    return Error(strformat("invalid prefix %.*s", static_cast<int>(text.size()), text.data()));
  };
  size_t slash = text.find('/');
  if (slash == std::string_view::npos) return bad();
  auto ip = IpAddress::parse(text.substr(0, slash));
  if (!ip) return bad();
  std::vector<uint8_t> addr(ip->bytes().begin(), ip->bytes().end());
  std::string_view len = text.substr(slash + 1);
  if (len.empty() || len.size() > 3 || (len.size() > 1 && len[0] == '0')) return bad();
  int bits = 0;
  for (char c : len) {
    if (c < '0' || c > '9') return bad();
    bits = bits * 10 + (c - '0');
  }
  if (bits > static_cast<int>(addr.size()) * 8) return bad();
  IpPrefix p{std::move(addr), bits};
  for (size_t i = 0; i < p.addr.size(); ++i) {
    int keep = std::clamp(bits - static_cast<int>(i) * 8, 0, 8);
    p.addr[i] &= static_cast<uint8_t>(0xff00 >> keep);
  }
  return p;
}

std::string IpPrefix::toString() const {
  auto ip = IpAddress::fromBytes(addr);
  return strformat("%s/%d", ip ? ip->text().c_str() : "", bits);
}

AllowedIps::AllowedIps() : v4_(std::make_unique<Node>()), v6_(std::make_unique<Node>()) {}
AllowedIps::~AllowedIps() = default;

void AllowedIps::insert(const IpPrefix& prefix, std::shared_ptr<Peer> peer) {
  std::unique_lock lock(mu_);
  Node* node = prefix.addr.size() == 4 ? v4_.get() : v6_.get();
  for (int i = 0; i < prefix.bits; ++i) {
    auto& next = node->child[bitAt(prefix.addr, i)];
    if (!next) next = std::make_unique<Node>();
    node = next.get();
  }
  // Overwriting is what takes the prefix from its former owner; shorter and longer prefixes keep
  // theirs. A /0 skips the loop and lands on the root.
  node->peer = std::move(peer);
}

void AllowedIps::removePeer(const Peer* peer) {
  // peer is only compared, never dereferenced. Dropping the table's last reference may destroy the
  // peer under this lock, so its destructor must not call back into the table.
  std::unique_lock lock(mu_);
  prune(v4_.get(), peer);
  prune(v6_.get(), peer);
}

namespace {

template <class Node>
const std::shared_ptr<Peer>* longestMatch(const Node* root, std::span<const uint8_t> addr) {
  const Node* node = root;
  const std::shared_ptr<Peer>* best = &node->peer;
  int bits = static_cast<int>(addr.size()) * 8;
  for (int i = 0; i < bits && node; ++i) {
    node = node->child[bitAt(addr, i)].get();
    if (node && node->peer) best = &node->peer;
  }
  return best;
}

}  // namespace

std::shared_ptr<Peer> AllowedIps::lookup(std::span<const uint8_t> addr) const {
  if (addr.size() != 4 && addr.size() != 16) return nullptr;
  std::shared_lock lock(mu_);
  // The shared_ptr is copied before the lock ends, so the peer stays alive for the caller even if
  // removePeer runs next.
  return *longestMatch(addr.size() == 4 ? v4_.get() : v6_.get(), addr);
}

bool AllowedIps::routesTo(std::span<const uint8_t> addr, const Peer* peer) const {
  if (addr.size() != 4 && addr.size() != 16) return false;
  std::shared_lock lock(mu_);
  return longestMatch(addr.size() == 4 ? v4_.get() : v6_.get(), addr)->get() == peer;
}

std::vector<IpPrefix> AllowedIps::prefixesOf(const Peer* peer) const {
  std::vector<IpPrefix> out;
  forEachPrefix([&](const Peer* owner, const IpPrefix& prefix) {
    if (owner == peer) out.push_back(prefix);
  });
  return out;
}

void AllowedIps::forEachPrefix(const std::function<void(const Peer*, const IpPrefix&)>& fn) const {
  std::shared_lock lock(mu_);
  std::vector<uint8_t> path4(4), path6(16);
  walk(v4_.get(), path4, 0, fn);
  walk(v6_.get(), path6, 0, fn);
}

std::span<const uint8_t> AllowedIps::sourceOf(std::span<const uint8_t> packet) {
  if (packet.empty()) return {};
  int version = packet[0] >> 4;
  // The source is bytes 12 to 15 of the IPv4 header and 8 to 23 of the IPv6 header. The span
  // points into packet and is valid only as long as it.
  if (version == 4 && packet.size() >= 20) return packet.subspan(12, 4);
  if (version == 6 && packet.size() >= 40) return packet.subspan(8, 16);
  return {};
}

std::span<const uint8_t> AllowedIps::destinationOf(std::span<const uint8_t> packet) {
  if (packet.empty()) return {};
  int version = packet[0] >> 4;
  if (version == 4 && packet.size() >= 20) return packet.subspan(16, 4);
  if (version == 6 && packet.size() >= 40) return packet.subspan(24, 16);
  return {};
}

}  // namespace wg
