#pragma once
// The symmetric state of one session: keys for each direction with their counters, the
// indexes that name the session on the wire, and its age. Shared between the send and
// receive paths (std::shared_ptr), so everything here is safe to call from several threads.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>

#include "base/clock.h"
#include "base/error.h"
#include "base/mutex.h"
#include "wg/constants.h"
#include "wg/crypto.h"
#include "wg/messages.h"
#include "wg/replay.h"

namespace wg {

// The padded length of a payload: a multiple of 16, but not beyond the MTU (when the
// payload itself is longer than the MTU, only its remainder modulo the MTU is padded).
// mtu 0 means no limit. A keepalive (0) stays 0.
std::size_t paddedLength(std::size_t payloadLength, std::size_t mtu);
// The size of the transport message that carries paddedLength bytes.
inline std::size_t transportMessageSize(std::size_t paddedLength) {
  return kMessageTransportHeaderSize + paddedLength + kTagLength;
}

enum class OpenStatus {
  ok,
  malformed,   // too short, wrong type, or not addressed to this keypair's index
  authFailed,  // the tag did not verify
  replayed,    // authentic, but its counter was seen already, is too old or too large
};

struct OpenResult {
  OpenStatus status = OpenStatus::malformed;
  std::uint64_t counter = 0;
  std::size_t length = 0;  // plaintext bytes, padding included (0: a keepalive)
};

class Keypair {
 public:
  // Fails only when the cipher contexts cannot be made.
  static Result<std::shared_ptr<Keypair>> create(const Key& sendingKey, const Key& receivingKey,
                                                 std::uint32_t localIndex,
                                                 std::uint32_t remoteIndex, bool isInitiator,
                                                 Clock::TimePoint created);

  std::uint32_t localIndex() const { return localIndex_; }    // receiver index of incoming data
  std::uint32_t remoteIndex() const { return remoteIndex_; }  // receiver index of outgoing data
  bool isInitiator() const { return isInitiator_; }
  Clock::TimePoint created() const { return created_; }

  // Counters used for sending so far (the next message gets this counter).
  std::uint64_t sendCounter() const { return sendCounter_.load(std::memory_order_relaxed); }
  // True when no more may be sent: kRejectAfterMessages counters used, or older than
  // kRejectAfterTime, or marked exhausted.
  bool sendingExpired(Clock::TimePoint now) const;
  // Forbids further sending (a changed private key makes the session unusable); receiving
  // still works.
  void markExhausted();

  // Builds a transport message in out (at least transportMessageSize(padded) bytes) from
  // payload zero-padded to `padded` bytes (>= payload.size(); see paddedLength), under the
  // next send counter. Returns the message length. Fails with "keypair exhausted" when the
  // counters are used up; nothing is consumed then.
  Result<std::size_t> encrypt(ByteView payload, std::size_t padded, std::span<std::uint8_t> out);

  // Authenticates and decrypts a transport message addressed to this keypair, then checks its
  // counter against the replay window. out must hold message.size() - 32 bytes. Only an ok
  // result changes any state or leaves meaningful bytes in out.
  OpenResult decrypt(ByteView message, std::span<std::uint8_t> out);

  // --- the same in steps, for parallel workers with cipher contexts of their own ---

  // Takes up to n consecutive send counters: the first and how many (0 once used up), so a
  // batch sealed out of order on several threads still has unique counters in queue order.
  struct CounterRange {
    std::uint64_t first = 0;
    std::size_t count = 0;
  };
  CounterRange reserveCounters(std::size_t n);
  // Binds a worker's context to this session's key for one direction.
  Error keySending(AeadCipher& cipher) const { return cipher.setKey(sendingKey_); }
  Error keyReceiving(AeadCipher& cipher) const { return cipher.setKey(receivingKey_); }
  // encrypt() under a counter from reserveCounters(), with a context keyed by keySending().
  Result<std::size_t> sealReserved(AeadCipher& cipher, std::uint64_t counter, ByteView payload,
                                   std::size_t padded, std::span<std::uint8_t> out) const;
  // decrypt() without the replay check, with a context keyed by keyReceiving(): an ok result
  // is authentic but may be a replay until acceptCounter() takes its counter.
  OpenResult openUnchecked(AeadCipher& cipher, ByteView message, std::span<std::uint8_t> out) const;
  // The replay window's verdict on an authenticated counter; true marks it as seen.
  bool acceptCounter(std::uint64_t counter);

 private:
  Keypair(const Key& sendingKey, const Key& receivingKey, AeadCipher sending, AeadCipher receiving,
          std::uint32_t localIndex, std::uint32_t remoteIndex, bool isInitiator,
          Clock::TimePoint created);

  const std::uint32_t localIndex_;
  const std::uint32_t remoteIndex_;
  const bool isInitiator_;
  const Clock::TimePoint created_;

  const Key sendingKey_, receivingKey_;

  std::atomic<std::uint64_t> sendCounter_{0};
  Mutex sendMu_;
  AeadCipher sending_ GUARDED_BY(sendMu_);
  Mutex receiveMu_;
  AeadCipher receiving_ GUARDED_BY(receiveMu_);
  Mutex replayMu_;
  ReplayWindow replay_ GUARDED_BY(replayMu_);
};

}  // namespace wg
