/*
 * Drives breaker sets through their public calls on a fake clock, so open periods pass by Advance
 * and not by waiting. The cases check which requests share a breaker under each scope, how
 * breakers take the shared settings at creation and on a reload, and which state changes reach the
 * listener.
 */
#include "internal/scheduler/breaker_set.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "internal/testutil/fake_clock.h"

namespace orvane::scheduler {
namespace {

using std::chrono::seconds;

// Ten outcomes at an error share of 0.5 open a breaker for 30 s.
config::CircuitBreakerConfig settings(std::string scope) {
  return {.scope = std::move(scope),
          .error_rate_threshold = 0.5,
          .min_requests = 10,
          .window_seconds = 60,
          .open_duration_seconds = 30,
          .half_open_max_requests = 1};
}

// The default of ten just meets min_requests in settings(): nine errors leave the breaker closed,
// and the tenth, with an error share of 1.0 against 0.5, opens it.
void openWithErrors(CircuitBreaker& b, int errors = 10) {
  for (int i = 0; i < errors; ++i) b.RecordError();
}

// Holds owned copies, because the listener gets scope and state as views that need not outlast the
// call.
struct Transition {
  std::string scope, key, state;
  bool operator==(const Transition&) const = default;
};

class BreakerSetTest : public testing::Test {
 protected:
  // The listener writes to the fixture's seen_, so the fixture must outlive any set that can still
  // report.
  BreakerSet::TransitionListener record() {
    return [this](std::string_view scope, const std::string& key, std::string_view state) {
      seen_.push_back({std::string(scope), key, std::string(state)});
    };
  }

  testutil::FakeClock clock_;
  std::vector<Transition> seen_;
};

// Which requests share a breaker, scope by scope: two models on one endpoint,
// and a third model on another.
TEST_F(BreakerSetTest, ScopeDecidesWhichRequestsShareABreaker) {
  const std::string a = InstanceKey("vllm", "http://a:8000");
  const std::string b = InstanceKey("ollama", "http://b:11434");
  struct Case {
    std::string scope;
    bool sameModelsShare, otherEndpointShares;
    std::size_t breakers;
  };
  // The lookups below are (m1, a), (m2, a) and (m3, b): three keys under the model scope, two
  // under the instance scope, one under the global scope.
  const Case cases[] = {
      {"global", true, true, 1},
      {"model", false, false, 3},
      {"instance", true, false, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.scope);
    BreakerSet set(settings(c.scope), clock_);
    auto first = set.For("m1", a);
    auto sameEndpoint = set.For("m2", a);
    auto otherEndpoint = set.For("m3", b);
    EXPECT_EQ(first, set.For("m1", a)) << "a key's breaker is made once";
    EXPECT_EQ(c.sameModelsShare, first == sameEndpoint);
    EXPECT_EQ(c.otherEndpointShares, first == otherEndpoint);
    EXPECT_EQ(c.breakers, set.Size());

    openWithErrors(*first);
    EXPECT_FALSE(first->AllowRequest());
    // Under the global scope otherEndpoint is the breaker just opened, so it refuses too. The
    // clock stands still, so the open period cannot end here.
    EXPECT_EQ(!c.otherEndpointShares, otherEndpoint->AllowRequest()) << "an open key refuses only its own";
  }
}

TEST_F(BreakerSetTest, EveryBreakerTakesTheSharedSettings) {
  BreakerSet set(settings("model"), clock_);
  auto m1 = set.For("m1", "");
  auto m2 = set.For("m2", "");
  // Had the two shared a breaker, the second pass would find it open before its first error.
  for (auto* b : {m1.get(), m2.get()}) {
    openWithErrors(*b, 9);
    EXPECT_EQ("closed", b->State()) << "nine outcomes are below the minimum of ten";
    b->RecordError();
    EXPECT_EQ("open", b->State());
    EXPECT_EQ(30, b->RetryAfterSeconds());
  }
}

TEST_F(BreakerSetTest, ReconfigureKeepsStatesUnderTheSameScopeAndStartsAfreshUnderANewOne) {
  BreakerSet set(settings("instance"), clock_);
  auto before = set.For("m", "k");
  openWithErrors(*before);

  config::CircuitBreakerConfig shorter = settings("instance");
  shorter.open_duration_seconds = 5;
  shorter.min_requests = 2;
  set.Reconfigure(shorter);
  EXPECT_EQ(before, set.For("m", "k"));
  EXPECT_EQ("open", before->State());
  EXPECT_EQ(5, before->RetryAfterSeconds()) << "the open breaker waits out the new duration";
  auto fresh = set.For("m", "other");
  // Two errors in two outcomes reach the new minimum of 2; under the old one of 10 the breaker
  // would stay closed.
  openWithErrors(*fresh, 2);
  EXPECT_EQ("open", fresh->State()) << "a breaker made after the reload has the new minimum";

  set.Reconfigure(settings("model"));
  EXPECT_EQ("model", set.Scope());
  EXPECT_EQ(0u, set.Size());
  auto underModel = set.For("m", "k");
  EXPECT_NE(before, underModel);
  EXPECT_TRUE(underModel->AllowRequest());
  // What a request admitted before the reload records stays on its own breaker.
  before->RecordError();
  EXPECT_EQ("closed", underModel->State());
}

TEST_F(BreakerSetTest, TransitionsOfModelAndInstanceBreakersAreReportedOnce) {
  BreakerSet set(settings("instance"), clock_, record());
  auto b = set.For("m", "vllm http://a:8000");
  openWithErrors(*b, 12);  // the errors after the tenth find it open already
  EXPECT_FALSE(b->AllowRequest());
  // Exactly the open duration is enough, as the breaker refuses only while less than 30 s have
  // passed. The next request half-opens it, the first success closes it and the second changes
  // nothing, hence three reports.
  clock_.Advance(seconds(30));
  EXPECT_TRUE(b->AllowRequest());
  b->RecordSuccess();
  b->RecordSuccess();
  const std::vector<Transition> want = {{"instance", "vllm http://a:8000", "open"},
                                        {"instance", "vllm http://a:8000", "half_open"},
                                        {"instance", "vllm http://a:8000", "closed"}};
  EXPECT_EQ(want, seen_);

  seen_.clear();
  BreakerSet global(settings("global"), clock_, record());
  openWithErrors(*global.For("m", "k"));
  EXPECT_TRUE(seen_.empty()) << "the gateway-wide breaker logs nothing, as before";
}

}  // namespace
}  // namespace orvane::scheduler
