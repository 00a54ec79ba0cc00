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
  // Handshake and cookie messages are handled here; a transport message is added to the job
  // of its peer among jobs (the first `used` of them), or to a new one.
  void handleDatagram(std::span<uint8_t> datagram, const Endpoint& source,
                      std::vector<InboundJob>& jobs, size_t& used);
  void handleHandshake(QueuedHandshake& item, bool underLoad);
  bool isUnderLoad();
  void reportFailure(const Error& error);

  // Configuration, in uapi.cpp.
  Error setPrivateKey(const Key& key);
  Error setListenPort(uint16_t port);
  Error setFwmark(uint32_t mark);
  Error openBindLocked();  // bindMu_ held
  void closeBindLocked();  // bindMu_ held

  DeviceOptions options_;
  Logger logger_;
  std::atomic<size_t> mtu_;
  std::unique_ptr<Tun> tun_;
  std::unique_ptr<Bind> bind_;
  UnreachableResponder unreachable_;  // tun reader only
  std::atomic<bool> up_{false};
  std::atomic<bool> closed_{false};

  std::mutex ipcMu_;  // serialises configuration and lifecycle changes

  mutable std::mutex identityMu_;
  std::shared_ptr<const StaticIdentity> identity_;
  CookieChecker cookieChecker_;

  mutable std::mutex bindMu_;  // guards the fields below and the bind's open state
  uint16_t listenPort_ = 0;    // configured
  uint16_t boundPort_ = 0;     // actually open; 0 while down
  uint32_t fwmark_ = 0;
  std::vector<std::jthread> receivers_;

  struct KeyHash {
    // Public keys are uniformly random, and only configuration adds them: any 8 bytes do.
    size_t operator()(const PublicKey& key) const {
      uint64_t h;
      std::memcpy(&h, key.data(), sizeof h);
      return static_cast<size_t>(h);
    }
  };
  mutable std::shared_mutex peersMu_;
  std::vector<std::shared_ptr<Peer>> peers_;  // in order of creation
  std::unordered_map<PublicKey, std::shared_ptr<Peer>, KeyHash> peersByKey_;
  AllowedIps allowedIps_;

  IndexTable indexes_;

  std::mutex queueMu_;
  std::condition_variable_any queueCv_;
  std::deque<QueuedHandshake> handshakeQueue_;
  std::optional<Clock::TimePoint> underLoadUntil_;
  HandshakeLimiter limiter_;  // per source address, under load

  mutable std::mutex failureMu_;
  Error failure_;

  std::unique_ptr<TimerQueue> timers_;
  std::unique_ptr<CryptoPool> cryptoPool_;
  std::jthread tunReader_;
  std::jthread handshakeWorker_;
};

}  // namespace wg
