// The device: lifecycle, the bind, the index table, the peer registry and failure reports. The
// data paths are in send.cpp (tun to peers) and receive.cpp (peers to tun, handshakes).

#include "wg/device.h"

#include <algorithm>

#include "wg/peer.h"

namespace wg {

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
  // Must come before the constructor, which dereferences options.clock for unreachable_ and
  // timers_.
  if (!options.clock) options.clock = &systemClock();
  auto mtu = tun->mtu();
  if (!mtu) return Error::wrap("tun MTU: ", mtu.error());
  std::unique_ptr<Device> d(
      new Device(std::move(tun), std::move(bind), std::move(logger), options, *mtu));
  auto pool = CryptoPool::create(options.cryptoWorkers.value_or(CryptoPool::defaultWorkers()));
  if (!pool) return Error::wrap("crypto workers: ", pool.error());
  d->cryptoPool_ = std::move(*pool);
  // Threads start last, once the pool exists. They hold a raw pointer to the device, which stays
  // valid because close() joins them before the members go away.
  d->tunReader_ = std::jthread([dev = d.get()](std::stop_token s) { dev->tunReadLoop(s); });
  d->handshakeWorker_ = std::jthread([dev = d.get()](std::stop_token s) { dev->handshakeLoop(s); });
  return d;
}

Device::~Device() { close(); }

void Device::takeTunMtu() {
  // On an error or a non-positive MTU the previous value stays in force.
  if (auto mtu = tun_->mtu(); mtu && *mtu > 0) mtu_ = static_cast<size_t>(*mtu);
}

Error Device::up() {
  MutexLock ipc(ipcMu_);
  if (closed_.load()) return Error("device closed");
  if (up_.load()) return {};
  takeTunMtu();
  {
    MutexLock lock(bindMu_);
    TRY(openBindLocked());
  }
  // Set only after the bind has opened, so a failed open leaves the device down, and before the
  // peers start, because send() refuses while up_ is false.
  up_ = true;
  for (auto& peer : peerList()) {
    peer->start();
    if (peer->persistentKeepalive()) peer->sendKeepalive();
  }
  return {};
}

void Device::down() {
  MutexLock ipc(ipcMu_);
  // The exchange makes a repeated call return here, and it turns send() away before the bind
  // starts closing.
  if (!up_.exchange(false)) return;
  {
    MutexLock lock(bindMu_);
    closeBindLocked();
  }
  for (auto& peer : peerList()) peer->stop();
}

void Device::close() {
  // Runs before ipcMu_ is taken below, since down() locks that mutex itself.
  down();
  {
    MutexLock ipc(ipcMu_);
    if (closed_.exchange(true)) return;
  }
  tun_->close();
  // Assigning an empty jthread requests stop and joins the old thread. The tun is closed first so
  // that a reader waiting in it can finish.
  tunReader_ = {};
  handshakeWorker_.request_stop();
  {
    MutexLock queue(queueMu_);  // orders the wake-up after the worker's predicate check
  }
  queueCv_.notify_all();
  handshakeWorker_ = {};
  cryptoPool_.reset();  // idle: the tun reader and the receivers waited for their batches
  removeAllPeers();
  timers_->stop();
  // Read while tun_ still exists; the reset below destroys it.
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
    // A mark that cannot be set undoes the open, so the caller gets an error with no port left
    // bound and no receiver started.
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
  // Every receiver is asked to stop before the first join, so they wind down together rather than
  // one after another.
  for (auto& t : receivers_) t.request_stop();
  receivers_.clear();  // joins: every receiver has seen the closed bind
  boundPort_ = 0;
}

uint16_t Device::listenPort() const {
  MutexLock lock(bindMu_);
  // A zero boundPort_ means the bind is closed: with listenPort_ 51820 and boundPort_ 0 this
  // returns 51820.
  return boundPort_ ? boundPort_ : listenPort_;
}

std::shared_ptr<const StaticIdentity> Device::identity() const {
  MutexLock lock(identityMu_);
  // The returned shared_ptr keeps this identity alive for the caller even if identity_ is replaced
  // after the lock is released.
  return identity_;
}

Error Device::failure() const {
  MutexLock lock(failureMu_);
  return failure_;
}

void Device::reportFailure(const Error& error) {
  {
    MutexLock lock(failureMu_);
    // Only the first failure is kept and passed on; later ones return here. The callback below
    // runs after failureMu_ is released.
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
  // A closed tun is expected during shutdown, so that error is not logged.
  if (Error e = tun_->write(packets, 0); e && !isTunClosed(e))
    logger_.errorf("tun write: %s", e.text().c_str());
}

// --- peers ---

std::shared_ptr<Peer> Device::lookupPeer(const PublicKey& key) const {
  ReaderLock lock(peersMu_);
  auto it = peersByKey_.find(key);
  return it == peersByKey_.end() ? nullptr : it->second;
}

std::vector<std::shared_ptr<Peer>> Device::peerList() const {
  ReaderLock lock(peersMu_);
  // Returns a copy, so callers can start, stop or remove peers without holding peersMu_.
  // removeAllPeers() relies on this, as removePeer() takes the writer lock and shrinks peers_
  // during its loop.
  return peers_;
}

void Device::removePeer(const std::shared_ptr<Peer>& peer) {
  {
    WriterLock lock(peersMu_);
    std::erase(peers_, peer);
    peersByKey_.erase(peer->publicKey());
  }
  allowedIps_.removePeer(peer.get());
  peer->stop();  // releases its indexes; none can be allocated afterwards
}

void Device::removeAllPeers() {
  for (auto& p : peerList()) removePeer(p);
}

}  // namespace wg
