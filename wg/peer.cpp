// A peer's lifecycle, configuration and keypair slots. Its sending is in send.cpp, its
// receiving (transport data and handshakes in both roles) in receive.cpp.

#include "wg/peer.h"

#include "wg/device.h"

namespace wg {

Peer::Peer(Device& device, const PublicKey& publicKey) : device_(device), publicKey_(publicKey) {
  cookie_.setPeerPublicKey(publicKey);
}

std::shared_ptr<Peer> Peer::create(Device& device, const PublicKey& publicKey) {
  std::shared_ptr<Peer> peer(new Peer(device, publicKey));
  uint64_t seed = 0;
  [[maybe_unused]] Error e = randomBytes({reinterpret_cast<uint8_t*>(&seed), sizeof seed});
  peer->jitterState_ = seed;
  // A callback that fires while the peer is being released finds nothing to act on.
  auto timer = [&q = *device.timers_, weak = std::weak_ptr<Peer>(peer)](void (Peer::*expired)()) {
    return q.create([weak, expired] {
      if (auto p = weak.lock()) (p.get()->*expired)();
    });
  };
  peer->retransmitHandshake_ = timer(&Peer::expiredRetransmitHandshake);
  peer->sendKeepalive_ = timer(&Peer::expiredSendKeepalive);
  peer->newHandshake_ = timer(&Peer::expiredNewHandshake);
  peer->zeroKeyMaterial_ = timer(&Peer::expiredZeroKeyMaterial);
  peer->persistentKeepaliveTimer_ = timer(&Peer::expiredPersistentKeepalive);
  return peer;
}

Peer::~Peer() {
  // Timers first: their callbacks use everything else.
  retransmitHandshake_.reset();
  sendKeepalive_.reset();
  newHandshake_.reset();
  zeroKeyMaterial_.reset();
  persistentKeepaliveTimer_.reset();
}

void Peer::setPresharedKey(const Key& key) {
  MutexLock lock(mu_);
  handshake_.setPresharedKey(key);
  presharedKey_ = key;
}

Key Peer::presharedKey() const {
  MutexLock lock(mu_);
  return presharedKey_;
}

void Peer::setEndpoint(const Endpoint& endpoint) {
  MutexLock lock(mu_);
  endpoint_ = endpoint;
}

Endpoint Peer::endpoint() const {
  MutexLock lock(mu_);
  return endpoint_;
}

bool Peer::setPersistentKeepalive(uint16_t seconds) {
  uint16_t old = persistentKeepalive_.exchange(seconds);
  if (seconds == 0) persistentKeepaliveTimer_->cancel();
  return old == 0 && seconds != 0;
}

void Peer::refreshStatics(const StaticIdentity& local, bool expireSessions) {
  MutexLock lock(mu_);
  dropHandshakeIndexLocked();
  handshake_.setStatics(local, publicKey_);
  handshake_.setPresharedKey(presharedKey_);
  lastInitiationSent_.reset();
  if (expireSessions) {
    if (keypairs_.current) keypairs_.current->markExhausted();
    if (keypairs_.next) keypairs_.next->markExhausted();
  }
}

void Peer::start() {
  MutexLock lock(mu_);
  if (running_.exchange(true)) return;
  handshakeAttempts_ = 0;
  needAnotherKeepalive_ = false;
  sentLastMinuteHandshake_ = false;
  lastInitiationSent_.reset();
}

void Peer::stop() {
  {
    MutexLock lock(mu_);
    running_ = false;
    zeroKeysLocked();
    staged_.clear();
  }
  // After the flag: a hook that armed a timer before it is undone here, later ones see it.
  cancelTimers();
}

// --- index and keypair bookkeeping (mu_ held) ---

void Peer::dropHandshakeIndexLocked() {
  if (handshakeIndex_) device_.indexes().release(handshakeIndex_);
  handshakeIndex_ = 0;
}

void Peer::retireKeypairLocked(std::shared_ptr<Keypair>& slot) {
  if (slot) device_.indexes().release(slot->localIndex());
  slot.reset();
}

void Peer::zeroKeysLocked() {
  retireKeypairLocked(keypairs_.previous);
  retireKeypairLocked(keypairs_.current);
  retireKeypairLocked(keypairs_.next);
  dropHandshakeIndexLocked();
  handshake_.clear();
}

void Peer::installKeypairLocked(std::shared_ptr<Keypair> keypair) {
  device_.indexes().setKeypair(keypair->localIndex(), keypair);
  handshakeIndex_ = 0;  // the index now names the keypair
  if (keypair->isInitiator()) {
    // An unconfirmed next was never used by the peer for sending to us in a way we could
    // confirm; it is the better fallback for packets still in flight.
    if (keypairs_.next) {
      retireKeypairLocked(keypairs_.previous);
      keypairs_.previous = std::move(keypairs_.next);
      keypairs_.next.reset();
      retireKeypairLocked(keypairs_.current);
    } else {
      retireKeypairLocked(keypairs_.previous);
      keypairs_.previous = std::move(keypairs_.current);
    }
    keypairs_.current = std::move(keypair);
  } else {
    // The responder must not send with it until the initiator has used it.
    retireKeypairLocked(keypairs_.next);
    keypairs_.next = std::move(keypair);
  }
}

}  // namespace wg
