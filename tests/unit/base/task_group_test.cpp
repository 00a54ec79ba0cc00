#include "base/task_group.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>

using namespace std::chrono_literals;

TEST(TaskGroup, StopEndsTheTasksAndJoinsWorkTheyHandOn) {
  std::atomic<int> ended{0}, handedOn{0};
  std::atomic<int> releasedOnTask{0};
  {
    TaskGroup group;
    for (int i = 0; i < 3; ++i) {
      // What a task holds is released on its own thread, as a client whose release blocks.
      auto held = std::shared_ptr<int>(new int(i), [&, owner = std::this_thread::get_id()](int* p) {
        if (std::this_thread::get_id() != owner) ++releasedOnTask;
        delete p;
      });
      group.run([&, held](std::stop_token stop) {
        while (!stop.stop_requested()) std::this_thread::sleep_for(1ms);
        ++ended;
        // Handed on while the group stops: still run, with stop requested, and joined.
        group.run([&](std::stop_token later) {
          if (later.stop_requested()) ++handedOn;
        });
      });
    }
    // Many short tasks meanwhile: finished ones are joined as new ones start.
    for (int i = 0; i < 50; ++i) group.run([](std::stop_token) {});
    group.stopAndJoin();
    EXPECT_EQ(ended, 3);
    EXPECT_EQ(handedOn, 3);
    EXPECT_EQ(releasedOnTask, 3);
    group.run([&](std::stop_token stop) { EXPECT_TRUE(stop.stop_requested()); });
  }  // the destructor joins the last one
}
