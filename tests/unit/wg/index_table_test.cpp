/*
 * Checks that the table gives out non-zero indexes not in use, resolves them to their peer and
 * keypair, and forgets them on release. Scripted draws make the allocations predictable, except in
 * the last test, which uses the table's default generator. An index goes through allocate,
 * setKeypair and release, with lookup and count showing the state between steps. Owner is empty
 * because peers are compared by pointer only.
 */
#include "wg/index_table.h"

#include <gtest/gtest.h>

#include <deque>

#include "wg/keypair.h"

namespace wg {
namespace {

struct Owner {};
using Table = IndexTableOf<Owner>;

// Hands out the scripted draws in order, then fails.
Table::Random scripted(std::deque<Result<uint32_t>> draws) {
  // Held through a shared pointer so that copies of the generator use up one common queue.
  auto left = std::make_shared<std::deque<Result<uint32_t>>>(std::move(draws));
  return [left]() -> Result<uint32_t> {
    if (left->empty()) return Error("out of draws");
    Result<uint32_t> next = std::move(left->front());
    left->pop_front();
    return next;
  };
}

TEST(IndexTable, AllocationSkipsZeroAndIndexesInUse) {
  auto a = std::make_shared<Owner>(), b = std::make_shared<Owner>();
  // a takes 7; b then passes over 0 and the used 7 and gets 9.
  Table table(scripted({7u, 0u, 7u, 9u}));
  EXPECT_EQ(table.allocate(a).value(), 7u);
  EXPECT_EQ(table.allocate(b).value(), 9u);
  auto entry = table.lookup(9);
  ASSERT_TRUE(entry);
  EXPECT_EQ(entry->peer, b);
  EXPECT_FALSE(entry->keypair) << "a new index names a handshake";
  EXPECT_FALSE(table.lookup(0));
  EXPECT_EQ(table.count([&](const Table::Entry& e) { return e.peer == a; }), 1);
}

TEST(IndexTable, AGeneratorThatFailsOrOnlyHitsIndexesInUseGivesAnError) {
  auto a = std::make_shared<Owner>();
  // One draw serves the first allocation, leaving 64. The error must be the table's own, not "out
  // of draws", so it has to give up within 64 tries.
  std::deque<Result<uint32_t>> draws(65, 5u);
  Table table(scripted(draws));
  ASSERT_EQ(table.allocate(a).value(), 5u);
  auto full = table.allocate(a);
  ASSERT_FALSE(full.ok());
  EXPECT_EQ(full.error().text(), "no free session index");

  Table broken(scripted({Error("no entropy")}));
  auto failed = broken.allocate(a);
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().text(), "no entropy");
}

TEST(IndexTable, AnIndexNamesItsKeypairUntilReleased) {
  auto a = std::make_shared<Owner>();
  Table table(scripted({3u}));
  const uint32_t index = table.allocate(a).value();
  auto keypair = Keypair::create(Key{}, Key{}, index, 1, true, Clock::TimePoint{}).value();
  table.setKeypair(index, keypair);
  EXPECT_EQ(table.lookup(index)->keypair, keypair);
  EXPECT_EQ(table.lookup(index)->peer, a);

  table.release(index);
  EXPECT_FALSE(table.lookup(index));
  table.setKeypair(index, keypair);
  EXPECT_FALSE(table.lookup(index)) << "a released index stays released";
  table.release(index);  // twice is harmless
  EXPECT_EQ(table.count([](const Table::Entry&) { return true; }), 0);
}

TEST(IndexTable, TheSystemGeneratorGivesDistinctIndexes) {
  auto a = std::make_shared<Owner>();
  Table table;
  for (int i = 0; i < 1000; ++i) ASSERT_TRUE(table.allocate(a).ok());
  // A repeated index would leave fewer than 1000 entries.
  EXPECT_EQ(table.count([](const Table::Entry&) { return true; }), 1000);
}

}  // namespace
}  // namespace wg
