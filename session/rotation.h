#pragma once
// The timed switch's schedule. The period (switch-min) is the lower bound of every interval;
// an upper bound larger than it makes each interval a random draw between the two, so the
// changes of address follow no fixed beat. A hold stops the countdown where it stands without
// touching either setting, and lifting it resumes from there. The time left is there to show.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <random>
#include <stop_token>

#include "base/clock.h"

// Bounds beyond this (ten years) are taken as this, so deadlines stay inside the clock's range.
inline constexpr long long kMaxSwitchMinutes = 10LL * 365 * 24 * 60;

// One interval: lower minutes when upper is not larger, else a whole number of seconds drawn
// evenly from [lower, upper] minutes. Both bounds capped at kMaxSwitchMinutes; lower > 0.
std::chrono::seconds drawSwitchInterval(long long lowerMinutes, long long upperMinutes,
                                        std::mt19937_64& rng);

class Rotation {
 public:
  // seed: the draws' generator (tests fix it); by default one from the system.
  Rotation();
  explicit Rotation(std::uint64_t seed);

  // The upper bound in minutes; 0 or not above the period: a fixed period. Takes effect from
  // the next interval drawn.
  void setUpperMinutes(long long minutes);
  // Any thread. A hold lasts across sessions until lifted.
  void setHeld(bool held);
  bool held();
  // Until the next timed switch (rounded up; frozen while held); none while no timer runs.
  std::optional<std::chrono::seconds> timeLeft();

  // The timer of one session, driven by its timed-switch task. begin starts the first interval
  // at start and returns the timer's id; the other calls act only while that timer is the
  // current one (a newer begin or an end replaces it).
  unsigned long long begin(Clock& clock, Clock::TimePoint start, long long lowerMinutes);
  // Blocks until the next switch is due: the deadline reached while not held. False when stop
  // was requested first, or the timer is no longer current.
  bool waitDue(unsigned long long timer, std::stop_token stop);
  // After a switch: the next interval, counted from the deadline just reached.
  void next(unsigned long long timer);
  void end(unsigned long long timer);

 private:
  std::chrono::nanoseconds drawLocked();

  std::mutex mu_;
  std::condition_variable_any changed_;  // notified on every change of held_ and the timer
  std::mt19937_64 rng_;
  long long upper_ = 0;
  bool held_ = false;
  Clock* clock_ = nullptr;
  unsigned long long timer_ = 0;  // the current timer's id; 0: none runs
  unsigned long long lastTimer_ = 0;
  long long lower_ = 0;
  Clock::TimePoint deadline_{};      // while not held
  std::chrono::nanoseconds left_{};  // while held
};
