// The outbound path: IP packets read from the tun, sealed and sent to their peers.
//
//   stage                     thread                      code
//   1. read                   wg-tun-read                 Device::tunReadLoop: a batch of packets
//                                                         into the slots of a producer batch
//   2. route                  wg-tun-read                 each destination to a peer (allowed
//                                                         IPs); runs of one peer become jobs of at
//                                                         most kJobPackets; no peer: ICMP
//                                                         unreachable (answerUnreachable)
//   3. counters               wg-tun-read, Peer::mu_      Peer::sendPackets: the current keypair
//                                                         and the job's counters, in tun order;
//                                                         without a usable session the packets
//                                                         are staged and a handshake starts
//   4. seal                   a crypto worker, or         OutboundJob::process: in place, each
//                             wg-tun-read without any     packet under its own counter
//                             (or for a job too small
//                             to hand over)
//   5. send                   whichever thread finished   Peer::deliverOutbound: jobs in push
//                             the head of the peer's      order through the bind, tx bytes,
//                             outbound queue              timers, the rekey check
//
// Staged packets and keepalives take a second, rarer path: Peer::flushStaged seals them on the
// calling thread with the keypair's own cipher. It and Peer::sendHandshakeInitiation run on
// wg-tun-read (a packet without a session), on whichever thread delivered inbound data (a
// session confirmed, a rekey due), on wg-handshake (a response consumed), on wg-timers
// (keepalives, retries) and on the configuration caller (a persistent keepalive turned on).

#include <algorithm>
#include <cstring>

#include "base/scope_guard.h"
#include "base/thread_name.h"
#include "wg/batch.h"
#include "wg/device.h"
#include "wg/messages.h"
#include "wg/peer.h"

namespace wg {

namespace {

bool usable(const std::shared_ptr<Keypair>& kp, Clock::TimePoint now) {
  return kp && !kp->sendingExpired(now);
}

}  // namespace

// --- the tun reader ---

void Device::tunReadLoop(std::stop_token stop) {
  nameThisThread("wg-tun-read");
  auto cipher = AeadCipher::create(Key{});
  if (!cipher) {
    reportFailure(Error::wrap("tun reader: ", cipher.error()));
    return;
  }
  const size_t packets = std::max<size_t>(1, tun_->batchSize());
  ProducerBatches<OutboundJob> batches(BatchLayout::forTun(packets, mtu()), cryptoPool_->workers());
  bool dropsLogged = false;
  while (!stop.stop_requested()) {
    if (batches.layout().mtu != mtu()) batches.reshape(BatchLayout::forTun(packets, mtu()));
    auto [index, batch] = batches.acquire();
    ScopeGuard release([&, index = index] { batches.gate().release(index); });
    auto n = tun_->read(batch->reads, batch->sizes, kMessageTransportHeaderSize);
    if (!n) {
      if (isTunClosed(n.error())) return;
      logger_.errorf("tun read: %s", n.error().text().c_str());
      reportFailure(Error::wrap("tun read: ", n.error()));
      return;
    }
    noteTunDrops(dropsLogged);
    if (*n == 0) {
      // A packet was too long for its slot: the device's MTU has grown since.
      takeTunMtu();
      continue;
    }
    // Consecutive packets for the same peer go out together, as one job. The table hands out
    // owning references, so the group's peer stays alive however the configuration changes.
    std::shared_ptr<Peer> current;
    OutboundJob* job = nullptr;
    size_t used = 0;
    auto flush = [&] {
      if (current && job && !job->buffers.empty()) current->sendPackets(*job, *cipher);
      job = nullptr;
    };
    // A run of packets to one address (a flow's segments) is looked up once.
    std::span<const uint8_t> lastDestination;
    std::shared_ptr<Peer> lastPeer;
    for (size_t i = 0; i < *n; ++i) {
      auto packet = batch->slots[i].subspan(kMessageTransportHeaderSize, batch->sizes[i]);
      auto destination = AllowedIps::destinationOf(packet);
      if (destination.empty() || !std::equal(destination.begin(), destination.end(),
                                             lastDestination.begin(), lastDestination.end())) {
        lastPeer = allowedIps_.lookup(destination);
        lastDestination = destination;
      }
      std::shared_ptr<Peer> peer = lastPeer;
      if (!peer) {
        answerUnreachable(packet);
        continue;
      }
      if (peer != current || !job || job->buffers.size() >= kJobPackets) {
        flush();
        current = std::move(peer);
        job = &batch->jobs[used++];
        job->buffers.clear();
        job->sizes.clear();
      }
      job->buffers.push_back(batch->slots[i]);
      job->sizes.push_back(batch->sizes[i]);
    }
    flush();
  }
}

void Device::noteTunDrops(bool& logged) {
  if (logged) return;
  // Once: a kind of packet the tun cannot hand over tends to come again and again.
  if (Tun::Drops drops = tun_->drops(); drops.packets > 0) {
    logger_.errorf("tun read: dropped a packet: %s (further drops are only counted)",
                   drops.firstReason ? drops.firstReason : "unknown");
    logged = true;
  }
}

void Device::answerUnreachable(std::span<const uint8_t> packet) {
  std::vector<uint8_t> answer = unreachable_.answer(packet);
  if (answer.empty()) return;
  const std::span<const uint8_t> one[] = {answer};
  if (Error e = tun_->write(one, 0); e && !isTunClosed(e))
    logger_.errorf("tun write: %s", e.text().c_str());
}

// --- a peer's sending ---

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
    MutexLock lock(mu_);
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
    size_t bytes = 0;
    for (size_t size : job.sizes) bytes += size;
    job.gate->hold(job.batch);
    outbound_.push(job);
    device_.cryptoPool_->submit(job, cipher, bytes);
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
    MutexLock lock(mu_);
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
    MutexLock lock(mu_);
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
    MutexLock lock(mu_);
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
    MutexLock lock(mu_);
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
    MutexLock lock(mu_);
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
    MutexLock lock(mu_);
    if (!running_.load()) return;
    auto index = device_.indexes().allocate(self);
    if (!index) {
      device_.log().errorf("peer: %s", index.error().text().c_str());
      return;
    }
    draft->setLocalIndex(*index);
    if (!handshake_.commit(std::move(*draft))) {
      // Another step (e.g. the peer's own initiation) changed the handshake meanwhile.
      device_.indexes().release(*index);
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

}  // namespace wg
