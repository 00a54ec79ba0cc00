#pragma once
// mac1, mac2 and cookie replies: the handshake's defence against floods.
//
// mac1 = MAC(HASH("mac1----" || receiver's static public key), bytes before mac1) proves the
// sender knows whom it addresses; mac2 = MAC(cookie, bytes before mac2) proves it can receive
// at its source address. A responder under load answers a handshake message lacking a valid
// mac2 with a cookie reply: cookie = MAC(secret, source), sent XAEAD-encrypted with the
// message's mac1 as associated data. Whether the device is under load is the device's call.
//
// Both classes are thread-safe. "message" below is a whole initiation or response (148 or 92
// bytes, mac1 and mac2 at its end); other sizes fail every check.

#include <cstdint>
#include <optional>
#include <span>

#include "base/clock.h"
#include "base/error.h"
#include "base/mutex.h"
#include "wg/crypto.h"
#include "wg/messages.h"

namespace wg {

// Responder side: one per device, for messages addressed to our own static key.
class CookieChecker {
 public:
  // Precomputes the mac1 and cookie keys for our public key; until it is called every check
  // fails. Call again when the private key changes.
  void setLocalPublicKey(const PublicKey& localPublic);

  // mac1 verifies (constant time).
  bool checkMac1(ByteView message) const;
  // mac2 verifies for the cookie of this source. source is an encoding of the sender's IP
  // address and UDP port chosen by the caller (IP bytes || port, big-endian); the same
  // encoding must be used for the reply. The secret is renewed first when older than
  // kCookieRefreshTime, which is why this is not const.
  bool checkMac2(ByteView message, ByteView source, Clock::TimePoint now);
  // The cookie reply to message (receiver index = its sender index, a fresh nonce).
  // Fails when message is not a handshake message or the random source fails.
  Result<MessageCookieReply> createReply(ByteView message, ByteView source, Clock::TimePoint now);

  // Deterministic forms for known-answer tests: a given secret (made at `now`) and nonce.
  void setSecret(const Key& secret, Clock::TimePoint now);
  Result<MessageCookieReply> createReplyWith(ByteView message, ByteView source,
                                             Clock::TimePoint now,
                                             std::span<const std::uint8_t, kXNonceSize> nonce);

 private:
  Error refreshSecret(Clock::TimePoint now) REQUIRES(mu_);
  Result<Mac> cookieFor(ByteView source, Clock::TimePoint now) REQUIRES(mu_);

  mutable Mutex mu_;
  bool ready_ GUARDED_BY(mu_) = false;
  Key mac1Key_ GUARDED_BY(mu_);
  Key cookieKey_ GUARDED_BY(mu_);
  Key secret_ GUARDED_BY(mu_);
  std::optional<Clock::TimePoint> secretBorn_ GUARDED_BY(mu_);
};

// Sender side: one per peer, for messages we address to that peer.
class PeerCookie {
 public:
  // Precomputes the mac1 and cookie keys for the peer's public key and forgets any cookie.
  void setPeerPublicKey(const PublicKey& peerPublic);

  // Writes mac1 and, while a cookie younger than kCookieUseTime is held, mac2 (zeros
  // otherwise) into message, and remembers mac1 for the cookie reply it may provoke.
  Error addMacs(std::span<std::uint8_t> message, Clock::TimePoint now);
  template <class M>
  Error addMacs(M& message, Clock::TimePoint now) {
    return addMacs(std::span<std::uint8_t>(messageBytes(message)), now);
  }

  // Takes the cookie from a reply to the last message we sent (found by the caller through
  // its receiver index). Only one reply is accepted per mac1 sent. Fails when no mac1 awaits
  // a reply or the cookie does not decrypt; nothing changes then. The cookie is used from the
  // next message on; nothing is resent here.
  Error consumeReply(const MessageCookieReply& reply, Clock::TimePoint now);

 private:
  mutable Mutex mu_;
  bool ready_ GUARDED_BY(mu_) = false;
  Key mac1Key_ GUARDED_BY(mu_);
  Key cookieKey_ GUARDED_BY(mu_);
  Mac cookie_ GUARDED_BY(mu_){};
  std::optional<Clock::TimePoint> cookieReceived_ GUARDED_BY(mu_);
  Mac lastMac1_ GUARDED_BY(mu_){};
  bool awaitingReply_ GUARDED_BY(mu_) = false;
};

}  // namespace wg
