#pragma once
// Segmentation and coalescing of IP packets for a tun that speaks the virtio-net header: the
// kernel hands over TCP and UDP super-packets (one header, up to 64 KiB of payload, checksum
// left to us), which are cut into packets of the segment size with their headers and checksums
// fixed up; and consecutive TCP segments of one flow from a batch go back as one super-packet.
// Pure functions on bytes; the Linux tun (tun_linux.cpp) does the I/O.

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace wg {

// False when the environment turns the engine's kernel offloads off (NORVANE_WG_OFFLOADS=0):
// UDP segmentation and coalescing on the socket, checksum and segmentation offload on the tun.
bool offloadsAllowed();

// The header in front of every packet on a tun opened with IFF_VNET_HDR (fields in host byte
// order, as the tun uses them unless told otherwise).
struct VirtioNetHeader {
  static constexpr uint8_t kNeedsChecksum = 1;
  static constexpr uint8_t kGsoNone = 0, kGsoTcpV4 = 1, kGsoUdp = 3, kGsoTcpV6 = 4, kGsoUdpL4 = 5;
  static constexpr uint8_t kGsoEcn = 0x80;
  static constexpr size_t kSize = 10;

  uint8_t flags = 0;
  uint8_t gsoType = kGsoNone;
  uint16_t headerLength = 0;
  uint16_t gsoSize = 0;
  uint16_t checksumStart = 0;
  uint16_t checksumOffset = 0;

  static VirtioNetHeader decode(std::span<const uint8_t, kSize> bytes);
  void encode(std::span<uint8_t, kSize> bytes) const;
};

// The Internet checksum's running sum of bytes (an odd last byte padded with zero), added to
// `initial`; fold() gives the 16-bit ones' complement sum.
uint64_t checksumAdd(std::span<const uint8_t> bytes, uint64_t initial = 0);
uint16_t checksumFold(uint64_t sum);

// How many packets the packet read with `header` becomes: 1 when it is not a super-packet,
// 0 when it is malformed or of a kind not handled (drop it).
size_t segmentCount(const VirtioNetHeader& header, std::span<const uint8_t> packet);

// Writes packet number `index` (< segmentCount) of the super-packet into out, with lengths,
// IPv4 identification, TCP sequence number, flags and checksums fixed up. Returns its length,
// or 0 when it does not fit. Not a super-packet: copies it, completing a checksum left open.
size_t writeSegment(const VirtioNetHeader& header, std::span<const uint8_t> packet, size_t index,
                    std::span<uint8_t> out);

// For a packet that is not a super-packet: completes the checksum the kernel left open, in
// place. False when the header points outside the packet (drop it).
bool completeChecksum(const VirtioNetHeader& header, std::span<uint8_t> packet);

// One write to the tun: the virtio-net header, then `headers` when not empty (the first
// packet's IP and TCP headers, fixed up for the whole), then the parts in order.
struct TunWrite {
  static constexpr size_t kMaxHeaders = 60 + 60;
  VirtioNetHeader vnet;
  std::array<uint8_t, kMaxHeaders> headerBytes{};
  size_t headerLength = 0;
  std::vector<std::span<const uint8_t>> parts;
  std::vector<size_t> members;  // the packets of the batch it carries, for writing them alone

  std::span<const uint8_t> headers() const { return {headerBytes.data(), headerLength}; }
  size_t size() const;
};

// Plans the writes of a batch of IP packets: in-order TCP segments of one flow (same
// addresses, ports, IP and TCP header fields and options; only ACK and a final PSH; equal
// sizes but a shorter last; checksum correct) become one write with a TCP GSO header; every
// other packet is written alone with an empty header. Writes come in the order of their first
// packet, so no flow is reordered.
class TcpCoalescer {
 public:
  std::span<const TunWrite> plan(std::span<const std::span<const uint8_t>> packets);

 private:
  struct Open {
    size_t write;         // index into writes_
    size_t nextSequence;  // expected sequence number of the next segment (mod 2^32)
    size_t segment;       // payload size of the first segment
    size_t total;         // IP length so far
    bool closed;
  };
  std::vector<TunWrite> writes_;
  size_t used_ = 0;
  std::vector<Open> open_;
  std::vector<std::span<const uint8_t>> heads_;  // the first packet of each write
};

}  // namespace wg
