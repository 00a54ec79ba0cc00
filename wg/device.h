#pragma once
// A WireGuard interface in user space: a Tun for inner packets, a Bind for the UDP side, the
// peers with their sessions, and the configuration protocol's "set" and "get" operations
// (ipcSet/ipcGet, implemented in uapi.cpp) as the only way to configure it.
//
// Lifecycle: create() gives a device that is down and owns its Tun. up() opens the Bind on the
// listen port and starts the peers (each with a persistent keepalive sends one at once, which
// starts its first handshake); down() closes the Bind and erases every session; close() also
// closes the Tun. Every member is thread-safe; close() and the destructor wait for the
// device's threads to end.
//
// Threads: one tun reader (send.cpp), one receiver per socket and one handshake worker
// (receive.cpp), the timers (timers.cpp), the crypto pool's workers (crypto_pool.h) and the
// caller of the public functions. send.cpp and receive.cpp say what runs on each.
//
// Lock order, the engine's one rule for nesting locks. A thread that holds one of these takes
// only locks further down the list, never one above it:
//   1. Device::ipcMu_    configuration and lifecycle: ipcSet, ipcGet, up, down, close
//   2. Device::bindMu_   the bind's ports, mark and receivers
//   3. Device::peersMu_  the peer registry
//   4. Peer::mu_         one peer's handshake, keypairs, endpoint and staged packets
//   5. the leaves, which are held across no other lock: the index table, PeerCookie,
//      CookieChecker, the handshake limiter, Device::queueMu_, identityMu_ and failureMu_,
//      AllowedIps, TimerQueue, a Keypair's locks, the crypto pool's and the in-order queues'.
// No lock is held across a send, a tun write or a call into the embedder (onFailure, the
// logger). The analysis of clang's -Wthread-safety (base/thread_annotations.h) checks what
// each lock guards; ACQUIRED_AFTER states the order of the device's own.

#include <atomic>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "base/clock.h"
#include "base/error.h"
#include "base/mutex.h"
#include "wg/allowed_ips.h"
#include "wg/conn/bind.h"
#include "wg/cookie.h"
#include "wg/crypto_pool.h"
#include "wg/handshake_limiter.h"
#include "wg/icmp_unreachable.h"
#include "wg/index_table.h"
#include "wg/logger.h"
#include "wg/noise.h"
#include "wg/timers.h"
#include "wg/tun/tun.h"

namespace wg {

class Peer;
struct InboundJob;

// Handshake messages wait in a queue of this many for the handshake thread; when it is full
// new ones are dropped.
inline constexpr size_t kHandshakeQueueCapacity = 1024;

struct DeviceOptions {
  Clock* clock = &systemClock();
  // From this queue length on the device is under load: handshake messages then need a valid
  // mac2 or get a cookie reply (the state lasts a second after the queue drains). 0 keeps the
  // device under load all the time.
  size_t underLoadQueueLength = kHandshakeQueueCapacity / 8;
  // Called once, on the failing thread, when the tun or a socket has stopped working for good
  // (the device carries nothing more until it is closed). Must not call into the device.
  std::function<void(const Error&)> onFailure;
  // Threads that encrypt and decrypt data; none: the tun reader and the receivers do it
  // themselves. Unset: CryptoPool::defaultWorkers().
  std::optional<size_t> cryptoWorkers;
};

class Device {
 public:
  // Takes ownership of tun and bind; starts reading the tun (packets go nowhere until peers
  // run). Fails when the tun reports no MTU.
  static Result<std::unique_ptr<Device>> create(std::unique_ptr<Tun> tun,
                                                std::unique_ptr<Bind> bind, Logger logger,
                                                DeviceOptions options = {});
  ~Device();
  Device(const Device&) = delete;
  Device& operator=(const Device&) = delete;

  // Opens the bind on the configured listen port and starts the peers. Up on an up device
  // does nothing. Errors: the bind's (e.g. the port is in use); the device stays down then.
  Error up();
  // Closes the bind, stops the peers and erases their sessions. Idempotent.
  void down();
  // Down, then closes the tun and ends every thread. Idempotent; nothing works afterwards
  // (ipcSet and up fail with "device closed").
  void close();
  bool isUp() const { return up_.load(); }
  bool isClosed() const { return closed_.load(); }
  // Why the tun or a socket stopped working for good (see DeviceOptions::onFailure); no
  // error while they work.
  Error failure() const;

  // Applies a "set" request body: key=value lines, each ended by "\n", up to a blank line or
  // the end. Lines take effect one by one; on an error the lines before it stay applied. The
  // peers replace_peers removes still carry the traffic no new peer has taken until the
  // request ends, so packets never find the device without peers half-way.
  // Errors: "IPC error N: cause" of kind Ipc, N a negative errno (ipcErrorCode() reads it):
  // -22 for a bad key or value, -71 for a line without '=', -98 when the new listen port cannot
  // be bound, -5 when the device is closed.
  Error ipcSet(std::string_view text);
  // The "get" reply body: device keys, then each peer's keys, without the final errno line.
  // Errors: -5 (see ipcSet) when the device is closed; safe to call while close() runs.
  Result<std::string> ipcGet();

  // The UDP port the bind has open, or the configured one while down.
  uint16_t listenPort() const;

 private:
  friend class Peer;
  friend struct DeviceTestAccess;  // tests drive the receive path and peers synchronously
  friend void serveIpcConnection(Device&, const std::function<Result<size_t>(std::span<char>)>&,
                                 const std::function<Error(std::string_view)>&);
  struct QueuedHandshake {
    std::vector<uint8_t> bytes;
    Endpoint source;
  };

  Device(std::unique_ptr<Tun> tun, std::unique_ptr<Bind> bind, Logger logger, DeviceOptions options,
         int mtu);

  Clock& clock() const { return *options_.clock; }
  const Logger& log() const { return logger_; }
  size_t mtu() const { return mtu_.load(); }
  std::shared_ptr<const StaticIdentity> identity() const;
  Error send(std::span<const std::span<const uint8_t>> bufs, const Endpoint& to);
  // Hands packets to the host; what the tun refuses is logged and dropped.
  void writeTun(std::span<const std::span<const uint8_t>> packets);
  AllowedIps& allowedIps() { return allowedIps_; }

  IndexTable& indexes() { return indexes_; }

  std::shared_ptr<Peer> lookupPeer(const PublicKey& key) const;
  std::vector<std::shared_ptr<Peer>> peerList() const;
  void removePeer(const std::shared_ptr<Peer>& peer);
  void removeAllPeers();

  // Takes the tun's MTU as the device's, when the tun can tell it.
  void takeTunMtu();

  // Threads.
  void tunReadLoop(std::stop_token stop);
  // Logs the first packet the tun dropped, once (the tun keeps counting).
  void noteTunDrops(bool& logged);
  // Tells the host that a packet it sent has nowhere to go (no peer's allowed IPs cover it).
  void answerUnreachable(std::span<const uint8_t> packet);
  void receiveLoop(std::stop_token stop, ReceiveFn receive);
  void handshakeLoop(std::stop_token stop);
  // The receiver index of the last transport message classified in a batch and what it named,
  // so a run of one session's messages (a GRO message's segments) is looked up once.
  struct ReceiverCache {
    uint32_t index = 0;  // 0: nothing cached (no session has index 0)
    std::shared_ptr<Peer> peer;
    std::shared_ptr<Keypair> keypair;
  };
  // Handshake and cookie messages are handled here; a transport message is added to the job
  // of its peer among jobs (the first `used` of them), or to a new one.
  void handleDatagram(std::span<uint8_t> datagram, const Endpoint& source,
                      std::vector<InboundJob>& jobs, size_t& used);
  void handleDatagram(std::span<uint8_t> datagram, const Endpoint& source,
                      std::vector<InboundJob>& jobs, size_t& used, ReceiverCache& cache);
  void handleHandshake(QueuedHandshake& item, bool underLoad);
  bool isUnderLoad();
  void reportFailure(const Error& error);

  // Configuration, in uapi.cpp.
  Error setPrivateKey(const Key& key);
  Error setListenPort(uint16_t port);
  Error setFwmark(uint32_t mark);
  Error openBindLocked() REQUIRES(bindMu_);
  void closeBindLocked() REQUIRES(bindMu_);

  DeviceOptions options_;
  Logger logger_;
  std::atomic<size_t> mtu_;
  std::unique_ptr<Tun> tun_;
  std::unique_ptr<Bind> bind_;
  UnreachableResponder unreachable_;  // tun reader only
  std::atomic<bool> up_{false};
  std::atomic<bool> closed_{false};

  // Serialises configuration and lifecycle changes; first in the lock order.
  Mutex ipcMu_;

  mutable Mutex identityMu_ ACQUIRED_AFTER(peersMu_);
  std::shared_ptr<const StaticIdentity> identity_ GUARDED_BY(identityMu_);
  CookieChecker cookieChecker_;

  // Also held while the bind opens and closes.
  mutable Mutex bindMu_ ACQUIRED_AFTER(ipcMu_);
  uint16_t listenPort_ GUARDED_BY(bindMu_) = 0;  // configured
  uint16_t boundPort_ GUARDED_BY(bindMu_) = 0;   // actually open; 0 while down
  uint32_t fwmark_ GUARDED_BY(bindMu_) = 0;
  std::vector<std::jthread> receivers_ GUARDED_BY(bindMu_);

  struct KeyHash {
    // Public keys are uniformly random, and only configuration adds them: any 8 bytes do.
    size_t operator()(const PublicKey& key) const {
      uint64_t h;
      std::memcpy(&h, key.data(), sizeof h);
      return static_cast<size_t>(h);
    }
  };
  mutable SharedMutex peersMu_ ACQUIRED_AFTER(bindMu_);
  std::vector<std::shared_ptr<Peer>> peers_ GUARDED_BY(peersMu_);  // in order of creation
  std::unordered_map<PublicKey, std::shared_ptr<Peer>, KeyHash> peersByKey_ GUARDED_BY(peersMu_);
  AllowedIps allowedIps_;

  IndexTable indexes_;

  Mutex queueMu_;
  std::condition_variable_any queueCv_;
  std::deque<QueuedHandshake> handshakeQueue_ GUARDED_BY(queueMu_);
  std::optional<Clock::TimePoint> underLoadUntil_ GUARDED_BY(queueMu_);
  HandshakeLimiter limiter_;  // per source address, under load

  mutable Mutex failureMu_;
  Error failure_ GUARDED_BY(failureMu_);

  std::unique_ptr<TimerQueue> timers_;
  std::unique_ptr<CryptoPool> cryptoPool_;
  std::jthread tunReader_;
  std::jthread handshakeWorker_;
};

}  // namespace wg
