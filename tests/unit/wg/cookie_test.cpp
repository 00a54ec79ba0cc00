/*
 * Exercises the cookie exchange that lets a responder make an initiator prove its source address.
 * The initiator stamps a message with addMacs, the responder answers it with an encrypted cookie,
 * and after consumeReply the initiator's next stamp carries a mac2 that checkMac2 accepts. That
 * order matters, because a reply is accepted only for the mac1 sent last. Time is passed into the
 * calls, so lifetimes are tested without waiting. An error result converts to true, so
 * ASSERT_FALSE around such a call means success.
 */
#include "wg/cookie.h"

#include <gtest/gtest.h>

#include "tests/unit/wg/wg_test_vectors.h"
#include "wg/constants.h"

using namespace wg;
using namespace wgtest;
using namespace std::chrono_literals;

namespace {

const Clock::TimePoint t0{std::chrono::hours(5)};

template <class T>
T must(Result<T> r) {
  // The message after << is evaluated only on failure, so error() is not called on a good result.
  EXPECT_TRUE(r.ok()) << r.error().text();
  return std::move(r).value();
}

// The recorded responder and the initiator's cookie state for it.
struct VectorSides {
  CookieChecker responder;
  PeerCookie initiator;
  Bytes source = vbytes("cookie_src_bytes");  // 127.0.0.1, port 51820 (big-endian)

  // Both sides need the responder's public key before any MAC can be made or checked. The secret
  // is fixed as well, because a random one could not reproduce the recorded reply.
  VectorSides() {
    responder.setLocalPublicKey(vpublic("responder_static_public"));
    responder.setSecret(vkey("cookie_secret"), t0);
    initiator.setPeerPublicKey(vpublic("responder_static_public"));
  }
};

MessageInitiation vectorInitiation() {
  return *readMessage<MessageInitiation>(vbytes("initiation_148"));
}

// Takes no nonce, unlike createReplyWith, so its callers check whether the reply is accepted and
// not its exact bytes.
MessageCookieReply replyFor(CookieChecker& checker, const MessageInitiation& m, const Bytes& source,
                            Clock::TimePoint now) {
  return must(checker.createReply(messageBytes(m), source, now));
}

}  // namespace

TEST(Cookie, ReproducesRecordedReplyAndMac2) {
  VectorSides v;
  MessageInitiation init = vectorInitiation();
  Bytes nonce = vbytes("cookie_nonce_24");
  auto reply = must(v.responder.createReplyWith(
      messageBytes(init), v.source, t0, std::span<const std::uint8_t, 24>(nonce.data(), 24)));
  EXPECT_EQ(hexOf(messageBytes(reply)), vhex("cookie_reply_64"));

  // The initiator sent that initiation (so it awaits a reply to its mac1), takes the cookie,
  // and its next copy of the message carries mac2.
  ASSERT_FALSE(v.initiator.addMacs(init, t0));
  EXPECT_EQ(hexOf(messageBytes(init)), vhex("initiation_148")) << "no cookie yet: mac2 zero";
  ASSERT_FALSE(v.initiator.consumeReply(reply, t0));
  ASSERT_FALSE(v.initiator.addMacs(init, t0 + 1s));
  EXPECT_EQ(hexOf(messageBytes(init)), vhex("initiation_with_mac2_148"));

  EXPECT_TRUE(v.responder.checkMac1(vbytes("initiation_with_mac2_148")));
  EXPECT_TRUE(v.responder.checkMac2(vbytes("initiation_with_mac2_148"), v.source, t0 + 1s));
  // The first copy was sent without a cookie and its mac2 is still zero.
  EXPECT_FALSE(v.responder.checkMac2(vbytes("initiation_148"), v.source, t0 + 1s));
  Bytes otherPort = v.source;
  // The last byte is the low byte of the port, so 51820 becomes 51821. The cookie is bound to the
  // port as well as to the address.
  otherPort.back() ^= 1;
  EXPECT_FALSE(v.responder.checkMac2(vbytes("initiation_with_mac2_148"), otherPort, t0 + 1s));
}

TEST(Cookie, OneReplyPerMac1AndTamperedRepliesRefused) {
  VectorSides v;
  MessageInitiation init = vectorInitiation();
  auto reply = replyFor(v.responder, init, v.source, t0);
  EXPECT_TRUE(v.initiator.consumeReply(reply, t0).contains("none expected"))
      << "nothing was sent yet";

  ASSERT_FALSE(v.initiator.addMacs(init, t0));
  struct Field {
    const char* name;
    std::size_t offset;
  };
  // The 64-byte reply holds the nonce at 8 to 31, the encrypted cookie at 32 to 47 and the tag at
  // 48 to 63. Offset 28 falls in the last 8 nonce bytes, which are not part of the HChaCha20
  // input.
  for (Field f : {Field{"nonce start", 8}, Field{"nonce inner half", 28},
                  Field{"encrypted cookie", 32}, Field{"tag", 63}}) {
    MessageCookieReply bad = reply;
    messageBytes(bad)[f.offset] ^= 0x01;
    EXPECT_TRUE(v.initiator.consumeReply(bad, t0)) << f.name;
  }
  // A reply made for another mac1 (another message) does not decrypt.
  MessageInitiation other = init;
  other.senderIndex ^= 1;
  ASSERT_FALSE(v.initiator.addMacs(other, t0));
  EXPECT_TRUE(v.initiator.consumeReply(reply, t0));

  // Stamping the first message again brings back the mac1 that the reply was made for, so the same
  // reply is now accepted.
  ASSERT_FALSE(v.initiator.addMacs(init, t0));
  EXPECT_FALSE(v.initiator.consumeReply(reply, t0));
  EXPECT_TRUE(v.initiator.consumeReply(reply, t0)) << "only one per mac1 sent";
}

TEST(Cookie, CookieAndSecretLifetimes) {
  CookieChecker responder;
  PeerCookie initiator;
  const PublicKey responderKey = must(derivePublicKey(must(generatePrivateKey())));
  responder.setLocalPublicKey(responderKey);
  initiator.setPeerPublicKey(responderKey);
  // The address bytes come first, then the port in big-endian order: ca6c is 51820.
  const Bytes source = fromHex("c0000201ca6c");

  // The MACs cover plain bytes, so a message with only its type and index set is enough.
  MessageInitiation m{};
  m.type = 1;
  m.senderIndex = 99;
  ASSERT_FALSE(initiator.addMacs(m, t0));
  ASSERT_TRUE(responder.checkMac1(messageBytes(m)));
  ASSERT_FALSE(initiator.consumeReply(replyFor(responder, m, source, t0), t0));

  // The cookie is used a little less than the responder keeps its secret.
  ASSERT_FALSE(initiator.addMacs(m, t0 + kCookieUseTime - 1ms));
  EXPECT_NE(m.macs.mac2, Mac{});
  EXPECT_TRUE(responder.checkMac2(messageBytes(m), source, t0 + kCookieUseTime - 1ms));
  // The limit is exclusive: at exactly kCookieUseTime the cookie is dropped and addMacs writes a
  // zero mac2 over the old one. This call also makes m the last message sent, which the next reply
  // needs.
  ASSERT_FALSE(initiator.addMacs(m, t0 + kCookieUseTime));
  EXPECT_EQ(m.macs.mac2, Mac{});

  // After the secret is renewed an old cookie no longer proves anything.
  ASSERT_FALSE(initiator.consumeReply(replyFor(responder, m, source, t0 + 1s), t0 + 1s));
  ASSERT_FALSE(initiator.addMacs(m, t0 + 2s));
  // The secret's age counts from the first reply at t0, not from the second one a second later, so
  // it expires at t0 + kCookieRefreshTime.
  EXPECT_TRUE(responder.checkMac2(messageBytes(m), source, t0 + kCookieRefreshTime - 1ms));
  EXPECT_FALSE(responder.checkMac2(messageBytes(m), source, t0 + kCookieRefreshTime));

  // A new peer key forgets the cookie.
  initiator.setPeerPublicKey(responderKey);
  // Three seconds is well within the cookie's life, so only setting the key, even to the same
  // value, can have cleared it.
  ASSERT_FALSE(initiator.addMacs(m, t0 + 3s));
  EXPECT_EQ(m.macs.mac2, Mac{});
}

TEST(Cookie, ChecksRefuseWhatIsNotAHandshakeMessage) {
  VectorSides v;
  Bytes init = vbytes("initiation_148");
  for (std::size_t size :
       {std::size_t{0}, std::size_t{64}, std::size_t{91}, std::size_t{147}, std::size_t{149}}) {
    // Shorter sizes cut the recorded message; 149 copies all 148 bytes and lets resize append a
    // zero.
    Bytes b(init.begin(), init.begin() + static_cast<long>(std::min(size, init.size())));
    b.resize(size);
    EXPECT_FALSE(v.responder.checkMac1(b)) << size;
    EXPECT_FALSE(v.responder.checkMac2(b, v.source, t0)) << size;
    EXPECT_FALSE(v.responder.createReply(b, v.source, t0).ok()) << size;
    EXPECT_TRUE(v.initiator.addMacs(std::span<std::uint8_t>(b), t0)) << size;
  }
  CookieChecker unset;
  // The message itself is valid, so the refusal comes from the missing public key.
  EXPECT_FALSE(unset.checkMac1(init));
  EXPECT_FALSE(unset.createReply(init, v.source, t0).ok());
  PeerCookie unsetPeer;
  EXPECT_TRUE(unsetPeer.addMacs(std::span<std::uint8_t>(init), t0));
}
