// The window's side of the control API: actions run on the interface thread and are waited
// for within bounds; an action the interface thread never took up is never run later; close()
// ends every wait.

#include "ui/window_control.h"

#include <gtest/gtest.h>

#include <deque>
#include <future>
#include <thread>

using namespace std::chrono_literals;

namespace {

// The interface thread's queue, run by the test when it says so.
struct ManualQueue {
  std::mutex mu;
  std::deque<std::function<void()>> actions;
  bool open = true;

  bool post(std::function<void()> a) {
    std::lock_guard g(mu);
    if (!open) return false;
    actions.push_back(std::move(a));
    return true;
  }
  size_t size() {
    std::lock_guard g(mu);
    return actions.size();
  }
  void runAll() {
    std::deque<std::function<void()>> now;
    {
      std::lock_guard g(mu);
      now.swap(actions);
    }
    for (auto& a : now) a();
  }
  // Waits until n actions are queued, then runs them.
  void runWhenQueued(size_t n) {
    while (size() < n) std::this_thread::sleep_for(1ms);
    runAll();
  }
};

struct Fixture {
  ManualQueue queue;
  int connects = 0;
  WindowControl::Done keptDone;  // a connect that has not ended yet
  std::function<void(WindowControl::Done)> connectBody = [](WindowControl::Done done) {
    done(Error());
  };

  WindowControl::Actions actions() {
    WindowControl::Actions a;
    a.post = [this](std::function<void()> f) { return queue.post(std::move(f)); };
    a.connect = [this](WindowControl::Done done) {
      ++connects;
      connectBody(std::move(done));
    };
    a.disconnect = [](WindowControl::Done done) { done(Error("未连接")); };
    a.switchLine = a.disconnect;
    a.setCity = [](const std::string&, WindowControl::Done done) { done(Error()); };
    a.hold = [](bool, WindowControl::Done done) { done(Error()); };
    a.status = [] {
      ControlStatus s;
      s.State = "idle";
      return s;
    };
    return a;
  }
};

}  // namespace

TEST(WindowControl, ActionsRunOnTheQueueAndAnswerWithTheirOutcome) {
  Fixture f;
  WindowControl control(f.actions(), {1s, 1s});
  // What the action ends with is the answer.
  auto refused = std::async(std::launch::async, [&] { return control.disconnect(); });
  f.queue.runWhenQueued(1);
  EXPECT_EQ(refused.get().text(), "未连接");
  auto ok = std::async(std::launch::async, [&] { return control.hold(true); });
  f.queue.runWhenQueued(1);
  EXPECT_FALSE(ok.get());
  // The status is read on the calling thread: nothing is queued for it.
  EXPECT_EQ(control.status().State, "idle");
  EXPECT_EQ(f.queue.size(), 0u);
  // An action that ends later, from another thread, is waited for.
  std::jthread ender;
  f.connectBody = [&](WindowControl::Done done) {
    ender = std::jthread([done] {
      std::this_thread::sleep_for(20ms);
      done(Error("账号或密码错误"));
    });
  };
  auto later = std::async(std::launch::async, [&] { return control.connect(); });
  f.queue.runWhenQueued(1);
  EXPECT_EQ(later.get().text(), "账号或密码错误");
}

TEST(WindowControl, BoundedWaits) {
  Fixture f;
  {
    // Not taken up in time: the request fails, and the action never runs afterwards.
    WindowControl control(f.actions(), {30ms, 1s});
    EXPECT_EQ(control.connect().text(), "窗口没有响应，请稍后再试");
    f.queue.runAll();
    EXPECT_EQ(f.connects, 0);
  }
  {
    // Taken up but not ended in time: answered as queued; its late end harms nothing.
    f.connectBody = [&](WindowControl::Done done) { f.keptDone = std::move(done); };
    auto control = std::make_unique<WindowControl>(f.actions(), WindowControl::Bounds{1s, 30ms});
    auto answer = std::async(std::launch::async, [&] { return control->connect(); });
    f.queue.runWhenQueued(1);
    EXPECT_FALSE(answer.get());
    EXPECT_EQ(f.connects, 1);
    control.reset();
    f.keptDone(Error("late"));
  }
}

TEST(WindowControl, CloseEndsEveryWaitAndRefusesLaterRequests) {
  Fixture f;
  WindowControl control(f.actions(), {10s, 10s});
  // One waits to be taken up, one for its action to end.
  f.connectBody = [&](WindowControl::Done done) { f.keptDone = std::move(done); };
  auto started = std::async(std::launch::async, [&] { return control.connect(); });
  f.queue.runWhenQueued(1);
  auto queued = std::async(std::launch::async, [&] { return control.hold(true); });
  while (f.queue.size() < 1) std::this_thread::sleep_for(1ms);
  control.close();
  EXPECT_FALSE(started.get());                     // it was taken up: queued
  EXPECT_EQ(queued.get().text(), "窗口正在关闭");  // not the time-out's text
  f.queue.runAll();                                // the hold that was never taken up stays undone
  EXPECT_EQ(control.switchLine().text(), "窗口正在关闭");
  EXPECT_EQ(f.queue.size(), 0u);

  // A queue that takes no more actions: refused at once.
  Fixture g;
  g.queue.open = false;
  WindowControl closedQueue(g.actions(), {10s, 10s});
  EXPECT_EQ(closedQueue.connect().text(), "窗口正在关闭");
}
