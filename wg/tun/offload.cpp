// Segmentation of super-packets read from the tun and coalescing of TCP segments written to it.

#include "wg/tun/offload.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

namespace wg {

namespace {

constexpr uint8_t kProtoTcp = 6, kProtoUdp = 17;
constexpr uint8_t kTcpFin = 0x01, kTcpPsh = 0x08, kTcpAck = 0x10, kTcpCwr = 0x80;

uint16_t load16(const uint8_t* p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }
uint32_t load32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) << 24 | static_cast<uint32_t>(p[1]) << 16 |
         static_cast<uint32_t>(p[2]) << 8 | p[3];
}
void store16(uint8_t* p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v >> 8);
  p[1] = static_cast<uint8_t>(v);
}
void store32(uint8_t* p, uint32_t v) {
  store16(p, static_cast<uint16_t>(v >> 16));
  store16(p + 2, static_cast<uint16_t>(v));
}

// IPv6 extension headers that may come before a TCP or UDP header.
constexpr uint8_t kHopByHop = 0, kRouting = 43, kDestinationOptions = 60;

// Where the parts of an IP packet carrying TCP or UDP are.
struct Layout {
  int version = 0;
  size_t transport = 0;  // offset of the TCP or UDP header
  size_t headers = 0;    // offset of the payload
  uint8_t protocol = 0;
  size_t destination = 24;  // IPv6: the destination address the transport checksum covers
};

// The transport header's own length, once `out` says where it is and what it is.
bool parseTransport(std::span<const uint8_t> p, Layout& out) {
  const uint8_t* b = p.data();
  if (out.protocol == kProtoTcp) {
    if (p.size() < out.transport + 20) return false;
    size_t doff = (b[out.transport + 12] >> 4) * 4u;
    if (doff < 20 || p.size() < out.transport + doff) return false;
    out.headers = out.transport + doff;
  } else if (out.protocol == kProtoUdp) {
    if (p.size() < out.transport + 8) return false;
    out.headers = out.transport + 8;
  } else {
    return false;
  }
  return true;
}

// Follows IPv6 extension headers (hop-by-hop, routing, destination options) from byte 40 up
// to `limit`: sets out.transport to where they end and out.protocol to what comes next, and
// out.destination to a routing header's final destination. False when one does not fit or
// names a routing type not known here.
bool walkExtensions(std::span<const uint8_t> p, size_t limit, Layout& out) {
  uint8_t next = p[6];
  size_t at = 40;
  while (next == kHopByHop || next == kRouting || next == kDestinationOptions) {
    if (at + 8 > limit) return false;
    const size_t length = (size_t{p[at + 1]} + 1) * 8;
    if (at + length > limit) return false;
    if (next == kRouting && p[at + 3] != 0) {
      // Segments are left: the transport checksum is the final destination's, which the
      // routing header names (the last address of types 0 and 2, the first of a segment list).
      const uint8_t type = p[at + 2];
      const size_t addresses = p[at + 1] / 2;
      if (addresses == 0) return false;
      if (type == 0 || type == 2) {
        out.destination = at + 8 + 16 * (addresses - 1);
      } else if (type == 4) {
        out.destination = at + 8;
      } else {
        return false;
      }
    }
    next = p[at];
    at += length;
  }
  out.transport = at;
  out.protocol = next;
  return true;
}

// IPv4 with options allowed, IPv6 with extension headers allowed (not fragments), TCP or UDP
// with a whole header.
bool parse(std::span<const uint8_t> p, Layout& out) {
  if (p.empty()) return false;
  const uint8_t* b = p.data();
  if (b[0] >> 4 == 4) {
    if (p.size() < 20) return false;
    size_t ihl = (b[0] & 15u) * 4;
    if (ihl < 20 || p.size() < ihl) return false;
    if ((load16(b + 6) & 0x3fff) != 0) return false;  // a fragment
    out = {4, ihl, 0, b[9]};
  } else if (b[0] >> 4 == 6) {
    if (p.size() < 40) return false;
    out = {6, 40, 0, b[6]};
    if (!walkExtensions(p, p.size(), out)) return false;
  } else {
    return false;
  }
  return parseTransport(p, out);
}

// The pseudo-header's sum for a transport segment of `length` bytes.
uint64_t pseudoHeaderSum(std::span<const uint8_t> packet, const Layout& l, size_t length) {
  const uint8_t* b = packet.data();
  uint64_t sum = l.version == 4 ? checksumAdd({b + 12, 8})
                                : checksumAdd({b + 8, 16}) + checksumAdd({b + l.destination, 16});
  return sum + l.protocol + length;
}

void fixIpv4Checksum(uint8_t* ip, size_t ihl) {
  store16(ip + 10, 0);
  store16(ip + 10, static_cast<uint16_t>(~checksumFold(checksumAdd({ip, ihl}))));
}

// Sets the IP length fields for a packet of `total` bytes.
void setIpLength(uint8_t* ip, const Layout& l, size_t total) {
  if (l.version == 4) {
    store16(ip + 2, static_cast<uint16_t>(total));
  } else {
    store16(ip + 4, static_cast<uint16_t>(total - 40));
  }
}

bool gsoMatches(const VirtioNetHeader& h, const Layout& l) {
  switch (h.gsoType & ~VirtioNetHeader::kGsoEcn) {
    case VirtioNetHeader::kGsoTcpV4:
      return l.version == 4 && l.protocol == kProtoTcp;
    case VirtioNetHeader::kGsoTcpV6:
      return l.version == 6 && l.protocol == kProtoTcp;
    case VirtioNetHeader::kGsoUdpL4:
      return l.protocol == kProtoUdp;
    default:
      return false;
  }
}

// The layout of a super-packet of the kind its header names. Behind IPv6 extension headers
// (a socket with destination or hop-by-hop options or a routing header, forwarded traffic)
// the transport header is where the kernel says the checksum starts, and the chain of
// next-header fields must lead exactly there; each segment then repeats every header before
// it.
bool parseSuper(const VirtioNetHeader& h, std::span<const uint8_t> p, Layout& out) {
  if (!parse(p, out) || !gsoMatches(h, out)) return false;
  if (out.version == 6 && out.transport != 40)
    return (h.flags & VirtioNetHeader::kNeedsChecksum) && h.checksumStart == out.transport;
  return true;
}

}  // namespace

bool offloadsAllowed() {
  const char* value = std::getenv("NORVANE_WG_OFFLOADS");
  return !value || std::strcmp(value, "0") != 0;
}

VirtioNetHeader VirtioNetHeader::decode(std::span<const uint8_t, kSize> b) {
  VirtioNetHeader h;
  h.flags = b[0];
  h.gsoType = b[1];
  std::memcpy(&h.headerLength, &b[2], 2);
  std::memcpy(&h.gsoSize, &b[4], 2);
  std::memcpy(&h.checksumStart, &b[6], 2);
  std::memcpy(&h.checksumOffset, &b[8], 2);
  return h;
}

void VirtioNetHeader::encode(std::span<uint8_t, kSize> b) const {
  b[0] = flags;
  b[1] = gsoType;
  std::memcpy(&b[2], &headerLength, 2);
  std::memcpy(&b[4], &gsoSize, 2);
  std::memcpy(&b[6], &checksumStart, 2);
  std::memcpy(&b[8], &checksumOffset, 2);
}

uint64_t checksumAdd(std::span<const uint8_t> bytes, uint64_t initial) {
  const uint8_t* p = bytes.data();
  size_t n = bytes.size();
  // Whole words are summed in the machine's byte order, which a ones' complement sum allows as
  // long as the folded result is brought to network order once at the end. Each 64-bit word
  // adds as its two 32-bit halves (2^32 = 1 modulo 2^16 - 1), into four sums that cannot
  // overflow below 2^34 bytes, so there is no carry to chain and the adds run side by side.
  uint64_t s0 = 0, s1 = 0, s2 = 0, s3 = 0;
  for (; n >= 32; p += 32, n -= 32) {
    uint64_t w0, w1, w2, w3;
    std::memcpy(&w0, p, 8);
    std::memcpy(&w1, p + 8, 8);
    std::memcpy(&w2, p + 16, 8);
    std::memcpy(&w3, p + 24, 8);
    s0 += (w0 & 0xffffffff) + (w0 >> 32);
    s1 += (w1 & 0xffffffff) + (w1 >> 32);
    s2 += (w2 & 0xffffffff) + (w2 >> 32);
    s3 += (w3 & 0xffffffff) + (w3 >> 32);
  }
  for (; n >= 8; p += 8, n -= 8) {
    uint64_t w;
    std::memcpy(&w, p, 8);
    s0 += (w & 0xffffffff) + (w >> 32);
  }
  unsigned __int128 a = static_cast<unsigned __int128>(s0) + s1 + s2 + s3;
  // 2^64 = 1 modulo 2^16 - 1: the high half adds to the low one, its carry back in.
  const uint64_t low = static_cast<uint64_t>(a), high = static_cast<uint64_t>(a >> 64);
  uint64_t native = low + high;
  if (native < low) ++native;
  uint16_t folded = checksumFold(native);
  uint8_t order[2];
  std::memcpy(order, &folded, 2);
  uint64_t sum = initial + static_cast<uint16_t>(order[0] << 8 | order[1]);
  for (size_t i = 0; i < n; i += 2)
    sum += static_cast<uint16_t>(p[i] << 8 | (i + 1 < n ? p[i + 1] : 0));
  return sum;
}

uint16_t checksumFold(uint64_t sum) {
  while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
  return static_cast<uint16_t>(sum);
}

size_t segmentCount(const VirtioNetHeader& h, std::span<const uint8_t> packet) {
  if ((h.gsoType & ~VirtioNetHeader::kGsoEcn) == VirtioNetHeader::kGsoNone) {
    if (h.flags & VirtioNetHeader::kNeedsChecksum) {
      if (size_t{h.checksumStart} + h.checksumOffset + 2 > packet.size()) return 0;
    }
    return packet.empty() ? 0 : 1;
  }
  Layout l;
  if (!parseSuper(h, packet, l) || h.gsoSize == 0) return 0;
  size_t payload = packet.size() - l.headers;
  if (payload == 0) return 1;
  return (payload + h.gsoSize - 1) / h.gsoSize;
}

bool completeChecksum(const VirtioNetHeader& h, std::span<uint8_t> packet) {
  if (!(h.flags & VirtioNetHeader::kNeedsChecksum)) return true;
  size_t start = h.checksumStart, field = start + h.checksumOffset;
  if (field + 2 > packet.size()) return false;
  // The field holds the pseudo-header's sum already; the sum over it completes the checksum.
  uint16_t sum = static_cast<uint16_t>(~checksumFold(checksumAdd(packet.subspan(start))));
  store16(packet.data() + field, sum);
  return true;
}

size_t writeSegment(const VirtioNetHeader& h, std::span<const uint8_t> packet, size_t index,
                    std::span<uint8_t> out) {
  if ((h.gsoType & ~VirtioNetHeader::kGsoEcn) == VirtioNetHeader::kGsoNone) {
    if (index != 0 || packet.size() > out.size()) return 0;
    std::memcpy(out.data(), packet.data(), packet.size());
    if (!completeChecksum(h, out.first(packet.size()))) return 0;
    return packet.size();
  }
  Layout l;
  if (!parseSuper(h, packet, l) || h.gsoSize == 0) return 0;
  const size_t payload = packet.size() - l.headers;
  const size_t offset = index * h.gsoSize;
  if (offset > payload || (offset == payload && payload != 0)) return 0;
  const size_t length = std::min<size_t>(h.gsoSize, payload - offset);
  const size_t total = l.headers + length;
  if (total > out.size()) return 0;
  // The headers are fixed up on the stack and the checksum is taken over them and the
  // super-packet, so `out` is only written: its lines were last written by another thread (the
  // previous packet in that slot was sealed and sent elsewhere), and reading one back before
  // it arrives stalls for the whole transfer between cores.
  uint8_t local[256];
  const bool onStack = l.headers <= sizeof local;
  uint8_t* o = onStack ? local : out.data();
  const uint8_t* body = packet.data() + l.headers + offset;
  std::memcpy(o, packet.data(), l.headers);
  std::memcpy(out.data() + l.headers, body, length);
  setIpLength(o, l, total);
  if (l.version == 4) {
    store16(o + 4, static_cast<uint16_t>(load16(o + 4) + index));
    fixIpv4Checksum(o, l.transport);
  }
  uint8_t* t = o + l.transport;
  const size_t transportLength = total - l.transport;
  size_t checksumField;
  if (l.protocol == kProtoTcp) {
    store32(t + 4, static_cast<uint32_t>(load32(t + 4) + offset));
    const bool last = offset + length == payload;
    if (!last) t[13] &= static_cast<uint8_t>(~(kTcpFin | kTcpPsh));
    if (index != 0) t[13] &= static_cast<uint8_t>(~kTcpCwr);
    checksumField = 16;
  } else {
    store16(t + 4, static_cast<uint16_t>(transportLength));
    checksumField = 6;
  }
  store16(t + checksumField, 0);
  // The transport header's length is a multiple of 4, so the body's sum starts on an even byte
  // and adds to the header's.
  uint64_t sum = pseudoHeaderSum({o, l.headers}, l, transportLength) +
                 checksumAdd({t, l.headers - l.transport}) + checksumAdd({body, length});
  uint16_t check = static_cast<uint16_t>(~checksumFold(sum));
  if (l.protocol == kProtoUdp && check == 0) check = 0xffff;  // 0 means none for UDP
  store16(t + checksumField, check);
  if (onStack) std::memcpy(out.data(), local, l.headers);
  return total;
}

size_t TunWrite::size() const {
  size_t n = VirtioNetHeader::kSize + headerLength;
  for (auto p : parts) n += p.size();
  return n;
}

namespace {

// A TCP segment that may join others: plain ACK (PSH allowed), with payload, lengths that
// match the packet, IPv4 without options, and a correct checksum (the kernel takes a
// coalesced packet's checksum on trust).
bool coalescable(std::span<const uint8_t> p, Layout& l) {
  if (!parse(p, l) || l.protocol != kProtoTcp || p.size() <= l.headers) return false;
  if (l.headers > TunWrite::kMaxHeaders) return false;  // long extension headers
  const uint8_t* b = p.data();
  if (l.version == 4 && (l.transport != 20 || load16(b + 2) != p.size())) return false;
  if (l.version == 6 && size_t{load16(b + 4)} + 40 != p.size()) return false;
  if ((b[l.transport + 13] & ~kTcpPsh) != kTcpAck) return false;
  uint64_t sum =
      pseudoHeaderSum(p, l, p.size() - l.transport) + checksumAdd(p.subspan(l.transport));
  return checksumFold(sum) == 0xffff;
}

// Same flow and the same header fields but the ones a segment changes (lengths, IPv4 id and
// checksum, sequence number, PSH, TCP checksum).
bool sameFlow(std::span<const uint8_t> a, std::span<const uint8_t> b, const Layout& la,
              const Layout& lb) {
  if (la.version != lb.version || la.headers != lb.headers) return false;
  const uint8_t* x = a.data();
  const uint8_t* y = b.data();
  if (la.version == 4) {
    // version, tos; flags; ttl, protocol; addresses
    if (x[0] != y[0] || x[1] != y[1] || x[6] != y[6] || x[8] != y[8] || x[9] != y[9] ||
        std::memcmp(x + 12, y + 12, 8) != 0)
      return false;
  } else {
    // version, traffic class, flow label; next header, hop limit; addresses and every
    // extension header
    if (la.transport != lb.transport || std::memcmp(x, y, 4) != 0 || x[6] != y[6] || x[7] != y[7] ||
        std::memcmp(x + 8, y + 8, la.transport - 8) != 0)
      return false;
  }
  const uint8_t* s = x + la.transport;
  const uint8_t* t = y + lb.transport;
  // ports; acknowledgement; data offset; window; urgent pointer; options
  return std::memcmp(s, t, 4) == 0 && std::memcmp(s + 8, t + 8, 5) == 0 &&
         std::memcmp(s + 14, t + 14, 2) == 0 && std::memcmp(s + 18, t + 18, 2) == 0 &&
         std::memcmp(s + 20, t + 20, la.headers - la.transport - 20) == 0;
}

// Same TCP connection: addresses and ports.
bool sameConnection(std::span<const uint8_t> a, std::span<const uint8_t> b, const Layout& la,
                    const Layout& lb) {
  if (la.version != lb.version) return false;
  const uint8_t* x = a.data();
  const uint8_t* y = b.data();
  bool addresses =
      la.version == 4 ? std::memcmp(x + 12, y + 12, 8) == 0 : std::memcmp(x + 8, y + 8, 32) == 0;
  return addresses && std::memcmp(x + la.transport, y + lb.transport, 4) == 0;
}

}  // namespace

std::span<const TunWrite> TcpCoalescer::plan(std::span<const std::span<const uint8_t>> packets) {
  used_ = 0;
  open_.clear();
  heads_.clear();
  auto fresh = [&]() -> TunWrite& {
    if (used_ == writes_.size()) writes_.emplace_back();
    TunWrite& w = writes_[used_++];
    w.vnet = {};
    w.headerLength = 0;
    w.parts.clear();
    w.members.clear();
    return w;
  };
  for (size_t index = 0; index < packets.size(); ++index) {
    auto p = packets[index];
    Layout l;
    if (!coalescable(p, l)) {
      // Later segments of its connection must not overtake it.
      Layout own;
      if (parse(p, own) && own.protocol == kProtoTcp) {
        for (auto& o : open_) {
          Layout hl;
          parse(heads_[o.write], hl);
          if (!o.closed && sameConnection(heads_[o.write], p, hl, own)) o.closed = true;
        }
      }
      TunWrite& alone = fresh();
      alone.parts.push_back(p);
      alone.members.push_back(index);
      heads_.push_back(p);
      continue;
    }
    const uint32_t sequence = load32(p.data() + l.transport + 4);
    const size_t payload = p.size() - l.headers;
    bool joined = false;
    for (auto& o : open_) {
      if (o.closed) continue;
      auto head = heads_[o.write];
      Layout hl;
      parse(head, hl);
      if (!sameFlow(head, p, hl, l)) continue;
      // A segment that does not continue the group, or would make it too large or uneven,
      // ends it; the packet starts a group of its own after it.
      if (sequence != static_cast<uint32_t>(o.nextSequence) || payload > o.segment ||
          o.total + payload > 65535 || writes_[o.write].parts.size() >= 64) {
        o.closed = true;
        break;
      }
      TunWrite& w = writes_[o.write];
      if (w.headerLength == 0) {
        // The second segment: the first one's headers become the group's.
        w.headerLength = hl.headers;
        std::memcpy(w.headerBytes.data(), head.data(), hl.headers);
        w.parts[0] = head.subspan(hl.headers);
      }
      w.parts.push_back(p.subspan(l.headers));
      w.members.push_back(index);
      o.total += payload;
      o.nextSequence = sequence + payload;
      uint8_t flags = p[l.transport + 13];
      if (flags & kTcpPsh) w.headerBytes[hl.transport + 13] |= kTcpPsh;
      if (payload < o.segment || (flags & kTcpPsh)) o.closed = true;
      joined = true;
      break;
    }
    if (joined) continue;
    open_.push_back({used_, static_cast<size_t>(sequence) + payload, payload, p.size(),
                     (p[l.transport + 13] & kTcpPsh) != 0});
    TunWrite& first = fresh();
    first.parts.push_back(p);
    first.members.push_back(index);
    heads_.push_back(p);
  }
  // Fix up the groups' headers for their whole length and give them a GSO header.
  for (auto& o : open_) {
    TunWrite& w = writes_[o.write];
    if (w.headerLength == 0) continue;
    Layout l;
    parse(heads_[o.write], l);
    uint8_t* b = w.headerBytes.data();
    setIpLength(b, l, o.total);
    if (l.version == 4) fixIpv4Checksum(b, l.transport);
    // The checksum field holds the pseudo-header's sum; the kernel finishes it if it must.
    uint8_t* t = b + l.transport;
    store16(t + 16, checksumFold(pseudoHeaderSum({b, w.headerLength}, l, o.total - l.transport)));
    w.vnet.flags = VirtioNetHeader::kNeedsChecksum;
    w.vnet.gsoType = l.version == 4 ? VirtioNetHeader::kGsoTcpV4 : VirtioNetHeader::kGsoTcpV6;
    w.vnet.headerLength = static_cast<uint16_t>(l.headers);
    w.vnet.gsoSize = static_cast<uint16_t>(o.segment);
    w.vnet.checksumStart = static_cast<uint16_t>(l.transport);
    w.vnet.checksumOffset = 16;
  }
  return {writes_.data(), used_};
}

}  // namespace wg
