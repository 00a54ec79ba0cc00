#pragma once
// The pause between retries of a receive that failed for a reason that passes (no buffer
// memory, a network that went down): 1 ms, doubling up to 1 s, for as long as the failures
// last. The back ends retry such errors themselves and return only the ones that end them.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>

class RetryBackoff {
 public:
  // Sleeps the current pause (in short steps, so a close ends it early), then doubles it.
  // False when closed became true.
  bool wait(const std::atomic<bool>& closed) {
    for (auto left = delay_; left.count() > 0 && !closed.load(); left -= kStep)
      std::this_thread::sleep_for(std::min(left, kStep));
    delay_ = std::min(delay_ * 2, kLongest);
    return !closed.load();
  }

 private:
  static constexpr std::chrono::milliseconds kStep{10};
  static constexpr std::chrono::milliseconds kLongest{1000};
  std::chrono::milliseconds delay_{1};
};
