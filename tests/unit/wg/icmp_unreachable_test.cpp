// Packets from the host that no peer takes are answered with ICMP or ICMPv6
// destination-unreachable: the answers' layout and checksums, what is never answered, the
// rate limit, and the engine writing the answer back to its tun.

#include "wg/icmp_unreachable.h"

#include <gtest/gtest.h>

#include <cstring>

#include "base/ip_address.h"
#include "base/strings.h"
#include "wg/conn/bind_memory.h"
#include "wg/crypto.h"
#include "wg/device.h"
#include "wg/tun/tun_memory.h"

namespace wg {
namespace {

using namespace std::chrono_literals;
using Bytes = std::vector<uint8_t>;

// Address bytes in network order, 4 for IPv4 and 16 for IPv6. The text must be a valid address, as
// value() is taken unchecked.
Bytes addr(const char* text) {
  auto ip = IpAddress::parse(text).value();
  return Bytes(ip.bytes().begin(), ip.bytes().end());
}

// An IPv4 packet: protocol, then `payload` bytes whose first ones are `head`.
Bytes ipv4(const char* src, const char* dst, uint8_t protocol, Bytes head = {},
           size_t payload = 20) {
  // The larger of the two sizes is used, so `head` fits even when `payload` is smaller. Payload
  // bytes beyond `head` keep the filler 0x5a, which makes a shifted or truncated quote show up in
  // comparisons.
  Bytes p(20 + std::max(payload, head.size()), 0x5a);
  std::memset(p.data(), 0, 20);
  std::copy(head.begin(), head.end(), p.begin() + 20);
  // Version 4 with a header of 5 words, 20 bytes. The header checksum stays zero.
  p[0] = 0x45;
  // IPv4's total length includes the header: a 1400-byte payload gives 1420, stored as 0x05 0x8c.
  p[2] = static_cast<uint8_t>(p.size() >> 8);
  p[3] = static_cast<uint8_t>(p.size());
  p[8] = 64;
  p[9] = protocol;
  Bytes s = addr(src), d = addr(dst);
  std::copy(s.begin(), s.end(), p.begin() + 12);
  std::copy(d.begin(), d.end(), p.begin() + 16);
  return p;
}

// An IPv6 packet: the next header, then a payload whose first bytes are `head`.
Bytes ipv6(const char* src, const char* dst, uint8_t next, Bytes head = {}, size_t payload = 20) {
  // Same scheme as ipv4(), with a fixed 40-byte header. An extension header is passed as the start
  // of `head`, with its number in `next`.
  Bytes p(40 + std::max(payload, head.size()), 0x5a);
  std::memset(p.data(), 0, 40);
  std::copy(head.begin(), head.end(), p.begin() + 40);
  p[0] = 0x60;
  // Unlike IPv4, the length field leaves out the 40-byte header.
  p[4] = static_cast<uint8_t>((p.size() - 40) >> 8);
  p[5] = static_cast<uint8_t>(p.size() - 40);
  p[6] = next;
  p[7] = 64;
  Bytes s = addr(src), d = addr(dst);
  std::copy(s.begin(), s.end(), p.begin() + 8);
  std::copy(d.begin(), d.end(), p.begin() + 24);
  return p;
}

// One's-complement sum of 16-bit words, folded: 0xffff over data that holds its checksum.
uint16_t onesSum(const Bytes& data, uint32_t sum = 0) {
  // An odd last byte is taken as the high half of a word padded with zero. `sum` lets a caller
  // continue from the sum of another block, as the ICMPv6 check does with its pseudo-header.
  for (size_t i = 0; i < data.size(); i += 2)
    sum += static_cast<uint32_t>(data[i] << 8 | (i + 1 < data.size() ? data[i + 1] : 0));
  while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
  return static_cast<uint16_t>(sum);
}
// Takes n bytes from `from`, or everything to the end when n is left out. The range must lie
// within the buffer; nothing here checks it.
Bytes slice(const Bytes& b, size_t from, size_t n = std::string::npos) {
  return Bytes(b.begin() + static_cast<long>(from),
               n == std::string::npos ? b.end() : b.begin() + static_cast<long>(from + n));
}

// Compares an answer with the packet that caused it. The size assertion comes first because the
// fixed offsets below need 20 bytes of IPv4 header and 8 of ICMP; when it fails, only this helper
// returns and the calling test goes on.
void expectV4Answer(const Bytes& answer, const Bytes& offending) {
  ASSERT_GE(answer.size(), 28u);
  EXPECT_EQ(answer[0], 0x45);
  EXPECT_EQ(size_t(answer[2] << 8 | answer[3]), answer.size());
  EXPECT_EQ(answer[9], 1);
  EXPECT_EQ(slice(answer, 12, 4), slice(offending, 16, 4));  // from the unreachable address
  EXPECT_EQ(slice(answer, 16, 4), slice(offending, 12, 4));  // to the sender
  EXPECT_EQ(onesSum(slice(answer, 0, 20)), 0xffff);
  EXPECT_EQ(answer[20], 3);  // destination unreachable
  EXPECT_EQ(answer[21], 1);  // host
  // The ICMP checksum covers the ICMP header and the quote, but not the IPv4 header.
  EXPECT_EQ(onesSum(slice(answer, 20)), 0xffff);
  // The whole answer is held to 576 bytes, leaving 548 for the quote: a 1420-byte packet is cut to
  // 548, a 40-byte one is quoted whole. Comparing up to the end of the answer also rules out
  // trailing bytes.
  const size_t quoted = std::min<size_t>(offending.size(), 576 - 28);
  EXPECT_EQ(slice(answer, 28), slice(offending, 0, quoted));
}

// The IPv6 counterpart: 40 bytes of header and 8 of ICMPv6 precede the quote. IPv6 has no header
// checksum, so only the ICMPv6 one is verified.
void expectV6Answer(const Bytes& answer, const Bytes& offending) {
  ASSERT_GE(answer.size(), 48u);
  EXPECT_EQ(answer[0] >> 4, 6);
  EXPECT_EQ(size_t(answer[4] << 8 | answer[5]), answer.size() - 40);
  EXPECT_EQ(answer[6], 58);
  EXPECT_EQ(slice(answer, 8, 16), slice(offending, 24, 16));
  EXPECT_EQ(slice(answer, 24, 16), slice(offending, 8, 16));
  EXPECT_EQ(answer[40], 1);  // destination unreachable
  EXPECT_EQ(answer[41], 3);  // address
  // The ICMPv6 checksum also covers a pseudo-header: both addresses (32 bytes), a 32-bit length,
  // three zero bytes and next header 58. Its 40 bytes are an even count, so its sum can be carried
  // into that of the message without shifting the 16-bit words.
  Bytes pseudo = slice(answer, 8, 32);
  const uint32_t length = static_cast<uint32_t>(answer.size() - 40);
  for (int shift : {24, 16, 8, 0}) pseudo.push_back(static_cast<uint8_t>(length >> shift));
  pseudo.insert(pseudo.end(), {0, 0, 0, 58});
  EXPECT_EQ(onesSum(slice(answer, 40), onesSum(pseudo)), 0xffff);
  // With a limit of 1280 bytes, 1232 remain for the quote, so the 1440-byte test packet is
  // truncated.
  const size_t quoted = std::min<size_t>(offending.size(), 1280 - 48);
  EXPECT_EQ(slice(answer, 48), slice(offending, 0, quoted));
}

// The first 14 bytes of a TCP header: ports 50000 and 80, sequence 1, acknowledgement 0, a 5-word
// header and the SYN flag. The packet builders pad it to 20 bytes.
const Bytes kTcpSyn = {0xc3, 0x50, 0x00, 0x50, 0, 0, 0, 1, 0, 0, 0, 0, 0x50, 0x02};

// Packets that must be answered, including echo requests and a first fragment (offset 0, more to
// follow). The clock stands still, but the eight answers fit within the burst. The 21-byte payload
// gives an ICMP message of odd length, which exercises checksum padding.
TEST(UnreachableAnswer, LayoutChecksumsAndQuote) {
  FakeClock clock;
  UnreachableResponder r(clock);
  struct Case {
    const char* name;
    Bytes packet;
  };
  const Case v4[] = {
      {"tcp", ipv4("10.9.0.7", "198.51.100.80", 6, kTcpSyn)},
      {"odd length", ipv4("10.9.0.7", "198.51.100.80", 17, {}, 21)},
      {"echo request", ipv4("10.9.0.7", "198.51.100.80", 1, {8, 0})},
      {"long: quoted up to 576 bytes", ipv4("10.9.0.7", "198.51.100.80", 17, {}, 1400)},
  };
  for (const Case& c : v4) {
    SCOPED_TRACE(c.name);
    expectV4Answer(r.answer(c.packet), c.packet);
  }
  const Case v6[] = {
      {"tcp", ipv6("2001:db8:1::2", "2001:db8:80::80", 6, kTcpSyn)},
      {"echo request", ipv6("2001:db8:1::2", "2001:db8:80::80", 58, {128, 0})},
      {"udp behind a first fragment",
       ipv6("2001:db8:1::2", "2001:db8:80::80", 44, {17, 0, 0, 1, 0, 0, 0, 9})},
      {"long: quoted up to 1280 bytes", ipv6("fe80::2", "2001:db8:80::80", 17, {}, 1400)},
  };
  for (const Case& c : v6) {
    SCOPED_TRACE(c.name);
    expectV6Answer(r.answer(c.packet), c.packet);
  }
}

// Shortens a copy and leaves its length field alone, so the packet claims more bytes than it has.
Bytes cut(Bytes b, size_t n) {
  b.resize(n);
  return b;
}
// Returns a copy with one byte replaced; `at` must be inside the packet.
Bytes with(Bytes b, size_t at, uint8_t value) {
  b[at] = value;
  return b;
}

// Each packet has one reason to get no answer. In the fragment rows the offset counts 8-byte
// units: 185 means byte 1480, and the IPv6 field value 8 means one unit, as its low three bits are
// not offset. The options header {17, 9} claims (9 + 1) * 8 = 80 bytes where only 8 exist.
TEST(UnreachableAnswer, NeverForErrorsLaterFragmentsOrAddressesErrorsMayNotGoTo) {
  FakeClock clock;
  UnreachableResponder r(clock);
  const Bytes udp4 = ipv4("10.9.0.7", "198.51.100.80", 17);
  const Bytes udp6 = ipv6("2001:db8:1::2", "2001:db8:80::80", 17);
  const struct {
    const char* name;
    Bytes packet;
  } cases[] = {
      {"empty", {}},
      {"neither version", {0x20, 0, 0, 0}},
      {"IPv4 shorter than its total length", cut(udp4, 30)},
      {"IPv4 header under 20 bytes", with(udp4, 0, 0x44)},
      {"later IPv4 fragment", with(udp4, 7, 185)},
      {"ICMP unreachable", ipv4("10.9.0.7", "198.51.100.80", 1, {3, 1})},
      {"ICMP time exceeded", ipv4("10.9.0.7", "198.51.100.80", 1, {11, 0})},
      {"ICMP echo reply", ipv4("10.9.0.7", "198.51.100.80", 1, {0, 0})},
      {"ICMP without a type", ipv4("10.9.0.7", "198.51.100.80", 1, {}, 0)},
      {"IPv4 from 0.0.0.0", ipv4("0.0.0.0", "198.51.100.80", 17)},
      {"IPv4 from loopback", ipv4("127.0.0.1", "198.51.100.80", 17)},
      {"IPv4 to multicast", ipv4("10.9.0.7", "224.0.0.251", 17)},
      {"IPv4 to broadcast", ipv4("10.9.0.7", "255.255.255.255", 17)},
      {"IPv6 header cut short", cut(udp6, 39)},
      {"IPv6 shorter than its payload length", cut(udp6, 50)},
      {"ICMPv6 unreachable", ipv6("2001:db8:1::2", "2001:db8:80::80", 58, {1, 3})},
      {"ICMPv6 packet too big", ipv6("2001:db8:1::2", "2001:db8:80::80", 58, {2, 0})},
      {"ICMPv6 error behind hop-by-hop options",
       ipv6("2001:db8:1::2", "2001:db8:80::80", 0, {58, 0, 1, 4, 0, 0, 0, 0, 1, 0})},
      {"extension headers running past the end",
       ipv6("2001:db8:1::2", "2001:db8:80::80", 60, {17, 9}, 8)},
      {"later IPv6 fragment",
       ipv6("2001:db8:1::2", "2001:db8:80::80", 44, {17, 0, 0, 8, 0, 0, 0, 9})},
      {"IPv6 from ::", ipv6("::", "2001:db8:80::80", 17)},
      {"IPv6 from ::1", ipv6("::1", "2001:db8:80::80", 17)},
      {"IPv6 from multicast", ipv6("ff02::1", "2001:db8:80::80", 17)},
      {"IPv6 to multicast", ipv6("2001:db8:1::2", "ff02::fb", 17)},
  };
  // The clock never moves, so the 50 answers below have to come from an untouched burst; a single
  // refusal that spent allowance would make the last one fail.
  for (const auto& c : cases) EXPECT_TRUE(r.answer(c.packet).empty()) << c.name;
  // None of them used up the allowance.
  for (int i = 0; i < 50; ++i) ASSERT_FALSE(r.answer(udp6).empty()) << i;
}

// With the clock frozen, 200 tries yield just the burst of 50. One millisecond then earns one
// answer and not a second, and ten seconds, enough for thousands at that rate, still give 50.
TEST(UnreachableAnswer, RateLimitedWithABurst) {
  FakeClock clock;
  UnreachableResponder r(clock);
  const Bytes udp6 = ipv6("2001:db8:1::2", "2001:db8:80::80", 17);
  int answered = 0;
  for (int i = 0; i < 200; ++i) answered += !r.answer(udp6).empty();
  EXPECT_EQ(answered, 50);
  clock.advance(1ms);  // one more
  EXPECT_FALSE(r.answer(udp6).empty());
  EXPECT_TRUE(r.answer(udp6).empty());
  clock.advance(10s);  // refilled, never beyond the burst
  answered = 0;
  for (int i = 0; i < 200; ++i) answered += !r.answer(udp6).empty();
  EXPECT_EQ(answered, 50);
}

// The engine as a client uses it: one peer for all of IPv4, nothing for IPv6.
TEST(UnreachableAnswer, EngineWritesTheAnswerBackToItsTun) {
  FakeClock clock;
  MemoryNetwork net;
  auto tun = std::make_unique<MemoryTun>();
  // The device takes ownership of the tun, so the raw pointer is fetched before the move; it is
  // used only while the device exists.
  MemoryTun* host = tun.get();
  DeviceOptions options;
  options.clock = &clock;
  auto dev = Device::create(std::move(tun), net.createBind({192, 0, 2, 1}), Logger{}, options);
  ASSERT_TRUE(dev.ok()) << dev.error().text();
  // The peer's private key is dropped at once, since only a valid public key is needed and nobody
  // answers as that peer.
  const std::string peerKey = toHex(derivePublicKey(generatePrivateKey().value()).value());
  ASSERT_FALSE((*dev)->ipcSet("private_key=" + toHex(generatePrivateKey().value()) +
                              "\npublic_key=" + peerKey + "\nallowed_ip=0.0.0.0/0\n"));
  ASSERT_FALSE((*dev)->up());

  const Bytes syn6 = ipv6("2001:db8:1::2", "2001:db8:80::80", 6, kTcpSyn);
  host->inject(syn6);
  auto answer = host->awaitWritten(5s);
  ASSERT_TRUE(answer.has_value());
  expectV6Answer(*answer, syn6);

  // IPv4 goes to the peer (queued for its handshake), so nothing comes back.
  host->inject(ipv4("10.9.0.7", "198.51.100.80", 6, kTcpSyn));
  // Injected after the IPv4 packet, so an answer to that one would probably be read first and fail
  // the comparison; the short wait at the end catches a late one.
  host->inject(syn6);
  answer = host->awaitWritten(5s);
  ASSERT_TRUE(answer.has_value());
  expectV6Answer(*answer, syn6);
  EXPECT_FALSE(host->awaitWritten(50ms).has_value());
  (*dev)->close();
}

}  // namespace
}  // namespace wg
