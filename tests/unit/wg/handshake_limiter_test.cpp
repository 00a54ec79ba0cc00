/*
 * Drives one limiter through a timeline of tries from three addresses, checking after each step
 * how many were allowed and how many buckets remain. State carries over from step to step, so the
 * order and times of the rows matter.
 */
#include "wg/handshake_limiter.h"

#include <gtest/gtest.h>

#include <vector>

namespace wg {
namespace {

using namespace std::chrono_literals;

TEST(HandshakeLimiter, BucketsPerAddressAtTheirEdges) {
  const std::vector<uint8_t> a = {192, 0, 2, 1}, b = {192, 0, 2, 2};
  const std::vector<uint8_t> a6 = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 192, 0, 2, 1};
  struct Step {
    Clock::Duration at;  // since the start
    const std::vector<uint8_t>& from;
    int tries;
    int allowed;
    size_t tracked;  // buckets afterwards
    const char* why;
  } steps[] = {
      {0ms, a, 8, 5, 1, "a fresh address gets the burst"},
      {0ms, b, 1, 1, 2, "another address has its own bucket"},
      {0ms, a6, 1, 1, 3, "the IPv4-mapped form is another address"},
      {49ms, a, 1, 0, 3, "49 ms refill less than one token"},
      {60ms, a, 2, 1, 3, "60 ms since the start refill one"},
      {500ms, a, 10, 5, 3, "a refill never exceeds the burst"},
      {1000ms, b, 1, 1, 2, "a sweep forgets the buckets untouched for a second: b starts anew"},
      {1500ms, a6, 1, 1, 3, "no sweep within a second of the last one"},
      {2000ms, a, 6, 5, 2, "a, untouched for 1.5 s, was forgotten full: the burst again"},
  };
  HandshakeLimiter limiter;
  const Clock::TimePoint start{};
  for (const Step& s : steps) {
    int allowed = 0;
    // All tries of a step share one instant, so nothing refills between them. The refusal at 49 ms
    // must not discard gathered time: the 11 ms left until 60 ms would not make a token, since 49
    // ms did not.
    for (int i = 0; i < s.tries; ++i) allowed += limiter.allow(s.from, start + s.at);
    EXPECT_EQ(allowed, s.allowed) << s.why;
    EXPECT_EQ(limiter.tracked(), s.tracked) << s.why;
  }
  limiter.clear();
  EXPECT_EQ(limiter.tracked(), 0u);
}

}  // namespace
}  // namespace wg
