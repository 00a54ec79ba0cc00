// The device: lifecycle, its threads (tun reader, one receiver per socket, the handshake
// worker, the timers) and the dispatch of packets between them and the peers.

#include "wg/device.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "base/scope_guard.h"
#include "base/thread_name.h"
#include "wg/messages.h"
#include "wg/peer.h"

namespace wg {

namespace {

// Handshakes per second accepted from one address while under load, and the burst allowed.
constexpr double kHandshakesPerSecond = 20;
constexpr double kHandshakeBurst = 5;
// Longer than a bucket takes to refill from empty (burst / rate).
constexpr auto kBucketLifetime = std::chrono::seconds(1);

// How a producer's batch is laid out. Storage is left uninitialised on purpose: only the
// pages packets reach become resident.
struct BatchLayout {
  size_t packets = 0;  // at most this many per read
  size_t mtu = 0;      // tun reader: the MTU it was laid out for
  size_t room = 0;     // tun reader: the largest packet a slot takes
  size_t slot = 0;     // tun reader: one packet with the transport header, padding and tag
  size_t arena = 0;    // bytes of storage

  // One slot per packet, one after another, each for the transport header, a packet of the
  // MTU (of IPv6's minimum at least), its padding and the tag (a cache line apart).
  static BatchLayout forTun(size_t packets, size_t mtu) {
    const size_t room = std::max<size_t>(mtu, 1280);
    const size_t slot =
        (kMessageTransportHeaderSize + room + kPaddingMultiple + kTagLength + 63) / 64 * 64;
    return {packets, mtu, room, slot, packets * slot};
  }
  // The receive function lays out its arena itself.
  static BatchLayout forReceive(size_t packets, size_t arena) { return {packets, 0, 0, 0, arena}; }
};

// What a producer reads into and the jobs it cuts from it (at most one per packet, so the
// jobs never move while queued).
template <class Job>
struct ProducerBatch {
  ProducerBatch(const BatchLayout& layout, BatchGate& gate, size_t index)
      : storage(new uint8_t[layout.arena]),
        arena(storage.get(), layout.arena),
        slots(layout.slot ? layout.packets : 0),
        reads(slots.size()),
        sizes(layout.packets),
        datagrams(layout.packets),
        sources(layout.packets),
        jobs(layout.packets) {
    for (size_t i = 0; i < slots.size(); ++i) {
      slots[i] = arena.subspan(i * layout.slot, layout.slot);
      reads[i] = slots[i].first(kMessageTransportHeaderSize + layout.room);
    }
    for (Job& job : jobs) {
      job.gate = &gate;
      job.batch = index;
    }
  }
  std::unique_ptr<uint8_t[]> storage;
  std::span<uint8_t> arena;
  std::vector<std::span<uint8_t>> slots;      // tun reader: whole slots, sealed in place
  std::vector<std::span<uint8_t>> reads;      // tun reader: the part of each slot a read fills
  std::vector<size_t> sizes;                  // tun reader: packet sizes
  std::vector<std::span<uint8_t>> datagrams;  // receiver: where each datagram landed
  std::vector<Endpoint> sources;              // receiver
  std::vector<Job> jobs;
};

// At most this many packets make one job: a large batch is shared out among the workers.
constexpr size_t kJobPackets = 64;

// Batches a producer may have in flight: enough to keep every worker busy while it reads the
// next (a batch of many packets makes several jobs), and few, since each holds the pages its
// packets touched; three at least, for batches that come far from full.
size_t batchesInFlight(size_t workers, size_t packets) {
  if (workers == 0) return 1;
  const size_t jobs = (packets + kJobPackets - 1) / kJobPackets;
  return std::max<size_t>(3, (workers + jobs) / jobs + 1);
}

// A producer's batches, made on first use so a light load touches only the first.
template <class Job>
class ProducerBatches {
 public:
  ProducerBatches(const BatchLayout& layout, size_t workers)
      : layout_(layout),
        gate_(batchesInFlight(workers, layout.packets)),
        batches_(batchesInFlight(workers, layout.packets)) {}
  ~ProducerBatches() { gate_.waitAllFree(); }  // jobs in flight point into the batches
  BatchGate& gate() { return gate_; }
  const BatchLayout& layout() const { return layout_; }
  // Waits for a free batch; the caller holds it (gate().release(index) lets go).
  std::pair<size_t, ProducerBatch<Job>*> acquire() {
    size_t i = gate_.acquire();
    if (!batches_[i]) batches_[i] = std::make_unique<ProducerBatch<Job>>(layout_, gate_, i);
    return {i, batches_[i].get()};
  }
  // Lays batches out anew once those in flight are back (the caller holds none).
  void reshape(const BatchLayout& layout) {
    gate_.waitAllFree();
    for (auto& b : batches_) b.reset();
    layout_ = layout;
  }

 private:
  BatchLayout layout_;
  BatchGate gate_;
  std::vector<std::unique_ptr<ProducerBatch<Job>>> batches_;
};

}  // namespace

// --- Logger ---

Logger Logger::errorsOnly(std::string prefix, Sink sink) {
  Logger l;
  if (!sink) sink = [](const std::string& line) { std::fprintf(stderr, "%s\n", line.c_str()); };
  l.error = [prefix = std::move(prefix), sink = std::move(sink)](const std::string& line) {
    sink(prefix + line);
  };
  return l;
}

void Logger::verbosef(const char* format, ...) const {
  if (!verbose) return;
  va_list args;
  va_start(args, format);
  std::string text = vstrformat(format, args);
  va_end(args);
  verbose(text);
}

void Logger::errorf(const char* format, ...) const {
  if (!error) return;
  va_list args;
  va_start(args, format);
  std::string text = vstrformat(format, args);
  va_end(args);
  error(text);
}

// --- lifecycle ---

Device::Device(std::unique_ptr<Tun> tun, std::unique_ptr<Bind> bind, Logger logger,
               DeviceOptions options, int mtu)
    : options_(options),
      logger_(std::move(logger)),
      mtu_(static_cast<size_t>(mtu)),
      tun_(std::move(tun)),
      bind_(std::move(bind)),
      unreachable_(*options.clock),
      identity_(std::make_shared<StaticIdentity>()),
      timers_(std::make_unique<TimerQueue>(*options.clock)) {}

Result<std::unique_ptr<Device>> Device::create(std::unique_ptr<Tun> tun, std::unique_ptr<Bind> bind,
                                               Logger logger, DeviceOptions options) {
  if (!tun || !bind) return Error("device needs a tun and a bind");
  if (!options.clock) options.clock = &systemClock();
  auto mtu = tun->mtu();
  if (!mtu) return Error::wrap("tun MTU: ", mtu.error());
  std::unique_ptr<Device> d(
      new Device(std::move(tun), std::move(bind), std::move(logger), options, *mtu));
  auto pool = CryptoPool::create(options.cryptoWorkers.value_or(CryptoPool::defaultWorkers()));
  if (!pool) return Error::wrap("crypto workers: ", pool.error());
  d->cryptoPool_ = std::move(*pool);
  d->tunReader_ = std::jthread([dev = d.get()](std::stop_token s) { dev->tunReadLoop(s); });
  d->handshakeWorker_ = std::jthread([dev = d.get()](std::stop_token s) { dev->handshakeLoop(s); });
  return d;
}

Device::~Device() { close(); }

void Device::takeTunMtu() {
  if (auto mtu = tun_->mtu(); mtu && *mtu > 0) mtu_ = static_cast<size_t>(*mtu);
}

Error Device::up() {
  std::lock_guard ipc(ipcMu_);
  if (closed_.load()) return Error("device closed");
  if (up_.load()) return {};
  takeTunMtu();
  {
    std::lock_guard lock(bindMu_);
    TRY(openBindLocked());
  }
  up_ = true;
  for (auto& peer : peerList()) {
    peer->start();
    if (peer->persistentKeepalive()) peer->sendKeepalive();
  }
  return {};
}

void Device::down() {
  std::lock_guard ipc(ipcMu_);
  if (!up_.exchange(false)) return;
  {
    std::lock_guard lock(bindMu_);
    closeBindLocked();
  }
  for (auto& peer : peerList()) peer->stop();
}

void Device::close() {
  down();
  {
    std::lock_guard ipc(ipcMu_);
    if (closed_.exchange(true)) return;
  }
  tun_->close();
  tunReader_ = {};
  handshakeWorker_.request_stop();
  {
    std::lock_guard queue(queueMu_);  // orders the wake-up after the worker's predicate check
  }
  queueCv_.notify_all();
  handshakeWorker_ = {};
  cryptoPool_.reset();  // idle: the tun reader and the receivers waited for their batches
  removeAllPeers();
  timers_->stop();
  if (uint64_t dropped = tun_->drops().packets)
    logger_.errorf("tun read: %llu packets dropped in all",
                   static_cast<unsigned long long>(dropped));
  tun_.reset();  // releases the system's device
}

Error Device::openBindLocked() {
  auto opened = bind_->open(listenPort_);
  if (!opened) return opened.error();
  boundPort_ = opened->port;
  if (fwmark_) {
    if (Error e = bind_->setMark(fwmark_)) {
      bind_->close();
      boundPort_ = 0;
      return e;
    }
  }
  for (auto& receive : opened->receivers)
    receivers_.emplace_back([this, receive](std::stop_token s) { receiveLoop(s, receive); });
  return {};
}

void Device::closeBindLocked() {
  bind_->close();
  for (auto& t : receivers_) t.request_stop();
  receivers_.clear();  // joins: every receiver has seen the closed bind
  boundPort_ = 0;
}

uint16_t Device::listenPort() const {
  std::lock_guard lock(bindMu_);
  return boundPort_ ? boundPort_ : listenPort_;
}

std::shared_ptr<const StaticIdentity> Device::identity() const {
  std::lock_guard lock(identityMu_);
  return identity_;
}

Error Device::failure() const {
  std::lock_guard lock(failureMu_);
  return failure_;
}

void Device::reportFailure(const Error& error) {
  {
    std::lock_guard lock(failureMu_);
    if (failure_) return;
    failure_ = error;
  }
  if (options_.onFailure) options_.onFailure(error);
}

Error Device::send(std::span<const std::span<const uint8_t>> bufs, const Endpoint& to) {
  if (!up_.load()) return Error("device down");
  return bind_->send(bufs, to);
}

void Device::writeTun(std::span<const std::span<const uint8_t>> packets) {
  if (Error e = tun_->write(packets, 0); e && !isTunClosed(e))
    logger_.errorf("tun write: %s", e.text().c_str());
}

// --- indexes ---

Result<uint32_t> Device::allocateIndex(const std::shared_ptr<Peer>& peer) {
  std::unique_lock lock(indexMu_);
  for (int attempt = 0; attempt < 64; ++attempt) {
    uint32_t index = TRY(randomUint32());
    if (index == 0 || indexes_.count(index)) continue;
    indexes_[index] = IndexEntry{peer, nullptr};
    return index;
  }
  return Error("no free session index");
}

void Device::setIndexKeypair(uint32_t index, std::shared_ptr<Keypair> keypair) {
  std::unique_lock lock(indexMu_);
  auto it = indexes_.find(index);
  if (it != indexes_.end()) it->second.keypair = std::move(keypair);
}

void Device::releaseIndex(uint32_t index) {
  std::unique_lock lock(indexMu_);
  indexes_.erase(index);
}

std::optional<Device::IndexEntry> Device::lookupIndex(uint32_t index) const {
  std::shared_lock lock(indexMu_);
  auto it = indexes_.find(index);
  if (it == indexes_.end()) return std::nullopt;
  return it->second;
}

// --- peers ---

std::shared_ptr<Peer> Device::lookupPeer(const PublicKey& key) const {
  std::shared_lock lock(peersMu_);
  auto it = peersByKey_.find(key);
  return it == peersByKey_.end() ? nullptr : it->second;
}

std::vector<std::shared_ptr<Peer>> Device::peerList() const {
  std::shared_lock lock(peersMu_);
  return peers_;
}

void Device::removePeer(const std::shared_ptr<Peer>& peer) {
  {
    std::unique_lock lock(peersMu_);
    std::erase(peers_, peer);
    peersByKey_.erase(peer->publicKey());
  }
  allowedIps_.removePeer(peer.get());
  peer->stop();  // releases its indexes; none can be allocated afterwards
}

void Device::removeAllPeers() {
  for (auto& p : peerList()) removePeer(p);
}

// --- threads ---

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
    for (size_t i = 0; i < *n; ++i)
      handleDatagram(batch->datagrams[i], batch->sources[i], batch->jobs, used);
    for (size_t j = 0; j < used; ++j) {
      InboundJob& job = batch->jobs[j];
      std::shared_ptr<Peer> peer = std::move(job.peer);
      peer->receivePackets(job, *cipher);
    }
  }
}

void Device::handleDatagram(std::span<uint8_t> datagram, const Endpoint& source,
                            std::vector<InboundJob>& jobs, size_t& used) {
  auto type = classifyMessage(datagram);
  if (!type) return;
  switch (*type) {
    case MessageType::transport: {
      MessageTransportHeader header;
      std::memcpy(&header, datagram.data(), sizeof header);
      auto entry = lookupIndex(header.receiverIndex);
      if (!entry || !entry->keypair) return;
      if (clock().now() - entry->keypair->created() >= kRejectAfterTime) return;
      // The peer's latest job takes it, unless that one is full.
      InboundJob* job = nullptr;
      for (size_t j = used; j-- > 0;) {
        if (jobs[j].peer == entry->peer) {
          if (jobs[j].packets.size() < kJobPackets) job = &jobs[j];
          break;
        }
      }
      if (!job) {
        job = &jobs[used++];
        job->peer = std::move(entry->peer);
        job->packets.clear();
      }
      job->packets.push_back({datagram, std::move(entry->keypair), source, {}});
      return;
    }
    case MessageType::cookieReply: {
      auto reply = readMessage<MessageCookieReply>(datagram);
      if (!reply) return;
      // The index of a response we sent names a keypair by the time the reply comes back.
      auto entry = lookupIndex(reply->receiverIndex);
      if (!entry) return;
      entry->peer->receiveCookieReply(*reply);
      return;
    }
    case MessageType::initiation:
    case MessageType::response: {
      std::lock_guard lock(queueMu_);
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
  std::lock_guard lock(queueMu_);
  auto now = clock().now();
  if (handshakeQueue_.size() >= options_.underLoadQueueLength) {
    underLoadUntil_ = now + std::chrono::seconds(1);
    return true;
  }
  return underLoadUntil_ && now < *underLoadUntil_;
}

bool Device::allowHandshakeFrom(const Endpoint& source) {
  std::lock_guard lock(queueMu_);
  auto now = clock().now();
  // A bucket untouched for a second has refilled completely, so forgetting it changes
  // nothing; once a second such buckets go, which bounds the table by the sources of the
  // last second (each of which has passed the cookie check).
  if (!bucketsSwept_ || now - *bucketsSwept_ >= kBucketLifetime) {
    std::erase_if(buckets_,
                  [&](const auto& kv) { return now - kv.second.last >= kBucketLifetime; });
    bucketsSwept_ = now;
  }
  std::string key(source.addr().begin(), source.addr().end());
  auto [it, fresh] = buckets_.try_emplace(key, Bucket{kHandshakeBurst, now});
  Bucket& b = it->second;
  if (!fresh) {
    double elapsed = std::chrono::duration<double>(now - b.last).count();
    b.tokens = std::min(kHandshakeBurst, b.tokens + elapsed * kHandshakesPerSecond);
    b.last = now;
  }
  if (b.tokens < 1) return false;
  b.tokens -= 1;
  return true;
}

void Device::handshakeLoop(std::stop_token stop) {
  nameThisThread("wg-handshake");
  std::unique_lock lock(queueMu_);
  while (!stop.stop_requested()) {
    // A plain wait that close() wakes: a stop callback destroyed while another thread runs it
    // can hang on the MinGW runtime.
    queueCv_.wait(lock, [&] { return !handshakeQueue_.empty() || stop.stop_requested(); });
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
    if (!allowHandshakeFrom(item.source)) return;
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
    auto entry = lookupIndex(resp->receiverIndex);
    if (!entry || entry->keypair) return;
    entry->peer->receiveResponse(*resp, item.source);
  }
}

}  // namespace wg
