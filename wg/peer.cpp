// A peer's sessions: handshakes in both roles, keypair rotation, staging, sending and the
// checks on received transport data.

#include "wg/peer.h"

#include <algorithm>
#include <cstring>

#include "wg/device.h"

namespace wg {

namespace {

int64_t wallNanos(std::chrono::system_clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
}

bool usable(const std::shared_ptr<Keypair>& kp, Clock::TimePoint now) {
  return kp && !kp->sendingExpired(now);
}

// The inner packet's own length, when it is a well-formed IPv4 or IPv6 packet that fits.
std::optional<size_t> innerLength(std::span<const uint8_t> p) {
  if (p.empty()) return std::nullopt;
  switch (p[0] >> 4) {
    case 4: {
      if (p.size() < 20) return std::nullopt;
      size_t total = static_cast<size_t>(p[2]) << 8 | p[3];
      if (total < 20 || total > p.size()) return std::nullopt;
      return total;
    }
    case 6: {
      if (p.size() < 40) return std::nullopt;
      size_t total = (static_cast<size_t>(p[4]) << 8 | p[5]) + 40;
      if (total > p.size()) return std::nullopt;
      return total;
    }
  }
  return std::nullopt;
}

}  // namespace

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
  std::lock_guard lock(mu_);
  handshake_.setPresharedKey(key);
  presharedKey_ = key;
}

Key Peer::presharedKey() const {
  std::lock_guard lock(mu_);
  return presharedKey_;
}

void Peer::setEndpoint(const Endpoint& endpoint) {
  std::lock_guard lock(mu_);
  endpoint_ = endpoint;
}

Endpoint Peer::endpoint() const {
  std::lock_guard lock(mu_);
  return endpoint_;
}

bool Peer::setPersistentKeepalive(uint16_t seconds) {
  uint16_t old = persistentKeepalive_.exchange(seconds);
  if (seconds == 0) persistentKeepaliveTimer_->cancel();
  return old == 0 && seconds != 0;
}

void Peer::refreshStatics(const StaticIdentity& local, bool expireSessions) {
  std::lock_guard lock(mu_);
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
  std::lock_guard lock(mu_);
  if (running_.exchange(true)) return;
  handshakeAttempts_ = 0;
  needAnotherKeepalive_ = false;
  sentLastMinuteHandshake_ = false;
  lastInitiationSent_.reset();
}

void Peer::stop() {
  {
    std::lock_guard lock(mu_);
    running_ = false;
    zeroKeysLocked();
    staged_.clear();
  }
  // After the flag: a hook that armed a timer before it is undone here, later ones see it.
  cancelTimers();
}

// --- index and keypair bookkeeping (mu_ held) ---

void Peer::dropHandshakeIndexLocked() {
  if (handshakeIndex_) device_.releaseIndex(handshakeIndex_);
  handshakeIndex_ = 0;
}

void Peer::retireKeypairLocked(std::shared_ptr<Keypair>& slot) {
  if (slot) device_.releaseIndex(slot->localIndex());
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
  device_.setIndexKeypair(keypair->localIndex(), keypair);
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

// --- sending ---

void Peer::sendBuffers(std::span<const std::span<const uint8_t>> bufs, const Endpoint& to,
                       uint64_t bytes) {
  if (!to.isValid()) return;
  if (Error e = device_.send(bufs, to)) {
    device_.log().verbosef("peer send: %s", e.text().c_str());
    return;
  }
  txBytes_ += bytes;
}

void Peer::stageLocked(std::span<const uint8_t> packet) {
  if (staged_.size() >= kMaxStagedPackets) staged_.pop_front();
  staged_.emplace_back(packet.begin(), packet.end());
}

void Peer::sendPackets(OutboundJob& job, AeadCipher& cipher) {
  const size_t n = job.buffers.size();
  if (!running_.load() || n == 0) return;
  const auto now = device_.clock().now();
  std::shared_ptr<Keypair> kp;
  Keypair::CounterRange counters;
  {
    std::lock_guard lock(mu_);
    if (staged_.empty() && usable(keypairs_.current, now)) {
      kp = keypairs_.current;
      job.to = endpoint_;
      // Taken here, in the order the tun gave the packets, however the workers finish.
      counters = kp->reserveCounters(n);
    }
    // Without a session, or past its last counter: kept for the next one.
    for (size_t i = counters.count; i < n; ++i)
      stageLocked(job.buffers[i].subspan(kMessageTransportHeaderSize, job.sizes[i]));
  }
  if (counters.count > 0) {
    job.buffers.resize(counters.count);
    job.sizes.resize(counters.count);
    job.peer = shared_from_this();
    job.keypair = std::move(kp);
    job.firstCounter = counters.first;
    job.mtu = device_.mtu();
    job.gate->hold(job.batch);
    outbound_.push(job);
    device_.cryptoPool_->submit(job, cipher);
  }
  if (counters.count < n) flushStaged();
}

void OutboundJob::process(AeadCipher& cipher) {
  if (keypair->keySending(cipher)) {
    std::fill(sizes.begin(), sizes.end(), 0);
    return;
  }
  for (size_t i = 0; i < buffers.size(); ++i) {
    size_t padded = paddedLength(sizes[i], mtu);
    auto body = buffers[i].subspan(kMessageTransportHeaderSize, sizes[i]);
    auto sealed = keypair->sealReserved(cipher, firstCounter + i, body, padded, buffers[i]);
    sizes[i] = sealed ? *sealed : 0;
  }
}

void OutboundJob::complete() {
  std::shared_ptr<Peer> keep = peer;
  keep->outbound_.finish(*this);
}

void OutboundJob::deliver() {
  peer->deliverOutbound(*this);
  // Released here rather than at reuse, so a removed peer and its keys go with the batch.
  peer.reset();
  keypair.reset();
  gate->release(batch);
}

void Peer::deliverOutbound(OutboundJob& job) {
  if (!running_.load()) return;
  std::vector<std::span<const uint8_t>> out;
  out.reserve(job.buffers.size());
  uint64_t bytes = 0;
  for (size_t i = 0; i < job.buffers.size(); ++i) {
    if (job.sizes[i] == 0) continue;
    out.push_back(job.buffers[i].first(job.sizes[i]));
    bytes += job.sizes[i];
  }
  if (!out.empty()) {
    sendBuffers(out, job.to, bytes);
    timersAnyAuthenticatedPacketTraversal();
    timersAnyAuthenticatedPacketSent();
    timersDataSent();
  }
  keepKeyFreshSending();
}

void Peer::sendKeepalive() {
  {
    std::lock_guard lock(mu_);
    if (staged_.empty()) staged_.emplace_back();  // an empty packet is a keepalive
  }
  flushStaged();
}

void Peer::flushStaged() {
  if (!running_.load()) return;
  const auto now = device_.clock().now();
  std::shared_ptr<Keypair> kp;
  std::deque<std::vector<uint8_t>> packets;
  Endpoint to;
  {
    std::lock_guard lock(mu_);
    if (staged_.empty()) return;
    if (usable(keypairs_.current, now)) {
      kp = keypairs_.current;
      packets.swap(staged_);
      to = endpoint_;
    }
  }
  if (!kp) {
    sendHandshakeInitiation(false);
    return;
  }
  const size_t mtu = device_.mtu();
  std::vector<std::vector<uint8_t>> sealed;
  sealed.reserve(packets.size());
  bool anyData = false, exhausted = false;
  uint64_t bytes = 0;
  for (auto& p : packets) {
    size_t padded = paddedLength(p.size(), mtu);
    std::vector<uint8_t> msg(transportMessageSize(padded));
    auto n = kp->encrypt(p, padded, msg);
    if (!n) {
      exhausted = true;
      break;
    }
    msg.resize(*n);
    bytes += *n;
    anyData |= !p.empty();
    sealed.push_back(std::move(msg));
  }
  if (exhausted) {
    std::lock_guard lock(mu_);
    for (size_t i = packets.size(); i-- > sealed.size();) {
      if (staged_.size() >= kMaxStagedPackets) break;
      staged_.push_front(std::move(packets[i]));
    }
  }
  if (!sealed.empty()) {
    std::vector<std::span<const uint8_t>> bufs(sealed.begin(), sealed.end());
    sendBuffers(bufs, to, bytes);
    timersAnyAuthenticatedPacketTraversal();
    timersAnyAuthenticatedPacketSent();
    if (anyData) timersDataSent();
  }
  if (exhausted) {
    sendHandshakeInitiation(false);
    return;
  }
  keepKeyFreshSending();
}

void Peer::keepKeyFreshSending() {
  // The session now in use decides, not the one a batch was sealed under: that may have been
  // replaced by a rekey while the batch was on its way.
  std::shared_ptr<Keypair> kp;
  {
    std::lock_guard lock(mu_);
    kp = keypairs_.current;
  }
  if (!kp) return;
  const auto now = device_.clock().now();
  if (kp->sendCounter() > kRekeyAfterMessages ||
      (kp->isInitiator() && now - kp->created() >= kRekeyAfterTime))
    sendHandshakeInitiation(false);
}

void Peer::sendHandshakeInitiation(bool isRetry) {
  auto identity = device_.identity();
  if (!identity->present) return;
  const auto now = device_.clock().now();
  auto self = shared_from_this();
  std::optional<Handshake::Draft> draft;
  {
    std::lock_guard lock(mu_);
    if (!running_.load()) return;  // under the lock stop() takes: no index after it
    if (!isRetry) handshakeAttempts_ = 0;
    if (lastInitiationSent_ && now - *lastInitiationSent_ < kRekeyTimeout) return;
    lastInitiationSent_ = now;
    draft.emplace(handshake_.draft());
  }
  // The Diffie-Hellman work, without the lock; the index is chosen when the result is kept.
  auto created = Handshake::createInitiation(*draft, *identity, 0, device_.clock().wallNow());
  if (!created) {
    device_.log().errorf("handshake initiation: %s", created.error().text().c_str());
    return;
  }
  MessageInitiation msg = *created;
  Endpoint to;
  {
    std::lock_guard lock(mu_);
    if (!running_.load()) return;
    auto index = device_.allocateIndex(self);
    if (!index) {
      device_.log().errorf("peer: %s", index.error().text().c_str());
      return;
    }
    draft->setLocalIndex(*index);
    if (!handshake_.commit(std::move(*draft))) {
      // Another step (e.g. the peer's own initiation) changed the handshake meanwhile.
      device_.releaseIndex(*index);
      if (lastInitiationSent_ == now) lastInitiationSent_.reset();
      return;
    }
    dropHandshakeIndexLocked();
    handshakeIndex_ = *index;
    msg.senderIndex = *index;
    if (Error e = cookie_.addMacs(msg, now)) {
      device_.log().errorf("handshake initiation: %s", e.text().c_str());
      return;
    }
    to = endpoint_;
  }
  std::span<const uint8_t> bytes = messageBytes(msg);
  std::span<const uint8_t> one[] = {bytes};
  sendBuffers(one, to, bytes.size());
  timersAnyAuthenticatedPacketTraversal();
  timersAnyAuthenticatedPacketSent();
  timersHandshakeInitiated();
}

// --- receiving ---

void Peer::receiveInitiation(const DecryptedInitiation& decrypted, const Endpoint& source) {
  const auto now = device_.clock().now();
  auto self = shared_from_this();
  std::optional<Handshake::Draft> draft;
  {
    std::lock_guard lock(mu_);
    if (!running_.load()) return;  // under the lock stop() takes: no index after it
    if (handshake_.consumeInitiation(decrypted, now)) return;  // replayed, flooded or stale
    endpoint_ = source;
    rxBytes_ += kMessageInitiationSize;
    draft.emplace(handshake_.draft());
  }
  // The Diffie-Hellman work, without the lock.
  auto created = Handshake::createResponse(*draft, 0);
  if (!created) return;
  MessageResponse response = *created;
  {
    std::lock_guard lock(mu_);
    if (!running_.load()) return;
    auto index = device_.allocateIndex(self);
    if (!index) return;
    draft->setLocalIndex(*index);
    if (!handshake_.commit(std::move(*draft))) {
      device_.releaseIndex(*index);  // a newer step won; the initiator will retry
      return;
    }
    dropHandshakeIndexLocked();
    handshakeIndex_ = *index;
    response.senderIndex = *index;
    if (cookie_.addMacs(response, now)) return;
    auto kp = handshake_.beginSession(now);
    if (!kp) {
      dropHandshakeIndexLocked();
      return;
    }
    installKeypairLocked(*kp);
  }
  std::span<const uint8_t> bytes = messageBytes(response);
  std::span<const uint8_t> one[] = {bytes};
  sendBuffers(one, source, bytes.size());
  timersAnyAuthenticatedPacketReceived();
  timersAnyAuthenticatedPacketTraversal();
  timersAnyAuthenticatedPacketSent();
  timersSessionDerived();
}

void Peer::receiveResponse(const MessageResponse& message, const Endpoint& source) {
  if (!running_.load()) return;
  auto identity = device_.identity();
  const auto now = device_.clock().now();
  std::optional<Handshake::Draft> draft;
  {
    std::lock_guard lock(mu_);
    if (!running_.load()) return;
    draft.emplace(handshake_.draft());
  }
  // The Diffie-Hellman work, without the lock.
  if (Handshake::consumeResponse(*draft, *identity, message)) return;
  {
    std::lock_guard lock(mu_);
    if (!running_.load()) return;
    if (!handshake_.commit(std::move(*draft))) return;
    auto kp = handshake_.beginSession(now);
    if (!kp) return;
    endpoint_ = source;
    rxBytes_ += kMessageResponseSize;
    installKeypairLocked(*kp);
    lastHandshakeNanos_ = wallNanos(device_.clock().wallNow());
  }
  timersAnyAuthenticatedPacketReceived();
  timersAnyAuthenticatedPacketTraversal();
  timersSessionDerived();
  timersHandshakeComplete();
  // Confirm the session: staged data if there is any, else a keepalive.
  sendKeepalive();
}

void Peer::receiveCookieReply(const MessageCookieReply& reply) {
  // Stored for the next retransmission, which then carries mac2; nothing is resent now.
  [[maybe_unused]] Error e = cookie_.consumeReply(reply, device_.clock().now());
}

void Peer::receivePackets(InboundJob& job, AeadCipher& cipher) {
  if (job.packets.empty()) return;
  job.peer = shared_from_this();
  job.gate->hold(job.batch);
  inbound_.push(job);
  device_.cryptoPool_->submit(job, cipher);
}

void InboundJob::process(AeadCipher& cipher) {
  const Keypair* keyed = nullptr;
  for (Packet& p : packets) {
    if (p.keypair.get() != keyed) {
      keyed = p.keypair->keyReceiving(cipher) ? nullptr : p.keypair.get();
      if (!keyed) {
        p.opened = {};
        continue;
      }
    }
    // In place: the plaintext lands where the ciphertext was.
    auto out = p.datagram.subspan(kMessageTransportHeaderSize,
                                  p.datagram.size() - kMessageTransportMinSize);
    p.opened = p.keypair->openUnchecked(cipher, p.datagram, out);
  }
}

void InboundJob::complete() {
  std::shared_ptr<Peer> keep = peer;
  keep->inbound_.finish(*this);
}

void InboundJob::deliver() {
  peer->deliverInbound(*this);
  peer.reset();
  packets.clear();  // and with them the keypairs
  gate->release(batch);
}

void Peer::deliverInbound(InboundJob& job) {
  if (!running_.load()) return;
  job.toTun.clear();
  // Consecutive messages of one keypair and source make a run, taken note of once.
  std::shared_ptr<Keypair> runKeypair;
  Endpoint runSource;
  size_t runBytes = 0;
  bool runData = false;
  std::span<const uint8_t> allowedFrom;
  bool allowed = false;
  auto endRun = [&] {
    if (runKeypair) receiveAuthenticated(runKeypair, runSource, runBytes, runData);
    runKeypair.reset();
    runBytes = 0;
    runData = false;
  };
  for (InboundJob::Packet& p : job.packets) {
    if (p.opened.status != OpenStatus::ok) continue;
    // Here, in arrival order, rather than on the workers: a replay is told apart by what
    // came before it, not by which worker finished first.
    if (!p.keypair->acceptCounter(p.opened.counter)) continue;
    if (p.keypair != runKeypair || !(p.source == runSource)) {
      endRun();
      runKeypair = p.keypair;
      runSource = p.source;
    }
    runBytes += p.datagram.size();
    auto plaintext = p.datagram.subspan(kMessageTransportHeaderSize, p.opened.length);
    runData = runData || !plaintext.empty();
    auto packet = innerPacket(plaintext);
    if (packet.empty()) continue;
    // A flow's packets share their source: it is looked up once per run of it.
    auto from = AllowedIps::sourceOf(packet);
    if (from.empty() ||
        !std::equal(from.begin(), from.end(), allowedFrom.begin(), allowedFrom.end())) {
      allowed = device_.allowedIps().routesTo(from, this);
      allowedFrom = from;
    }
    if (allowed) job.toTun.push_back(packet);
  }
  endRun();
  if (!job.toTun.empty()) device_.writeTun(job.toTun);
}

void Peer::receiveAuthenticated(const std::shared_ptr<Keypair>& kp, const Endpoint& source,
                                size_t wireBytes, bool data) {
  const auto now = device_.clock().now();
  bool confirmed = false, rekey = false;
  {
    std::lock_guard lock(mu_);
    endpoint_ = source;
    if (kp == keypairs_.next) {
      // The initiator used the new session: it is confirmed and becomes current.
      retireKeypairLocked(keypairs_.previous);
      keypairs_.previous = std::move(keypairs_.current);
      keypairs_.current = std::move(keypairs_.next);
      keypairs_.next.reset();
      lastHandshakeNanos_ = wallNanos(device_.clock().wallNow());
      confirmed = true;
    }
    if (kp == keypairs_.current && kp->isInitiator() && !sentLastMinuteHandshake_ &&
        now - kp->created() >= kRekeyOnReceiveAge) {
      sentLastMinuteHandshake_ = true;
      rekey = true;
    }
  }
  rxBytes_ += wireBytes;
  if (confirmed) {
    timersHandshakeComplete();
    flushStaged();
  }
  if (rekey) sendHandshakeInitiation(false);
  timersAnyAuthenticatedPacketReceived();
  timersAnyAuthenticatedPacketTraversal();
  if (data) timersDataReceived();
}

std::span<uint8_t> Peer::innerPacket(std::span<uint8_t> plaintext) {
  if (plaintext.empty()) return {};  // keepalive
  auto length = innerLength(plaintext);
  if (!length) return {};
  return plaintext.first(*length);
}

}  // namespace wg
