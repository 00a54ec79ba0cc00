// Random schedules of what the window does through its session slot (connect, disconnect,
// switch, city change, timer change, close) at random moments, against a world that delays,
// refuses, holds and ends sessions at random. The owner connects again when a city change asks
// it to, and now and then at once when a line went down, as a user who clicks the moment it
// shows idle. After each schedule every client is gone and the world must be as it began: at
// most one tunnel was ever open, every line taken was released and left the journal, no host
// route is left, and nothing ran for a client after its destruction.
//
// The seed is printed; NORVANE_SCHEDULE_SEED replays a run.

#include <gtest/gtest.h>

#include <cstdlib>
#include <iostream>

#include "tests/unit/session/fake_world.h"
#include "tests/unit/ui/slot_clients.h"
#include "ui/session_slot.h"

using namespace std::chrono_literals;

namespace {

constexpr int kSchedules = 300;
constexpr int kStepsPerSchedule = 24;

// What the window asks of its slot, drawn at random; the slot itself is the real one.
class RandomWindow : private SessionSlot::Listener {
 public:
  RandomWindow(fake::World& world, std::mt19937& rng) : world_(world), rng_(rng), clients_(world) {}

  void step(FakeClock& clock) {
    switch (pick(0, 7)) {
      case 0:
      case 1:
        slot_.begin(clients_.make(), "a", "p");
        break;
      case 2:
        slot_.disconnect();
        break;
      case 3:
        if (auto client = slot_.current())
          slot_.run([client](std::stop_token) { (void)client->Switch(); });
        break;
      case 4: {
        std::string city = strformat("%d", pick(1, 3));
        {
          std::lock_guard g(mu_);
          city_ = city;
        }
        slot_.changeCity();
        break;
      }
      case 5:
        if (auto client = slot_.current()) client->SetAutoSwitch(pick(0, 1));
        break;
      case 6:
        clock.advance(std::chrono::seconds(pick(0, 30)));
        break;
      case 7:
        world_.release();  // the server answers what it held
        break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(pick(0, 2)));
  }

  // The last step: the window closes. Returns once every task and client is gone.
  void close() {
    slot_.close();
    // Calls the server holds until it answers are answered meanwhile.
    std::jthread answering([this](std::stop_token stop) {
      while (!stop.stop_requested()) {
        world_.release();
        std::this_thread::sleep_for(1ms);
      }
    });
    slot_.stopAndJoin();
  }

  int made() const { return clients_.made(); }
  int gone() const { return clients_.gone(); }

 private:
  int pick(int lo, int hi) {
    std::lock_guard g(mu_);
    return std::uniform_int_distribution<int>(lo, hi)(rng_);
  }

  void attemptEnded(const std::shared_ptr<Client>&, const Error&) override {}
  void connected(const Client*, const std::optional<TunnelConfig>&) override {}
  void connectFailed(const Error&, bool) override {}
  void lineChanged(const Client*, const TunnelConfig&) override {}
  void lineDown(const Error&, bool held) override {
    if (held && pick(0, 1) == 0) slot_.begin(clients_.make(), "a", "p");
  }
  void tearingDown(SessionSlot::Teardown) override {}
  void disconnected() override {}
  void reconnect() override {
    std::string city;
    {
      std::lock_guard g(mu_);
      city = city_;
    }
    slot_.begin(clients_.make(city), "a", "p");
  }
  void blockLifted() override {}
  void taskThrew(const char* what) override { ADD_FAILURE() << "a task threw: " << what; }

  fake::World& world_;
  std::mutex mu_;      // guards city_ and the generator
  std::mt19937& rng_;  // guarded by mu_
  std::string city_;   // for the reconnect of a city change
  SlotClients clients_;
  SessionSlot slot_{*this, {}};  // the last member: its tasks are joined before the rest goes
};

unsigned baseSeed() {
  if (const char* fixed = std::getenv("NORVANE_SCHEDULE_SEED"))
    return std::strtoul(fixed, nullptr, 10);
  return std::random_device{}();
}

TEST(Schedules, EveryScheduleEndsWithTheWorldAsItBegan) {
  const unsigned base = baseSeed();
  std::cout << "schedule seed " << base << " (NORVANE_SCHEDULE_SEED replays it)" << std::endl;
  for (int i = 0; i < kSchedules; ++i) {
    const unsigned seed = base + static_cast<unsigned>(i);
    SCOPED_TRACE(strformat("schedule seed %u", seed));
    FakeClock clock;
    fake::World world(clock);
    world.randomise(seed);
    std::mt19937 rng(seed ^ 0x9e3779b9u);
    {
      RandomWindow owner(world, rng);
      for (int s = 0; s < kStepsPerSchedule; ++s) owner.step(clock);
      owner.close();
      ASSERT_EQ(owner.gone(), owner.made()) << "a client outlived its owner";
    }
    fake::World::Counts n = world.snapshot();
    SCOPED_TRACE("what happened:\n  " + join(n.history, "\n  "));
    ASSERT_LE(n.maxTunnelsOpen, 1) << "two tunnels were open at once";
    ASSERT_EQ(n.routeClashes, 0) << "a build added a route another tunnel held";
    ASSERT_EQ(n.tunnelsOpen, 0);
    ASSERT_TRUE(n.routes.empty()) << *n.routes.begin();
    ASSERT_TRUE(n.open.empty()) << *n.open.begin() << " never released";
    ASSERT_TRUE(n.journaled.empty()) << *n.journaled.begin() << " left in the journal";
    ASSERT_TRUE(n.afterDeath.empty()) << n.afterDeath.front();
  }
}

}  // namespace
