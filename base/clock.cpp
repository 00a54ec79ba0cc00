#include "base/clock.h"

#include <algorithm>
#include <mutex>
#include <vector>

namespace {

class SystemClock final : public Clock {
 public:
  TimePoint now() const override { return std::chrono::steady_clock::now(); }
  std::chrono::system_clock::time_point wallNow() const override {
    return std::chrono::system_clock::now();
  }
  bool sleepUntil(TimePoint deadline, std::stop_token stop) override {
    std::mutex m;
    std::condition_variable_any cv;
    std::unique_lock lock(m);
    waitUntil(lock, cv, deadline, stop, [] { return false; });
    return !stop.stop_requested();
  }
  bool waitUntil(std::unique_lock<std::mutex>& lock, std::condition_variable_any& cv,
                 TimePoint deadline, std::stop_token stop,
                 const std::function<bool()>& pred) override {
    // Without a stop signal the wait is a plain one: whoever makes pred() true notifies.
    if (!stop.stop_possible()) return cv.wait_until(lock, deadline, pred);
#ifndef _WIN32
    // The stop signal wakes the wait through a stop callback, so an idle waiter sleeps.
    return cv.wait_until(lock, stop, deadline, pred);
#else
    // The stop signal is polled in short slices instead of registering a stop callback: a
    // callback destroyed while another thread runs it waits on a semaphore, which the MinGW
    // runtime was seen to never release, hanging the waiter for good.
    while (!pred()) {
      if (stop.stop_requested()) return false;
      TimePoint current = now();
      if (current >= deadline) return pred();
      cv.wait_until(lock, std::min(deadline, current + kStopPollSlice));
    }
    return true;
#endif
  }

#ifdef _WIN32
 private:
  static constexpr auto kStopPollSlice = std::chrono::milliseconds(50);
#endif
};

}  // namespace

Clock& systemClock() {
  static SystemClock clock;
  return clock;
}

struct FakeClock::Waiter {
  TimePoint deadline;
  std::mutex* mutex;  // the waiter's own lock, taken before notifying so no wake-up is lost
  std::condition_variable_any* cv;
};

FakeClock::FakeClock(std::chrono::system_clock::time_point wallStart)
    : wallStart_(wallStart), start_(TimePoint(std::chrono::hours(1))) {}

Clock::TimePoint FakeClock::now() const { return start_ + Duration(offset_.load()); }

std::chrono::system_clock::time_point FakeClock::wallNow() const {
  return wallStart_ +
         std::chrono::duration_cast<std::chrono::system_clock::duration>(Duration(offset_.load()));
}

bool FakeClock::sleepUntil(TimePoint deadline, std::stop_token stop) {
  std::mutex m;
  std::condition_variable_any cv;
  std::unique_lock lock(m);
  waitUntil(lock, cv, deadline, stop, [] { return false; });
  return !stop.stop_requested();
}

bool FakeClock::waitUntil(std::unique_lock<std::mutex>& lock, std::condition_variable_any& cv,
                          TimePoint deadline, std::stop_token stop,
                          const std::function<bool()>& pred) {
  // mu_ is never taken while the caller's mutex is held: the caller's lock is released around
  // registering and unregistering, and advance() takes mu_ first, then each waiter's mutex.
  Waiter w{deadline, lock.mutex(), &cv};
  lock.unlock();
  {
    std::lock_guard g(mu_);
    waiters_.push_back(&w);
  }
  changed_.notify_all();
  lock.lock();
  // Waits in short real-time slices, polling the stop signal (see SystemClock::waitUntil);
  // a lost wake-up then costs a slice, never a hung test.
  auto ready = [&] { return pred() || now() >= deadline; };
  while (!ready() && !stop.stop_requested()) cv.wait_for(lock, std::chrono::milliseconds(5));
  lock.unlock();
  {
    std::lock_guard g(mu_);
    waiters_.erase(std::find(waiters_.begin(), waiters_.end(), &w));
  }
  changed_.notify_all();
  lock.lock();
  return pred();
}

void FakeClock::notifyAll() {
  // Taking each waiter's mutex orders this notification after its predicate check; holding
  // mu_ keeps the waiter (and its mutex) alive meanwhile.
  std::lock_guard g(mu_);
  for (Waiter* w : waiters_) {
    { std::lock_guard wg(*w->mutex); }
    w->cv->notify_all();
  }
}

void FakeClock::advance(Duration d) {
  offset_ += d.count();
  notifyAll();
}

bool FakeClock::advanceToNextDeadline() {
  Duration step{};
  {
    std::lock_guard g(mu_);
    if (waiters_.empty()) return false;
    TimePoint earliest = TimePoint::max();
    for (Waiter* w : waiters_) earliest = std::min(earliest, w->deadline);
    TimePoint current = now();
    if (earliest == TimePoint::max()) return false;
    if (earliest > current) step = earliest - current;
    offset_ += step.count();
  }
  notifyAll();
  return true;
}

int FakeClock::waiters() const {
  std::lock_guard g(mu_);
  return static_cast<int>(waiters_.size());
}

bool FakeClock::awaitWaiters(int n, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mu_);
  return changed_.wait_for(lock, timeout, [&] { return static_cast<int>(waiters_.size()) >= n; });
}
