/*
 * Exercises the transport keys of an established session by sealing messages with one Keypair and
 * opening them with its counterpart. Most tests build both ends from recorded keys and indices, so
 * output can be compared byte for byte with recorded packets. Each Keypair carries a send counter
 * and a record of received counters, so the order of calls within a test matters. The last test
 * covers the padding rule that sealing depends on.
 */
#include "wg/keypair.h"

#include <gtest/gtest.h>

#include <set>
#include <thread>

#include "tests/unit/wg/wg_test_vectors.h"

using namespace wg;
using namespace wgtest;

namespace {

// Keypairs are created at this fixed instant, so the expiry test can work with exact offsets and
// never reads a real clock.
const Clock::TimePoint kStart{};

// Both ends of the recorded session.
struct VectorPair {
  std::shared_ptr<Keypair> initiator, responder;
};

VectorPair vectorKeypairs() {
  // The two ends mirror each other: one side's sending key and local index are the other's
  // receiving key and remote index. Swapping just one pair would make every message between them
  // fail.
  Key i2r = vkey("key_initiator_to_responder"), r2i = vkey("key_responder_to_initiator");
  std::uint32_t ii = vindex("initiator_index"), ri = vindex("responder_index");
  auto initiator = Keypair::create(i2r, r2i, ii, ri, true, kStart);
  auto responder = Keypair::create(r2i, i2r, ri, ii, false, kStart);
  EXPECT_TRUE(initiator.ok() && responder.ok());
  return {*initiator, *responder};
}

Bytes seal(Keypair& kp, const Bytes& payload, std::size_t mtu = 1420) {
  // For a 92-byte payload this gives 96, and the message takes 128 bytes: a 16-byte header, the
  // padded data and a 16-byte tag.
  std::size_t padded = paddedLength(payload.size(), mtu);
  Bytes out(transportMessageSize(padded));
  auto n = kp.encrypt(payload, padded, out);
  EXPECT_TRUE(n.ok()) << n.error().text();
  if (n.ok()) out.resize(*n);
  return out;
}

OpenResult open(Keypair& kp, const Bytes& message, Bytes* plaintext = nullptr) {
  // The 32 bytes are header and tag. Shorter messages get an empty buffer, since the unsigned
  // subtraction would otherwise wrap around to a huge size.
  Bytes out(message.size() >= 32 ? message.size() - 32 : 0);
  OpenResult r = kp.decrypt(message, out);
  // The length reported by decrypt still includes the padding, so callers compare only the leading
  // part with what was sealed.
  if (plaintext) *plaintext = Bytes(out.begin(), out.begin() + static_cast<long>(r.length));
  return r;
}

}  // namespace

TEST(Keypair, ReproducesRecordedDataAndKeepalive) {
  VectorPair kp = vectorKeypairs();
  Bytes ping = vbytes("inner_ping_84"), pong = vbytes("inner_pong_84");

  // The counter is part of each message, so the ping has to be sealed first to get counter 0 and
  // the keepalive second to get 1. The responder counts separately, from 0.
  EXPECT_EQ(hexOf(seal(*kp.initiator, ping)), vhex("data_i2r_ctr0_128"));
  EXPECT_EQ(hexOf(seal(*kp.initiator, {})), vhex("keepalive_i2r_ctr1_32"));
  EXPECT_EQ(hexOf(seal(*kp.responder, pong)), vhex("data_r2i_ctr0_128"));
  EXPECT_EQ(kp.initiator->sendCounter(), 2u);

  Bytes plain;
  OpenResult r = open(*kp.responder, vbytes("data_i2r_ctr0_128"), &plain);
  ASSERT_EQ(r.status, OpenStatus::ok);
  EXPECT_EQ(r.counter, 0u);
  // The recorded ping is 92 bytes (the fixture's name says 84), padded to 96.
  ASSERT_EQ(ping.size(), 92u);
  ASSERT_EQ(plain.size(), 96u);
  EXPECT_EQ(Bytes(plain.begin(), plain.begin() + 92), ping);
  EXPECT_EQ(Bytes(plain.begin() + 92, plain.end()), Bytes(4, 0));

  r = open(*kp.responder, vbytes("keepalive_i2r_ctr1_32"));
  EXPECT_EQ(r.status, OpenStatus::ok);
  EXPECT_EQ(r.counter, 1u);
  EXPECT_EQ(r.length, 0u);

  r = open(*kp.initiator, vbytes("data_r2i_ctr0_128"), &plain);
  ASSERT_EQ(r.status, OpenStatus::ok);
  EXPECT_EQ(Bytes(plain.begin(), plain.begin() + 92), pong);
}

TEST(Keypair, RejectsForgedReplayedAndMisaddressed) {
  VectorPair kp = vectorKeypairs();
  const Bytes genuine = vbytes("data_i2r_ctr0_128");

  struct Case {
    const char* name;
    Bytes message;
    OpenStatus expected;
  };
  auto flipped = [&](std::size_t i) {
    Bytes b = genuine;
    b[i] ^= 0x01;
    return b;
  };
  // Type, reserved bytes and receiver index are checked before any decryption, so damage there is
  // malformed. Changing the counter from 0 to 1 leaves a well-formed message whose tag no longer
  // fits. Cutting one byte leaves 127, still enough for header and tag, so that also fails at the
  // tag, while 31 bytes are too few.
  const Case cases[] = {
      {"flipped type", flipped(0), OpenStatus::malformed},
      {"reserved byte set", flipped(1), OpenStatus::malformed},
      {"other receiver index", flipped(4), OpenStatus::malformed},
      {"flipped counter", flipped(8), OpenStatus::authFailed},
      {"flipped ciphertext", flipped(20), OpenStatus::authFailed},
      {"flipped tag", flipped(genuine.size() - 1), OpenStatus::authFailed},
      {"truncated by one", Bytes(genuine.begin(), genuine.end() - 1), OpenStatus::authFailed},
      {"shorter than header and tag", Bytes(genuine.begin(), genuine.begin() + 31),
       OpenStatus::malformed},
      {"empty", Bytes(), OpenStatus::malformed},
  };
  for (const Case& c : cases)
    EXPECT_EQ(open(*kp.responder, c.message).status, c.expected) << c.name;
  // None of the rejects touched the window: the genuine message is still new, once.
  EXPECT_EQ(open(*kp.responder, genuine).status, OpenStatus::ok);
  EXPECT_EQ(open(*kp.responder, genuine).status, OpenStatus::replayed);
  // A message from the other direction is not addressed to the sender's own index.
  EXPECT_EQ(open(*kp.initiator, genuine).status, OpenStatus::malformed);
}

TEST(Keypair, OutputBufferTooSmallIsRefused) {
  VectorPair kp = vectorKeypairs();
  // One byte less than the 128 needed. The 200-byte buffer below is large enough, so there the
  // refusal can only come from padding to 80 for a 92-byte payload.
  Bytes out(transportMessageSize(96) - 1);
  EXPECT_FALSE(kp.initiator->encrypt(vbytes("inner_ping_84"), 96, out).ok());
  Bytes big(200);
  EXPECT_FALSE(kp.initiator->encrypt(vbytes("inner_ping_84"), 80, big).ok())
      << "padding shorter than the payload";
  EXPECT_EQ(kp.initiator->sendCounter(), 0u) << "failures use no counter";
  Bytes small(10);
  EXPECT_EQ(kp.responder->decrypt(vbytes("data_i2r_ctr0_128"), small).status,
            OpenStatus::malformed);
}

TEST(Keypair, EncryptsInPlace) {
  VectorPair kp = vectorKeypairs();
  Bytes ping = vbytes("inner_ping_84");
  Bytes buffer(transportMessageSize(96));
  // The plaintext starts right after the 16-byte header, exactly where its ciphertext goes, so
  // input and output overlap completely.
  std::copy(ping.begin(), ping.end(), buffer.begin() + 16);
  auto n = kp.initiator->encrypt(ByteView(buffer.data() + 16, ping.size()), 96, buffer);
  ASSERT_TRUE(n.ok());
  EXPECT_EQ(hexOf(buffer), vhex("data_i2r_ctr0_128"));
}

TEST(Keypair, Expiry) {
  VectorPair kp = vectorKeypairs();
  // The limit itself already counts as expired; one millisecond earlier does not.
  EXPECT_FALSE(kp.initiator->sendingExpired(kStart + kRejectAfterTime - 1ms));
  EXPECT_TRUE(kp.initiator->sendingExpired(kStart + kRejectAfterTime));
  kp.initiator->markExhausted();
  EXPECT_TRUE(kp.initiator->sendingExpired(kStart));
  // A keepalive needs 32 bytes, so the buffer is not what makes this encrypt fail.
  Bytes out(64);
  auto n = kp.initiator->encrypt({}, 0, out);
  ASSERT_FALSE(n.ok());
  EXPECT_TRUE(n.error().contains("exhausted"));
  // Receiving still works on an exhausted keypair.
  EXPECT_EQ(open(*kp.initiator, vbytes("data_r2i_ctr0_128")).status, OpenStatus::ok);
}

TEST(Keypair, ConcurrentSendersGetDistinctCounters) {
  VectorPair kp = vectorKeypairs();
  constexpr int kThreads = 4, kPerThread = 500;
  std::vector<std::vector<Bytes>> sent(kThreads);
  {
    // The jthreads join when this block ends, so `sent` is read only after all writing is done.
    // Each thread appends to its own element, and the outer vector is sized beforehand and never
    // moves.
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t)
      threads.emplace_back([&, t] {
        for (int i = 0; i < kPerThread; ++i)
          sent[t].push_back(seal(*kp.initiator, Bytes(static_cast<std::size_t>(i % 50), 1)));
      });
  }
  std::set<std::uint64_t> counters;
  for (const auto& messages : sent)
    for (const Bytes& m : messages) {
      // Messages are opened sender by sender, not in counter order, so the receiver may have to
      // accept counters far below the highest it has seen.
      OpenResult r = open(*kp.responder, m);
      ASSERT_EQ(r.status, OpenStatus::ok);
      counters.insert(r.counter);
    }
  EXPECT_EQ(counters.size(), std::size_t{kThreads * kPerThread});
  // 2000 distinct counters with 1999 as the highest leave no gap: every value from 0 was used
  // exactly once.
  EXPECT_EQ(*counters.rbegin(), std::uint64_t{kThreads * kPerThread - 1});
}

TEST(Padding, LengthTable) {
  struct Case {
    std::size_t payload, mtu, padded;
  };
  // Lengths round up to a multiple of 16 but stop at the MTU: 1409 would become 1424 and is held
  // to 1420. For 2850 with an MTU of 1420, two full units leave 10 bytes, which pad to 16, giving
  // 2856. An MTU of 0 means no cap, so 33 becomes 48.
  const Case cases[] = {
      {0, 1420, 0},       {1, 1420, 16},      {16, 1420, 16},
      {17, 1420, 32},     {92, 1420, 96},     {1409, 1420, 1420},
      {1419, 1420, 1420}, {1420, 1420, 1420}, {1410, 1418, 1418},  // rounding up would pass the MTU
      {2850, 1420, 2856},  // a batch: only the last unit (10 bytes) pads
      {2840, 1420, 2840}, {33, 0, 48},
  };
  for (const Case& c : cases)
    EXPECT_EQ(paddedLength(c.payload, c.mtu), c.padded) << c.payload << " / " << c.mtu;
}
