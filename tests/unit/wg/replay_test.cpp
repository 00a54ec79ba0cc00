/*
 * Feeds counter sequences to a ReplayWindow and checks which ones it accepts. A single accept call
 * both judges a counter and records it, so each answer depends on all the calls before it and the
 * order of steps matters. A counter should pass once, provided it is below the limit and at most W
 * behind the highest accepted so far. A table covers the edges, and loops then cover a full
 * window, several laps of the ring and a reset.
 */
#include "wg/replay.h"

#include <gtest/gtest.h>

#include <vector>

using namespace wg;

namespace {

constexpr std::uint64_t W = kReplayWindowSize;                // 8128
constexpr std::uint64_t kRingBits = kReplayBitmapWords * 64;  // 8192
constexpr std::uint64_t kLimit = kRejectAfterMessages;

struct Step {
  std::uint64_t counter;
  bool accepted;
};

struct Scenario {
  const char* name;
  std::vector<Step> steps;  // applied in order to one fresh window
};

}  // namespace

TEST(ReplayWindow, BoundaryTable) {
  // In the far-ahead case the highest counter is 5 + 3 * 8192 = 24581, so 16453 still passes and
  // 16452 is too old. In the limit case the refused counters must not move the window, or kLimit -
  // 2 would fail afterwards.
  const Scenario scenarios[] = {
      {"first and duplicates", {{0, true}, {0, false}, {1, true}, {1, false}, {0, false}}},
      {"out of order inside the window",
       {{9, true}, {8, true}, {7, true}, {7, false}, {10, true}, {2, true}, {9, false}}},
      {"exact window edge",
       // 32516 - 24388 = 8128 is still inside; one more is too old.
       {{32516, true}, {24388, true}, {24387, false}, {24389, true}, {24388, false}}},
      {"edge from zero", {{W, true}, {0, true}, {0, false}, {W + 1, true}, {1, true}}},
      {"too old after a jump", {{0, true}, {W + 1, true}, {0, false}, {1, true}}},
      {"far ahead clears the whole ring",
       {{5, true},
        {5 + 3 * kRingBits, true},
        {5, false},
        {5 + 3 * kRingBits - 1, true},
        {5 + 3 * kRingBits - W, true},
        {5 + 3 * kRingBits - W - 1, false}}},
      {"a counter one ring lap ahead is new, not its old alias",
       {{100, true}, {100 + kRingBits, true}, {100 + kRingBits, false}}},
      {"advancing by one word at a time keeps recent bits",
       {{63, true}, {64, true}, {127, true}, {128, true}, {63, false}, {65, true}}},
      {"counter limits",
       {{kLimit - 1, true},
        {kLimit, false},
        {~std::uint64_t{0}, false},
        {kLimit - 2, true},
        {kLimit - 1, false},
        {kLimit - 1 - W, true},
        {kLimit - 2 - W, false}}},
  };
  for (const Scenario& s : scenarios) {
    ReplayWindow window;
    for (std::size_t i = 0; i < s.steps.size(); ++i)
      EXPECT_EQ(window.accept(s.steps[i].counter), s.steps[i].accepted)
          << s.name << ", step " << i << ", counter " << s.steps[i].counter;
  }
}

TEST(ReplayWindow, WholeWindowInReverseThenReplayed) {
  ReplayWindow window;
  ASSERT_TRUE(window.accept(W));
  // The decrement happens in the condition, so c runs from W - 1 down to 0 without the unsigned
  // value wrapping inside the body.
  for (std::uint64_t c = W; c-- > 0;) ASSERT_TRUE(window.accept(c)) << c;
  for (std::uint64_t c = 0; c <= W; ++c) ASSERT_FALSE(window.accept(c)) << c;
}

TEST(ReplayWindow, LongRunInOrderAndEveryOtherReplay) {
  ReplayWindow window;
  // Five laps reuse every bit of the ring, so a bit left over from an earlier lap would make a new
  // counter look like a duplicate.
  for (std::uint64_t c = 0; c < 5 * kRingBits; ++c) {
    ASSERT_TRUE(window.accept(c)) << c;
    // Below 2 the unsigned subtraction would wrap to a huge counter.
    if (c >= 2) {
      ASSERT_FALSE(window.accept(c - 2)) << c;
    }
  }
}

TEST(ReplayWindow, ResetForgets) {
  ReplayWindow window;
  ASSERT_TRUE(window.accept(50000));
  window.reset();
  // With 50000 still remembered, anything under 41872 would be too old, so 0 passes only if the
  // highest counter was forgotten.
  EXPECT_TRUE(window.accept(0));
  EXPECT_TRUE(window.accept(50000));
}
