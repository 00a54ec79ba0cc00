#pragma once
// One thread that runs callbacks at deadlines, on the Clock seam so tests move time by hand.
// The engine keeps one per device; each peer holds a few timers in it (retransmit, keepalive,
// new handshake, key zeroing, persistent keepalive). The peer's event hooks that arm and
// cancel them are in timers.cpp.
//
// The deadlines sit in a heap and the thread sleeps until the earliest one: arming wakes it
// only when the new deadline comes before the one it sleeps on, so timers re-armed per packet
// (always later) cost no wake-up.

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

#include "base/clock.h"

namespace wg {

class TimerQueue {
 public:
  class Timer;

  explicit TimerQueue(Clock& clock);
  ~TimerQueue();  // stop()
  TimerQueue(const TimerQueue&) = delete;
  TimerQueue& operator=(const TimerQueue&) = delete;

  // Ends the thread: pending timers never fire and later arms do nothing. Waits for a
  // running callback; never call it from one. Timers may outlive the queue (they share its
  // state), so peers still held elsewhere are destroyed safely after it.
  void stop();

  // A timer that runs fn on the queue's thread when it expires. Destroying the Timer cancels
  // it and waits for a running fn to finish (unless called from that fn).
  std::unique_ptr<Timer> create(std::function<void()> fn);

 private:
  struct Entry;
  struct State;
  static void run(const std::shared_ptr<State>& state);

  std::shared_ptr<State> state_;
  std::thread worker_;
};

class TimerQueue::Timer {
 public:
  ~Timer();
  Timer(const Timer&) = delete;
  Timer& operator=(const Timer&) = delete;

  // Sets (or moves) the expiry to `at`.
  void arm(Clock::TimePoint at);
  void armIn(Clock::Duration d);
  void cancel();
  bool pending() const;

 private:
  friend class TimerQueue;
  Timer(std::shared_ptr<State> state, std::shared_ptr<Entry> entry)
      : state_(std::move(state)), entry_(std::move(entry)) {}
  std::shared_ptr<State> state_;
  std::shared_ptr<Entry> entry_;
};

}  // namespace wg
