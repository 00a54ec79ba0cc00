#include "wg/icmp_unreachable.h"

#include <algorithm>
#include <chrono>

namespace wg {

namespace {

// The limits the Linux stack puts on all the ICMP errors it sends (icmp_msgs_per_sec and
// icmp_msgs_burst).
constexpr double kAnswersPerSecond = 1000;
constexpr double kAnswerBurst = 50;

// An error quotes as much of the offending packet as keeps it within the size every link
// carries: 576 bytes for IPv4 (RFC 1812), 1280 for IPv6 (RFC 4443).
constexpr size_t kMaxAnswerV4 = 576;
constexpr size_t kMaxAnswerV6 = 1280;

constexpr size_t kIPv4HeaderSize = 20;
constexpr size_t kIPv6HeaderSize = 40;
constexpr size_t kIcmpHeaderSize = 8;

constexpr uint8_t kProtoIcmp = 1;
constexpr uint8_t kProtoIcmpV6 = 58;
constexpr uint8_t kIcmpDestUnreachable = 3, kIcmpHostUnreachable = 1;
constexpr uint8_t kIcmpV6DestUnreachable = 1, kIcmpV6AddressUnreachable = 3;
constexpr uint8_t kIcmpV6FirstInformational = 128;

uint16_t be16(const uint8_t* p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }
void putBe16(uint8_t* p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v >> 8);
  p[1] = static_cast<uint8_t>(v);
}

// The Internet checksum (RFC 1071) of data, continuing from sum.
uint32_t sumWords(std::span<const uint8_t> data, uint32_t sum = 0) {
  size_t i = 0;
  for (; i + 1 < data.size(); i += 2) sum += be16(&data[i]);
  if (i < data.size()) sum += static_cast<uint32_t>(data[i]) << 8;
  return sum;
}
uint16_t fold(uint32_t sum) {
  while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
  return static_cast<uint16_t>(~sum);
}

// Queries are answered; an error, or a message we cannot tell from one, never is (RFC 1122).
bool isIcmpQuery(uint8_t type) {
  return type == 8 || type == 13 || type == 15 || type == 17;  // echo, timestamp, info, mask
}

bool v4CannotBeAnswered(const uint8_t* a) {
  return a[0] == 0 || a[0] == 127 || a[0] >= 224;  // this network, loopback, multicast, class E
}

bool v6CannotBeAnswered(const uint8_t* a) {
  static constexpr uint8_t kLoopback[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  const bool unspecified = std::all_of(a, a + 16, [](uint8_t b) { return b == 0; });
  return unspecified || std::equal(a, a + 16, kLoopback) || a[0] == 0xff;
}

// The answer to an IPv4 packet, when one is due and `allowed()` (the rate limit, asked only
// then and before anything is built) agrees.
template <class Allowed>
std::vector<uint8_t> answerV4(std::span<const uint8_t> packet, Allowed&& allowed) {
  if (packet.size() < kIPv4HeaderSize) return {};
  const size_t headerSize = (packet[0] & 0x0f) * 4u;
  const size_t total = be16(&packet[2]);
  if (headerSize < kIPv4HeaderSize || total < headerSize || total > packet.size()) return {};
  packet = packet.first(total);
  if ((be16(&packet[6]) & 0x1fff) != 0) return {};  // not the first fragment
  const uint8_t* src = &packet[12];
  const uint8_t* dst = &packet[16];
  if (v4CannotBeAnswered(src) || v4CannotBeAnswered(dst)) return {};
  if (packet[9] == kProtoIcmp && (packet.size() <= headerSize || !isIcmpQuery(packet[headerSize])))
    return {};
  if (!allowed()) return {};

  const size_t quoted = std::min(packet.size(), kMaxAnswerV4 - kIPv4HeaderSize - kIcmpHeaderSize);
  std::vector<uint8_t> out(kIPv4HeaderSize + kIcmpHeaderSize + quoted, 0);
  out[0] = 0x45;
  out[1] = 0xc0;  // internetwork control, as routers mark their ICMP
  putBe16(&out[2], static_cast<uint16_t>(out.size()));
  out[8] = 64;  // time to live
  out[9] = kProtoIcmp;
  std::copy(dst, dst + 4, &out[12]);
  std::copy(src, src + 4, &out[16]);
  putBe16(&out[10], fold(sumWords(std::span(out).first(kIPv4HeaderSize))));
  uint8_t* icmp = &out[kIPv4HeaderSize];
  icmp[0] = kIcmpDestUnreachable;
  icmp[1] = kIcmpHostUnreachable;
  std::copy(packet.begin(), packet.begin() + static_cast<long>(quoted), icmp + kIcmpHeaderSize);
  putBe16(&icmp[2], fold(sumWords(std::span(out).subspan(kIPv4HeaderSize))));
  return out;
}

// Whether the IPv6 packet is an ICMPv6 error or a later fragment, found by walking its
// extension headers. A chain that runs past the packet counts as one: nothing is answered.
bool v6MustNotBeAnswered(std::span<const uint8_t> packet) {
  uint8_t next = packet[6];
  size_t at = kIPv6HeaderSize;
  for (;;) {
    switch (next) {
      case 0:   // hop-by-hop options
      case 43:  // routing
      case 60:  // destination options
        if (at + 2 > packet.size()) return true;
        next = packet[at];
        at += (packet[at + 1] + 1u) * 8;
        break;
      case 44:  // fragment
        if (at + 8 > packet.size()) return true;
        if ((be16(&packet[at + 2]) & 0xfff8) != 0) return true;
        next = packet[at];
        at += 8;
        break;
      case kProtoIcmpV6:
        return at >= packet.size() || packet[at] < kIcmpV6FirstInformational;
      default:
        return at > packet.size();
    }
  }
}

// The same for IPv6.
template <class Allowed>
std::vector<uint8_t> answerV6(std::span<const uint8_t> packet, Allowed&& allowed) {
  if (packet.size() < kIPv6HeaderSize) return {};
  const size_t total = kIPv6HeaderSize + be16(&packet[4]);
  if (total > packet.size()) return {};
  packet = packet.first(total);
  const uint8_t* src = &packet[8];
  const uint8_t* dst = &packet[24];
  if (v6CannotBeAnswered(src) || v6CannotBeAnswered(dst) || v6MustNotBeAnswered(packet)) return {};
  if (!allowed()) return {};

  const size_t quoted = std::min(packet.size(), kMaxAnswerV6 - kIPv6HeaderSize - kIcmpHeaderSize);
  const size_t payload = kIcmpHeaderSize + quoted;
  std::vector<uint8_t> out(kIPv6HeaderSize + payload, 0);
  out[0] = 0x60;
  putBe16(&out[4], static_cast<uint16_t>(payload));
  out[6] = kProtoIcmpV6;
  out[7] = 64;  // hop limit
  std::copy(dst, dst + 16, &out[8]);
  std::copy(src, src + 16, &out[24]);
  uint8_t* icmp = &out[kIPv6HeaderSize];
  icmp[0] = kIcmpV6DestUnreachable;
  icmp[1] = kIcmpV6AddressUnreachable;
  std::copy(packet.begin(), packet.begin() + static_cast<long>(quoted), icmp + kIcmpHeaderSize);
  // The pseudo-header: both addresses, the upper-layer length and the next header.
  uint32_t sum = sumWords(std::span(out).subspan(8, 32));
  sum += static_cast<uint32_t>(payload >> 16) + static_cast<uint32_t>(payload & 0xffff);
  sum += kProtoIcmpV6;
  putBe16(&icmp[2], fold(sumWords(std::span(out).subspan(kIPv6HeaderSize), sum)));
  return out;
}

}  // namespace

UnreachableResponder::UnreachableResponder(Clock& clock)
    : clock_(clock), tokens_(kAnswerBurst), last_(clock.now()) {}

bool UnreachableResponder::take() {
  const Clock::TimePoint now = clock_.now();
  const double elapsed = std::chrono::duration<double>(now - last_).count();
  last_ = now;
  tokens_ = std::min(kAnswerBurst, tokens_ + elapsed * kAnswersPerSecond);
  if (tokens_ < 1) return false;
  tokens_ -= 1;
  return true;
}

std::vector<uint8_t> UnreachableResponder::answer(std::span<const uint8_t> packet) {
  if (packet.empty()) return {};
  auto allowed = [this] { return take(); };
  switch (packet[0] >> 4) {
    case 4:
      return answerV4(packet, allowed);
    case 6:
      return answerV6(packet, allowed);
    default:
      return {};
  }
}

}  // namespace wg
