// The timer queue in simulated time: expiry order through arms, re-arms and cancels, and
// timers that outlive their queue or are destroyed by their own callback.

#include "wg/timers.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

namespace wg {
namespace {

using namespace std::chrono_literals;

// Polls cond in real time while the queue's thread catches up with the fake clock.
bool eventually(const std::function<bool()>& cond) {
  for (int i = 0; i < 5000 && !cond(); ++i) std::this_thread::sleep_for(1ms);
  return cond();
}

class Timers : public testing::Test {
 protected:
  std::string fired() {
    std::lock_guard lock(mu);
    return order;
  }
  std::unique_ptr<TimerQueue::Timer> make(char name) {
    return queue.create([this, name] {
      std::lock_guard lock(mu);
      order += name;
    });
  }

  FakeClock clock;
  std::mutex mu;
  std::string order;
  TimerQueue queue{clock};
};

// Everything falls due at once, so the order is the heap's.
TEST_F(Timers, ExpireInDeadlineOrderThroughRearmsAndCancels) {
  auto a = make('a'), b = make('b'), c = make('c'), d = make('d'), e = make('e');
  a->armIn(5s);
  b->armIn(2s);
  c->armIn(9s);
  d->armIn(4s);
  e->armIn(7s);
  c->armIn(1s);  // moved earlier
  b->armIn(8s);  // moved later
  d->cancel();
  EXPECT_FALSE(d->pending());
  EXPECT_TRUE(e->pending());
  clock.advance(10s);
  ASSERT_TRUE(eventually([&] { return fired().size() == 4; })) << fired();
  EXPECT_EQ(fired(), "caeb");
  EXPECT_FALSE(a->pending());
  // A fired timer can be armed again; one destroyed while armed never fires.
  a->armIn(2s);
  e->armIn(1s);
  e.reset();
  clock.advance(10s);
  ASSERT_TRUE(eventually([&] { return fired().size() == 5; })) << fired();
  EXPECT_EQ(fired(), "caeba");
}

TEST(TimerLifetime, TimersOutliveTheQueueAndMayDestroyThemselves) {
  FakeClock clock;
  std::unique_ptr<TimerQueue::Timer> self, survivor;
  std::atomic<bool> ran{false};
  {
    TimerQueue queue(clock);
    self = queue.create([&] {
      self.reset();  // the callback's own timer, from inside the callback
      ran = true;
    });
    survivor = queue.create([] {});
    survivor->armIn(1h);
    self->armIn(1s);
    for (int i = 0; i < 2000 && !ran; ++i) {
      clock.advance(1s);
      std::this_thread::sleep_for(1ms);
    }
    ASSERT_TRUE(ran);
  }
  // The queue is gone: arming does nothing and destruction returns.
  survivor->armIn(1s);
  survivor.reset();
}

}  // namespace
}  // namespace wg
