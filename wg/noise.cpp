#include "wg/noise.h"

#include <cstring>
#include <mutex>

#include "wg/constants.h"

namespace wg {

namespace {

constexpr std::string_view kConstruction = "Noise_IKpsk2_25519_ChaChaPoly_BLAKE2s";
constexpr std::string_view kIdentifier = "WireGuard v1 zx2c4 Jason@zx2c4.com";

// C0 = HASH(construction) and H0 = HASH(C0 || identifier), the same for every handshake.
struct InitialChain {
  Key chainingKey;
  Hash hash{};
  Error error;
};

const InitialChain& initialChain() {
  static InitialChain chain;
  static std::once_flag once;
  std::call_once(once, [] {
    auto c0 = blake2s({bytesOf(kConstruction)});
    if (!c0) {
      chain.error = c0.error();
      return;
    }
    auto h0 = blake2s({*c0, bytesOf(kIdentifier)});
    if (!h0) {
      chain.error = h0.error();
      return;
    }
    chain.chainingKey = Key(*c0);
    chain.hash = *h0;
  });
  return chain;
}

// h = HASH(h || data)
Error mixHash(Hash& h, ByteView data) {
  h = TRY(blake2s({h, data}));
  return {};
}

// The common start of both roles: the chain after the responder's static key and the
// initiator's ephemeral have been mixed in.
Error beginChain(Key& c, Hash& h, const PublicKey& responderStatic,
                 const PublicKey& initiatorEphemeral) {
  const InitialChain& initial = initialChain();
  if (initial.error) return initial.error;
  c = initial.chainingKey;
  h = initial.hash;
  TRY(mixHash(h, responderStatic));
  TRY(kdf1(c, c, initiatorEphemeral));
  TRY(mixHash(h, initiatorEphemeral));
  return {};
}

// c = KDF1(c, DH(priv, pub))
Error mixDh(Key& c, const Key& priv, const PublicKey& pub) {
  Key shared = TRY(x25519(priv, pub));
  return kdf1(c, c, shared);
}

}  // namespace

Result<StaticIdentity> StaticIdentity::fromPrivateKey(const Key& privateKey) {
  StaticIdentity identity;
  if (privateKey.isZero()) return identity;
  identity.privateKey = privateKey;
  identity.publicKey = TRY(derivePublicKey(privateKey));
  identity.present = true;
  return identity;
}

Result<DecryptedInitiation> decryptInitiation(const StaticIdentity& local,
                                              const MessageInitiation& message) {
  if (!local.present) return Error("handshake: no private key");
  DecryptedInitiation out;
  out.message = message;
  const PublicKey ephemeral = message.ephemeral;
  TRY(beginChain(out.chainingKey, out.hash, local.publicKey, ephemeral));
  Key key;
  {
    Key shared = TRY(x25519(local.privateKey, ephemeral));
    TRY(kdf2(out.chainingKey, key, out.chainingKey, shared));
  }
  TRY(aeadOpen(out.initiatorStatic, key, 0, message.encryptedStatic, out.hash));
  TRY(mixHash(out.hash, message.encryptedStatic));
  return out;
}

void Handshake::setStatics(const StaticIdentity& local, const PublicKey& remoteStatic) {
  clear();
  if (remoteStatic != remoteStatic_) {
    // Another peer: the replay memory belonged to the old one.
    greatestTimestamp_ = {};
    lastInitiationConsumed_.reset();
  }
  remoteStatic_ = remoteStatic;
  staticStatic_.wipe();
  staticStaticValid_ = false;
  if (!local.present) return;
  auto shared = x25519(local.privateKey, remoteStatic);
  if (!shared) return;
  staticStatic_ = *shared;
  staticStaticValid_ = true;
}

void Handshake::clear() {
  state_ = HandshakeState::zeroed;
  chainingKey_.wipe();
  secureWipe(hash_.data(), hash_.size());
  localEphemeral_.wipe();
  remoteEphemeral_ = {};
  localIndex_ = 0;
  remoteIndex_ = 0;
}

Result<MessageInitiation> Handshake::createInitiation(
    const StaticIdentity& local, std::uint32_t senderIndex,
    std::chrono::system_clock::time_point wallNow) {
  Key ephemeral = TRY(generatePrivateKey());
  return createInitiationWith(local, senderIndex, ephemeral, tai64n(wallNow));
}

Result<MessageInitiation> Handshake::createInitiationWith(const StaticIdentity& local,
                                                          std::uint32_t senderIndex,
                                                          const Key& ephemeralPrivate,
                                                          const Tai64n& timestamp) {
  if (!local.present) return Error("handshake: no private key");
  if (!staticStaticValid_) return Error("handshake: peer key unusable");

  MessageInitiation message{};
  message.type = static_cast<std::uint32_t>(MessageType::initiation);
  message.senderIndex = senderIndex;
  const PublicKey ephemeralPublic = TRY(derivePublicKey(ephemeralPrivate));
  message.ephemeral = ephemeralPublic;

  Key c, key;
  Hash h;
  TRY(beginChain(c, h, remoteStatic_, ephemeralPublic));
  {
    Key shared = TRY(x25519(ephemeralPrivate, remoteStatic_));
    TRY(kdf2(c, key, c, shared));
  }
  TRY(aeadSeal(message.encryptedStatic, key, 0, local.publicKey, h));
  TRY(mixHash(h, message.encryptedStatic));
  TRY(kdf2(c, key, c, staticStatic_));
  TRY(aeadSeal(message.encryptedTimestamp, key, 0, timestamp, h));
  TRY(mixHash(h, message.encryptedTimestamp));

  clear();
  state_ = HandshakeState::initiationCreated;
  chainingKey_ = c;
  hash_ = h;
  localEphemeral_ = ephemeralPrivate;
  localIndex_ = senderIndex;
  return message;
}

Error Handshake::consumeInitiation(const DecryptedInitiation& decrypted, Clock::TimePoint now) {
  if (!staticStaticValid_) return Error("handshake: peer key unusable");
  if (decrypted.initiatorStatic != remoteStatic_) return Error("handshake: not this peer");

  Key c, key;
  Hash h = decrypted.hash;
  TRY(kdf2(c, key, decrypted.chainingKey, staticStatic_));
  Tai64n timestamp;
  TRY(aeadOpen(timestamp, key, 0, decrypted.message.encryptedTimestamp, h));
  TRY(mixHash(h, decrypted.message.encryptedTimestamp));

  if (!tai64nAfter(timestamp, greatestTimestamp_)) return Error("handshake: replayed initiation");
  if (lastInitiationConsumed_ && now - *lastInitiationConsumed_ < kHandshakeInitiationRate)
    return Error("handshake: initiations too frequent");

  // The index of a handshake we may have had in progress stays until createResponse
  // replaces it, so the device can still find and release it.
  const std::uint32_t previousLocalIndex = localIndex_;
  clear();
  localIndex_ = previousLocalIndex;
  greatestTimestamp_ = timestamp;
  lastInitiationConsumed_ = now;
  state_ = HandshakeState::initiationConsumed;
  chainingKey_ = c;
  hash_ = h;
  remoteEphemeral_ = decrypted.message.ephemeral;
  remoteIndex_ = decrypted.message.senderIndex;
  return {};
}

Result<MessageResponse> Handshake::createResponse(std::uint32_t senderIndex) {
  Key ephemeral = TRY(generatePrivateKey());
  return createResponseWith(senderIndex, ephemeral);
}

Result<MessageResponse> Handshake::createResponseWith(std::uint32_t senderIndex,
                                                      const Key& ephemeralPrivate) {
  if (state_ != HandshakeState::initiationConsumed)
    return Error("handshake: no initiation to answer");

  MessageResponse message{};
  message.type = static_cast<std::uint32_t>(MessageType::response);
  message.senderIndex = senderIndex;
  message.receiverIndex = remoteIndex_;
  const PublicKey ephemeralPublic = TRY(derivePublicKey(ephemeralPrivate));
  message.ephemeral = ephemeralPublic;

  Key c = chainingKey_, tau, key;
  Hash h = hash_;
  TRY(kdf1(c, c, ephemeralPublic));
  TRY(mixHash(h, ephemeralPublic));
  TRY(mixDh(c, ephemeralPrivate, remoteEphemeral_));
  TRY(mixDh(c, ephemeralPrivate, remoteStatic_));
  TRY(kdf3(c, tau, key, c, presharedKey_));
  TRY(mixHash(h, tau));
  TRY(aeadSeal(message.encryptedNothing, key, 0, {}, h));
  TRY(mixHash(h, message.encryptedNothing));

  state_ = HandshakeState::responseCreated;
  chainingKey_ = c;
  hash_ = h;
  remoteEphemeral_ = {};
  localIndex_ = senderIndex;
  return message;
}

Error Handshake::consumeResponse(const StaticIdentity& local, const MessageResponse& message) {
  if (state_ != HandshakeState::initiationCreated || message.receiverIndex != localIndex_)
    return Error("handshake: unexpected response");
  if (!local.present) return Error("handshake: no private key");

  const PublicKey ephemeral = message.ephemeral;
  Key c = chainingKey_, tau, key;
  Hash h = hash_;
  TRY(kdf1(c, c, ephemeral));
  TRY(mixHash(h, ephemeral));
  TRY(mixDh(c, localEphemeral_, ephemeral));
  TRY(mixDh(c, local.privateKey, ephemeral));
  TRY(kdf3(c, tau, key, c, presharedKey_));
  TRY(mixHash(h, tau));
  std::array<std::uint8_t, 0> nothing;
  TRY(aeadOpen(nothing, key, 0, message.encryptedNothing, h));
  TRY(mixHash(h, message.encryptedNothing));

  state_ = HandshakeState::responseConsumed;
  chainingKey_ = c;
  hash_ = h;
  localEphemeral_.wipe();
  remoteEphemeral_ = ephemeral;
  remoteIndex_ = message.senderIndex;
  return {};
}

Result<std::shared_ptr<Keypair>> Handshake::beginSession(Clock::TimePoint now) {
  const bool initiator = state_ == HandshakeState::responseConsumed;
  if (!initiator && state_ != HandshakeState::responseCreated)
    return Error("handshake: not complete");
  Key first, second;
  TRY(kdf2(first, second, chainingKey_, {}));
  // The first key carries initiator-to-responder traffic.
  auto keypair =
      TRY(initiator ? Keypair::create(first, second, localIndex_, remoteIndex_, true, now)
                    : Keypair::create(second, first, localIndex_, remoteIndex_, false, now));
  clear();
  return keypair;
}

}  // namespace wg
