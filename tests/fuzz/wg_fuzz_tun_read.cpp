// The Linux tun's read path (LinuxTun::read) over a scripted device: the reads the kernel would
// give, with or without the virtio-net header, into buffers shaped like the engine's tun slots,
// each an allocation of its own so a write past one is caught.
//
// An input is a set-up, then the reads:
//   byte 0   bit 0: the tun carries the virtio-net header (and offloads)
//   byte 1   the MTU the slots are laid out for: 1280 + 32 * byte
//   byte 2   how many slots one read() gets: 1 + byte % 16
//   then     reads, each a 2-byte big-endian length and that many bytes (a read of the
//            largest super-packet is 10 bytes short of whole)
//
// Checked: nothing crashes; a read never reports more packets than it has slots, nor a packet
// longer than its slot after the offset; the bytes before the offset are left alone; every
// scripted read is taken, and the tun then reports itself closed.

#include <cstdio>
#include <cstdlib>

#include "tests/support/scripted_linux_tun.h"

#define CHECK(cond)                                                                 \
  do {                                                                              \
    if (!(cond)) {                                                                  \
      std::fprintf(stderr, "%s:%d: check failed: %s\n", __FILE__, __LINE__, #cond); \
      std::abort();                                                                 \
    }                                                                               \
  } while (0)

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace wg;
  if (size < 3) return 0;
  const bool vnet = data[0] & 1;
  const size_t mtu = 1280 + 32 * size_t{data[1]};
  const size_t slots = 1 + data[2] % 16;
  scripted_tun::reads.clear();
  for (size_t at = 3; at + 2 <= size;) {
    size_t length = size_t{data[at]} << 8 | data[at + 1];
    at += 2;
    length = std::min(length, size - at);
    scripted_tun::reads.emplace_back(data + at, data + at + length);
    at += length;
  }

  // As the device lays out its tun slots: its transport header, then room for the MTU.
  constexpr size_t kOffset = 16;
  constexpr uint8_t kCanary = 0xa5;
  std::vector<std::unique_ptr<uint8_t[]>> storage;
  std::vector<std::span<uint8_t>> buffers;
  for (size_t i = 0; i < slots; ++i) {
    storage.emplace_back(new uint8_t[kOffset + mtu]);
    std::memset(storage.back().get(), kCanary, kOffset);
    buffers.emplace_back(storage.back().get(), kOffset + mtu);
  }
  std::vector<size_t> sizes(slots);
  auto tun = scriptedLinuxTun(vnet);
  // Each call takes a scripted read or hands out a held super-packet's segments, which are
  // at most 64 KiB / 1 byte; this bounds a run that would go on for ever.
  for (size_t calls = 0;; ++calls) {
    CHECK(calls < 4 * 65536 + 16);
    auto n = tun->read(buffers, sizes, kOffset);
    if (!n) {
      CHECK(isTunClosed(n.error()));
      break;
    }
    CHECK(*n <= slots);
    for (size_t i = 0; i < *n; ++i) CHECK(sizes[i] > 0 && sizes[i] <= mtu);
  }
  for (auto& b : storage)
    for (size_t i = 0; i < kOffset; ++i) CHECK(b[i] == kCanary);
  CHECK(scripted_tun::reads.empty());
  return 0;
}
