#pragma once
// One thread that runs callbacks at deadlines, on the Clock seam so tests move time by hand.
// The engine keeps one per device; each peer holds a few timers in it (retransmit, keepalive,
// new handshake, key zeroing, persistent keepalive). The peer's event hooks that arm and
// cancel them are in timers.cpp.

#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "base/clock.h"

namespace wg {

class TimerQueue {
 public:
  class Timer;

  explicit TimerQueue(Clock& clock);
  ~TimerQueue();  // stops the thread; pending timers never fire
  TimerQueue(const TimerQueue&) = delete;
  TimerQueue& operator=(const TimerQueue&) = delete;

  Clock& clock() { return clock_; }

  // A timer that runs fn on the queue's thread when it expires. Destroying the Timer cancels
  // it and waits for a running fn to finish (unless called from that fn).
  std::unique_ptr<Timer> create(std::function<void()> fn);

 private:
  friend class Timer;
  struct Entry;
  void run(std::stop_token stop);

  Clock& clock_;
  std::mutex mu_;
  std::condition_variable_any cv_;
  std::vector<Entry*> entries_;
  Entry* running_ = nullptr;
  std::thread::id thread_;
  uint64_t changes_ = 0;  // bumped on every arm, so the thread rescans
  std::jthread worker_;
};

class TimerQueue::Timer {
 public:
  ~Timer();
  // Sets (or moves) the expiry to `at`.
  void arm(Clock::TimePoint at);
  void armIn(Clock::Duration d) { arm(queue_.clock().now() + d); }
  void cancel();
  bool pending() const;

 private:
  friend class TimerQueue;
  Timer(TimerQueue& queue, Entry* entry) : queue_(queue), entry_(entry) {}
  TimerQueue& queue_;
  Entry* entry_;
};

}  // namespace wg
