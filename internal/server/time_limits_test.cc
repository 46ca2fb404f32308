/*
 * Checks how asked timeouts, caps and defaults combine into a request's limits, that negative
 * members are refused, and that the total limit shortens both the queue wait and a backend call.
 * The first two tests run tables of cases through LimitsFor; the last sets the fields by hand and
 * calls the methods directly.
 */
#include "internal/server/time_limits.h"

#include <gtest/gtest.h>

namespace orvane::server {
namespace {

using std::chrono::milliseconds;
using Millis = std::optional<milliseconds>;

// Where a limit has both a default and a cap, the default is lower, so an expected value shows
// which of the two was applied. The total has only a cap and the idle gap only a default.
config::TimeoutConfig defaults() {
  config::TimeoutConfig cfg;
  cfg.default_queue_ms = 5000;
  cfg.default_first_token_ms = 10000;
  cfg.default_inference_ms = 60000;
  cfg.default_idle_ms = 15000;
  cfg.max_queue_ms = 60000;
  cfg.max_first_token_ms = 120000;
  cfg.max_inference_ms = 120000;
  cfg.max_total_ms = 300000;
  return cfg;
}

TEST(LimitsForTest, AskedValuesAreCappedAndTheRestFallBackToTheDefaultsThatApply) {
  struct Case {
    const char* name;
    std::optional<api::RequestTimeouts> asked;
    bool streamLimits;
    milliseconds queue, inference;
    Millis streamInference, firstToken, idle, total;
    bool clientChose;  // a limit of the backend call is the client's own
  };
  // RequestTimeouts lists queue, first token, inference, total, whereas Case expects inference
  // before the first token. So {100, 200, 300, 400} has to give an inference limit of 300 and a
  // first-token limit of 200.
  const Case cases[] = {
      {"nothing asked: today's limits", std::nullopt, false, milliseconds(5000), milliseconds(60000), {}, {}, {}, {},
       false},
      {"zero members count as not asked", api::RequestTimeouts{0, 0, 0, 0}, false, milliseconds(5000),
       milliseconds(60000), {}, {}, {}, {}, false},
      {"only a queue limit asked", api::RequestTimeouts{500, 0, 0, 0}, false, milliseconds(500),
       milliseconds(60000), {}, {}, {}, {}, false},
      {"asked values below the caps", api::RequestTimeouts{100, 200, 300, 400}, false, milliseconds(100),
       milliseconds(300), milliseconds(300), milliseconds(200), {}, milliseconds(400), true},
      {"asked values above the caps", api::RequestTimeouts{999999, 999999, 999999, 999999}, false,
       milliseconds(60000), milliseconds(120000), milliseconds(120000), milliseconds(120000), {}, milliseconds(300000),
       true},
      {"stream limits bound streams by the defaults", std::nullopt, true, milliseconds(5000), milliseconds(60000), {},
       milliseconds(10000), milliseconds(15000), {}, false},
      {"the request's first-token limit wins over the default", api::RequestTimeouts{0, 700, 0, 0}, true,
       milliseconds(5000), milliseconds(60000), {}, milliseconds(700), milliseconds(15000), {}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    config::TimeoutConfig cfg = defaults();
    cfg.stream_limits = c.streamLimits;
    auto limits = LimitsFor(cfg, c.asked);
    // An ASSERT, since the lines below dereference `limits`; the trace above names the case that
    // failed.
    ASSERT_TRUE(limits.has_value()) << limits.error().message();
    EXPECT_EQ(c.queue, limits->queue);
    EXPECT_EQ(c.inference, limits->inference);
    EXPECT_EQ(c.streamInference, limits->streamInference);
    EXPECT_EQ(c.firstToken, limits->firstToken);
    EXPECT_EQ(c.idle, limits->idle);
    EXPECT_EQ(c.total, limits->total);
    EXPECT_EQ(c.clientChose, limits->clientChose);
  }
}

// Each case makes a single member negative and leaves the others at 0, so the message can only be
// right if it names that member.
TEST(LimitsForTest, ANegativeMemberIsRefusedByName) {
  const struct {
    api::RequestTimeouts asked;
    const char* message;
  } cases[] = {
      {{-1, 0, 0, 0}, "timeouts.queue_ms must not be negative"},
      {{0, -5, 0, 0}, "timeouts.first_token_ms must not be negative"},
      {{0, 0, -1, 0}, "timeouts.inference_ms must not be negative"},
      {{0, 0, 0, -1}, "timeouts.total_ms must not be negative"},
  };
  for (const auto& c : cases) {
    auto limits = LimitsFor(defaults(), c.asked);
    ASSERT_FALSE(limits.has_value());
    EXPECT_EQ(c.message, limits.error().message());
  }
}

TEST(RequestLimitsTest, TheTotalLimitShortensTheQueueWaitAndTheCall) {
  // `created` and `start` lie 300 ms apart so that a limit counted from the wrong one gives a
  // different time point.
  const auto created = std::chrono::steady_clock::time_point() + std::chrono::hours(1);
  const auto start = created + milliseconds(300);
  RequestLimits limits;
  limits.queue = milliseconds(5000);
  EXPECT_EQ(milliseconds(5000), limits.QueueWait());
  // With neither a call limit nor a total there is no end.
  EXPECT_EQ(std::nullopt, limits.CallEnd(created, start, std::nullopt));
  EXPECT_EQ(start + milliseconds(2000), limits.CallEnd(created, start, milliseconds(2000)));

  limits.total = milliseconds(1000);
  EXPECT_EQ(milliseconds(1000), limits.QueueWait());
  // The total counts from the task's creation, not from the call's start.
  EXPECT_EQ(created + milliseconds(1000), limits.CallEnd(created, start, std::nullopt));
  // The call's own limit would end 2300 ms after `created`; the total comes first at 1000.
  EXPECT_EQ(created + milliseconds(1000), limits.CallEnd(created, start, milliseconds(2000)));
  // Here the call's own limit ends 500 ms after `created`, ahead of the total's 1000, so it wins.
  EXPECT_EQ(start + milliseconds(200), limits.CallEnd(created, start, milliseconds(200)));
}

}  // namespace
}  // namespace orvane::server
