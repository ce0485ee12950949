/*
 * Checks the order in which the block list hands out its items, the removal of the newest one and
 * a failed block allocation, then the per-pixel neighbour lists built on it. Two helpers walk a
 * list through its own cursor and copy what they see into a vector, so a test compares plain
 * values. Allocation failures are provoked by a countdown, which the tests set back to -1 before
 * they check anything.
 */
#include "kovarn/mrf/LinkedBlockList.h"

#include <gtest/gtest.h>

#include <vector>

#include "allocation_hook.h"
#include "kovarn/mrf/mrf.h"

namespace {

using mrfLib::LinkedBlockList;
using mrfLib::NeighbourRecord;

// The lists hold addresses into this array, and contents() subtracts its start to get an index
// back, so the stored values play no part.
int items[16];

std::vector<int> contents(LinkedBlockList& list) {
  std::vector<int> out;
  list.setCursorFront();
  while (list.hasNext()) {
    out.push_back(static_cast<int>(static_cast<int*>(list.next()) - items));
  }
  return out;
}

// Items are added in the order 0, 1, 2, ...; iteration yields the newest block in insertion
// order, then each older block in insertion order.
TEST(LinkedBlockList, IterationOrderOverBlocks) {
  struct Case {
    int count;
    std::vector<int> expected;
    const char* name;
  } cases[] = {
      {0, {}, "empty"},
      {1, {0}, "one"},
      {4, {0, 1, 2, 3}, "one full block"},
      {5, {4, 0, 1, 2, 3}, "second block started"},
      {8, {4, 5, 6, 7, 0, 1, 2, 3}, "two full blocks"},
      {10, {8, 9, 4, 5, 6, 7, 0, 1, 2, 3}, "three blocks"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LinkedBlockList list;
    EXPECT_TRUE(list.isEmpty());
    for (int i = 0; i < c.count; ++i) {
      ASSERT_TRUE(list.addFront(&items[i]));
    }
    EXPECT_EQ(list.isEmpty(), c.count == 0);
    EXPECT_EQ(contents(list), c.expected);
    EXPECT_EQ(contents(list), c.expected);  // the cursor restarts
  }
}

// Five adds fill one block of four and start a second, so the first removal crosses the block
// boundary.
TEST(LinkedBlockList, RemoveFrontUndoesTheLastAdd) {
  LinkedBlockList list;
  for (int i = 0; i < 5; ++i) {
    ASSERT_TRUE(list.addFront(&items[i]));
  }
  list.removeFront();  // frees the second block again
  EXPECT_EQ(contents(list), (std::vector<int>{0, 1, 2, 3}));
  // Item 7 has to open a second block again, which is why it comes out before 0 to 3.
  ASSERT_TRUE(list.addFront(&items[7]));
  EXPECT_EQ(contents(list), (std::vector<int>{7, 0, 1, 2, 3}));
  for (int i = 0; i < 5; ++i) {
    list.removeFront();
  }
  EXPECT_TRUE(list.isEmpty());
}

TEST(LinkedBlockList, FailedBlockAllocationLeavesTheListUnchanged) {
  LinkedBlockList list;
  for (int i = 0; i < 4; ++i) {
    ASSERT_TRUE(list.addFront(&items[i]));
  }
  // The first block is full, so the fifth add needs a new one, and countdown 0 fails that
  // allocation.
  mrfLib::setAllocationFailureCountdown(0);
  const bool added = list.addFront(&items[4]);
  mrfLib::setAllocationFailureCountdown(-1);
  EXPECT_FALSE(added);
  EXPECT_EQ(contents(list), (std::vector<int>{0, 1, 2, 3}));
}

std::vector<std::pair<int, double>> records(LinkedBlockList& list) {
  std::vector<std::pair<int, double>> out;
  list.setCursorFront();
  while (list.hasNext()) {
    const auto* r = static_cast<const NeighbourRecord*>(list.next());
    out.emplace_back(r->pixel, r->weight);
  }
  return out;
}

// The records of every edge are freed with the lists (LeakSanitizer checks this test).
TEST(NeighbourLists, PairsAreAddedToBothEndsAndFreed) {
  LinkedBlockList* lists = mrfLib::allocNeighbourLists(3);
  ASSERT_NE(lists, nullptr);
  ASSERT_TRUE(mrfLib::addNeighbourPair(lists, 0, 1, 2.5));
  ASSERT_TRUE(mrfLib::addNeighbourPair(lists, 2, 0, 4.0));
  using R = std::vector<std::pair<int, double>>;
  // Pixel 0 is an end of both edges and sees both neighbours; pixels 1 and 2 see just pixel 0,
  // with the same weight.
  EXPECT_EQ(records(lists[0]), (R{{1, 2.5}, {2, 4.0}}));
  EXPECT_EQ(records(lists[1]), (R{{0, 2.5}}));
  EXPECT_EQ(records(lists[2]), (R{{0, 4.0}}));
  mrfLib::freeNeighbourLists(lists, 3);
  // The call also nulls the caller's pointer, which makes the second call the null case.
  EXPECT_EQ(lists, nullptr);
  mrfLib::freeNeighbourLists(lists, 3);  // null is accepted
}

TEST(NeighbourLists, FailedAdditionLeavesNoHalfEdge) {
  LinkedBlockList* lists = mrfLib::allocNeighbourLists(2);
  ASSERT_NE(lists, nullptr);
  // Countdowns: 0 fails the first record, 1 the second, 2 the first list's block, 3 the
  // second list's block after the first insertion succeeded.
  for (long countdown = 0; countdown < 4; ++countdown) {
    // The lists are reused from round to round: a record or block left behind would shift which
    // allocation the next countdown hits.
    SCOPED_TRACE(countdown);
    mrfLib::setAllocationFailureCountdown(countdown);
    const bool added = mrfLib::addNeighbourPair(lists, 0, 1, 1.0);
    mrfLib::setAllocationFailureCountdown(-1);
    EXPECT_FALSE(added);
    EXPECT_TRUE(lists[0].isEmpty());
    EXPECT_TRUE(lists[1].isEmpty());
  }
  mrfLib::freeNeighbourLists(lists, 2);
}

}  // namespace
