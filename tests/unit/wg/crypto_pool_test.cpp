// The crypto workers and the in-order stage: jobs that finish in any order are delivered in
// the order they were queued, one at a time, and a producer's batches come back.

#include "wg/crypto_pool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <numeric>
#include <vector>

namespace wg {
namespace {

// Lets jobs leave process() in a chosen order: job k waits for its turn.
struct Finisher {
  std::mutex mu;
  std::condition_variable cv;
  size_t turn = 0;
  void waitFor(size_t rank) {
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return turn == rank; });
    ++turn;
    cv.notify_all();
  }
};

struct Delivery {
  std::vector<int> order;
  std::atomic<int> inside{0};
  std::atomic<bool> overlapped{false};
};

struct TestJob final : CryptoJob {
  int id = 0;
  size_t rank = 0;
  Finisher* finisher = nullptr;
  Delivery* delivery = nullptr;
  InOrderQueue* queue = nullptr;
  BatchGate* gate = nullptr;

  void process(AeadCipher&) override { finisher->waitFor(rank); }
  void complete() override { queue->finish(*this); }
  void deliver() override {
    if (delivery->inside.fetch_add(1) != 0) delivery->overlapped = true;
    delivery->order.push_back(id);
    delivery->inside.fetch_sub(1);
    gate->release(0);
  }
};

struct OrderCase {
  const char* name;
  size_t workers;
  // Finishing rank of each job, in queue order; a job never waits for one queued more than
  // `workers` places after it, since only that many run at once.
  std::vector<size_t> ranks;
};

class InOrderDelivery : public testing::TestWithParam<OrderCase> {};

TEST_P(InOrderDelivery, FollowsQueueOrderHoweverWorkersFinish) {
  const OrderCase& c = GetParam();
  auto pool = CryptoPool::create(c.workers).value();
  auto callerCipher = AeadCipher::create(Key{}).value();
  Finisher finisher;
  Delivery delivery;
  InOrderQueue queue;
  BatchGate gate(1);
  std::vector<TestJob> jobs(c.ranks.size());
  ASSERT_EQ(gate.acquire(), 0u);
  for (size_t i = 0; i < jobs.size(); ++i) {
    jobs[i].id = static_cast<int>(i);
    jobs[i].rank = c.ranks[i];
    jobs[i].finisher = &finisher;
    jobs[i].delivery = &delivery;
    jobs[i].queue = &queue;
    jobs[i].gate = &gate;
    gate.hold(0);
    queue.push(jobs[i]);
    pool->submit(jobs[i], callerCipher);
  }
  gate.release(0);
  gate.waitAllFree();  // every job delivered
  std::vector<int> expected(jobs.size());
  std::iota(expected.begin(), expected.end(), 0);
  EXPECT_EQ(delivery.order, expected);
  EXPECT_FALSE(delivery.overlapped);
}

std::vector<size_t> reversedInGroups(size_t jobs, size_t group) {
  std::vector<size_t> ranks(jobs);
  for (size_t start = 0; start < jobs; start += group) {
    size_t end = std::min(jobs, start + group);
    for (size_t i = start; i < end; ++i) ranks[i] = start + (end - 1 - i);
  }
  return ranks;
}

INSTANTIATE_TEST_SUITE_P(Cases, InOrderDelivery,
                         testing::Values(OrderCase{"NoWorkersRunsOnTheCaller", 0, {0, 1, 2, 3}},
                                         OrderCase{"OneWorker", 1, {0, 1, 2, 3, 4, 5}},
                                         OrderCase{"AllReversed", 8, reversedInGroups(8, 8)},
                                         OrderCase{"HeadLast", 6, {5, 0, 1, 2, 3, 4}},
                                         OrderCase{"OddOnesFirst", 6, {3, 0, 4, 1, 5, 2}},
                                         OrderCase{"ManyBatchesReversedPerRound", 4,
                                                   reversedInGroups(64, 4)}),
                         [](const auto& info) { return std::string(info.param.name); });

// A producer that holds every batch waits until a delivery frees one.
TEST(BatchGate, AcquireWaitsForADeliveredBatchAndPrefersTheLowest) {
  BatchGate gate(2);
  ASSERT_EQ(gate.acquire(), 0u);
  ASSERT_EQ(gate.acquire(), 1u);
  gate.hold(1);     // a job of batch 1 in flight
  gate.release(1);  // the producer is done with it
  std::atomic<bool> got{false};
  std::thread producer([&] {
    EXPECT_EQ(gate.acquire(), 1u);
    got = true;
    gate.release(1);
  });
  gate.release(1);  // the job is delivered
  producer.join();
  EXPECT_TRUE(got);
  gate.release(0);
  gate.waitAllFree();
  EXPECT_EQ(gate.acquire(), 0u);
  gate.release(0);
}

}  // namespace
}  // namespace wg
