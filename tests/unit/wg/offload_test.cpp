// Segmentation of tun super-packets and coalescing of TCP segments, checked against packets
// built here and checksums recomputed here with the plain textbook sum.

#include "wg/tun/offload.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

namespace wg {
namespace {

using Bytes = std::vector<uint8_t>;

// Network byte order, high byte first, whatever the host's own order is.
uint16_t get16(const uint8_t* p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }
uint32_t get32(const uint8_t* p) { return static_cast<uint32_t>(get16(p)) << 16 | get16(p + 2); }
void put16(uint8_t* p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v >> 8);
  p[1] = static_cast<uint8_t>(v);
}

// RFC 1071, one 16-bit word at a time.
uint32_t referenceSum(const uint8_t* p, size_t n, uint32_t sum = 0) {
  // An odd last byte counts as the high half of a word padded with zero. Even 65535 bytes of 0xff
  // stay below 2^31, so the 32-bit sum cannot overflow on one packet.
  for (size_t i = 0; i < n; i += 2)
    sum += static_cast<uint32_t>(p[i] << 8 | (i + 1 < n ? p[i + 1] : 0));
  return sum;
}
// Adds the carries back in until 16 bits remain. One pass may carry again: 0x2fffe gives 0x10000,
// and only the second pass gives 1.
uint16_t fold(uint32_t sum) {
  while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
  return static_cast<uint16_t>(sum);
}
// Returns an unfolded sum, meant as the starting value for the sum over the transport part. The
// addresses are 8 bytes at offset 12 in IPv4 and 32 bytes at offset 8 in IPv6.
uint32_t pseudo(const Bytes& p, size_t l3, uint8_t proto, size_t length) {
  bool v4 = p[0] >> 4 == 4;
  uint32_t s = v4 ? referenceSum(&p[12], 8) : referenceSum(&p[8], 32);
  (void)l3;
  return s + proto + static_cast<uint32_t>(length);
}
// True when the IPv4 header and the transport checksum are right.
bool checksumsValid(const Bytes& p, size_t l3, uint8_t proto) {
  // A sum that includes its own correct checksum folds to 0xffff. IPv6 has no header checksum, so
  // only the transport part is checked there.
  if (p[0] >> 4 == 4 && fold(referenceSum(p.data(), l3)) != 0xffff) return false;
  size_t length = p.size() - l3;
  return fold(referenceSum(&p[l3], length, pseudo(p, l3, proto, length))) == 0xffff;
}

// Describes one super-packet for build() and superHeader(). Header lengths are written in units,
// so ipOptions must be a multiple of 4 for IPv4 and of 8 for IPv6, and tcpOptions a multiple of 4.
struct Shape {
  const char* name;
  int version;
  uint8_t proto;     // 6 or 17
  size_t ipOptions;  // IPv6: a destination options header of this many bytes
  size_t tcpOptions;
  size_t payload;
  // Payload bytes in each segment; the last one may carry fewer.
  uint16_t gso;
  uint8_t tcpFlags;
};

constexpr uint8_t kAck = 0x10, kPsh = 0x08, kFin = 0x01, kCwr = 0x80;

// An IP packet of the shape with a payload pattern, lengths set, the IPv4 header checksum
// right and the transport checksum field holding the pseudo-header's sum, as the kernel
// hands super-packets over. Returns the packet and its transport offset.
Bytes build(const Shape& s, size_t& l3, uint32_t sequence = 1000, uint16_t id = 0x1234,
            uint8_t seed = 0) {
  // l3 is where the transport header starts and l4 is that header's length. TCP over IPv6 with 8
  // bytes of destination options and 12 of TCP options gives l3 = 48 and l4 = 32.
  l3 = (s.version == 4 ? 20 : 40) + s.ipOptions;
  size_t l4 = s.proto == 6 ? 20 + s.tcpOptions : 8;
  Bytes p(l3 + l4 + s.payload);
  uint8_t* b = p.data();
  if (s.version == 4) {
    // The low half holds the header length in 4-byte words: 24 bytes with options gives 0x46.
    b[0] = static_cast<uint8_t>(0x40 | l3 / 4);
    b[1] = 0x02;
    put16(b + 2, static_cast<uint16_t>(p.size()));
    put16(b + 4, id);
    b[6] = 0x40;  // DF
    b[8] = 64;
    b[9] = s.proto;
    uint8_t src[4] = {10, 0, 0, 1}, dst[4] = {10, 0, 0, 2};
    std::memcpy(b + 12, src, 4);
    std::memcpy(b + 16, dst, 4);
    for (size_t i = 20; i < l3; ++i) b[i] = 1;  // NOP options
    // Must come after the other header fields and while the checksum field is still zero, since
    // the sum covers both.
    put16(b + 10, static_cast<uint16_t>(~fold(referenceSum(b, l3))));
  } else {
    b[0] = 0x60;
    b[1] = 0x05;
    b[3] = 0x77;  // flow label
    // The IPv6 length leaves out the fixed 40-byte header but counts extension headers.
    put16(b + 4, static_cast<uint16_t>(p.size() - 40));
    b[6] = s.proto;
    b[7] = 64;
    b[8] = 0xfd;
    b[23] = 1;
    b[24] = 0xfd;
    b[39] = 2;
    if (s.ipOptions) {
      // The fixed header now names destination options (60), and the extension header names the
      // transport protocol instead.
      b[6] = 60;
      b[40] = s.proto;
      // Counted in 8-byte units beyond the first: 8 bytes gives 0, 24 bytes gives 2.
      b[41] = static_cast<uint8_t>(s.ipOptions / 8 - 1);
      b[42] = 1;  // PadN over the rest
      // The padding's own length leaves out the two bytes of extension header and the two of
      // option header: 24 gives 20.
      b[43] = static_cast<uint8_t>(s.ipOptions - 4);
    }
  }
  uint8_t* t = b + l3;
  put16(t, 40000);
  put16(t + 2, 5201);
  if (s.proto == 6) {
    put16(t + 4, static_cast<uint16_t>(sequence >> 16));
    put16(t + 6, static_cast<uint16_t>(sequence));
    put16(t + 8, 0x0102);
    put16(t + 10, 0x0304);
    // The header length in 4-byte words sits in the upper half of the byte: 32 bytes gives 0x80.
    t[12] = static_cast<uint8_t>((l4 / 4) << 4);
    t[13] = s.tcpFlags;
    put16(t + 14, 512);
    // One NOP, then a byte pattern, so that an option byte lost or moved during segmentation shows
    // up.
    for (size_t i = 20; i < l4; ++i) t[i] = static_cast<uint8_t>(i == 20 ? 1 : 0x80 + i);
  } else {
    put16(t + 4, static_cast<uint16_t>(p.size() - l3));
  }
  // The factor 31 is odd, so the pattern runs through 256 values before it repeats. Segment sizes
  // in kShapes are not multiples of 256, so swapped neighbouring segments would be noticed.
  for (size_t i = 0; i < s.payload; ++i) b[l3 + l4 + i] = static_cast<uint8_t>(i * 31 + seed);
  // Stored folded but not complemented, and taken over the length of the whole super-packet, not
  // of one segment.
  put16(t + (s.proto == 6 ? 16 : 6), fold(pseudo(p, l3, s.proto, p.size() - l3)));
  return p;
}

// Completes a packet built as above into a finished one.
void finish(Bytes& p, size_t l3, uint8_t proto) {
  size_t field = l3 + (proto == 6 ? 16 : 6);
  // The sum below runs over this field too, so the pseudo-header sum left here by build() has to
  // go first or it would count twice.
  put16(&p[field], 0);
  uint16_t c = static_cast<uint16_t>(
      ~fold(referenceSum(&p[l3], p.size() - l3, pseudo(p, l3, proto, p.size() - l3))));
  put16(&p[field], c);
}

// Describes a packet from build() with the same shape; l3 must be the offset build() returned. The
// checksum offset counts from checksumStart, not from the start of the packet.
VirtioNetHeader superHeader(const Shape& s, size_t l3) {
  VirtioNetHeader h;
  h.flags = VirtioNetHeader::kNeedsChecksum;
  h.gsoType = s.proto == 17    ? VirtioNetHeader::kGsoUdpL4
              : s.version == 4 ? VirtioNetHeader::kGsoTcpV4
                               : VirtioNetHeader::kGsoTcpV6;
  h.headerLength = static_cast<uint16_t>(l3 + (s.proto == 6 ? 20 + s.tcpOptions : 8));
  h.gsoSize = s.gso;
  h.checksumStart = static_cast<uint16_t>(l3);
  h.checksumOffset = s.proto == 6 ? 16 : 6;
  return h;
}

// Joins the packet headers and payload parts into one packet. The virtio header is not part of the
// result, so it can be compared with a packet from build().
Bytes flatten(const TunWrite& w) {
  Bytes out(w.headers().begin(), w.headers().end());
  for (auto part : w.parts) out.insert(out.end(), part.begin(), part.end());
  return out;
}

// Later tests pick entries by position (0, 1, 5, 7 and 8), so add new shapes at the end. 2896 is
// exactly two segments of 1448, and 65535 - 52 brings the IPv4 packet to the largest total length
// its 16-bit field can hold.
const Shape kShapes[] = {
    {"tcp4 short last", 4, 6, 0, 0, 4000, 1448, kAck | kPsh},
    {"tcp4 timestamps exact", 4, 6, 0, 12, 2896, 1448, kAck},
    {"tcp4 ip options", 4, 6, 4, 12, 3000, 1400, kAck | kPsh},
    {"tcp4 fin cwr", 4, 6, 0, 0, 3000, 1000, kAck | kFin | kCwr},
    {"tcp6 timestamps", 6, 6, 0, 12, 10000, 1428, kAck | kPsh},
    {"tcp6 one segment", 6, 6, 0, 0, 500, 1428, kAck},
    {"udp4", 4, 17, 0, 0, 3000, 1200, 0},
    {"udp6 short last", 6, 17, 0, 0, 2500, 1000, 0},
    {"tcp6 destination options", 6, 6, 8, 12, 10000, 1420, kAck | kPsh},
    {"udp6 long destination options", 6, 17, 24, 0, 5000, 1300, 0},
    {"tcp4 largest", 4, 6, 0, 12, 65535 - 52, 1448, kAck | kPsh},
};

TEST(Offload, ChecksumSumMatchesTheTextbookSumForEveryLengthAndAlignment) {
  // Bytes near 0xff make every carry path run; lengths cross the 8- and 32-byte steps.
  Bytes data(4200);
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(0xff - (i * 13) % 7);
  for (size_t start : {size_t{0}, size_t{1}, size_t{6}}) {
    // The starting value 7 checks that an earlier sum is carried into the result. Only folded sums
    // are compared, since the two methods may carry differently before that.
    for (size_t length = 0; length <= 200; ++length) {
      std::span<const uint8_t> part(&data[start], length);
      ASSERT_EQ(checksumFold(checksumAdd(part, 7)), fold(referenceSum(part.data(), length, 7)))
          << "start " << start << ", length " << length;
    }
    std::span<const uint8_t> part(&data[start], data.size() - start);
    EXPECT_EQ(checksumFold(checksumAdd(part)), fold(referenceSum(part.data(), part.size())));
  }
}

TEST(Offload, SuperPacketsSplitIntoValidSegmentsAndTcpOnesCoalesceBack) {
  for (const Shape& s : kShapes) {
    SCOPED_TRACE(s.name);
    size_t l3;
    Bytes super = build(s, l3);
    VirtioNetHeader h = superHeader(s, l3);
    const size_t headers = h.headerLength;
    // Rounds up: 4000 bytes at 1448 make three segments, 500 at 1428 make one.
    const size_t expected = (s.payload + s.gso - 1) / s.gso;
    ASSERT_EQ(segmentCount(h, super), expected);

    std::vector<Bytes> segments;
    Bytes payload;
    for (size_t k = 0; k < expected; ++k) {
      Bytes out(1500 + 100);
      size_t n = writeSegment(h, super, k, out);
      ASSERT_GT(n, headers) << "segment " << k;
      out.resize(n);
      const bool last = k + 1 == expected;
      // The last segment takes what is left: 4000 - 2 * 1448 = 1104, or a full 1448 when the
      // payload divides evenly.
      EXPECT_EQ(n - headers, last ? s.payload - k * s.gso : s.gso) << "segment " << k;
      EXPECT_TRUE(checksumsValid(out, l3, s.proto)) << "segment " << k;
      if (s.version == 4) {
        EXPECT_EQ(get16(&out[2]), n);
        // Each segment gets its own IPv4 id, counted up from that of the super-packet.
        EXPECT_EQ(get16(&out[4]), 0x1234 + k);
      } else {
        EXPECT_EQ(get16(&out[4]), n - 40);
      }
      if (s.proto == 6) {
        // The sequence number moves on by the payload already sent: 1000, 2448, 3896 for segments
        // of 1448.
        EXPECT_EQ(get32(&out[l3 + 4]), 1000 + k * s.gso);
        uint8_t flags = out[l3 + 13];
        // FIN and PSH belong to the end of the data; a FIN on an earlier segment would end the
        // stream too soon. CWR goes on the first segment only. A lone segment is both first and
        // last and keeps them all.
        EXPECT_EQ(flags & (kFin | kPsh), last ? s.tcpFlags & (kFin | kPsh) : 0);
        EXPECT_EQ(flags & kCwr, k == 0 ? s.tcpFlags & kCwr : 0);
        EXPECT_TRUE(
            std::equal(out.begin() + l3 + 20, out.begin() + headers, super.begin() + l3 + 20));
      } else {
        EXPECT_EQ(get16(&out[l3 + 4]), n - l3);
      }
      payload.insert(payload.end(), out.begin() + headers, out.end());
      segments.push_back(std::move(out));
    }
    EXPECT_TRUE(std::equal(payload.begin(), payload.end(), super.begin() + headers, super.end()));
    // Room for the headers and one payload byte is not enough: the call must return 0 rather than
    // a cut-off segment.
    Bytes tooSmall(headers + 1);
    EXPECT_EQ(writeSegment(h, super, 0, tooSmall), 0u);
    // The index is one past the last segment. The buffer is a segment compared again further down,
    // so the refused call must leave it untouched.
    EXPECT_EQ(writeSegment(h, super, expected, segments[0]), 0u);

    TcpCoalescer coalescer;
    // The spans borrow the bytes in segments, which has to outlive them.
    std::vector<std::span<const uint8_t>> spans(segments.begin(), segments.end());
    auto writes = coalescer.plan(spans);
    // Plain ACK segments of TCP without IPv4 options (IPv6 extension headers are fine) come
    // back as the super-packet they were.
    const bool merges = s.proto == 6 && (s.ipOptions == 0 || s.version == 6) &&
                        !(s.tcpFlags & (kFin | kCwr)) && expected > 1;
    // UDP, FIN, CWR, IPv4 options or a lone segment: each packet must come out alone, unchanged
    // and in its old place.
    if (!merges) {
      ASSERT_EQ(writes.size(), segments.size());
      for (size_t k = 0; k < writes.size(); ++k) {
        EXPECT_EQ(writes[k].vnet.gsoType, VirtioNetHeader::kGsoNone);
        EXPECT_EQ(flatten(writes[k]), segments[k]);
      }
      continue;
    }
    ASSERT_EQ(writes.size(), 1u);
    // Equality covers the headers as well: the total length, the first id, the PSH taken from the
    // last segment and the checksum field, which again holds only the pseudo-header's sum.
    EXPECT_EQ(flatten(writes[0]), super);
    EXPECT_EQ(writes[0].size(), VirtioNetHeader::kSize + super.size());
    const VirtioNetHeader& v = writes[0].vnet;
    EXPECT_EQ(v.gsoType, h.gsoType);
    EXPECT_EQ(v.gsoSize, s.gso);
    EXPECT_EQ(v.headerLength, headers);
    EXPECT_EQ(v.checksumStart, l3);
    EXPECT_EQ(v.checksumOffset, 16);
    EXPECT_EQ(v.flags, VirtioNetHeader::kNeedsChecksum);
  }
}

TEST(Offload, OpenChecksumOfASinglePacketIsCompleted) {
  for (const Shape& s : {kShapes[1], kShapes[5], kShapes[7]}) {
    SCOPED_TRACE(s.name);
    Shape small = s;
    small.payload = 333;  // odd, so the last byte is padded in the sum
    size_t l3;
    Bytes p = build(small, l3);
    VirtioNetHeader h = superHeader(small, l3);
    // Without a segmentation type the header only asks for the checksum to be filled in, so the
    // packet counts as one segment.
    h.gsoType = VirtioNetHeader::kGsoNone;
    h.gsoSize = 0;
    ASSERT_EQ(segmentCount(h, p), 1u);
    Bytes copy(p.size());
    ASSERT_EQ(writeSegment(h, p, 0, copy), p.size());
    EXPECT_TRUE(checksumsValid(copy, l3, small.proto));
    // Completing the checksum in place must give the same bytes as writing the packet out to a
    // copy.
    ASSERT_TRUE(completeChecksum(h, p));
    EXPECT_EQ(p, copy);
    // Now the checksum field would lie beyond the packet, which both functions must refuse.
    h.checksumOffset = static_cast<uint16_t>(p.size());
    EXPECT_FALSE(completeChecksum(h, p));
    EXPECT_EQ(segmentCount(h, p), 0u);
  }
}

TEST(Offload, MalformedSuperPacketsAreRefused) {
  size_t l3;
  Bytes tcp4 = build(kShapes[0], l3);
  VirtioNetHeader h = superHeader(kShapes[0], l3);
  struct Case {
    const char* name;
    VirtioNetHeader header;
    Bytes packet;
  };
  VirtioNetHeader v6 = h, zero = h, udp = h;
  v6.gsoType = VirtioNetHeader::kGsoTcpV6;
  zero.gsoSize = 0;
  udp.gsoType = VirtioNetHeader::kGsoUdp;  // fragmentation offload is never turned on
  // 30 bytes hold the 20-byte IPv4 header but only half of the TCP header.
  Bytes truncated(tcp4.begin(), tcp4.begin() + 30), badOffset = tcp4, fragment = tcp4;
  badOffset[l3 + 12] = 0xf0;  // data offset 60 past a 40-byte... header of the payload
  badOffset.resize(l3 + 40);
  fragment[6] = 0x20;  // more fragments
  const Case cases[] = {
      {"family differs from the type", v6, tcp4},
      {"no segment size", zero, tcp4},
      {"unknown type", udp, tcp4},
      {"truncated header", h, truncated},
      {"data offset past the end", h, badOffset},
      {"fragment", h, fragment},
      {"empty", h, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Both functions get the bad input, so writeSegment has to refuse it by its own result, not
    // only through a count of 0.
    EXPECT_EQ(segmentCount(c.header, c.packet), 0u);
    Bytes out(2000);
    EXPECT_EQ(writeSegment(c.header, c.packet, 0, out), 0u);
  }
}

// Hop-by-hop options, then a segment list with a segment left: the segments' checksums cover
// the final destination the routing header names, not the next hop in the IPv6 header.
TEST(Offload, RoutedSuperPacketsAreCheckedAgainstTheFinalDestination) {
  const Shape s = {"tcp6", 6, 6, 0, 12, 4000, 1400, kAck};
  size_t l3;
  Bytes plain = build(s, l3);
  // The routing header is 8 fixed bytes and two 16-byte addresses, 40 in all, so TCP starts at 40
  // + 8 + 40 = 88.
  const size_t hopByHop = 8, routing = 8 + 2 * 16;
  Bytes p(plain.begin(), plain.begin() + 40);
  p[6] = 0;                                      // hop-by-hop first
  p.insert(p.end(), {43, 0, 1, 4, 0, 0, 0, 0});  // PadN
  p.insert(p.end(), {6, 4, 4, 1, 1, 0, 0, 0});   // segment list of two, one left
  // The next hop is the destination already in the IPv6 header. The list is stored in reverse, so
  // the final destination goes in first.
  Bytes finalDestination(16, 0xfd), nextHop(p.begin() + 24, p.begin() + 40);
  finalDestination[15] = 9;
  p.insert(p.end(), finalDestination.begin(), finalDestination.end());
  p.insert(p.end(), nextHop.begin(), nextHop.end());
  p.insert(p.end(), plain.begin() + 40, plain.end());
  l3 = 40 + hopByHop + routing;
  put16(&p[4], static_cast<uint16_t>(p.size() - 40));
  VirtioNetHeader h = superHeader(s, l3);
  // 4000 bytes at 1400 make segments of 1400, 1400 and 1200. The checksum field copied from the
  // plain packet still holds a sum made with the next hop, so the result cannot be built on it.
  ASSERT_EQ(segmentCount(h, p), 3u);
  for (size_t k = 0; k < 3; ++k) {
    Bytes out(2000);
    size_t n = writeSegment(h, p, k, out);
    ASSERT_GT(n, l3 + 32);
    out.resize(n);
    EXPECT_EQ(get16(&out[4]), n - 40);
    // Apart from the two length bytes at offset 4, everything up to the TCP header must be copied
    // unchanged, both extension headers included.
    EXPECT_TRUE(std::equal(out.begin(), out.begin() + 4, p.begin()));
    EXPECT_TRUE(std::equal(out.begin() + 6, out.begin() + l3, p.begin() + 6));
    Bytes asSeen = out;  // the pseudo-header as the final destination computes it
    // Only the copy used for the pseudo-header gets the final destination; the TCP bytes summed
    // below are those really written.
    std::copy(finalDestination.begin(), finalDestination.end(), asSeen.begin() + 24);
    const size_t length = n - l3;
    EXPECT_EQ(fold(referenceSum(&out[l3], length, pseudo(asSeen, l3, 6, length))), 0xffff);
  }
}

TEST(Offload, MalformedExtensionChainsAreRefused) {
  const Shape s = kShapes[8];  // tcp6 destination options
  size_t l3;
  Bytes good = build(s, l3);
  const VirtioNetHeader h = superHeader(s, l3);
  // The unchanged packet is accepted, so each refusal below comes from the change made to it.
  ASSERT_GT(segmentCount(h, good), 1u);
  struct Case {
    const char* name;
    std::function<void(VirtioNetHeader&, Bytes&)> change;
  };
  // In the good packet TCP starts at 48, after 40 bytes of IPv6 header and 8 of options. The first
  // two cases move the checksum start to 40 and 56, where the chain does not end.
  const Case cases[] = {
      {"checksum start short of the chain's end", [](auto& v, auto&) { v.checksumStart -= 8; }},
      {"checksum start past the chain's end", [](auto& v, auto&) { v.checksumStart += 8; }},
      {"checksum start past the packet", [](auto& v, auto&) { v.checksumStart = 60000; }},
      {"chain ends in another protocol", [](auto&, auto& p) { p[40] = 17; }},
      {"a fragment header", [](auto&, auto& p) { p[6] = 44; }},
      {"extension longer than the packet", [](auto&, auto& p) { p[41] = 200; }},
      {"checksum not left open", [](auto& v, auto&) { v.flags = 0; }},
      {"an IPv4 type", [](auto& v, auto&) { v.gsoType = VirtioNetHeader::kGsoTcpV4; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    VirtioNetHeader v = h;
    Bytes p = good;
    c.change(v, p);
    EXPECT_EQ(segmentCount(v, p), 0u);
    Bytes out(2000);
    EXPECT_EQ(writeSegment(v, p, 0, out), 0u);
  }
}

TEST(Offload, CoalescingKeepsFlowsApartAndInOrder) {
  const Shape a = {"a", 4, 6, 0, 12, 1448, 1448, kAck};
  // Same shape and addresses as a; only the source port set in segment() tells the two flows
  // apart.
  Shape b = a;
  size_t l3;
  auto segment = [&](const Shape& s, uint32_t seq, uint16_t port, size_t payload = 1448,
                     uint8_t flags = kAck) {
    Shape t = s;
    t.payload = payload;
    t.tcpFlags = flags;
    Bytes p = build(t, l3, seq);
    // Changing the port alters the summed bytes, so finish() has to come after it. l3 is captured
    // by reference and stays set for the checks below.
    put16(&p[l3], port);
    finish(p, l3, 6);
    return p;
  };
  // a1 ends where a2 starts, at 2448. a2 ends at 3896 but a4 starts at 5344, so that gap splits
  // the flow. a5 follows a4 and, with 700 bytes, ends at 7492, where a6 starts. bad and b2 cover
  // the same range after b1.
  Bytes a1 = segment(a, 1000, 1), b1 = segment(b, 5000, 2), a2 = segment(a, 2448, 1),
        a4 = segment(a, 5344, 1), bad = segment(b, 6448, 2), a5 = segment(a, 6792, 1, 700),
        a6 = segment(a, 7492, 1), b2 = segment(b, 6448, 2, 1448, kAck | kPsh),
        b3 = segment(b, 7896, 2);
  // It must be passed on alone: merged packets get a fresh checksum, which would hide the damage.
  // It also keeps b2 from joining b1, while flow a still merges a4 and a5 across it.
  bad[bad.size() - 1] ^= 1;  // breaks its checksum
  std::vector<std::span<const uint8_t>> batch = {a1, b1, a2, a4, bad, a5, a6, b2, b3};
  TcpCoalescer coalescer;
  auto writes = coalescer.plan(batch);
  // a1+a2 | b1 | a4+a5 (short, so the group ends) | bad | a6 | b2 (PSH ends it) | b3
  std::vector<std::vector<const Bytes*>> want = {{&a1, &a2}, {&b1}, {&a4, &a5}, {&bad},
                                                 {&a6},      {&b2}, {&b3}};
  // A group stands where its first packet stood: a2 moves ahead of b1 to join a1, and no flow's
  // own packets change order. All ids are equal here, so merging does not depend on them rising.
  ASSERT_EQ(writes.size(), want.size());
  for (size_t i = 0; i < want.size(); ++i) {
    SCOPED_TRACE(i);
    // The headers come from the first packet; later ones add only their payload, found after 32
    // bytes of TCP header.
    Bytes expected = *want[i][0];
    for (size_t k = 1; k < want[i].size(); ++k)
      expected.insert(expected.end(), want[i][k]->begin() + l3 + 32, want[i][k]->end());
    Bytes got = flatten(writes[i]);
    ASSERT_EQ(got.size(), expected.size());
    if (want[i].size() == 1) {
      EXPECT_EQ(got, expected);
      EXPECT_EQ(writes[i].vnet.gsoType, VirtioNetHeader::kGsoNone);
      continue;
    }
    EXPECT_EQ(writes[i].vnet.gsoType, VirtioNetHeader::kGsoTcpV4);
    EXPECT_EQ(writes[i].vnet.gsoSize, 1448);
    // Finished by hand, the merged packet must be a valid one carrying the same bytes.
    finish(got, l3, 6);
    EXPECT_TRUE(checksumsValid(got, l3, 6));
    finish(expected, l3, 6);
    // The first packet's length and header checksum no longer fit: a1 and a2 together make 20 + 32
    // + 2896 = 2948 bytes. The length must be set before the header is summed.
    put16(&expected[2], static_cast<uint16_t>(expected.size()));
    put16(&expected[10], 0);
    put16(&expected[10], static_cast<uint16_t>(~fold(referenceSum(expected.data(), 20))));
    finish(expected, l3, 6);
    EXPECT_EQ(got, expected);
  }
  // The planner is reused batch after batch.
  EXPECT_EQ(coalescer.plan(std::vector<std::span<const uint8_t>>{a1, a2}).size(), 1u);
  // An empty batch gives no writes, so nothing of the batch before it is left over.
  EXPECT_EQ(coalescer.plan({}).size(), 0u);
}

}  // namespace
}  // namespace wg
