// The session slot against the fake world, one moment at a time: a teardown in the middle of a
// connect, the gap of a city change, a line that the server ends while a teardown waits for
// it, closing while connecting, and the kept block. Each case ends with the slot stopped and
// the world as it began: no tunnel open, every line released, nothing run for a client after
// its destruction. The same rules under random timing: session_slot_schedule_test.cpp.

#include "ui/session_slot.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tests/unit/session/fake_world.h"
#include "tests/unit/ui/slot_clients.h"

using namespace std::chrono_literals;

namespace {

// What the slot tells, in order, as short words; new records of a line (the connect tells the
// first) only counted.
class Heard : public SessionSlot::Listener {
 public:
  std::vector<std::string> events() {
    std::lock_guard g(mu_);
    return events_;
  }
  // Blocks (in real time, up to a bound) until event has been told count times.
  bool await(const std::string& event, int count = 1) {
    std::unique_lock l(mu_);
    return changed_.wait_for(
        l, 30s, [&] { return std::count(events_.begin(), events_.end(), event) >= count; });
  }

  void attemptEnded(const std::shared_ptr<Client>&, const Error&) override { ++attempts; }
  // The record may be gone already when the line ended at once.
  void connected(const Client*, const std::optional<TunnelConfig>&) override { add("connected"); }
  void connectFailed(const Error&, bool held) override {
    add(held ? "failed" : "failed, not held");
  }
  void lineChanged(const Client*, const TunnelConfig&) override { ++records; }
  void lineDown(const Error&, bool held) override {
    downOn = std::this_thread::get_id();
    add(held ? "down" : "down, not held");
  }
  void tearingDown(SessionSlot::Teardown why) override {
    add(why == SessionSlot::Teardown::Disconnect ? "tearing down" : "tearing down for a city");
  }
  void disconnected() override { add("disconnected"); }
  void reconnect() override { add("reconnect"); }
  void blockLifted() override { add("block lifted"); }
  void taskThrew(const char* what) override { add(std::string("threw ") + what); }

  std::atomic<int> records{0};
  std::atomic<int> attempts{0};  // connects that returned, cancelled ones too
  std::thread::id downOn;        // the client's task that told lineDown; read once it was told

 private:
  void add(std::string event) {
    std::lock_guard g(mu_);
    events_.push_back(std::move(event));
    changed_.notify_all();
  }
  std::mutex mu_;
  std::condition_variable changed_;
  std::vector<std::string> events_;
};

using Events = std::vector<std::string>;
using Counts = fake::World::Counts;

// One slot over a world of its own. Set the world's behaviours, then open; finish stops the
// slot and checks that the world is as it began.
struct Rig {
  void open() {
    slot = std::make_unique<SessionSlot>(
        heard, SessionSlot::Block{[this] { return blockOn.load(); }, [this] { blockOn = false; }});
  }
  bool begin(const std::string& city = "") { return slot->begin(clients.make(city), "a", "p"); }
  bool until(const std::function<bool(const Counts&)>& pred) { return world.awaitCounts(pred); }
  // A teardown held in its tunnel close: waits for the nth close to arrive, then lets it go.
  void releaseClose(int n) {
    ASSERT_TRUE(until([n](const Counts& c) { return c.closesArrived >= n; }));
    world.release();
  }

  void finish() {
    // Calls the world holds are answered while the slot closes.
    std::jthread answering([this](std::stop_token stop) {
      while (!stop.stop_requested()) {
        world.release();
        std::this_thread::sleep_for(1ms);
      }
    });
    slot->stopAndJoin();
    answering.request_stop();
    answering.join();
    slot.reset();
    EXPECT_EQ(clients.gone(), clients.made()) << "a client outlived the slot";
    Counts n = world.snapshot();
    SCOPED_TRACE("what happened:\n  " + join(n.history, "\n  "));
    EXPECT_EQ(n.tunnelsOpen, 0);
    EXPECT_LE(n.maxTunnelsOpen, 1) << "two tunnels were open at once";
    EXPECT_TRUE(n.routes.empty());
    EXPECT_TRUE(n.open.empty()) << "a line was never released";
    EXPECT_TRUE(n.journaled.empty());
    if (!n.afterDeath.empty()) ADD_FAILURE() << n.afterDeath.front();
    EXPECT_FALSE(blockOn) << "the block outlived the slot";
  }

  FakeClock clock;
  fake::World world{clock};
  Heard heard;
  std::atomic<bool> blockOn{false};
  SlotClients clients{world};
  std::unique_ptr<SessionSlot> slot;  // the last member: it goes first
};

bool told(const Events& events, const std::string& event) {
  return std::find(events.begin(), events.end(), event) != events.end();
}

// A disconnect while the connect is on its way cancels it: the failure is never told (the
// disconnect tells what follows), no connection starts until its teardown has returned, and
// nothing the connect built is left.
TEST(SessionSlot, DisconnectDuringTheConnectCancelsIt) {
  struct Case {
    const char* name;
    fake::Login login;
    fake::TunnelStart tunnelStart;
    // Where the connect is when the disconnect comes; none: at once, wherever it got to.
    std::function<bool(const Counts&)> reached;
  };
  // Held in the tunnel start, the teardown waits until the world lets the start return.
  const Case cases[] = {
      {"at once", fake::Login::Grant, fake::TunnelStart::Start, nullptr},
      {"in the login", fake::Login::HoldUntilStopped, fake::TunnelStart::Start,
       [](const Counts& n) { return n.loginsArrived == 1; }},
      {"in the tunnel start", fake::Login::Grant, fake::TunnelStart::HoldUntilReleased,
       [](const Counts& n) { return n.tunnelsArrived == 1; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Rig r;
    r.world.login = c.login;
    r.world.tunnelStart = c.tunnelStart;
    r.open();
    ASSERT_TRUE(r.begin());
    EXPECT_FALSE(r.slot->canBegin());
    if (c.reached) {
      ASSERT_TRUE(r.until(c.reached));
    }
    ASSERT_TRUE(r.slot->disconnect());
    EXPECT_EQ(r.slot->current(), nullptr);
    if (c.tunnelStart == fake::TunnelStart::HoldUntilReleased) {
      EXPECT_FALSE(r.begin()) << "a connection over the teardown";
      r.world.release();
    }
    ASSERT_TRUE(r.heard.await("disconnected"));
    Events events = r.heard.events();
    if (c.reached)
      EXPECT_EQ(events, (Events{"tearing down", "disconnected"}));
    else  // the connect may have got there first
      EXPECT_EQ(events.back(), "disconnected");
    EXPECT_FALSE(told(events, "failed") || told(events, "failed, not held"));
    EXPECT_TRUE(r.slot->canBegin());
    r.finish();
    EXPECT_EQ(r.heard.attempts, 1) << "a cancelled connect's end is told too";
  }
}

// How a connect ends: told once, and a failed one leaves the slot free for the next.
TEST(SessionSlot, ConnectOutcomes) {
  struct Case {
    const char* name;
    fake::Login login;
    fake::TunnelStart tunnelStart;
    const char* told;
    bool holds;
  };
  const Case cases[] = {
      {"connected", fake::Login::Grant, fake::TunnelStart::Start, "connected", true},
      {"refused", fake::Login::Refuse, fake::TunnelStart::Start, "failed", false},
      {"no tunnel", fake::Login::Grant, fake::TunnelStart::Fail, "failed", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Rig r;
    r.world.login = c.login;
    r.world.tunnelStart = c.tunnelStart;
    r.open();
    ASSERT_TRUE(r.begin());
    ASSERT_TRUE(r.heard.await(c.told));
    EXPECT_EQ(r.heard.events(), Events{c.told});
    EXPECT_EQ(r.slot->current() != nullptr, c.holds);
    EXPECT_EQ(r.slot->canBegin(), !c.holds);
    r.finish();
  }
}

// Only a city change keeps the block through its teardown, and while that teardown runs the
// slot takes no connection, no other teardown and no lifting of the block; then it asks for
// the new connection. A plain disconnect restores the host and asks for nothing.
TEST(SessionSlot, TeardownGapKeepsTheBlockOnlyForACityChange) {
  struct Case {
    const char* name;
    bool cityChange;
    const char* tearing;
    int blocksKept;
  };
  const Case cases[] = {
      {"disconnect", false, "tearing down", 0},
      {"city change", true, "tearing down for a city", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Rig r;
    r.world.tunnelClose = fake::TunnelClose::HoldUntilReleased;
    r.open();
    ASSERT_TRUE(r.begin());
    ASSERT_TRUE(r.heard.await("connected"));
    r.blockOn = true;  // as a line that went down before would have left it
    ASSERT_TRUE(c.cityChange ? r.slot->changeCity() : r.slot->disconnect());
    ASSERT_TRUE(r.until([](const Counts& n) { return n.closesArrived == 1; }));
    // The gap: the old tunnel is closing.
    EXPECT_FALSE(r.slot->canBegin());
    EXPECT_FALSE(r.begin("2"));
    EXPECT_FALSE(r.slot->disconnect());
    EXPECT_FALSE(r.slot->changeCity());
    EXPECT_FALSE(r.slot->restoreNetwork());
    EXPECT_TRUE(r.blockOn.load());
    r.world.release();
    const char* done = c.cityChange ? "reconnect" : "disconnected";
    ASSERT_TRUE(r.heard.await(done));
    EXPECT_EQ(r.heard.events(), (Events{"connected", c.tearing, done}));
    EXPECT_EQ(r.world.snapshot().blocksKept, c.blocksKept);
    // After it, the next connection is taken.
    EXPECT_TRUE(r.slot->canBegin());
    ASSERT_TRUE(r.begin("2"));
    ASSERT_TRUE(r.heard.await("connected", 2));
    r.finish();
  }
}

// The server ends a session. While the slot holds it, the slot lets it go and releases it on
// a task of its own (never on the client's, which would join itself), and a new connection
// may start at once. When a disconnect has taken it first, the end is not the slot's: told as
// such, and the disconnect tells what follows.
TEST(SessionSlot, LineEndedFromInside) {
  struct Case {
    const char* name;
    bool disconnectFirst;
    Events told;
  };
  const Case cases[] = {
      {"held", false, {"connected", "down"}},
      {"taken by a disconnect",
       true,
       {"connected", "tearing down", "down, not held", "disconnected"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Rig r;
    r.world.wait = fake::Wait::EndSession;
    r.world.tunnelClose = fake::TunnelClose::HoldUntilReleased;
    r.open();
    ASSERT_TRUE(r.begin());
    // The server has ended it and its close is held: the end is not told yet.
    ASSERT_TRUE(r.until([](const Counts& n) { return n.closesArrived == 1; }));
    ASSERT_TRUE(r.heard.await("connected"));
    if (c.disconnectFirst) {
      ASSERT_TRUE(r.slot->disconnect());
    }
    r.world.release();
    ASSERT_TRUE(r.heard.await(c.told.back()));
    EXPECT_EQ(r.heard.events(), c.told);
    EXPECT_EQ(r.slot->current(), nullptr);
    // Released: gone without the slot's close, and not on the client's own task.
    ASSERT_TRUE(r.until([&](const Counts&) { return r.clients.gone() == 1; }));
    EXPECT_FALSE(r.clients.wentOn(r.heard.downOn));
    EXPECT_TRUE(r.slot->canBegin());
    r.finish();
  }
}

// Closing while a connect is on its way: the connect is cancelled and nothing is told of it,
// no connection starts afterwards, and stopAndJoin returns with all of it gone. Closing in a
// city change's gap: no reconnect, and the block kept for it is lifted at the end.
TEST(SessionSlot, CloseWhileConnecting) {
  struct Case {
    const char* name;
    fake::Login login;
    fake::TunnelStart tunnelStart;
    std::function<bool(const Counts&)> reached;
  };
  const Case cases[] = {
      {"in the login", fake::Login::HoldUntilStopped, fake::TunnelStart::Start,
       [](const Counts& n) { return n.loginsArrived == 1; }},
      {"in the tunnel start", fake::Login::Grant, fake::TunnelStart::HoldUntilReleased,
       [](const Counts& n) { return n.tunnelsArrived == 1; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Rig r;
    r.world.login = c.login;
    r.world.tunnelStart = c.tunnelStart;
    r.open();
    ASSERT_TRUE(r.begin());
    ASSERT_TRUE(r.until(c.reached));
    r.slot->close();
    EXPECT_EQ(r.slot->current(), nullptr);
    EXPECT_FALSE(r.begin()) << "a connection after closing";
    r.finish();
    EXPECT_EQ(r.heard.events(), Events{});
  }
}

TEST(SessionSlot, CloseInACityChangeGap) {
  Rig r;
  r.world.tunnelClose = fake::TunnelClose::HoldUntilReleased;
  r.open();
  ASSERT_TRUE(r.begin());
  ASSERT_TRUE(r.heard.await("connected"));
  r.blockOn = true;
  ASSERT_TRUE(r.slot->changeCity());
  ASSERT_TRUE(r.until([](const Counts& n) { return n.closesArrived == 1; }));
  r.slot->close();
  r.finish();
  EXPECT_EQ(r.heard.events(), (Events{"connected", "tearing down for a city", "block lifted"}));
  EXPECT_EQ(r.world.snapshot().blocksKept, 1);
}

// The end of the user's session: the held line is taken down and released within the bound,
// and a kept block goes with it; a teardown that outlasts the bound is reported, and the slot
// still finishes it.
TEST(SessionSlot, CloseWithinABound) {
  for (bool closeHeld : {false, true}) {
    SCOPED_TRACE(closeHeld ? "the tunnel close holds" : "the tunnel closes");
    Rig r;
    if (closeHeld) r.world.tunnelClose = fake::TunnelClose::HoldUntilReleased;
    r.open();
    ASSERT_TRUE(r.begin());
    ASSERT_TRUE(r.heard.await("connected"));
    r.blockOn = true;  // kept by an earlier line
    const bool done = r.slot->closeWithin(closeHeld ? 200ms : 30s);
    EXPECT_EQ(done, !closeHeld);
    EXPECT_FALSE(r.begin()) << "a connection after closing";
    if (done) {
      Counts n = r.world.snapshot();
      EXPECT_EQ(n.tunnelsOpen, 0);
      EXPECT_TRUE(n.open.empty()) << "the line was not released";
      EXPECT_FALSE(r.blockOn);
    }
    r.finish();
  }
}
// Restoring the network lifts a kept block only while no session is held; with no block in
// place there is nothing to lift, which is not a refusal.
TEST(SessionSlot, RestoreNetwork) {
  struct Case {
    const char* name;
    bool connected;
    bool blocked;
    bool restored;
    bool stillBlocked;
  };
  const Case cases[] = {
      {"blocked, no session", false, true, true, false},
      {"not blocked", false, false, true, false},
      {"a session held", true, true, false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Rig r;
    r.open();
    if (c.connected) {
      ASSERT_TRUE(r.begin());
      ASSERT_TRUE(r.heard.await("connected"));
    }
    r.blockOn = c.blocked;
    EXPECT_EQ(r.slot->restoreNetwork(), c.restored);
    EXPECT_EQ(r.blockOn.load(), c.stillBlocked);
    EXPECT_EQ(told(r.heard.events(), "block lifted"), c.blocked && !c.stillBlocked);
    r.finish();  // lifts a block still in place
  }
}

}  // namespace
