// The Linux tun's read path over a scripted device: what the kernel hands over is cut into
// packets, and what cannot be is dropped, counted and its reason kept.

#include <gtest/gtest.h>

#include <string>

#include "tests/support/scripted_linux_tun.h"
#include "wg/tun/offload.h"

namespace wg {
namespace {

using Bytes = std::vector<uint8_t>;

// A TSO6 super-packet as a socket with an 8-byte destination options header hands it over:
// the virtio-net header, IPv6, the options, TCP, `payload` bytes cut every `segment`.
Bytes tcp6WithOptions(size_t payload, uint16_t segment, uint8_t gsoType) {
  VirtioNetHeader h;
  h.flags = VirtioNetHeader::kNeedsChecksum;
  h.gsoType = gsoType;
  h.headerLength = 40 + 8 + 20;
  h.gsoSize = segment;
  h.checksumStart = 48;
  h.checksumOffset = 16;
  Bytes out(VirtioNetHeader::kSize + h.headerLength + payload, 0);
  h.encode(std::span<uint8_t, VirtioNetHeader::kSize>(out.data(), VirtioNetHeader::kSize));
  uint8_t* ip = out.data() + VirtioNetHeader::kSize;
  ip[0] = 0x60;
  const size_t length = 8 + 20 + payload;
  ip[4] = static_cast<uint8_t>(length >> 8);
  ip[5] = static_cast<uint8_t>(length);
  ip[6] = 60;  // destination options
  ip[7] = 64;
  ip[8] = ip[24] = 0xfd;
  ip[23] = 1;
  ip[39] = 2;
  uint8_t* options = ip + 40;
  options[0] = 6;  // then TCP
  options[2] = 1;  // PadN
  options[3] = 4;
  uint8_t* tcp = options + 8;
  tcp[12] = 5 << 4;
  tcp[13] = 0x10;  // ACK
  return out;
}

struct ReadCase {
  const char* name;
  bool vnetHeader;
  std::vector<Bytes> reads;
  std::vector<size_t> sizes;  // of the packets read
  uint64_t dropped;
  const char* reason;  // of the first drop, in part
};

class TunRead : public testing::TestWithParam<ReadCase> {};

TEST_P(TunRead, CutsWhatItCanAndCountsWhatItDrops) {
  const ReadCase& c = GetParam();
  scripted_tun::reads.assign(c.reads.begin(), c.reads.end());
  auto tun = scriptedLinuxTun(c.vnetHeader);
  constexpr size_t kOffset = 16;
  std::vector<Bytes> buffers(8, Bytes(kOffset + 1500));
  std::vector<std::span<uint8_t>> spans(buffers.begin(), buffers.end());
  std::vector<size_t> sizes(spans.size());
  std::vector<size_t> got;
  for (;;) {
    auto n = tun->read(spans, sizes, kOffset);
    if (!n) {
      EXPECT_TRUE(isTunClosed(n.error())) << n.error().text();
      break;
    }
    got.insert(got.end(), sizes.begin(), sizes.begin() + *n);
  }
  EXPECT_EQ(got, c.sizes);
  Tun::Drops drops = tun->drops();
  EXPECT_EQ(drops.packets, c.dropped);
  if (c.reason) {
    ASSERT_NE(drops.firstReason, nullptr);
    EXPECT_NE(std::string(drops.firstReason).find(c.reason), std::string::npos)
        << drops.firstReason;
  } else {
    EXPECT_EQ(drops.firstReason, nullptr);
  }
  scripted_tun::reads.clear();
}

const size_t kHeaders = 40 + 8 + 20;

INSTANTIATE_TEST_SUITE_P(
    Cases, TunRead,
    testing::Values(ReadCase{"Tcp6WithDestinationOptionsIsCut",
                             true,
                             {tcp6WithOptions(3000, 1400, VirtioNetHeader::kGsoTcpV6)},
                             {kHeaders + 1400, kHeaders + 1400, kHeaders + 200},
                             0,
                             nullptr},
                    ReadCase{"AKindNotHandledIsDroppedAndCounted",
                             true,
                             {tcp6WithOptions(3000, 1400, VirtioNetHeader::kGsoUdp),
                              tcp6WithOptions(100, 1400, VirtioNetHeader::kGsoUdp),
                              tcp6WithOptions(100, 1400, VirtioNetHeader::kGsoTcpV6)},
                             {kHeaders + 100},
                             2,
                             "cannot be cut up"},
                    ReadCase{"PlainPacketLongerThanItsBufferIsDroppedAndCounted",
                             false,
                             {Bytes(1400, 0x45), Bytes(1600, 0x45), Bytes(60, 0x45)},
                             {1400, 60},
                             1,
                             "longer than the MTU"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace wg
