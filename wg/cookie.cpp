#include "wg/cookie.h"

#include <cstring>

#include "wg/constants.h"

namespace wg {

namespace {

constexpr std::string_view kLabelMac1 = "mac1----";
constexpr std::string_view kLabelCookie = "cookie--";

// The macs sit at the end of both handshake messages.
bool isHandshakeMessage(ByteView message) {
  // The slicing helpers below subtract 32 or 16 from the size unchecked, so callers must pass this
  // test first. In a 148-byte initiation mac1 covers bytes 0..115 and sits at 116..131, and mac2
  // covers 0..131 and sits at 132..147.
  return message.size() == kMessageInitiationSize || message.size() == kMessageResponseSize;
}
ByteView beforeMac1(ByteView message) { return message.first(message.size() - 32); }
ByteView beforeMac2(ByteView message) { return message.first(message.size() - 16); }
ByteView mac1Of(ByteView message) { return message.subspan(message.size() - 32, 16); }
ByteView mac2Of(ByteView message) { return message.subspan(message.size() - 16, 16); }

Result<Key> labelledKey(std::string_view label, const PublicKey& publicKey) {
  Hash h = TRY(blake2s({bytesOf(label), publicKey}));
  return Key(h);
}

}  // namespace

// --- CookieChecker ---

void CookieChecker::setLocalPublicKey(const PublicKey& localPublic) {
  auto mac1Key = labelledKey(kLabelMac1, localPublic);
  auto cookieKey = labelledKey(kLabelCookie, localPublic);
  MutexLock lock(mu_);
  ready_ = mac1Key.ok() && cookieKey.ok();
  if (!ready_) return;
  mac1Key_ = *mac1Key;
  cookieKey_ = *cookieKey;
}

bool CookieChecker::checkMac1(ByteView message) const {
  if (!isHandshakeMessage(message)) return false;
  Key key;
  {
    MutexLock lock(mu_);
    if (!ready_) return false;
    key = mac1Key_;
  }
  auto mac = keyedBlake2s128(key, {beforeMac1(message)});
  return mac.ok() && constantTimeEqual(*mac, mac1Of(message));
}

Error CookieChecker::refreshSecret(Clock::TimePoint now) {
  // At an age of exactly 120 s the secret is replaced, and cookies made from the old one stop
  // verifying. If the random source fails, the old secret and its birth time stay, so the next
  // call tries again.
  if (secretBorn_ && now - *secretBorn_ < kCookieRefreshTime) return {};
  Key fresh;
  TRY(randomBytes(fresh.span()));
  secret_ = fresh;
  secretBorn_ = now;
  return {};
}

Result<Mac> CookieChecker::cookieFor(ByteView source, Clock::TimePoint now) {
  TRY(refreshSecret(now));
  return keyedBlake2s128(secret_, {source});
}

bool CookieChecker::checkMac2(ByteView message, ByteView source, Clock::TimePoint now) {
  if (!isHandshakeMessage(message)) return false;
  Mac cookie;
  {
    MutexLock lock(mu_);
    if (!ready_) return false;
    auto made = cookieFor(source, now);
    if (!made) return false;
    cookie = *made;
  }
  auto mac = keyedBlake2s128(cookie, {beforeMac2(message)});
  secureWipe(cookie.data(), cookie.size());
  return mac.ok() && constantTimeEqual(*mac, mac2Of(message));
}

void CookieChecker::setSecret(const Key& secret, Clock::TimePoint now) {
  MutexLock lock(mu_);
  secret_ = secret;
  secretBorn_ = now;
}

Result<MessageCookieReply> CookieChecker::createReply(ByteView message, ByteView source,
                                                      Clock::TimePoint now) {
  std::array<std::uint8_t, kXNonceSize> nonce;
  TRY(randomBytes(nonce));
  return createReplyWith(message, source, now, nonce);
}

Result<MessageCookieReply> CookieChecker::createReplyWith(
    ByteView message, ByteView source, Clock::TimePoint now,
    std::span<const std::uint8_t, kXNonceSize> nonce) {
  if (!isHandshakeMessage(message)) return Error("cookie reply: not a handshake message");
  Mac cookie;
  Key cookieKey;
  {
    MutexLock lock(mu_);
    if (!ready_) return Error("cookie reply: no local key");
    cookie = TRY(cookieFor(source, now));
    cookieKey = cookieKey_;
  }
  MessageCookieReply reply{};
  reply.type = static_cast<std::uint32_t>(MessageType::cookieReply);
  std::memcpy(&reply.receiverIndex, message.data() + 4, sizeof reply.receiverIndex);
  std::memcpy(reply.nonce.data(), nonce.data(), nonce.size());
  Error sealed = xaeadSeal(reply.encryptedCookie, cookieKey, nonce, cookie, mac1Of(message));
  secureWipe(cookie.data(), cookie.size());
  if (sealed) return sealed;
  return reply;
}

// --- PeerCookie ---

void PeerCookie::setPeerPublicKey(const PublicKey& peerPublic) {
  auto mac1Key = labelledKey(kLabelMac1, peerPublic);
  auto cookieKey = labelledKey(kLabelCookie, peerPublic);
  MutexLock lock(mu_);
  ready_ = mac1Key.ok() && cookieKey.ok();
  cookieReceived_.reset();
  secureWipe(cookie_.data(), cookie_.size());
  awaitingReply_ = false;
  if (!ready_) return;
  mac1Key_ = *mac1Key;
  cookieKey_ = *cookieKey;
}

Error PeerCookie::addMacs(std::span<std::uint8_t> message, Clock::TimePoint now) {
  if (!isHandshakeMessage(message)) return Error("macs: not a handshake message");
  MutexLock lock(mu_);
  if (!ready_) return Error("macs: no peer key");
  Mac mac1 = TRY(keyedBlake2s128(mac1Key_, {beforeMac1(message)}));
  std::memcpy(message.data() + message.size() - 32, mac1.data(), mac1.size());
  lastMac1_ = mac1;
  awaitingReply_ = true;

  Mac mac2{};
  if (cookieReceived_ && now - *cookieReceived_ < kCookieUseTime)
    mac2 = TRY(keyedBlake2s128(cookie_, {beforeMac2(message)}));
  std::memcpy(message.data() + message.size() - 16, mac2.data(), mac2.size());
  return {};
}

Error PeerCookie::consumeReply(const MessageCookieReply& reply, Clock::TimePoint now) {
  MutexLock lock(mu_);
  if (!ready_ || !awaitingReply_) return Error("cookie reply: none expected");
  Mac cookie;
  TRY(xaeadOpen(cookie, cookieKey_, reply.nonce, reply.encryptedCookie, lastMac1_));
  cookie_ = cookie;
  secureWipe(cookie.data(), cookie.size());
  cookieReceived_ = now;
  awaitingReply_ = false;
  return {};
}

}  // namespace wg
