#include "session/rotation.h"

#include <algorithm>

using namespace std::chrono_literals;

std::chrono::seconds drawSwitchInterval(long long lowerMinutes, long long upperMinutes,
                                        std::mt19937_64& rng) {
  const long long lower = std::clamp(lowerMinutes, 1LL, kMaxSwitchMinutes) * 60;
  const long long upper = std::min(upperMinutes, kMaxSwitchMinutes) * 60;
  if (upper <= lower) return std::chrono::seconds(lower);
  return std::chrono::seconds(std::uniform_int_distribution<long long>(lower, upper)(rng));
}

Rotation::Rotation()
    : Rotation((std::uint64_t(std::random_device{}()) << 32) | std::random_device{}()) {}
Rotation::Rotation(std::uint64_t seed) : rng_(seed) {}

void Rotation::setUpperMinutes(long long minutes) {
  std::lock_guard g(mu_);
  upper_ = minutes;
}

std::chrono::nanoseconds Rotation::drawLocked() { return drawSwitchInterval(lower_, upper_, rng_); }

void Rotation::setHeld(bool held) {
  std::lock_guard g(mu_);
  if (held == held_) return;
  held_ = held;
  if (timer_ && clock_) {
    const Clock::TimePoint now = clock_->now();
    if (held)
      left_ = std::max<std::chrono::nanoseconds>(deadline_ - now, 0ns);
    else
      deadline_ = now + left_;
  }
  changed_.notify_all();
}

bool Rotation::held() {
  std::lock_guard g(mu_);
  return held_;
}

std::optional<std::chrono::seconds> Rotation::timeLeft() {
  std::lock_guard g(mu_);
  if (!timer_ || !clock_) return std::nullopt;
  auto left = held_ ? left_ : std::max<std::chrono::nanoseconds>(deadline_ - clock_->now(), 0ns);
  return std::chrono::ceil<std::chrono::seconds>(left);
}

unsigned long long Rotation::begin(Clock& clock, Clock::TimePoint start, long long lowerMinutes) {
  std::lock_guard g(mu_);
  clock_ = &clock;
  lower_ = lowerMinutes;
  timer_ = ++lastTimer_;
  const auto interval = drawLocked();
  if (held_)
    left_ = interval;
  else
    deadline_ = start + interval;
  changed_.notify_all();
  return timer_;
}

bool Rotation::waitDue(unsigned long long timer, std::stop_token stop) {
  std::unique_lock lock(mu_);
  while (!stop.stop_requested() && timer_ == timer) {
    if (held_) {
      // Woken by the lift; the hour only bounds one wait.
      clock_->waitUntil(lock, changed_, clock_->now() + 1h, stop,
                        [&] { return !held_ || timer_ != timer; });
      continue;
    }
    const Clock::TimePoint deadline = deadline_;
    const bool changed = clock_->waitUntil(lock, changed_, deadline, stop, [&] {
      return held_ || timer_ != timer || deadline_ != deadline;
    });
    if (!changed && !stop.stop_requested() && clock_->now() >= deadline) return true;
  }
  return false;
}

void Rotation::next(unsigned long long timer) {
  std::lock_guard g(mu_);
  if (timer_ != timer) return;
  const auto interval = drawLocked();
  if (held_)
    left_ = interval;
  else
    deadline_ += interval;
  changed_.notify_all();
}

void Rotation::end(unsigned long long timer) {
  std::lock_guard g(mu_);
  if (timer_ != timer) return;
  timer_ = 0;
  changed_.notify_all();
}
