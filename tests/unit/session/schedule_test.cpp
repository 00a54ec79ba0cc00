// Random schedules of what an owner does (connect, disconnect, switch, city change, timer
// change, close) at random moments, against a world that delays, refuses, holds and ends
// sessions at random. The owner keeps the window's rules: one client in its slot, a new
// connection only once the last teardown has returned, and a client that ended from inside
// released on a task of the owner's. After each schedule every client is gone and the world
// must be as it began: at most one tunnel was ever open, every line taken was released and left
// the journal, no host route is left, and nothing ran for a client after its destruction.
//
// The seed is printed; NORVANE_SCHEDULE_SEED replays a run.

#include <gtest/gtest.h>

#include <cstdlib>
#include <iostream>

#include "base/task_group.h"
#include "session/client.h"
#include "tests/unit/session/fake_world.h"

using namespace std::chrono_literals;

namespace {

constexpr int kSchedules = 300;
constexpr int kStepsPerSchedule = 24;

// One client and its life; the client is destroyed with the last holder.
struct Held {
  std::shared_ptr<Client> client;
  std::shared_ptr<fake::Life> life;
  std::atomic<int>* gone = nullptr;
  ~Held() {
    client.reset();
    life->dead = true;
    ++*gone;
  }
};

class Owner {
 public:
  Owner(fake::World& world, std::mt19937& rng) : world_(world), rng_(rng) {}

  void step(FakeClock& clock) {
    switch (pick(0, 7)) {
      case 0:
      case 1:
        connect();
        break;
      case 2:
        disconnect();
        break;
      case 3:
        switchLine();
        break;
      case 4:
        changeCity();
        break;
      case 5:
        changeTimer();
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
    {
      std::lock_guard g(mu_);
      closed_ = true;
    }
    if (auto held = take()) tasks_.run([held](std::stop_token) { held->client->Disconnect(); });
    // Calls the server holds until it answers are answered meanwhile.
    std::jthread answering([this](std::stop_token stop) {
      while (!stop.stop_requested()) {
        world_.release();
        std::this_thread::sleep_for(1ms);
      }
    });
    tasks_.stopAndJoin();
  }

  int made() const { return made_; }
  int gone() const { return gone_; }

 private:
  int pick(int lo, int hi) {
    std::lock_guard g(mu_);
    return std::uniform_int_distribution<int>(lo, hi)(rng_);
  }

  std::shared_ptr<Held> make(const std::string& city) {
    auto held = std::make_shared<Held>();
    held->life = std::make_shared<fake::Life>();
    held->life->name = strformat("client %d", ++made_);
    held->gone = &gone_;
    held->client = Client::NewClient("https://center.example", true, world_.sink(held->life),
                                     world_.env(held->life));
    held->client->SetCity(city);
    const Held* id = held.get();
    held->client->SetCallbacks([](const TunnelConfig&) {},
                               [this, id](const Error&) { endedFromInside(id); });
    return held;
  }

  std::shared_ptr<Held> take() {
    std::lock_guard g(mu_);
    return std::move(slot_);
  }

  void attempt(const std::shared_ptr<Held>& held) {
    Error err = held->client->Connect("a", "p");
    if (!err || err.is(ErrorKind::Cancelled)) return;
    std::lock_guard g(mu_);
    if (slot_ == held) slot_.reset();
  }

  // Into the slot already connecting, so a disconnect before the task gets to run is not lost.
  std::shared_ptr<Held> begin(const std::string& city) {
    std::shared_ptr<Held> held = make(city);
    EXPECT_TRUE(held->client->BeginConnect());
    return held;
  }

  void connect() {
    std::lock_guard g(mu_);
    connectLocked();
  }
  void connectLocked() {
    if (slot_ || busy_ || closed_) return;
    slot_ = begin("");
    tasks_.run([this, held = slot_](std::stop_token) { attempt(held); });
  }

  void disconnect() {
    std::lock_guard g(mu_);
    if (!slot_ || busy_) return;
    busy_ = true;
    tasks_.run([this, held = std::move(slot_)](std::stop_token) {
      held->client->Disconnect();
      std::lock_guard g(mu_);
      busy_ = false;
    });
  }

  void switchLine() {
    std::lock_guard g(mu_);
    if (slot_) tasks_.run([held = slot_](std::stop_token) { (void)held->client->Switch(); });
  }

  void changeCity() {
    std::lock_guard g(mu_);
    if (!slot_ || busy_) return;
    busy_ = true;
    std::string city = strformat("%d", std::uniform_int_distribution<int>(1, 3)(rng_));
    tasks_.run([this, old = std::move(slot_), city](std::stop_token) {
      old->client->Disconnect();
      std::shared_ptr<Held> next;
      {
        std::lock_guard g(mu_);
        busy_ = false;
        if (closed_) return;
        next = slot_ = begin(city);
      }
      attempt(next);
    });
  }

  void changeTimer() {
    std::lock_guard g(mu_);
    if (slot_) slot_->client->SetAutoSwitch(std::uniform_int_distribution<int>(0, 1)(rng_));
  }

  // The client's own task calls this: the client is let go on a task of the owner's. Now and
  // then the owner connects again at once, as a user who clicks the moment it shows idle.
  void endedFromInside(const Held* id) {
    std::lock_guard g(mu_);
    if (slot_.get() != id) return;
    tasks_.run([held = std::move(slot_)](std::stop_token) {});
    if (std::uniform_int_distribution<int>(0, 1)(rng_) == 0) connectLocked();
  }

  fake::World& world_;
  std::mt19937& rng_;  // guarded by mu_
  std::mutex mu_;      // guards slot_, busy_ and the generator
  std::shared_ptr<Held> slot_;
  bool busy_ = false;    // a teardown runs: no new connection meanwhile
  bool closed_ = false;  // the owner is closing: no new connection at all
  int made_ = 0;
  std::atomic<int> gone_{0};
  TaskGroup tasks_;  // the last member: its tasks are joined before the rest goes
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
      Owner owner(world, rng);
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
