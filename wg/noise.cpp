/*
 * Runs a WireGuard handshake by folding public keys, Diffie-Hellman results and ciphertexts into a
 * chaining key and a running hash, which both sides must update in exactly the same order. The
 * initiator goes through initiate and takeResponse, the responder through decryptInitiation,
 * consumeInitiation and respond, and both finish in beginSession, which turns the last chaining
 * key into transport keys. Those steps work on locals and store their results only after the last
 * call that can fail. Member forms of the draft-based steps take a draft, run the step on it and
 * commit it, while a generation counter rejects drafts that have gone stale.
 */
#include "wg/noise.h"

#include <cstring>
#include <mutex>

#include "wg/constants.h"

namespace wg {

namespace {

// Both strings are hashed byte for byte into the starting state, so changing a single character
// makes every handshake with other implementations fail.
constexpr std::string_view kConstruction = "Noise_IKpsk2_25519_ChaChaPoly_BLAKE2s";
constexpr std::string_view kIdentifier = "WireGuard v1 zx2c4 Jason@zx2c4.com";

// C0 = HASH(construction) and H0 = HASH(C0 || identifier), the same for every handshake.
struct InitialChain {
  Key chainingKey;
  Hash hash{};
  // Set when a hash failed; the other two fields must not be used then, so beginChain checks this
  // first.
  Error error;
};

const InitialChain& initialChain() {
  static InitialChain chain;
  static std::once_flag once;
  // The lambda returns normally even on failure, so the flag counts as done: an error is kept for
  // the life of the process and not retried.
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
  // The responder's static key goes in although no message carries it in the clear: the initiator
  // must know it beforehand, and a wrong one gives a different hash, so the first tag fails.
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
  // A zero key is a success with present still false, not an error; callers have to look at
  // present.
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
    // Equals the initiator's DH(ephemeral private, responder static) in initiate, so both sides
    // reach the same key without having exchanged it.
    Key shared = TRY(x25519(local.privateKey, ephemeral));
    TRY(kdf2(out.chainingKey, key, out.chainingKey, shared));
  }
  // The hash so far is the associated data, so the tag also covers all that was mixed in before.
  // The ciphertext must be mixed in after opening, as the sender did after sealing. Nonce 0 is
  // used throughout because each derived key seals just one message.
  TRY(aeadOpen(out.initiatorStatic, key, 0, message.encryptedStatic, out.hash));
  TRY(mixHash(out.hash, message.encryptedStatic));
  return out;
}

// Touches only the per-handshake fields; the statics, preshared key and replay memory must
// survive, since initiate and consumeInitiation call this in the middle of their work.
void Handshake::Fields::clearHandshake() {
  state = HandshakeState::zeroed;
  chainingKey.wipe();
  secureWipe(hash.data(), hash.size());
  localEphemeral.wipe();
  remoteEphemeral = {};
  localIndex = 0;
  remoteIndex = 0;
}

void Handshake::setStatics(const StaticIdentity& local, const PublicKey& remoteStatic) {
  // Also bumps the generation, so a draft made with the old statics can no longer be committed
  // over the new ones.
  clear();
  if (remoteStatic != f_.remoteStatic) {
    // Another peer: the replay memory belonged to the old one.
    f_.greatestTimestamp = {};
    f_.lastInitiationConsumed.reset();
  }
  f_.remoteStatic = remoteStatic;
  f_.staticStatic.wipe();
  f_.staticStaticValid = false;
  if (!local.present) return;
  // On failure staticStaticValid stays false, which is what initiate and consumeInitiation test
  // before using the shared secret.
  auto shared = x25519(local.privateKey, remoteStatic);
  if (!shared) return;
  f_.staticStatic = *shared;
  f_.staticStaticValid = true;
}

void Handshake::clear() {
  f_.clearHandshake();
  changed();
}

Handshake::Draft Handshake::draft() const { return Draft(f_, generation_); }

bool Handshake::commit(Draft&& draft) {
  // For example, a draft taken at generation 5 is refused if setPresharedKey has since made it 6.
  // The check matters because the assignment below replaces all fields, the long-lived ones
  // included, and would undo that change.
  if (draft.generation_ != generation_) return false;
  f_ = draft.fields_;
  // Makes any other draft taken from the same generation stale, so only one of them can win.
  changed();
  return true;
}

Result<MessageInitiation> Handshake::createInitiation(
    const StaticIdentity& local, std::uint32_t senderIndex,
    std::chrono::system_clock::time_point wallNow) {
  Key ephemeral = TRY(generatePrivateKey());
  return createInitiationWith(local, senderIndex, ephemeral, tai64n(wallNow));
}

Result<MessageInitiation> Handshake::createInitiation(
    Draft& draft, const StaticIdentity& local, std::uint32_t senderIndex,
    std::chrono::system_clock::time_point wallNow) {
  Key ephemeral = TRY(generatePrivateKey());
  return initiate(draft.fields_, local, senderIndex, ephemeral, tai64n(wallNow));
}

Result<MessageInitiation> Handshake::createInitiationWith(const StaticIdentity& local,
                                                          std::uint32_t senderIndex,
                                                          const Key& ephemeralPrivate,
                                                          const Tai64n& timestamp) {
  Draft d = draft();
  auto message = TRY(initiate(d.fields_, local, senderIndex, ephemeralPrivate, timestamp));
  // The result can be ignored: the lock is held from draft() to here, so the generation cannot
  // have moved.
  commit(std::move(d));
  return message;
}

Result<MessageInitiation> Handshake::initiate(Fields& f, const StaticIdentity& local,
                                              std::uint32_t senderIndex,
                                              const Key& ephemeralPrivate,
                                              const Tai64n& timestamp) {
  if (!local.present) return Error("handshake: no private key");
  if (!f.staticStaticValid) return Error("handshake: peer key unusable");

  MessageInitiation message{};
  message.type = static_cast<std::uint32_t>(MessageType::initiation);
  message.senderIndex = senderIndex;
  const PublicKey ephemeralPublic = TRY(derivePublicKey(ephemeralPrivate));
  message.ephemeral = ephemeralPublic;

  Key c, key;
  Hash h;
  TRY(beginChain(c, h, f.remoteStatic, ephemeralPublic));
  {
    Key shared = TRY(x25519(ephemeralPrivate, f.remoteStatic));
    TRY(kdf2(c, key, c, shared));
  }
  TRY(aeadSeal(message.encryptedStatic, key, 0, local.publicKey, h));
  TRY(mixHash(h, message.encryptedStatic));
  // The precomputed static-static secret ties the timestamp's key to the initiator's static
  // private key, so only its holder (or the responder) can produce a valid timestamp.
  TRY(kdf2(c, key, c, f.staticStatic));
  TRY(aeadSeal(message.encryptedTimestamp, key, 0, timestamp, h));
  TRY(mixHash(h, message.encryptedTimestamp));

  // Comes after the last fallible call, so a failed attempt leaves the previous handshake intact,
  // and before the assignments, which it would otherwise erase.
  f.clearHandshake();
  f.state = HandshakeState::initiationCreated;
  f.chainingKey = c;
  f.hash = h;
  // Kept because takeResponse needs it for its first DH; the responder has no such need and never
  // stores its own.
  f.localEphemeral = ephemeralPrivate;
  f.localIndex = senderIndex;
  return message;
}

Error Handshake::consumeInitiation(const DecryptedInitiation& decrypted, Clock::TimePoint now) {
  if (!f_.staticStaticValid) return Error("handshake: peer key unusable");
  if (decrypted.initiatorStatic != f_.remoteStatic) return Error("handshake: not this peer");

  Key c, key;
  Hash h = decrypted.hash;
  TRY(kdf2(c, key, decrypted.chainingKey, f_.staticStatic));
  Tai64n timestamp;
  TRY(aeadOpen(timestamp, key, 0, decrypted.message.encryptedTimestamp, h));
  TRY(mixHash(h, decrypted.message.encryptedTimestamp));

  // Checked only after the tag has verified, so a forged message cannot influence the replay
  // memory. An equal timestamp is refused too, which stops an exact repeat.
  if (!tai64nAfter(timestamp, f_.greatestTimestamp)) return Error("handshake: replayed initiation");
  // A refused initiation updates neither the time nor the greatest timestamp, so repeated attempts
  // do not extend the wait. One arriving exactly kHandshakeInitiationRate after the last accepted
  // one passes.
  if (f_.lastInitiationConsumed && now - *f_.lastInitiationConsumed < kHandshakeInitiationRate)
    return Error("handshake: initiations too frequent");

  // The index of a handshake we may have had in progress stays until createResponse
  // replaces it, so the device can still find and release it.
  const std::uint32_t previousLocalIndex = f_.localIndex;
  f_.clearHandshake();
  f_.localIndex = previousLocalIndex;
  f_.greatestTimestamp = timestamp;
  f_.lastInitiationConsumed = now;
  f_.state = HandshakeState::initiationConsumed;
  f_.chainingKey = c;
  f_.hash = h;
  f_.remoteEphemeral = decrypted.message.ephemeral;
  f_.remoteIndex = decrypted.message.senderIndex;
  changed();
  return {};
}

Result<MessageResponse> Handshake::createResponse(std::uint32_t senderIndex) {
  Key ephemeral = TRY(generatePrivateKey());
  return createResponseWith(senderIndex, ephemeral);
}

Result<MessageResponse> Handshake::createResponse(Draft& draft, std::uint32_t senderIndex) {
  Key ephemeral = TRY(generatePrivateKey());
  return respond(draft.fields_, senderIndex, ephemeral);
}

Result<MessageResponse> Handshake::createResponseWith(std::uint32_t senderIndex,
                                                      const Key& ephemeralPrivate) {
  Draft d = draft();
  auto message = TRY(respond(d.fields_, senderIndex, ephemeralPrivate));
  commit(std::move(d));
  return message;
}

Result<MessageResponse> Handshake::respond(Fields& f, std::uint32_t senderIndex,
                                           const Key& ephemeralPrivate) {
  if (f.state != HandshakeState::initiationConsumed)
    return Error("handshake: no initiation to answer");

  MessageResponse message{};
  message.type = static_cast<std::uint32_t>(MessageType::response);
  message.senderIndex = senderIndex;
  message.receiverIndex = f.remoteIndex;
  const PublicKey ephemeralPublic = TRY(derivePublicKey(ephemeralPrivate));
  message.ephemeral = ephemeralPublic;

  Key c = f.chainingKey, tau, key;
  Hash h = f.hash;
  TRY(kdf1(c, c, ephemeralPublic));
  TRY(mixHash(h, ephemeralPublic));
  // Ephemeral-ephemeral first, then this ephemeral with the initiator's static key; takeResponse
  // does the same two with the private halves swapped, and the order must match.
  TRY(mixDh(c, ephemeralPrivate, f.remoteEphemeral));
  TRY(mixDh(c, ephemeralPrivate, f.remoteStatic));
  // One call yields the next chaining key, tau for the hash and the sealing key, so a differing
  // preshared key changes all three and the tag below fails at the other end.
  TRY(kdf3(c, tau, key, c, f.presharedKey));
  TRY(mixHash(h, tau));
  TRY(aeadSeal(message.encryptedNothing, key, 0, {}, h));
  TRY(mixHash(h, message.encryptedNothing));

  f.state = HandshakeState::responseCreated;
  f.chainingKey = c;
  f.hash = h;
  f.remoteEphemeral = {};
  f.localIndex = senderIndex;
  return message;
}

Error Handshake::consumeResponse(const StaticIdentity& local, const MessageResponse& message) {
  Draft d = draft();
  // A failure returns before commit, so the generation stays put and the initiation can still be
  // completed by a later, valid response.
  TRY(takeResponse(d.fields_, local, message));
  commit(std::move(d));
  return {};
}

Error Handshake::consumeResponse(Draft& draft, const StaticIdentity& local,
                                 const MessageResponse& message) {
  return takeResponse(draft.fields_, local, message);
}

Error Handshake::takeResponse(Fields& f, const StaticIdentity& local,
                              const MessageResponse& message) {
  // The index alone is not enough: after consumeInitiation localIndex may still be that of an
  // abandoned initiation, and in the zeroed state it is 0, which a message could carry.
  if (f.state != HandshakeState::initiationCreated || message.receiverIndex != f.localIndex)
    return Error("handshake: unexpected response");
  if (!local.present) return Error("handshake: no private key");

  const PublicKey ephemeral = message.ephemeral;
  Key c = f.chainingKey, tau, key;
  Hash h = f.hash;
  TRY(kdf1(c, c, ephemeral));
  TRY(mixHash(h, ephemeral));
  TRY(mixDh(c, f.localEphemeral, ephemeral));
  TRY(mixDh(c, local.privateKey, ephemeral));
  TRY(kdf3(c, tau, key, c, f.presharedKey));
  TRY(mixHash(h, tau));
  // There is no plaintext; opening serves only to verify the tag, which proves that the responder
  // derived the same key and hash.
  std::array<std::uint8_t, 0> nothing;
  TRY(aeadOpen(nothing, key, 0, message.encryptedNothing, h));
  TRY(mixHash(h, message.encryptedNothing));

  f.state = HandshakeState::responseConsumed;
  f.chainingKey = c;
  f.hash = h;
  f.localEphemeral.wipe();
  f.remoteEphemeral = ephemeral;
  // The initiator first learns the responder's index here; beginSession passes it on to the
  // keypair.
  f.remoteIndex = message.senderIndex;
  return {};
}

Result<std::shared_ptr<Keypair>> Handshake::beginSession(Clock::TimePoint now) {
  const bool initiator = f_.state == HandshakeState::responseConsumed;
  if (!initiator && f_.state != HandshakeState::responseCreated)
    return Error("handshake: not complete");
  Key first, second;
  // Both sides hold the same chaining key and so derive the same pair; the responder passes them
  // swapped, so that each side's sending key is the other's receiving key.
  TRY(kdf2(first, second, f_.chainingKey, {}));
  // The first key carries initiator-to-responder traffic.
  auto keypair =
      TRY(initiator ? Keypair::create(first, second, f_.localIndex, f_.remoteIndex, true, now)
                    : Keypair::create(second, first, f_.localIndex, f_.remoteIndex, false, now));
  // Must follow the keypair's creation, as it zeroes the indexes and chaining key used there. If
  // creation fails, the completed handshake is still in place.
  clear();
  return keypair;
}

}  // namespace wg
