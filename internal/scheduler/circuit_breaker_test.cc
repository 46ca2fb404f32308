#include "internal/scheduler/circuit_breaker.h"

#include <gtest/gtest.h>

#include "internal/testutil/fake_clock.h"

namespace orvane::scheduler {
namespace {

using std::chrono::seconds;

// The configuration defaults: share 0.1 of at least 10 outcomes in 60 s opens
// the breaker for 30 s; one trial beyond the switching request.
class CircuitBreakerTest : public testing::Test {
 protected:
  std::unique_ptr<CircuitBreaker> newBreaker(std::int64_t halfOpenMax = 1) {
    return NewCircuitBreaker(0.1, 10, 60, 30, halfOpenMax, clock_);
  }
  // Opens `b` with ten errors.
  static void open(CircuitBreaker& b) {
    for (int i = 0; i < 10; ++i) b.RecordError();
    ASSERT_EQ("open", b.State());
  }

  testutil::FakeClock clock_;
};

TEST_F(CircuitBreakerTest, OpensOnlyWithEnoughOutcomesAndErrorShare) {
  struct Case {
    int successes, errors;
    std::string want;
  };
  const Case cases[] = {
      {9, 1, "open"},    // ten outcomes, share exactly 0.1
      {0, 9, "closed"},  // share 1 but fewer than ten outcomes
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.successes << " successes, " << c.errors << " errors");
    auto b = newBreaker();
    ASSERT_TRUE(b->AllowRequest());
    for (int i = 0; i < c.successes; ++i) b->RecordSuccess();
    for (int i = 0; i < c.errors; ++i) b->RecordError();
    EXPECT_EQ(c.want, b->State());
    EXPECT_EQ(c.want == "closed", b->AllowRequest());
  }
}

TEST_F(CircuitBreakerTest, ShareBelowThresholdStaysClosedAndSuccessesNeverOpen) {
  auto b = newBreaker();
  for (int i = 0; i < 10; ++i) b->RecordSuccess();
  b->RecordError();  // 1 of 11
  EXPECT_EQ("closed", b->State());
  b->RecordError();  // 2 of 12
  EXPECT_EQ("open", b->State());
}

// Outcomes within 10 ms share one entry of the window, timed at the end of
// those 10 ms (the clock starts on a whole 10 ms): nine errors 3 ms into a
// tick count until 60 s after the tick's end and no longer.
TEST_F(CircuitBreakerTest, OldOutcomesLeaveOnlyThroughAllowRequest) {
  using std::chrono::milliseconds;
  struct Case {
    milliseconds first, later;
    bool allowFirst;
    std::string want;
  };
  const Case cases[] = {
      {milliseconds(0), seconds(61), true, "closed"},  // nine old errors pruned: 1 outcome of 10 needed
      {milliseconds(0), seconds(60), true, "open"},    // exactly at the cutoff they stay
      {milliseconds(0), seconds(61), false, "open"},   // nothing prunes without AllowRequest
      {milliseconds(3), seconds(60) + milliseconds(7), true, "open"},    // their tick ends at the cutoff
      {milliseconds(3), seconds(60) + milliseconds(8), true, "closed"},  // 1 ms past it
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.first.count() << "ms then " << c.later.count() << "ms allow=" << c.allowFirst);
    testutil::FakeClock clock;
    auto b = NewCircuitBreaker(0.1, 10, 60, 30, 1, clock);
    clock.Advance(c.first);
    for (int i = 0; i < 9; ++i) b->RecordError();
    clock.Advance(c.later);
    if (c.allowFirst) {
      ASSERT_TRUE(b->AllowRequest());
    }
    b->RecordError();
    EXPECT_EQ(c.want, b->State());
  }
}

// Outcomes spread over the window, many per tick and in ticks of their own,
// leave it exactly as their ticks do: the share is judged on what is left.
TEST_F(CircuitBreakerTest, WindowCountsEveryOutcomeOfTheTicksItKeeps) {
  using std::chrono::milliseconds;
  auto b = newBreaker();
  for (int i = 0; i < 100; ++i) {  // 100 successes in 10 ticks over the first 100 ms
    b->RecordSuccess();
    clock_.Advance(milliseconds(1));
  }
  clock_.Advance(seconds(30));
  for (int i = 0; i < 6; ++i) b->RecordError();  // 6 of 106
  ASSERT_EQ("closed", b->State());
  clock_.Advance(seconds(30) - milliseconds(50));  // the ticks ending before 50 ms (41 successes) fall out
  ASSERT_TRUE(b->AllowRequest());
  b->RecordError();  // 7 of 66: above 0.1 (7 of 107 if nothing fell out, or of 102 if a tick counted one)
  EXPECT_EQ("open", b->State());
}

TEST_F(CircuitBreakerTest, OpenRefusesUntilOpenDurationThenFirstRequestTurnsHalfOpen) {
  auto b = newBreaker();
  open(*b);
  clock_.Advance(seconds(29));
  EXPECT_FALSE(b->AllowRequest());
  EXPECT_EQ("open", b->State());
  clock_.Advance(seconds(1));
  EXPECT_TRUE(b->AllowRequest());
  EXPECT_EQ("half_open", b->State());
}

TEST_F(CircuitBreakerTest, RetryAfterCountsDownTheOpenPeriodInWholeSecondsAtLeastOne) {
  auto b = newBreaker();
  EXPECT_EQ(1, b->RetryAfterSeconds());  // closed
  open(*b);
  EXPECT_EQ(30, b->RetryAfterSeconds());
  clock_.Advance(std::chrono::milliseconds(100));
  EXPECT_EQ(30, b->RetryAfterSeconds());  // 29.9 s rounds up
  clock_.Advance(std::chrono::milliseconds(29800));
  EXPECT_EQ(1, b->RetryAfterSeconds());
  clock_.Advance(seconds(5));
  EXPECT_EQ(1, b->RetryAfterSeconds());  // due, not yet asked
}

TEST_F(CircuitBreakerTest, HalfOpenAdmitsSwitchingRequestPlusHalfOpenMax) {
  for (std::int64_t halfOpenMax : {0, 1, 3}) {
    SCOPED_TRACE(halfOpenMax);
    testutil::FakeClock clock;
    auto b = NewCircuitBreaker(0.1, 10, 60, 30, halfOpenMax, clock);
    open(*b);
    clock.Advance(seconds(30));
    for (std::int64_t i = 0; i < 1 + halfOpenMax; ++i) EXPECT_TRUE(b->AllowRequest()) << i;
    EXPECT_FALSE(b->AllowRequest());
    EXPECT_FALSE(b->AllowRequest());
    EXPECT_EQ("half_open", b->State());
  }
}

TEST_F(CircuitBreakerTest, HalfOpenSuccessClosesWithEmptyWindow) {
  auto b = newBreaker();
  open(*b);
  clock_.Advance(seconds(30));
  ASSERT_TRUE(b->AllowRequest());
  b->RecordSuccess();
  EXPECT_EQ("closed", b->State());
  // The ten old errors are gone: one error of the ten outcomes needed.
  b->RecordError();
  EXPECT_EQ("closed", b->State());
  EXPECT_TRUE(b->AllowRequest());
}

TEST_F(CircuitBreakerTest, HalfOpenErrorReopensAndRestartsTheWait) {
  auto b = newBreaker();
  open(*b);
  clock_.Advance(seconds(30));
  ASSERT_TRUE(b->AllowRequest());
  clock_.Advance(seconds(10));
  b->RecordError();
  EXPECT_EQ("open", b->State());
  clock_.Advance(seconds(29));
  EXPECT_FALSE(b->AllowRequest());
  clock_.Advance(seconds(1));
  EXPECT_TRUE(b->AllowRequest());
  EXPECT_EQ("half_open", b->State());
}

TEST_F(CircuitBreakerTest, OutcomesWhileOpenChangeNothing) {
  auto b = newBreaker();
  open(*b);
  clock_.Advance(seconds(20));
  b->RecordSuccess();
  b->RecordError();
  EXPECT_EQ("open", b->State());
  // The wait still counts from the opening, not from the later error.
  clock_.Advance(seconds(10));
  EXPECT_TRUE(b->AllowRequest());
  EXPECT_EQ("half_open", b->State());
}

// A reload keeps the breaker's state and outcomes and judges them by the new
// settings from then on.
TEST_F(CircuitBreakerTest, ReconfigureKeepsStateAndOutcomesUnderTheNewSettings) {
  // An open breaker waits out the new duration, counted from its opening.
  {
    auto b = newBreaker();
    open(*b);
    clock_.Advance(seconds(10));
    b->Reconfigure(0.1, 10, 60, seconds(12), 1);
    EXPECT_EQ("open", b->State());
    EXPECT_EQ(2, b->RetryAfterSeconds());
    EXPECT_FALSE(b->AllowRequest());
    clock_.Advance(seconds(2));
    EXPECT_TRUE(b->AllowRequest());
    EXPECT_EQ("half_open", b->State());
  }
  // Outcomes recorded before the reload count towards the new minimum and
  // threshold.
  {
    auto b = newBreaker();
    for (int i = 0; i < 3; ++i) b->RecordSuccess();
    b->RecordError();  // 1 of 4: below the old minimum of ten
    EXPECT_EQ("closed", b->State());
    b->Reconfigure(0.4, 5, 60, seconds(30), 1);
    b->RecordError();  // 2 of 5
    EXPECT_EQ("open", b->State());
  }
  // A shorter window drops older outcomes at the next request.
  {
    auto b = newBreaker();
    for (int i = 0; i < 9; ++i) b->RecordError();
    clock_.Advance(seconds(20));
    b->Reconfigure(0.1, 10, 10, seconds(30), 1);
    EXPECT_TRUE(b->AllowRequest());
    b->RecordError();  // alone in the window: one of the ten needed
    EXPECT_EQ("closed", b->State());
  }
  // A half-open breaker whose trial maximum drops below the trials already
  // let through admits no more.
  {
    auto b = newBreaker(3);
    open(*b);
    clock_.Advance(seconds(30));
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(b->AllowRequest()) << i;
    b->Reconfigure(0.1, 10, 60, seconds(30), 1);
    EXPECT_FALSE(b->AllowRequest());
    EXPECT_EQ("half_open", b->State());
  }
}

}  // namespace
}  // namespace orvane::scheduler
