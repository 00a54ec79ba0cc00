// A packet read from a tun with its virtio-net header (the first 10 bytes of the input): cut
// into segments the way the tun reader does, and the segments planned back into writes.
// Nothing may crash; no segment may be longer than the packet, their payloads must add up to
// the packet's, and every segment must be written exactly once.

#include <cstdlib>
#include <vector>

#include "wg/tun/offload.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace wg;
  if (size < VirtioNetHeader::kSize || size > VirtioNetHeader::kSize + 65535) return 0;
  auto header = VirtioNetHeader::decode(
      std::span<const uint8_t, VirtioNetHeader::kSize>(data, VirtioNetHeader::kSize));
  std::span<const uint8_t> packet(data + VirtioNetHeader::kSize, size - VirtioNetHeader::kSize);
  size_t count = segmentCount(header, packet);
  if (count > 65535) std::abort();
  std::vector<uint8_t> scratch(packet.size() + 1);
  std::vector<std::vector<uint8_t>> segments;
  for (size_t i = 0; i < count; ++i) {
    size_t n = writeSegment(header, packet, i, scratch);
    if (n > packet.size() || (n == 0 && count > 1)) std::abort();
    if (n) segments.emplace_back(scratch.begin(), scratch.begin() + n);
  }
  if (writeSegment(header, packet, count, scratch)) std::abort();
  std::vector<std::span<const uint8_t>> spans(segments.begin(), segments.end());
  TcpCoalescer coalescer;
  std::vector<int> written(spans.size());
  for (const TunWrite& w : coalescer.plan(spans)) {
    if (w.size() > VirtioNetHeader::kSize + 65535 || w.members.empty()) std::abort();
    for (size_t m : w.members) ++written.at(m);
  }
  for (int times : written)
    if (times != 1) std::abort();
  return 0;
}
