#include "session/rotation.h"

#include <gtest/gtest.h>

#include <atomic>
#include <iostream>
#include <thread>

using namespace std::chrono_literals;

namespace {

TEST(RotationTest, IntervalsAreDrawnBetweenTheBounds) {
  const unsigned seed = std::random_device{}();
  std::cout << "seed " << seed << "\n";
  std::mt19937_64 rng(seed);
  // A fixed period whenever the upper bound is not above it.
  for (long long upper : {0LL, -5LL, 10LL, 9LL})
    EXPECT_EQ(drawSwitchInterval(10, upper, rng), 600s) << upper;
  // Capped bounds: no overflow, still the lower bound.
  EXPECT_EQ(drawSwitchInterval(1LL << 60, 1LL << 61, rng), std::chrono::minutes(kMaxSwitchMinutes));

  std::chrono::seconds low = 1h, high = 0s;
  for (int i = 0; i < 2000; ++i) {
    auto d = drawSwitchInterval(10, 20, rng);
    ASSERT_GE(d, 600s) << "seed " << seed;
    ASSERT_LE(d, 1200s) << "seed " << seed;
    low = std::min(low, d);
    high = std::max(high, d);
  }
  // Spread over the range, not stuck at one end (each end's tenth is hit with certainty here).
  EXPECT_LT(low, 660s) << "seed " << seed;
  EXPECT_GT(high, 1140s) << "seed " << seed;
}

// The countdown in simulated time: due at the deadline, frozen by a hold, resumed after it.
TEST(RotationTest, HoldFreezesTheCountdownAndLiftingResumesIt) {
  FakeClock clock;
  Rotation rotation(1);
  EXPECT_EQ(rotation.timeLeft(), std::nullopt);
  const auto timer = rotation.begin(clock, clock.now(), 10);
  EXPECT_EQ(rotation.timeLeft(), 600s);

  std::atomic<int> due{0};
  std::stop_source stop;
  std::jthread task([&] {
    while (rotation.waitDue(timer, stop.get_token())) {
      ++due;
      rotation.next(timer);
    }
  });
  auto settle = [&] {
    ASSERT_TRUE(clock.awaitWaiters(1));
    std::this_thread::sleep_for(5ms);
  };

  settle();
  clock.advance(240s);
  rotation.setHeld(true);
  EXPECT_TRUE(rotation.held());
  settle();
  clock.advance(3600s);  // held: nothing becomes due, nothing counts down
  settle();
  EXPECT_EQ(due, 0);
  EXPECT_EQ(rotation.timeLeft(), 360s);

  rotation.setHeld(false);
  settle();
  EXPECT_EQ(rotation.timeLeft(), 360s);
  clock.advance(359s);
  settle();
  EXPECT_EQ(due, 0);
  clock.advance(1s);
  for (int i = 0; i < 1000 && due == 0; ++i) std::this_thread::sleep_for(1ms);
  EXPECT_EQ(due, 1);
  settle();
  EXPECT_EQ(rotation.timeLeft(), 600s);  // the next interval, from the deadline reached

  // An ended timer is no longer shown and its task ends.
  rotation.end(timer);
  task.join();
  EXPECT_EQ(rotation.timeLeft(), std::nullopt);
  // A hold set while no timer runs holds the next one from its start.
  const auto second = rotation.begin(clock, clock.now(), 10);
  rotation.setHeld(true);
  clock.advance(1200s);
  EXPECT_EQ(rotation.timeLeft(), 600s);
  rotation.end(second);
}

}  // namespace
