/*
 * Checks the path from reported counts to load level and from level to admission, using thresholds
 * of 0.7, 0.85 and 0.95 for most cases. Table rows each get a fresh manager, so no counts carry
 * over between them. The last test keeps one manager and changes only its limits, showing that
 * stored counts are judged again.
 */
#include "internal/scheduler/backpressure.h"

#include <gtest/gtest.h>

namespace orvane::scheduler {
namespace {

TEST(BackpressureManagerTest, LevelFollowsLoadRatioAndBoundsBelongToHigherLevel) {
  struct Case {
    std::int64_t maxRunning, maxQueued, running, queued;
    int level;
  };
  // The 50+50 rows hit the thresholds exactly: 70, 85 and 95 divided by 100 round to the same
  // doubles as the literals, so the >= comparisons hold without a tolerance.
  const Case cases[] = {
      {8, 500, 0, 0, 0},     {8, 500, 8, 347, 0},   // 355/508 = 0.699
      {8, 500, 8, 348, 1},                          // 356/508 = 0.701
      {8, 500, 8, 424, 2},                          // 432/508 = 0.850
      {8, 500, 8, 475, 3},                          // 483/508 = 0.951
      {8, 500, 8, 500, 3},                          // full
      {50, 50, 50, 20, 1},   {50, 50, 50, 35, 2},   {50, 50, 50, 45, 3},  // exactly at a bound
      {50, 50, 50, 19, 0},   {0, 0, 5, 5, 0},       // no capacity: ratio 0
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.maxRunning << "+" << c.maxQueued << ": " << c.running
                                    << "+" << c.queued);
    auto bp = NewBackpressureManager(c.maxRunning, c.maxQueued, 0.7, 0.85, 0.95);
    bp->Update(c.running, c.queued);
    EXPECT_EQ(c.level, bp->Level());
  }
}

TEST(BackpressureManagerTest, LevelIsZeroBeforeAnyUpdate) {
  auto bp = NewBackpressureManager(8, 500, 0.7, 0.85, 0.95);
  // Exact comparison is fine because both counts start at 0 and 0 / 508 is exactly zero.
  EXPECT_EQ(0.0, bp->LoadRatio());
  EXPECT_EQ(0, bp->Level());
}

TEST(BackpressureManagerTest, AdmissionByLevelAndPriority) {
  const std::string highOnly = "backpressure active, only high-priority requests accepted";
  const std::string overloaded = "system overloaded, please retry later";
  struct Case {
    std::int64_t queued;  // with maxRunning 50 running, capacity 100
    task::TaskPriority priority;
    bool accept;
    std::string reason;
  };
  // Queued counts pick the level: with 50 running, 0 gives 0.50 (level 0), 20 gives 0.70 (level
  // 1), 35 gives 0.85 (level 2) and 45 gives 0.95 (level 3). Level 1 turns nobody away, and the -1
  // and 7 rows show that level 2 compares priorities by order, not against a fixed list.
  const Case cases[] = {
      {0, 4, true, ""},           {20, 0, true, ""},          {20, 4, true, ""},  // levels 0, 1
      {35, -1, true, ""},         {35, 0, true, ""},          {35, 1, true, ""},  // level 2
      {35, 2, false, highOnly},   {35, 4, false, highOnly},   {35, 7, false, highOnly},
      {45, 0, false, overloaded}, {45, 1, false, overloaded}, {45, 4, false, overloaded},  // 3
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "queued " << c.queued << " priority " << c.priority);
    auto bp = NewBackpressureManager(50, 50, 0.7, 0.85, 0.95);
    bp->Update(50, c.queued);
    EXPECT_EQ(c.accept, bp->ShouldAccept(c.priority));
    EXPECT_EQ(c.reason, bp->RejectReason(c.priority));
  }
}

// New limits and thresholds judge the counts from the next look on; the
// counts themselves stay until the next Update.
TEST(BackpressureManagerTest, ReconfigureJudgesTheSameCountsByTheNewLimits) {
  auto bp = NewBackpressureManager(50, 50, 0.7, 0.85, 0.95);
  bp->Update(50, 35);  // 85 of 100
  EXPECT_EQ(2, bp->Level());
  // Doubling the capacity without an Update halves the ratio from 0.85 to 0.425, below the first
  // threshold, so priority 4, which level 2 would refuse, gets in.
  bp->Reconfigure(100, 100, 0.7, 0.85, 0.95);  // 85 of 200
  EXPECT_EQ(0, bp->Level());
  EXPECT_TRUE(bp->ShouldAccept(4));
  // The ratio stays the same and only the thresholds drop; 0.425 is now past the third one, 0.4,
  // so even priority 0 is refused.
  bp->Reconfigure(100, 100, 0.2, 0.3, 0.4);  // 0.425
  EXPECT_EQ(3, bp->Level());
  EXPECT_EQ("system overloaded, please retry later", bp->RejectReason(0));
}

}  // namespace
}  // namespace orvane::scheduler
