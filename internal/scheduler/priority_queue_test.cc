/*
 * Checks the heap against a plain vector holding the same tasks, over 100 seeded rounds of
 * pushing, withdrawing by ID and draining. The drained order is judged pair by pair with Less, the
 * drained contents by comparison with the vector.
 */
#include "internal/scheduler/priority_queue.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "internal/testutil/fake_clock.h"

namespace orvane::scheduler {
namespace {

// Random pushes and withdrawals from anywhere in the heap, then popping
// everything, must give exactly the remaining tasks in (priority, creation)
// order.
TEST(PriorityQueueTest, WithdrawalsAnywhereKeepHeapOrder) {
  testutil::FakeClock clock;
  for (unsigned seed = 0; seed < 100; ++seed) {
    SCOPED_TRACE(seed);
    std::mt19937 rng(seed);
    const int n = std::uniform_int_distribution<int>(1, 60)(rng);
    PriorityQueue q;
    std::vector<std::shared_ptr<task::Task>> remaining;
    for (int i = 0; i < n; ++i) {
      // A step of 0 lets neighbouring tasks share a creation reading, so ties on both keys can
      // occur.
      clock.Advance(std::chrono::microseconds(std::uniform_int_distribution<int>(0, 1)(rng)));
      auto t = task::NewTask(std::to_string(i), "", "", "", "",
                             std::uniform_int_distribution<int>(0, 4)(rng), false, clock);
      q.Push(t);
      remaining.push_back(t);
    }
    std::shuffle(remaining.begin(), remaining.end(), rng);
    // Rounds down: 60 tasks lose 20, one or two lose none.
    const std::size_t withdraw = remaining.size() / 3;
    for (std::size_t i = 0; i < withdraw; ++i) {
      EXPECT_EQ(remaining.back(), q.Remove(remaining.back()->ID));
      EXPECT_EQ(nullptr, q.Find(remaining.back()->ID));
      remaining.pop_back();
    }
    EXPECT_EQ(nullptr, q.Remove("absent"));
    ASSERT_EQ(remaining.size(), q.Len());

    std::vector<std::shared_ptr<task::Task>> popped;
    while (!q.Empty()) popped.push_back(q.PopTop());
    ASSERT_EQ(remaining.size(), popped.size());
    for (std::size_t i = 1; i < popped.size(); ++i) {
      // Not a strict increase, because tied tasks may come out in either order.
      EXPECT_FALSE(PriorityQueue::Less(*popped[i], *popped[i - 1]))
          << popped[i]->ID << " came out after " << popped[i - 1]->ID;
    }
    // Orders the pointers by address, which is enough to compare both vectors as sets.
    std::ranges::sort(remaining);
    std::ranges::sort(popped);
    EXPECT_EQ(remaining, popped);
  }
}

}  // namespace
}  // namespace orvane::scheduler
