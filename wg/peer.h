#pragma once
// One remote peer of a device: its handshake, its three keypairs (previous, current, next),
// the packets staged while it has no session, its endpoint, counters and timers.
//
// Peers are created, changed and removed only by the device (through its configuration
// protocol). Every member may be called from the device's threads concurrently (send.cpp and
// receive.cpp say which run where). mu_ guards the fields marked with it; it is taken after
// the device's configuration and registry locks and before the leaves of the lock order
// (device.h): the index table and the cookie state are used under it. It is never held across
// a send or a tun write.

#include <atomic>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "base/mutex.h"
#include "wg/conn/bind.h"
#include "wg/cookie.h"
#include "wg/crypto_pool.h"
#include "wg/keypair.h"
#include "wg/noise.h"
#include "wg/timers.h"

namespace wg {

class Device;
class Peer;

// A batch of one peer's packets from the tun: sealed on a worker under counters taken when it
// was queued, then sent in queue order. Lives in the producer's batch, which it holds from
// submission until delivered.
struct OutboundJob final : CryptoJob {
  std::shared_ptr<Peer> peer;
  std::shared_ptr<Keypair> keypair;
  Endpoint to;
  std::uint64_t firstCounter = 0;
  size_t mtu = 0;
  // Each packet from byte kMessageTransportHeaderSize of its buffer on, with room for padding
  // and the tag after it; sealed in place.
  std::vector<std::span<uint8_t>> buffers;
  std::vector<size_t> sizes;  // packet sizes; once sealed, message sizes (0: not sealed)
  BatchGate* gate = nullptr;
  size_t batch = 0;

  void process(AeadCipher& cipher) override;
  void complete() override;
  void deliver() override;
};

// Transport messages of one peer from a receive batch: opened on a worker, then checked
// against the replay window and handed to the tun in arrival order.
struct InboundJob final : CryptoJob {
  struct Packet {
    std::span<uint8_t> datagram;  // decrypted in place
    std::shared_ptr<Keypair> keypair;
    Endpoint source;
    OpenResult opened;
  };
  std::shared_ptr<Peer> peer;
  std::vector<Packet> packets;
  std::vector<std::span<const uint8_t>> toTun;  // the delivery's scratch
  BatchGate* gate = nullptr;
  size_t batch = 0;

  void process(AeadCipher& cipher) override;
  void complete() override;
  void deliver() override;
};

class Peer : public std::enable_shared_from_this<Peer> {
  friend struct DeviceTestAccess;  // tests run the in-order stage by hand
  friend struct OutboundJob;
  friend struct InboundJob;

 public:
  // A stopped peer with its timers in the device's queue; the timers hold it weakly.
  static std::shared_ptr<Peer> create(Device& device, const PublicKey& publicKey);
  ~Peer();
  Peer(const Peer&) = delete;
  Peer& operator=(const Peer&) = delete;

  const PublicKey& publicKey() const { return publicKey_; }

  // --- configuration (the device's configuration thread) ---
  void setPresharedKey(const Key& key);
  Key presharedKey() const;
  void setEndpoint(const Endpoint& endpoint);
  Endpoint endpoint() const;
  // Returns whether the interval went from 0 to non-zero (the caller then sends a keepalive).
  bool setPersistentKeepalive(uint16_t seconds);
  uint16_t persistentKeepalive() const { return persistentKeepalive_.load(); }
  // Recomputes the static-static secret after a change of our private key; any handshake in
  // progress is dropped and the sessions may no longer send, so the next packet re-handshakes.
  void refreshStatics(const StaticIdentity& local, bool expireSessions);

  uint64_t txBytes() const { return txBytes_.load(); }
  uint64_t rxBytes() const { return rxBytes_.load(); }
  // Wall time of the last completed handshake, in nanoseconds since the Unix epoch; 0: never.
  int64_t lastHandshakeNanos() const { return lastHandshakeNanos_.load(); }

  // --- lifecycle ---
  // Running peers send and receive; a stopped peer drops everything and its timers are idle.
  // Session indexes are allocated only under mu_ while running, and stop() clears the flag
  // under mu_, so once stop() returns no index names the peer.
  void start();
  // Stops and erases every key, the handshake, their indexes and the staged packets.
  void stop();
  bool isRunning() const { return running_.load(); }

  // --- sending ---
  // Queues the IP packets of job (buffers and sizes filled, its batch held by the caller) for
  // sealing and sending under the current session, or stages copies of them when there is no
  // usable session, which starts a handshake. cipher is the calling thread's own, used when
  // the device has no crypto workers.
  void sendPackets(OutboundJob& job, AeadCipher& cipher);
  void sendKeepalive();
  // Starts a handshake unless one went out less than kRekeyTimeout ago. A retry continues the
  // current attempt count; otherwise the count starts over.
  void sendHandshakeInitiation(bool isRetry);
  // Sends what is staged if there is a usable session, else starts a handshake.
  void flushStaged();

  // --- receiving (the device has classified the message and checked mac1/mac2) ---
  // Queues job's transport messages (packets filled, each with the keypair its index names)
  // for opening; they are then checked and delivered in order. cipher as for sendPackets.
  void receivePackets(InboundJob& job, AeadCipher& cipher);
  void receiveInitiation(const DecryptedInitiation& decrypted, const Endpoint& source);
  void receiveResponse(const MessageResponse& message, const Endpoint& source);
  void receiveCookieReply(const MessageCookieReply& reply);
  // A run of authentic transport messages opened by `keypair`, all from `source`, of
  // wireBytes in all (data: not only keepalives): what they mean for the session (a new one
  // confirmed, a rekey due), the endpoint, the counters and the timers, once for the run.
  void receiveAuthenticated(const std::shared_ptr<Keypair>& keypair, const Endpoint& source,
                            size_t wireBytes, bool data);
  // The inner IP packet of a decrypted message (a part of plaintext), or an empty span when
  // there is none (keepalive, bad inner packet); whether its source is allowed is the caller's.
  static std::span<uint8_t> innerPacket(std::span<uint8_t> plaintext);

  // --- timer event hooks (timers.cpp) ---
  void timersDataSent();
  void timersDataReceived();
  void timersAnyAuthenticatedPacketSent();
  void timersAnyAuthenticatedPacketReceived();
  void timersAnyAuthenticatedPacketTraversal();
  void timersHandshakeInitiated();
  void timersHandshakeComplete();
  void timersSessionDerived();
  void cancelTimers();

 private:
  friend class Device;
  Peer(Device& device, const PublicKey& publicKey);
  struct Keypairs {
    std::shared_ptr<Keypair> previous, current, next;
  };

  // Arms a timer only while the peer and its device are running.
  void armTimer(TimerQueue::Timer& timer, Clock::Duration delay);
  Clock::Duration jitter();
  void expiredRetransmitHandshake();
  void expiredSendKeepalive();
  void expiredNewHandshake();
  void expiredZeroKeyMaterial();
  void expiredPersistentKeepalive();

  // Erases keypairs and handshake and their indexes.
  void zeroKeysLocked() REQUIRES(mu_);
  void dropHandshakeIndexLocked() REQUIRES(mu_);
  void retireKeypairLocked(std::shared_ptr<Keypair>& slot) REQUIRES(mu_);
  // Installs a new session in the slots.
  void installKeypairLocked(std::shared_ptr<Keypair> keypair) REQUIRES(mu_);
  void deliverOutbound(OutboundJob& job);
  void deliverInbound(InboundJob& job);
  void sendBuffers(std::span<const std::span<const uint8_t>> bufs, const Endpoint& to,
                   uint64_t bytes);
  void stageLocked(std::span<const uint8_t> packet) REQUIRES(mu_);
  // Starts a handshake when the current session is due a rekey (its age or its counter).
  void keepKeyFreshSending();

  Device& device_;
  const PublicKey publicKey_;

  mutable Mutex mu_;
  Handshake handshake_ GUARDED_BY(mu_);
  Key presharedKey_ GUARDED_BY(mu_);
  // The index of our last handshake message, while it has one.
  uint32_t handshakeIndex_ GUARDED_BY(mu_) = 0;
  Keypairs keypairs_ GUARDED_BY(mu_);
  Endpoint endpoint_ GUARDED_BY(mu_);
  std::deque<std::vector<uint8_t>> staged_ GUARDED_BY(mu_);
  std::optional<Clock::TimePoint> lastInitiationSent_ GUARDED_BY(mu_);
  int handshakeAttempts_ GUARDED_BY(mu_) = 0;
  bool needAnotherKeepalive_ GUARDED_BY(mu_) = false;
  bool sentLastMinuteHandshake_ GUARDED_BY(mu_) = false;
  PeerCookie cookie_;  // its own lock, taken under mu_ or alone

  // Data batches on their way through the device's crypto workers, delivered in order.
  InOrderQueue outbound_, inbound_;

  std::atomic<bool> running_{false};
  std::atomic<uint16_t> persistentKeepalive_{0};
  std::atomic<uint64_t> txBytes_{0}, rxBytes_{0};
  std::atomic<int64_t> lastHandshakeNanos_{0};
  static constexpr uint64_t kGoldenGamma = 0x9e3779b97f4a7c15ULL;
  std::atomic<uint64_t> jitterState_{0};  // seeded once from the system's generator

  std::unique_ptr<TimerQueue::Timer> retransmitHandshake_, sendKeepalive_, newHandshake_,
      zeroKeyMaterial_, persistentKeepaliveTimer_;
};

}  // namespace wg
