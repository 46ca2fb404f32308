#include "internal/scheduler/probe_results.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "internal/router/router.h"
#include "internal/scheduler/balancer.h"
#include "internal/scheduler/breaker_set.h"
#include "internal/testutil/fake_clock.h"

namespace orvane::scheduler {
namespace {

const platform::Error kPassed;
const platform::Error kRefused = platform::Error::New("health check returned status 503");

// The changes told, as "<instance> passed|failed <reason>".
struct Recorder {
  std::vector<std::string> seen;
  ProbeResults::ChangeListener listener() {
    return [this](const std::string& instance, bool passed, const std::string& reason) {
      seen.push_back(instance + (passed ? " passed" : " failed") + (reason.empty() ? "" : " " + reason));
    };
  }
};

// A run of probes of one instance: whether it is in rotation after each, and
// the one change told at each flip (none for a first pass or a repeat).
TEST(ProbeResultsTest, OnlyAFlipIsToldAndOnlyAFailureTakesAnInstanceOut) {
  struct Step {
    const platform::Error* outcome;
    bool inRotation;
    std::vector<std::string> told;  // everything told so far
  };
  const std::string failed = "a failed health check returned status 503";
  const Step steps[] = {
      {&kPassed, true, {}},
      {&kPassed, true, {}},
      {&kRefused, false, {failed}},
      {&kRefused, false, {failed}},
      {&kPassed, true, {failed, "a passed"}},
      {&kRefused, false, {failed, "a passed", failed}},
  };
  Recorder rec;
  ProbeResults probes(rec.listener());
  EXPECT_TRUE(probes.InRotation("a")) << "never probed";
  EXPECT_FALSE(probes.Last("a"));
  for (std::size_t i = 0; i < std::size(steps); ++i) {
    SCOPED_TRACE(i);
    probes.Record("a", *steps[i].outcome);
    EXPECT_EQ(steps[i].inRotation, probes.InRotation("a"));
    ASSERT_TRUE(probes.Last("a"));
    EXPECT_EQ(steps[i].outcome->ok() ? "" : steps[i].outcome->message(), probes.Last("a")->reason);
    EXPECT_EQ(steps[i].told, rec.seen);
  }
  EXPECT_TRUE(probes.InRotation("b")) << "another instance is not touched";
}

// A first probe that fails is a change; an instance forgotten by a reload
// (or by probing turned off) is back in rotation, silently, and starts over.
TEST(ProbeResultsTest, RetainForgetsRemovedInstancesWhichStartOver) {
  Recorder rec;
  ProbeResults probes(rec.listener());
  probes.Record("a", kRefused);
  probes.Record("b", kRefused);
  probes.Record("c", kPassed);
  EXPECT_EQ(2u, rec.seen.size());

  probes.Retain({"b", "c", "never-probed"});
  EXPECT_TRUE(probes.InRotation("a"));
  EXPECT_FALSE(probes.Last("a"));
  EXPECT_FALSE(probes.InRotation("b")) << "a kept instance keeps its last probe";
  EXPECT_EQ((std::vector<std::string>{"b", "c"}), [&] {
    std::vector<std::string> keys;
    for (const auto& [key, probe] : probes.All()) keys.push_back(key);
    return keys;
  }());
  EXPECT_EQ(2u, rec.seen.size()) << "forgetting tells nothing";

  probes.Record("a", kPassed);
  EXPECT_EQ(2u, rec.seen.size()) << "a forgotten instance's first pass is no change";
  probes.Clear();
  EXPECT_TRUE(probes.All().empty());
  EXPECT_TRUE(probes.InRotation("b"));
}

class BalancerProbeTest : public testing::Test {
 protected:
  BalancerProbeTest() {
    target_.LogicalModel = "m";
    target_.Provider = "vllm";
    target_.Instances = {{"http://a", 0, 1, key("http://a")}, {"http://b", 0, 1, key("http://b")}};
  }
  static std::string key(const std::string& endpoint) { return InstanceKey("vllm", endpoint); }
  config::CircuitBreakerConfig breakerSettings(const std::string& scope) {
    return {.scope = scope,
            .error_rate_threshold = 0.5,
            .min_requests = 2,
            .window_seconds = 60,
            .open_duration_seconds = 30,
            .half_open_max_requests = 1};
  }
  // Where `n` requests go, each held until all are placed.
  std::vector<std::string> place(Balancer& balancer, int n) {
    std::vector<Balancer::Lease> held;
    std::vector<std::string> endpoints;
    for (int i = 0; i < n; ++i) {
      Balancer::Placement p = balancer.Take(target_);
      endpoints.push_back(p.lease ? p.lease.Endpoint() : (p.allOpen ? "all-open" : "none"));
      if (p.lease) held.push_back(std::move(p.lease));
    }
    return endpoints;
  }

  testutil::FakeClock clock_;
  router::ModelTarget target_;
};

// An instance whose last probe failed gets no request while the other has
// room, and takes its share again after a passing probe; without probe
// results the balancer spreads as before.
TEST_F(BalancerProbeTest, AFailedProbeTakesTheInstanceOutUntilItPasses) {
  BreakerSet breakers(breakerSettings("global"), clock_);
  ProbeResults probes;
  Balancer balancer(breakers, {}, &probes);
  Balancer unprobed(breakers);

  EXPECT_EQ((std::vector<std::string>{"http://a", "http://b", "http://a", "http://b"}), place(balancer, 4));
  probes.Record(key("http://a"), kRefused);
  EXPECT_EQ((std::vector<std::string>{"http://b", "http://b", "http://b"}), place(balancer, 3));
  EXPECT_TRUE(balancer.HasRoom(target_));
  EXPECT_EQ((std::vector<std::string>{"http://a", "http://b"}), place(unprobed, 2));
  probes.Record(key("http://a"), kPassed);
  EXPECT_EQ((std::vector<std::string>{"http://a", "http://b"}), place(balancer, 2));
}

// A failed probe counts exactly as an open breaker: with every instance out,
// the instance scope refuses (all open) while the other scopes set health
// aside; a retry never goes to a failed instance; and an instance whose
// probe passes but whose breaker is open stays out.
TEST_F(BalancerProbeTest, AFailedProbeCountsAsAnOpenBreaker) {
  struct Case {
    std::string scope;
    std::string whenAllFailed;
  };
  const Case cases[] = {{"global", "http://a"}, {"model", "http://a"}, {"instance", "all-open"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.scope);
    BreakerSet breakers(breakerSettings(c.scope), clock_);
    ProbeResults probes;
    Balancer balancer(breakers, {}, &probes);

    probes.Record(key("http://b"), kRefused);
    Balancer::Placement retry = balancer.Take(target_, "http://a");
    EXPECT_FALSE(retry.lease) << "a retry goes to a healthy instance only";
    EXPECT_FALSE(retry.allOpen);

    probes.Record(key("http://a"), kRefused);
    EXPECT_EQ(std::vector<std::string>{c.whenAllFailed}, place(balancer, 1));
    EXPECT_TRUE(balancer.HasRoom(target_)) << "placed or refused at once, never queued";
    if (c.scope == "instance") {
      EXPECT_EQ(1, balancer.Take(target_).retryAfterSeconds) << "closed breakers: a second";
    }

    probes.Record(key("http://b"), kPassed);
    for (int i = 0; i < 2; ++i) breakers.Instance(key("http://b"))->RecordError();
    probes.Record(key("http://a"), kPassed);
    EXPECT_EQ((std::vector<std::string>{"http://a", "http://a"}), place(balancer, 2))
        << "b passed its probe but its breaker is open";
  }
}

}  // namespace
}  // namespace orvane::scheduler
