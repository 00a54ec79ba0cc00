#pragma once
// The rate limit on handshake messages under load: a token bucket per source address, so one
// sender cannot keep the handshake worker busy with messages that passed the cookie check.
// Thread-safe.

#include <optional>
#include <span>
#include <string>
#include <unordered_map>

#include "base/clock.h"
#include "base/mutex.h"

namespace wg {

class HandshakeLimiter {
 public:
  // Handshakes per second accepted from one address, and the burst allowed.
  static constexpr double kPerSecond = 20;
  static constexpr double kBurst = 5;
  // Longer than a bucket takes to refill from empty (burst / rate).
  static constexpr Clock::Duration kBucketLifetime = std::chrono::seconds(1);

  // Whether a handshake message from address (its bytes) may be handled at now; takes a token
  // when it may. Times are the caller's clock and never go back.
  bool allow(std::span<const uint8_t> address, Clock::TimePoint now);
  // Addresses with a bucket: at most those seen in the last kBucketLifetime, and a sweep's.
  size_t tracked() const;
  // Forgets every bucket.
  void clear();

 private:
  struct Bucket {
    double tokens;
    Clock::TimePoint last;
  };
  mutable Mutex mu_;
  std::unordered_map<std::string, Bucket> buckets_ GUARDED_BY(mu_);
  std::optional<Clock::TimePoint> swept_ GUARDED_BY(mu_);
};

}  // namespace wg
