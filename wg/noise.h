#pragma once
// The Noise_IKpsk2_25519_ChaChaPoly_BLAKE2s handshake in both roles.
//
//   initiator                                responder
//   createInitiation        -- initiation -->  decryptInitiation (learns the peer's static key)
//                                              consumeInitiation (on that peer's Handshake)
//   consumeResponse          <-- response --  createResponse
//   beginSession                               beginSession
//
// A Handshake holds one peer's half of the exchange. It has no lock of its own: the device
// keeps it under that peer's lock and calls every member with the lock held. Each step checks
// the state, computes on locals and changes the Handshake only when it succeeds, so a
// rejected message leaves everything as it was. Secrets are wiped as soon as they are
// spent. mac1/mac2 are not written or checked here (see cookie.h).
//
// Indexes: the device allocates each local index and passes it in. localIndex() is the index
// of the message made last (initiation or response); a later create* replaces it, and
// beginSession hands it to the keypair, so the device re-points its index table each time.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>

#include "base/clock.h"
#include "base/error.h"
#include "wg/crypto.h"
#include "wg/keypair.h"
#include "wg/messages.h"
#include "wg/tai64n.h"

namespace wg {

// The device's own static key pair; present is false while no private key is set.
struct StaticIdentity {
  Key privateKey;
  PublicKey publicKey{};
  bool present = false;

  // Derives the public key. An all-zero private key gives an identity that is not present
  // (that is how the configuration protocol removes the key).
  static Result<StaticIdentity> fromPrivateKey(const Key& privateKey);
};

enum class HandshakeState {
  zeroed,
  initiationCreated,   // initiator: waiting for the response
  initiationConsumed,  // responder: ready to create the response
  responseCreated,     // responder: ready to begin the session
  responseConsumed,    // initiator: ready to begin the session
};

// What a responder learns from an initiation before it knows which peer sent it: the
// sender's static key (to find the peer) and the state to finish the message with.
struct DecryptedInitiation {
  PublicKey initiatorStatic{};
  MessageInitiation message{};
  Key chainingKey;
  Hash hash{};
};

// First half of consuming an initiation (the message's size, type and mac1 checked by the
// caller): recomputes the chain with the local private key and decrypts the sender's static
// key. Needs no peer and no lock other than whatever protects local. Fails when local has no
// key, the ephemeral is a low-order point or the static key does not decrypt.
Result<DecryptedInitiation> decryptInitiation(const StaticIdentity& local,
                                              const MessageInitiation& message);

class Handshake {
 public:
  Handshake() = default;
  Handshake(const Handshake&) = delete;
  Handshake& operator=(const Handshake&) = delete;
  ~Handshake() { clear(); }

  // Sets the peer's static key and precomputes DH(local, remote), clearing any handshake in
  // progress. Call again whenever the local private key changes. When local has no key or the
  // DH is zero (a low-order peer key) the handshake is unusable: every step then fails.
  void setStatics(const StaticIdentity& local, const PublicKey& remoteStatic);
  // An all-zero key means no preshared key.
  void setPresharedKey(const Key& presharedKey) {
    f_.presharedKey = presharedKey;
    changed();
  }

  const PublicKey& remoteStatic() const { return f_.remoteStatic; }
  bool usable() const { return f_.staticStaticValid; }
  HandshakeState state() const { return f_.state; }
  std::uint32_t localIndex() const { return f_.localIndex; }
  std::uint32_t remoteIndex() const { return f_.remoteIndex; }
  // The handshake hash so far.
  const Hash& hash() const { return f_.hash; }

  // Back to zeroed: wipes keys and hash. Keeps the statics, the preshared key and the replay
  // memory of initiations (greatest timestamp, time of the last one accepted).
  void clear();

  // Initiator: a new initiation to the peer (macs zero), replacing any handshake in
  // progress. Uses a fresh ephemeral key and the timestamp of wallNow.
  Result<MessageInitiation> createInitiation(const StaticIdentity& local, std::uint32_t senderIndex,
                                             std::chrono::system_clock::time_point wallNow);
  // Initiator: the response to the initiation in progress (state initiationCreated and
  // receiverIndex == localIndex()). Fails on a wrong state or index, a low-order ephemeral
  // or a tag that does not verify (which also catches a wrong preshared key).
  Error consumeResponse(const StaticIdentity& local, const MessageResponse& message);

  // Responder: finishes an initiation from this peer (decrypted.initiatorStatic must be
  // remoteStatic()). Rejects a timestamp not greater than the greatest accepted so far
  // (replay) and an initiation sooner than kHandshakeInitiationRate after the last accepted
  // one (flood). On success any handshake in progress is replaced.
  Error consumeInitiation(const DecryptedInitiation& decrypted, Clock::TimePoint now);
  // Responder: the response (macs zero) to the consumed initiation.
  Result<MessageResponse> createResponse(std::uint32_t senderIndex);

  // Both: derives the transport keypair once the handshake is complete (responseCreated or
  // responseConsumed) and clears the handshake. The keypair takes over localIndex().
  Result<std::shared_ptr<Keypair>> beginSession(Clock::TimePoint now);

  // The steps with Diffie-Hellman work, for a caller that holds a lock around the Handshake
  // and wants to drop it meanwhile: draft() (locked) copies the state, the step runs on the
  // draft (unlocked; same contract as the member form above), and commit() (locked) installs
  // the result, unless the Handshake changed in between: then it returns false and nothing
  // changes.
  class Draft;
  Draft draft() const;
  bool commit(Draft&& draft);
  static Result<MessageInitiation> createInitiation(Draft& draft, const StaticIdentity& local,
                                                    std::uint32_t senderIndex,
                                                    std::chrono::system_clock::time_point wallNow);
  static Result<MessageResponse> createResponse(Draft& draft, std::uint32_t senderIndex);
  static Error consumeResponse(Draft& draft, const StaticIdentity& local,
                               const MessageResponse& message);

  // Deterministic forms with a given ephemeral private key and timestamp, for known-answer
  // tests; the forms above call these with fresh values.
  Result<MessageInitiation> createInitiationWith(const StaticIdentity& local,
                                                 std::uint32_t senderIndex,
                                                 const Key& ephemeralPrivate,
                                                 const Tai64n& timestamp);
  Result<MessageResponse> createResponseWith(std::uint32_t senderIndex,
                                             const Key& ephemeralPrivate);

 private:
  struct Fields {
    Fields() = default;
    Fields(const Fields&) = default;
    Fields& operator=(const Fields&) = default;
    ~Fields() { secureWipe(hash.data(), hash.size()); }
    void clearHandshake();

    // Long-lived, per peer.
    PublicKey remoteStatic{};
    Key staticStatic;
    bool staticStaticValid = false;
    Key presharedKey;
    Tai64n greatestTimestamp{};
    std::optional<Clock::TimePoint> lastInitiationConsumed;

    // Per handshake.
    HandshakeState state = HandshakeState::zeroed;
    Key chainingKey;
    Hash hash{};
    Key localEphemeral;
    PublicKey remoteEphemeral{};
    std::uint32_t localIndex = 0;
    std::uint32_t remoteIndex = 0;
  };

  // The steps themselves, on a copy of the fields.
  static Result<MessageInitiation> initiate(Fields& f, const StaticIdentity& local,
                                            std::uint32_t senderIndex, const Key& ephemeralPrivate,
                                            const Tai64n& timestamp);
  static Result<MessageResponse> respond(Fields& f, std::uint32_t senderIndex,
                                         const Key& ephemeralPrivate);
  static Error takeResponse(Fields& f, const StaticIdentity& local, const MessageResponse& message);
  void changed() { ++generation_; }

  Fields f_;
  std::uint64_t generation_ = 0;  // bumped on every change, so a stale draft is refused

 public:
  // A copy of a Handshake's state for one of the steps above done without its lock.
  class Draft {
   public:
    Draft(Draft&&) = default;
    Draft& operator=(Draft&&) = default;
    // The index of the message the step made. It is not part of the handshake's hash, so
    // the caller may choose it after the step (and then put it into the message too).
    void setLocalIndex(std::uint32_t index) { fields_.localIndex = index; }

   private:
    friend class Handshake;
    Draft(const Fields& fields, std::uint64_t generation)
        : fields_(fields), generation_(generation) {}
    Fields fields_;
    std::uint64_t generation_;
  };
};

}  // namespace wg
