#include "wg/handshake_limiter.h"

#include <algorithm>

namespace wg {

bool HandshakeLimiter::allow(std::span<const uint8_t> address, Clock::TimePoint now) {
  MutexLock lock(mu_);
  // A bucket untouched for a second has refilled completely, so forgetting it changes
  // nothing; once a second such buckets go, which bounds the table by the sources of the
  // last second (each of which has passed the cookie check).
  if (!swept_ || now - *swept_ >= kBucketLifetime) {
    std::erase_if(buckets_,
                  [&](const auto& kv) { return now - kv.second.last >= kBucketLifetime; });
    swept_ = now;
  }
  std::string key(address.begin(), address.end());
  auto [it, fresh] = buckets_.try_emplace(key, Bucket{kBurst, now});
  Bucket& b = it->second;
  if (!fresh) {
    double elapsed = std::chrono::duration<double>(now - b.last).count();
    b.tokens = std::min(kBurst, b.tokens + elapsed * kPerSecond);
    b.last = now;
  }
  if (b.tokens < 1) return false;
  b.tokens -= 1;
  return true;
}

size_t HandshakeLimiter::tracked() const {
  MutexLock lock(mu_);
  return buckets_.size();
}

void HandshakeLimiter::clear() {
  MutexLock lock(mu_);
  buckets_.clear();
}

}  // namespace wg
