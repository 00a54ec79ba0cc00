// The inbound path: datagrams received from the peers, opened and written to the tun, and the
// handshake messages among them.
//
//   stage                     thread                      code
//   1. receive                wg-receive (one per         Device::receiveLoop: a batch of
//                             socket)                     datagrams into a producer batch
//   2. classify               wg-receive                  Device::handleDatagram: transport
//                                                         messages by receiver index (a keypair
//                                                         not too old) into one job per peer;
//                                                         cookie replies to their peer at once;
//                                                         handshakes copied into the queue
//   3. open                   a crypto worker, or         InboundJob::process: in place, without
//                             wg-receive without any      the replay check
//                             (or for a job too small
//                             to hand over)
//   4. deliver                whichever thread finished   Peer::deliverInbound: in arrival order,
//                             the head of the peer's      the replay window, the inner source
//                             inbound queue               against the allowed IPs, the tun write;
//                                                         per run of one keypair and source,
//                                                         Peer::receiveAuthenticated (a session
//                                                         confirmed, endpoint, rx bytes, timers)
//   5. handshakes             wg-handshake                Device::handleHandshake: mac1; under
//                                                         load mac2 or a cookie reply and the
//                                                         per-source rate limit; then the
//                                                         Diffie-Hellman work and the peer's step
//                                                         (receiveInitiation, receiveResponse)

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

int64_t wallNanos(std::chrono::system_clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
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

// --- the receivers and the handshake worker ---

void Device::receiveLoop(std::stop_token stop, ReceiveFn receive) {
  nameThisThread("wg-receive");
  auto cipher = AeadCipher::create(Key{});
  if (!cipher) {
    reportFailure(Error::wrap("receiver: ", cipher.error()));
    return;
  }
  ProducerBatches<InboundJob> batches(
      BatchLayout::forReceive(std::max<size_t>(1, bind_->batchSize()), bind_->receiveArenaSize()),
      cryptoPool_->workers());
  while (!stop.stop_requested()) {
    auto [index, batch] = batches.acquire();
    ScopeGuard release([&, index = index] { batches.gate().release(index); });
    auto n = receive(batch->arena, batch->datagrams, batch->sources);
    if (!n) {
      if (isBindClosed(n.error())) return;
      logger_.errorf("receive: %s", n.error().text().c_str());
      reportFailure(Error::wrap("receive: ", n.error()));
      return;
    }
    size_t used = 0;
    ReceiverCache cache;
    for (size_t i = 0; i < *n; ++i)
      handleDatagram(batch->datagrams[i], batch->sources[i], batch->jobs, used, cache);
    for (size_t j = 0; j < used; ++j) {
      InboundJob& job = batch->jobs[j];
      std::shared_ptr<Peer> peer = std::move(job.peer);
      peer->receivePackets(job, *cipher);
    }
  }
}

void Device::handleDatagram(std::span<uint8_t> datagram, const Endpoint& source,
                            std::vector<InboundJob>& jobs, size_t& used) {
  ReceiverCache cache;
  handleDatagram(datagram, source, jobs, used, cache);
}

void Device::handleDatagram(std::span<uint8_t> datagram, const Endpoint& source,
                            std::vector<InboundJob>& jobs, size_t& used, ReceiverCache& cache) {
  auto type = classifyMessage(datagram);
  if (!type) return;
  switch (*type) {
    case MessageType::transport: {
      MessageTransportHeader header;
      std::memcpy(&header, datagram.data(), sizeof header);
      if (header.receiverIndex == 0 || header.receiverIndex != cache.index) {
        cache = {};
        auto entry = indexes_.lookup(header.receiverIndex);
        if (!entry || !entry->keypair) return;
        // Judged once for the batch's run: its datagrams arrived together.
        if (clock().now() - entry->keypair->created() >= kRejectAfterTime) return;
        cache = {header.receiverIndex, std::move(entry->peer), std::move(entry->keypair)};
      }
      // The peer's latest job takes it, unless that one is full.
      InboundJob* job = nullptr;
      for (size_t j = used; j-- > 0;) {
        if (jobs[j].peer == cache.peer) {
          if (jobs[j].packets.size() < kJobPackets) job = &jobs[j];
          break;
        }
      }
      if (!job) {
        job = &jobs[used++];
        job->peer = cache.peer;
        job->packets.clear();
      }
      job->packets.push_back({datagram, cache.keypair, source, {}});
      return;
    }
    case MessageType::cookieReply: {
      auto reply = readMessage<MessageCookieReply>(datagram);
      if (!reply) return;
      // The index of a response we sent names a keypair by the time the reply comes back.
      auto entry = indexes_.lookup(reply->receiverIndex);
      if (!entry) return;
      entry->peer->receiveCookieReply(*reply);
      return;
    }
    case MessageType::initiation:
    case MessageType::response: {
      MutexLock lock(queueMu_);
      if (handshakeQueue_.size() >= kHandshakeQueueCapacity) return;
      handshakeQueue_.push_back({std::vector<uint8_t>(datagram.begin(), datagram.end()), source});
      if (handshakeQueue_.size() >= options_.underLoadQueueLength)
        underLoadUntil_ = clock().now() + std::chrono::seconds(1);
      queueCv_.notify_one();
      return;
    }
  }
}

bool Device::isUnderLoad() {
  MutexLock lock(queueMu_);
  auto now = clock().now();
  if (handshakeQueue_.size() >= options_.underLoadQueueLength) {
    underLoadUntil_ = now + std::chrono::seconds(1);
    return true;
  }
  return underLoadUntil_ && now < *underLoadUntil_;
}

void Device::handshakeLoop(std::stop_token stop) {
  nameThisThread("wg-handshake");
  MutexLock lock(queueMu_);
  while (!stop.stop_requested()) {
    // A plain wait that close() wakes: a stop callback destroyed while another thread runs it
    // can hang on the MinGW runtime.
    while (handshakeQueue_.empty() && !stop.stop_requested()) queueCv_.wait(lock);
    if (stop.stop_requested()) return;
    QueuedHandshake item = std::move(handshakeQueue_.front());
    handshakeQueue_.pop_front();
    lock.unlock();
    handleHandshake(item, isUnderLoad());
    lock.lock();
  }
}

void Device::handleHandshake(QueuedHandshake& item, bool underLoad) {
  if (!up_.load()) return;
  ByteView bytes(item.bytes);
  if (!cookieChecker_.checkMac1(bytes)) return;
  const auto now = clock().now();
  if (underLoad) {
    const std::string source = item.source.addrPortBytes();
    if (!cookieChecker_.checkMac2(bytes, bytesOf(source), now)) {
      auto reply = cookieChecker_.createReply(bytes, bytesOf(source), now);
      if (!reply) return;
      std::span<const uint8_t> one[] = {messageBytes(*reply)};
      if (Error e = send(one, item.source)) logger_.verbosef("cookie reply: %s", e.text().c_str());
      return;
    }
    if (!limiter_.allow(item.source.addr(), clock().now())) return;
  }
  if (auto init = readMessage<MessageInitiation>(bytes)) {
    auto identity = this->identity();
    if (!identity->present) return;
    auto decrypted = decryptInitiation(*identity, *init);
    if (!decrypted) return;
    auto peer = lookupPeer(decrypted->initiatorStatic);
    if (!peer) return;
    peer->receiveInitiation(*decrypted, item.source);
  } else if (auto resp = readMessage<MessageResponse>(bytes)) {
    auto entry = indexes_.lookup(resp->receiverIndex);
    if (!entry || entry->keypair) return;
    entry->peer->receiveResponse(*resp, item.source);
  }
}

// --- a peer's receiving ---

void Peer::receiveInitiation(const DecryptedInitiation& decrypted, const Endpoint& source) {
  const auto now = device_.clock().now();
  auto self = shared_from_this();
  std::optional<Handshake::Draft> draft;
  {
    MutexLock lock(mu_);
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
    MutexLock lock(mu_);
    if (!running_.load()) return;
    auto index = device_.indexes().allocate(self);
    if (!index) return;
    draft->setLocalIndex(*index);
    if (!handshake_.commit(std::move(*draft))) {
      device_.indexes().release(*index);  // a newer step won; the initiator will retry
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
    MutexLock lock(mu_);
    if (!running_.load()) return;
    draft.emplace(handshake_.draft());
  }
  // The Diffie-Hellman work, without the lock.
  if (Handshake::consumeResponse(*draft, *identity, message)) return;
  {
    MutexLock lock(mu_);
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
  size_t bytes = 0;
  for (const InboundJob::Packet& p : job.packets) bytes += p.datagram.size();
  job.gate->hold(job.batch);
  inbound_.push(job);
  device_.cryptoPool_->submit(job, cipher, bytes);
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
    MutexLock lock(mu_);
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
