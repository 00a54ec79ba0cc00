#pragma once
// The time seam. Everything that waits or reads the time goes through a Clock, so long waits
// (20 s ticks, 300 s silence, 25 s long-polls, timed switches) run in simulated time in tests.
//
// Waits end early when the stop token is triggered; they return false in that case.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <stop_token>
#include <vector>

class Clock {
 public:
  using Duration = std::chrono::nanoseconds;
  using TimePoint = std::chrono::steady_clock::time_point;

  virtual ~Clock() = default;
  // Monotonic time, for deadlines and intervals.
  virtual TimePoint now() const = 0;
  // Wall-clock time, for timestamps shown or sent (TAI64N, log lines).
  virtual std::chrono::system_clock::time_point wallNow() const = 0;

  // Sleeps until the deadline; false when stopped first.
  virtual bool sleepUntil(TimePoint deadline, std::stop_token stop) = 0;
  bool sleepFor(Duration d, std::stop_token stop) { return sleepUntil(now() + d, stop); }

  // Waits on cv (with lock held on entry and exit) until pred() is true, the deadline passes
  // or stop is requested. Returns pred()'s final value. Whoever makes pred() true must notify
  // cv while holding, or after releasing, the lock's mutex. With a token that can never stop
  // (a default-constructed one) the real clock waits without waking up in between.
  virtual bool waitUntil(std::unique_lock<std::mutex>& lock, std::condition_variable_any& cv,
                         TimePoint deadline, std::stop_token stop,
                         const std::function<bool()>& pred) = 0;
};

// The real clock (steady_clock and system_clock).
Clock& systemClock();

// Simulated time for tests: time moves only through advance(). Every sleeper and waiter whose
// deadline is reached wakes up.
class FakeClock : public Clock {
 public:
  explicit FakeClock(std::chrono::system_clock::time_point wallStart =
                         std::chrono::system_clock::time_point(std::chrono::hours(24 * 20000)));
  TimePoint now() const override;
  std::chrono::system_clock::time_point wallNow() const override;
  bool sleepUntil(TimePoint deadline, std::stop_token stop) override;
  bool waitUntil(std::unique_lock<std::mutex>& lock, std::condition_variable_any& cv,
                 TimePoint deadline, std::stop_token stop,
                 const std::function<bool()>& pred) override;

  void advance(Duration d);
  // Number of threads currently blocked in sleepUntil/waitUntil.
  int waiters() const;
  // Blocks (in real time, up to timeout) until at least n threads are waiting.
  bool awaitWaiters(int n, std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;
  // Advances straight to the earliest pending deadline, if any; returns whether it did.
  bool advanceToNextDeadline();

 private:
  struct Waiter;
  void notifyAll();

  mutable std::mutex mu_;  // guards waiters_; taken before any waiter's own mutex
  mutable std::condition_variable_any changed_;
  std::atomic<Duration::rep> offset_{0};  // read lock-free inside waiters' predicates
  std::chrono::system_clock::time_point wallStart_;
  TimePoint start_;
  std::vector<Waiter*> waiters_;
};
