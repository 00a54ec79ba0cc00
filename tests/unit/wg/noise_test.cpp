#include "wg/noise.h"

#include <gtest/gtest.h>

#include "tests/unit/wg/wg_test_vectors.h"
#include "wg/cookie.h"

using namespace wg;
using namespace wgtest;
using namespace std::chrono_literals;

namespace {

template <class T>
T must(Result<T> r) {
  EXPECT_TRUE(r.ok()) << r.error().text();
  return std::move(r).value();
}

Tai64n vectorTimestamp() {
  Tai64n ts{};
  Bytes b = vbytes("tai64n_timestamp");
  std::copy(b.begin(), b.end(), ts.begin());
  return ts;
}

// One side of an exchange: its identity, its handshake with the other side and the macs it
// adds to what it sends there.
struct Party {
  StaticIdentity identity;
  Handshake handshake;
  PeerCookie cookie;
  CookieChecker checker;

  void meet(const Party& other, const Key& psk) {
    handshake.setStatics(identity, other.identity.publicKey);
    handshake.setPresharedKey(psk);
    cookie.setPeerPublicKey(other.identity.publicKey);
    checker.setLocalPublicKey(identity.publicKey);
  }
};

struct Pair {
  Party initiator, responder;
};

void makePair(Pair& p, const Key& initiatorPrivate, const Key& responderPrivate, const Key& psk) {
  p.initiator.identity = must(StaticIdentity::fromPrivateKey(initiatorPrivate));
  p.responder.identity = must(StaticIdentity::fromPrivateKey(responderPrivate));
  p.initiator.meet(p.responder, psk);
  p.responder.meet(p.initiator, psk);
}

void makeVectorPair(Pair& p) {
  makePair(p, vkey("initiator_static_private"), vkey("responder_static_private"),
           vkey("preshared_key"));
}

void makeRandomPair(Pair& p, const Key& psk = Key()) {
  makePair(p, must(generatePrivateKey()), must(generatePrivateKey()), psk);
}

const Clock::TimePoint t0{std::chrono::hours(1)};
const auto wall0 = std::chrono::system_clock::time_point(std::chrono::seconds(1704067200));

// The responder's whole receive path for an initiation: mac1, decrypt, peer check, consume.
Error receiveInitiation(Party& responder, const MessageInitiation& m, Clock::TimePoint now) {
  if (!responder.checker.checkMac1(messageBytes(m))) return Error("mac1");
  auto decrypted = decryptInitiation(responder.identity, m);
  if (!decrypted) return decrypted.error();
  return responder.handshake.consumeInitiation(*decrypted, now);
}

Error receiveResponse(Party& initiator, const MessageResponse& m) {
  if (!initiator.checker.checkMac1(messageBytes(m))) return Error("mac1");
  return initiator.handshake.consumeResponse(initiator.identity, m);
}

MessageInitiation initiate(Party& from, std::uint32_t index, Clock::TimePoint now,
                           std::chrono::system_clock::time_point wall) {
  MessageInitiation m = must(from.handshake.createInitiation(from.identity, index, wall));
  EXPECT_FALSE(from.cookie.addMacs(m, now));
  return m;
}

MessageResponse respond(Party& from, std::uint32_t index, Clock::TimePoint now) {
  MessageResponse m = must(from.handshake.createResponse(index));
  EXPECT_FALSE(from.cookie.addMacs(m, now));
  return m;
}

// Data in both directions proves the two keypairs fit together.
void expectTalk(Keypair& a, Keypair& b) {
  for (auto [from, to] : {std::pair{&a, &b}, std::pair{&b, &a}}) {
    Bytes payload(32, 0x77), out(transportMessageSize(32)), plain(32);
    ASSERT_TRUE(from->encrypt(payload, 32, out).ok());
    OpenResult r = to->decrypt(out, plain);
    ASSERT_EQ(r.status, OpenStatus::ok);
    EXPECT_EQ(plain, payload);
  }
}

}  // namespace

TEST(Noise, ReproducesRecordedHandshake) {
  Pair p;
  makeVectorPair(p);
  EXPECT_EQ(hexOf(p.initiator.identity.publicKey), vhex("initiator_static_public"));
  EXPECT_EQ(hexOf(p.responder.identity.publicKey), vhex("responder_static_public"));

  MessageInitiation init = must(p.initiator.handshake.createInitiationWith(
      p.initiator.identity, vindex("initiator_index"), vkey("initiator_ephemeral_private"),
      vectorTimestamp()));
  ASSERT_FALSE(p.initiator.cookie.addMacs(init, t0));
  EXPECT_EQ(hexOf(messageBytes(init)), vhex("initiation_148"));
  EXPECT_EQ(p.initiator.handshake.state(), HandshakeState::initiationCreated);
  EXPECT_EQ(p.initiator.handshake.localIndex(), vindex("initiator_index"));

  auto parsed = readMessage<MessageInitiation>(vbytes("initiation_148"));
  ASSERT_TRUE(parsed);
  ASSERT_TRUE(p.responder.checker.checkMac1(vbytes("initiation_148")));
  DecryptedInitiation decrypted = must(decryptInitiation(p.responder.identity, *parsed));
  EXPECT_EQ(decrypted.initiatorStatic, p.initiator.identity.publicKey);
  ASSERT_FALSE(p.responder.handshake.consumeInitiation(decrypted, t0));
  EXPECT_EQ(p.responder.handshake.remoteIndex(), vindex("initiator_index"));

  MessageResponse resp = must(p.responder.handshake.createResponseWith(
      vindex("responder_index"), vkey("responder_ephemeral_private")));
  ASSERT_FALSE(p.responder.cookie.addMacs(resp, t0));
  EXPECT_EQ(hexOf(messageBytes(resp)), vhex("response_92"));

  auto parsedResponse = readMessage<MessageResponse>(vbytes("response_92"));
  ASSERT_TRUE(parsedResponse);
  ASSERT_TRUE(p.initiator.checker.checkMac1(vbytes("response_92")));
  ASSERT_FALSE(p.initiator.handshake.consumeResponse(p.initiator.identity, *parsedResponse));
  EXPECT_EQ(hexOf(p.initiator.handshake.hash()), vhex("final_handshake_hash"));
  EXPECT_EQ(hexOf(p.responder.handshake.hash()), vhex("final_handshake_hash"));

  auto ki = must(p.initiator.handshake.beginSession(t0));
  auto kr = must(p.responder.handshake.beginSession(t0));
  EXPECT_TRUE(ki->isInitiator());
  EXPECT_FALSE(kr->isInitiator());
  EXPECT_EQ(ki->localIndex(), vindex("initiator_index"));
  EXPECT_EQ(ki->remoteIndex(), vindex("responder_index"));
  EXPECT_EQ(kr->localIndex(), vindex("responder_index"));
  EXPECT_EQ(kr->remoteIndex(), vindex("initiator_index"));
  EXPECT_EQ(p.initiator.handshake.state(), HandshakeState::zeroed);
  EXPECT_EQ(p.responder.handshake.state(), HandshakeState::zeroed);
  EXPECT_TRUE(constantTimeIsZero(p.initiator.handshake.hash()));

  // The derived transport keys are the recorded ones: the recorded data packet comes out.
  Bytes ping = vbytes("inner_ping_84"), out(128);
  ASSERT_TRUE(ki->encrypt(ping, 96, out).ok());
  EXPECT_EQ(hexOf(out), vhex("data_i2r_ctr0_128"));
  Bytes plain(96);
  EXPECT_EQ(ki->decrypt(vbytes("data_r2i_ctr0_128"), plain).status, OpenStatus::ok);
}

TEST(Noise, BothPartiesCanInitiate) {
  for (bool withPsk : {false, true}) {
    Key psk;
    if (withPsk) psk = must(generatePrivateKey());
    Pair p;
    makeRandomPair(p, psk);
    for (int round = 0; round < 2; ++round) {
      // Round 0: the initiator initiates; round 1: the other side, with the roles swapped.
      Party& a = round == 0 ? p.initiator : p.responder;
      Party& b = round == 0 ? p.responder : p.initiator;
      const Clock::TimePoint now = t0 + std::chrono::seconds(round);
      auto init = initiate(a, 10 + round, now, wall0 + std::chrono::seconds(round));
      ASSERT_FALSE(receiveInitiation(b, init, now));
      auto resp = respond(b, 20 + round, now);
      ASSERT_FALSE(receiveResponse(a, resp));
      auto ka = must(a.handshake.beginSession(now));
      auto kb = must(b.handshake.beginSession(now));
      EXPECT_EQ(ka->remoteIndex(), kb->localIndex());
      EXPECT_EQ(kb->remoteIndex(), ka->localIndex());
      expectTalk(*ka, *kb);
    }
  }
}

// The split form the device uses to keep Diffie-Hellman work out of the peer's lock: steps on
// a draft, the sender index chosen afterwards, and a stale draft refused.
TEST(Noise, DraftedStepsCompleteAndStaleDraftsAreRefused) {
  Pair p;
  makeRandomPair(p);
  Party &a = p.initiator, &b = p.responder;
  auto draft = a.handshake.draft();
  auto init = must(Handshake::createInitiation(draft, a.identity, 0, wall0));
  EXPECT_EQ(a.handshake.state(), HandshakeState::zeroed);  // nothing until the commit
  draft.setLocalIndex(11);
  init.senderIndex = 11;
  ASSERT_TRUE(a.handshake.commit(std::move(draft)));
  EXPECT_FALSE(a.cookie.addMacs(init, t0));
  ASSERT_FALSE(receiveInitiation(b, init, t0));

  auto answer = b.handshake.draft();
  auto resp = must(Handshake::createResponse(answer, 0));
  answer.setLocalIndex(22);
  resp.senderIndex = 22;
  ASSERT_TRUE(b.handshake.commit(std::move(answer)));
  EXPECT_FALSE(b.cookie.addMacs(resp, t0));

  // A draft taken before the handshake changed (here: a fresh initiation) is refused.
  auto stale = a.handshake.draft();
  ASSERT_FALSE(Handshake::consumeResponse(stale, a.identity, resp));
  auto newer = a.handshake.draft();
  must(Handshake::createInitiation(newer, a.identity, 12, wall0 + 1s));
  auto old = a.handshake.draft();
  ASSERT_TRUE(a.handshake.commit(std::move(newer)));
  EXPECT_FALSE(a.handshake.commit(std::move(stale)));
  EXPECT_EQ(a.handshake.state(), HandshakeState::initiationCreated);
  EXPECT_EQ(a.handshake.localIndex(), 12u);
  // Nor does an untouched draft taken before that commit overwrite it.
  EXPECT_FALSE(a.handshake.commit(std::move(old)));
  EXPECT_EQ(a.handshake.localIndex(), 12u);
  auto kb = must(b.handshake.beginSession(t0));
  EXPECT_EQ(kb->localIndex(), 22u);
  EXPECT_EQ(kb->remoteIndex(), 11u);
}

TEST(Noise, TamperedInitiationIsRejected) {
  Pair p;
  makeRandomPair(p);
  const MessageInitiation genuine = initiate(p.initiator, 7, t0, wall0);

  // Any flipped byte before or in mac1 fails mac1.
  for (std::size_t i = 0; i < kMac1OffsetInitiation + 16; ++i) {
    MessageInitiation m = genuine;
    messageBytes(m)[i] ^= 0x20;
    EXPECT_FALSE(p.responder.checker.checkMac1(messageBytes(m))) << "byte " << i;
  }
  // An attacker who knows the responder's public key can make mac1 fit; the handshake
  // itself must still refuse a changed ephemeral, static or timestamp.
  struct Field {
    const char* name;
    std::size_t offset;
  };
  for (Field f :
       {Field{"ephemeral", 8}, Field{"ephemeral end", 39}, Field{"encrypted static", 40},
        Field{"static tag", 87}, Field{"encrypted timestamp", 88}, Field{"timestamp tag", 115}}) {
    MessageInitiation m = genuine;
    messageBytes(m)[f.offset] ^= 0x01;
    ASSERT_FALSE(p.initiator.cookie.addMacs(m, t0));
    ASSERT_TRUE(p.responder.checker.checkMac1(messageBytes(m)));
    EXPECT_TRUE(receiveInitiation(p.responder, m, t0)) << f.name;
    EXPECT_EQ(p.responder.handshake.state(), HandshakeState::zeroed) << f.name;
  }
  // mac1 made for someone else.
  Party stranger;
  stranger.identity = must(StaticIdentity::fromPrivateKey(must(generatePrivateKey())));
  stranger.cookie.setPeerPublicKey(stranger.identity.publicKey);
  MessageInitiation m = genuine;
  ASSERT_FALSE(stranger.cookie.addMacs(m, t0));
  EXPECT_FALSE(p.responder.checker.checkMac1(messageBytes(m)));

  // Nothing above changed the responder: the genuine message still goes through.
  EXPECT_FALSE(receiveInitiation(p.responder, genuine, t0));
}

TEST(Noise, InitiationFromUnknownOrMismatchedPeer) {
  Pair p, q;
  makeRandomPair(p);
  makeRandomPair(q);
  // q's initiator addresses p's responder key without being p's peer: the static key decrypts
  // (so the device can look it up and find nobody), but p's handshake refuses it.
  q.initiator.handshake.setStatics(q.initiator.identity, p.responder.identity.publicKey);
  q.initiator.cookie.setPeerPublicKey(p.responder.identity.publicKey);
  auto m = initiate(q.initiator, 3, t0, wall0);
  auto decrypted = must(decryptInitiation(p.responder.identity, m));
  EXPECT_EQ(decrypted.initiatorStatic, q.initiator.identity.publicKey);
  EXPECT_TRUE(p.responder.handshake.consumeInitiation(decrypted, t0).contains("not this peer"));

  // Low-order ephemeral: refused before anything is decrypted.
  MessageInitiation low = m;
  low.ephemeral = {};
  EXPECT_TRUE(decryptInitiation(p.responder.identity, low).error().contains("low-order"));
  // No private key: nothing can be decrypted.
  EXPECT_FALSE(decryptInitiation(StaticIdentity{}, m).ok());
}

TEST(Noise, ReplayAndFloodProtection) {
  Pair p;
  makeRandomPair(p);
  auto first = initiate(p.initiator, 1, t0, wall0);
  ASSERT_FALSE(receiveInitiation(p.responder, first, t0));

  // The same message again, even much later: its timestamp is not newer.
  EXPECT_TRUE(receiveInitiation(p.responder, first, t0 + 10s).contains("replayed"));
  // An older timestamp (a wall clock stepped back), and one in the same 2^24 ns slot.
  EXPECT_TRUE(receiveInitiation(p.responder, initiate(p.initiator, 2, t0, wall0 - 1s), t0 + 10s)
                  .contains("replayed"));
  EXPECT_TRUE(receiveInitiation(p.responder, initiate(p.initiator, 3, t0, wall0 + 10ms), t0 + 10s)
                  .contains("replayed"));

  // Newer timestamps, but sooner than 20 ms after the last accepted initiation.
  auto second = initiate(p.initiator, 4, t0, wall0 + 1s);
  EXPECT_TRUE(receiveInitiation(p.responder, second, t0 + 19ms).contains("too frequent"));
  EXPECT_FALSE(receiveInitiation(p.responder, second, t0 + 20ms));
  EXPECT_EQ(p.responder.handshake.remoteIndex(), 4u);
}

TEST(Noise, ResponseChecks) {
  Pair p;
  makeRandomPair(p, must(generatePrivateKey()));
  auto init = initiate(p.initiator, 5, t0, wall0);
  ASSERT_FALSE(receiveInitiation(p.responder, init, t0));
  const MessageResponse genuine = respond(p.responder, 6, t0);

  for (std::size_t i = 0; i < kMac1OffsetResponse + 16; ++i) {
    MessageResponse m = genuine;
    messageBytes(m)[i] ^= 0x20;
    EXPECT_FALSE(p.initiator.checker.checkMac1(messageBytes(m))) << "byte " << i;
  }
  struct Field {
    const char* name;
    std::size_t offset;
  };
  for (Field f : {Field{"receiver index", 8}, Field{"ephemeral", 12}, Field{"ephemeral end", 43},
                  Field{"empty tag", 44}, Field{"empty tag end", 59}}) {
    MessageResponse m = genuine;
    messageBytes(m)[f.offset] ^= 0x01;
    ASSERT_FALSE(p.responder.cookie.addMacs(m, t0));
    EXPECT_TRUE(receiveResponse(p.initiator, m)) << f.name;
    EXPECT_EQ(p.initiator.handshake.state(), HandshakeState::initiationCreated) << f.name;
  }
  // A responder with another preshared key computes a response the initiator refuses.
  {
    Pair q;
    makeRandomPair(q, must(generatePrivateKey()));
    q.responder.handshake.setPresharedKey(must(generatePrivateKey()));
    auto qi = initiate(q.initiator, 1, t0, wall0);
    ASSERT_FALSE(receiveInitiation(q.responder, qi, t0));
    EXPECT_TRUE(receiveResponse(q.initiator, respond(q.responder, 2, t0)));
  }

  ASSERT_FALSE(receiveResponse(p.initiator, genuine));
  // A second copy finds the handshake no longer waiting.
  EXPECT_TRUE(receiveResponse(p.initiator, genuine).contains("unexpected"));
}

TEST(Noise, StepsCheckTheState) {
  Pair p;
  makeRandomPair(p);
  EXPECT_FALSE(p.responder.handshake.createResponse(1).ok());
  EXPECT_FALSE(p.initiator.handshake.beginSession(t0).ok());

  auto init = initiate(p.initiator, 1, t0, wall0);
  EXPECT_FALSE(p.initiator.handshake.beginSession(t0).ok()) << "no response yet";
  ASSERT_FALSE(receiveInitiation(p.responder, init, t0));
  EXPECT_FALSE(p.responder.handshake.beginSession(t0).ok()) << "no response made yet";

  // A newer initiation replaces the one in progress; a response to the old one is refused.
  auto resp = respond(p.responder, 2, t0);
  initiate(p.initiator, 3, t0 + 1s, wall0 + 1s);
  EXPECT_TRUE(receiveResponse(p.initiator, resp).contains("unexpected"));
  EXPECT_EQ(p.initiator.handshake.localIndex(), 3u);

  // Crossing initiations: consuming the peer's initiation replaces ours but keeps our index
  // until a response is made, so the device can still find and release it.
  auto fromResponder = initiate(p.responder, 9, t0 + 1s, wall0 + 1s);
  ASSERT_FALSE(receiveInitiation(p.initiator, fromResponder, t0 + 1s));
  EXPECT_EQ(p.initiator.handshake.state(), HandshakeState::initiationConsumed);
  EXPECT_EQ(p.initiator.handshake.localIndex(), 3u);
}

TEST(Noise, UnusablePeerKeys) {
  StaticIdentity local = must(StaticIdentity::fromPrivateKey(must(generatePrivateKey())));
  Handshake hs;
  hs.setStatics(local, PublicKey{});  // all zero: a low-order point
  EXPECT_FALSE(hs.usable());
  EXPECT_FALSE(hs.createInitiation(local, 1, wall0).ok());

  StaticIdentity none = must(StaticIdentity::fromPrivateKey(Key()));
  EXPECT_FALSE(none.present);
  Handshake withoutKey;
  withoutKey.setStatics(none, local.publicKey);
  EXPECT_FALSE(withoutKey.usable());
  EXPECT_FALSE(withoutKey.createInitiation(none, 1, wall0).ok());

  // Setting a usable local key later makes the same peer work.
  withoutKey.setStatics(local, must(derivePublicKey(must(generatePrivateKey()))));
  EXPECT_TRUE(withoutKey.usable());
}
