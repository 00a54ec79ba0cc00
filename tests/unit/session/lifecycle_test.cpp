// The session's lifecycle at its seams, one case per row: calls that overlap, a disconnect in
// the middle of a connect, a destruction while the long-poll is held, and the long-poll's
// pauses in simulated time. After every row the client is destroyed and the world must be
// clean: no tunnel open, no host route left, every line taken released and out of the journal,
// no call after the end.

#include <gtest/gtest.h>

#include <future>

#include "session/client.h"
#include "tests/unit/session/fake_world.h"

using namespace std::chrono_literals;

namespace {

struct Row {
  const char* name;
  void (*setUp)(fake::World&);
  // Acts on the connected-or-not client; may destroy it (reset) itself.
  void (*act)(fake::World&, FakeClock&, std::shared_ptr<Client>&);
};

void PrintTo(const Row& row, std::ostream* os) { *os << row.name; }

// Connect on a thread of its own, for the rows that disconnect in the middle of it.
std::future<Error> connectAsync(const std::shared_ptr<Client>& c) {
  return std::async(std::launch::async, [c] { return c->Connect("a", "p"); });
}

// Runs simulated time forward in one-second steps, giving the tasks real time between them.
void runSeconds(FakeClock& clock, int seconds) {
  for (int i = 0; i < seconds; ++i) {
    clock.advance(1s);
    std::this_thread::sleep_for(3ms);
  }
}

const Row kRows[] = {
    {"overlapping connect is refused and one tunnel is built",
     [](fake::World& w) { w.login = fake::Login::HoldUntilReleased; },
     [](fake::World& w, FakeClock&, std::shared_ptr<Client>& c) {
       auto first = connectAsync(c);
       ASSERT_TRUE(w.awaitCounts([](auto& n) { return n.loginsArrived == 1; }));
       EXPECT_EQ(c->state(), SessionState::Connecting);
       EXPECT_EQ(c->Connect("a", "p").text(), "已经连接");
       w.release();
       EXPECT_FALSE(first.get().failed());
       EXPECT_EQ(c->Connect("a", "p").text(), "已经连接");
       EXPECT_EQ(w.snapshot().tunnelsStarted, 1);
       EXPECT_EQ(w.snapshot().granted, 1);
     }},
    {"disconnect during login that the server gives up",
     [](fake::World& w) { w.login = fake::Login::HoldUntilStopped; },
     [](fake::World& w, FakeClock&, std::shared_ptr<Client>& c) {
       auto connect = connectAsync(c);
       ASSERT_TRUE(w.awaitCounts([](auto& n) { return n.loginsArrived == 1; }));
       c->Disconnect();  // returns once the connect is rolled back
       EXPECT_EQ(c->state(), SessionState::Idle);
       EXPECT_TRUE(connect.get().is(ErrorKind::Cancelled));
       EXPECT_EQ(w.snapshot().granted, 0);
       EXPECT_EQ(w.snapshot().tunnelsStarted, 0);
     }},
    {"disconnect during login that grants the line anyway",
     [](fake::World& w) { w.login = fake::Login::HoldUntilReleased; },
     [](fake::World& w, FakeClock&, std::shared_ptr<Client>& c) {
       auto connect = connectAsync(c);
       ASSERT_TRUE(w.awaitCounts([](auto& n) { return n.loginsArrived == 1; }));
       auto disconnect = std::async(std::launch::async, [c] { c->Disconnect(); });
       EXPECT_EQ(disconnect.wait_for(50ms), std::future_status::timeout)
           << "returned before the connect was rolled back";
       w.release();
       disconnect.get();
       EXPECT_TRUE(connect.get().is(ErrorKind::Cancelled));
       EXPECT_EQ(w.snapshot().granted, 1);
       EXPECT_TRUE(w.snapshot().open.empty()) << "the line granted late was not released";
       EXPECT_EQ(w.snapshot().tunnelsStarted, 0);
       EXPECT_FALSE(c->Connected());
     }},
    {"disconnect after the owner began a connect its task has not made yet", [](fake::World&) {},
     [](fake::World& w, FakeClock&, std::shared_ptr<Client>& c) {
       ASSERT_TRUE(c->BeginConnect());
       EXPECT_FALSE(c->BeginConnect());
       EXPECT_EQ(c->state(), SessionState::Connecting);
       c->Disconnect();  // nothing built yet: returns at once
       EXPECT_EQ(c->state(), SessionState::Idle);
       EXPECT_TRUE(c->Connect("a", "p").is(ErrorKind::Cancelled));
       EXPECT_EQ(w.snapshot().loginsArrived, 0);
       EXPECT_FALSE(c->Connect("a", "p").failed()) << "a later connect is a new one";
     }},
    {"disconnect during tunnel start",
     [](fake::World& w) { w.tunnelStart = fake::TunnelStart::HoldUntilReleased; },
     [](fake::World& w, FakeClock&, std::shared_ptr<Client>& c) {
       auto connect = connectAsync(c);
       ASSERT_TRUE(w.awaitCounts([](auto& n) { return n.tunnelsArrived == 1; }));
       auto disconnect = std::async(std::launch::async, [c] { c->Disconnect(); });
       EXPECT_EQ(disconnect.wait_for(50ms), std::future_status::timeout)
           << "returned before the tunnel start was rolled back";
       w.release();
       disconnect.get();
       EXPECT_TRUE(connect.get().is(ErrorKind::Cancelled));
       EXPECT_EQ(w.snapshot().tunnelsStarted, 1);
       EXPECT_EQ(w.snapshot().tunnelsOpen, 0);
       EXPECT_TRUE(w.snapshot().open.empty());
     }},
    {"destroying the client while its long-poll is held",
     [](fake::World& w) { w.wait = fake::Wait::HoldUntilStopped; },
     [](fake::World& w, FakeClock&, std::shared_ptr<Client>& c) {
       ASSERT_FALSE(c->Connect("a", "p").failed());
       ASSERT_TRUE(w.awaitCounts([](auto& n) { return n.polls == 1; }));
       c.reset();  // the held wait never answers: only its stop can end it
       EXPECT_EQ(w.snapshot().waitsEndedByStop, 1);
       EXPECT_TRUE(w.snapshot().open.empty()) << "the logout it owed was not sent";
     }},
    {"a pushed line the tunnel refuses is retried every 2 s at most",
     [](fake::World& w) {
       w.wait = fake::Wait::MovedEndpoint;
       w.failApply = true;
     },
     [](fake::World& w, FakeClock& clock, std::shared_ptr<Client>& c) {
       ASSERT_FALSE(c->Connect("a", "p").failed());
       runSeconds(clock, 20);
       int applies = w.snapshot().applies;
       EXPECT_GE(applies, 5);
       EXPECT_LE(applies, 11);
     }},
    {"a wait answered at once with nothing new is asked about once a second",
     [](fake::World& w) { w.wait = fake::Wait::NoChange; },
     [](fake::World& w, FakeClock& clock, std::shared_ptr<Client>& c) {
       ASSERT_FALSE(c->Connect("a", "p").failed());
       runSeconds(clock, 20);
       int polls = w.snapshot().polls;
       EXPECT_GE(polls, 10);
       EXPECT_LE(polls, 22);
     }},
};

class Lifecycle : public ::testing::TestWithParam<Row> {};

TEST_P(Lifecycle, EndsClean) {
  const Row& row = GetParam();
  SCOPED_TRACE(row.name);
  FakeClock clock;
  fake::World world(clock);
  row.setUp(world);
  auto life = std::make_shared<fake::Life>();
  life->name = "client";
  auto client =
      Client::NewClient("https://center.example", true, world.sink(life), world.env(life));
  row.act(world, clock, client);
  client.reset();
  life->dead = true;

  fake::World::Counts n = world.snapshot();
  EXPECT_EQ(n.tunnelsOpen, 0);
  EXPECT_LE(n.maxTunnelsOpen, 1);
  EXPECT_TRUE(n.routes.empty());
  EXPECT_TRUE(n.open.empty()) << n.open.size() << " line(s) never released";
  EXPECT_TRUE(n.journaled.empty()) << n.journaled.size() << " session(s) left in the journal";
  EXPECT_TRUE(n.afterDeath.empty()) << n.afterDeath.front();
}

INSTANTIATE_TEST_SUITE_P(Seams, Lifecycle, ::testing::ValuesIn(kRows),
                         [](const ::testing::TestParamInfo<Row>& info) {
                           return "row" + std::to_string(info.index);
                         });

}  // namespace
