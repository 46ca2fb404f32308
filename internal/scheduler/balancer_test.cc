#include "internal/scheduler/balancer.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "internal/scheduler/scheduler.h"
#include "internal/scheduler/test_helpers.h"
#include "internal/testutil/fake_clock.h"

namespace orvane::scheduler {
namespace {

using std::chrono::seconds;

// One error opens a breaker for 30 s, with one trial when it half-opens.
config::CircuitBreakerConfig touchy(std::string scope) {
  return {.scope = std::move(scope),
          .error_rate_threshold = 0.5,
          .min_requests = 1,
          .window_seconds = 60,
          .open_duration_seconds = 30,
          .half_open_max_requests = 1};
}

router::ModelTarget model(std::vector<router::Instance> instances) {
  router::ModelTarget t;
  t.LogicalModel = "m";
  t.Provider = "vllm";
  t.Instances = std::move(instances);
  for (router::Instance& in : t.Instances) in.Key = InstanceKey(t.Provider, in.Endpoint);
  t.Endpoint = t.Instances.front().Endpoint;
  return t;
}

class BalancerTest : public testing::Test {
 protected:
  explicit BalancerTest(const std::string& scope = "global") : breakers_(touchy(scope), clock_) {}

  void open(const std::string& endpoint) {
    auto b = breakers_.Instance(InstanceKey("vllm", endpoint));
    ASSERT_TRUE(b->AllowRequest());
    b->RecordError();
  }
  // The endpoints of `n` placements held together.
  std::vector<std::string> place(Balancer& balancer, const router::ModelTarget& t, int n,
                                 std::vector<Balancer::Lease>& held) {
    std::vector<std::string> got;
    for (int i = 0; i < n; ++i) {
      Balancer::Placement p = balancer.Take(t);
      got.push_back(p.lease ? p.lease.Endpoint() : (p.allOpen ? "all open" : "none"));
      if (p.lease) held.push_back(std::move(p.lease));
    }
    return got;
  }

  testutil::FakeClock clock_;
  BreakerSet breakers_;
};

// Calls held together go to the lightest instance relative to its weight,
// ties broken by the placements so far and then by the configured order;
// an instance at its limit is passed over, and a freed place is taken again.
TEST_F(BalancerTest, PlacesOnTheLightestInstanceWithRoom) {
  Balancer balancer(breakers_);
  std::vector<Balancer::Lease> held;
  const auto weighted = model({{"http://a", 0, 1}, {"http://b", 0, 3}});
  EXPECT_EQ((std::vector<std::string>{"http://a", "http://b", "http://b", "http://b", "http://a", "http://b",
                                       "http://b", "http://b"}),
            place(balancer, weighted, 8, held));
  EXPECT_EQ(2, balancer.InFlight("m", "vllm", "http://a"));
  EXPECT_EQ(6, balancer.InFlight("m", "vllm", "http://b"));
  held.clear();
  EXPECT_EQ(0, balancer.InFlight("m", "vllm", "http://b"));

  const auto limited = model({{"http://c", 1, 1}, {"http://d", 2, 1}});
  EXPECT_EQ((std::vector<std::string>{"http://c", "http://d", "http://d", "none"}), place(balancer, limited, 4, held));
  EXPECT_FALSE(balancer.HasRoom(limited));
  held.erase(held.begin());  // c's place
  EXPECT_TRUE(balancer.HasRoom(limited));
  EXPECT_EQ((std::vector<std::string>{"http://c"}), place(balancer, limited, 1, held));
}

// Each model counts its own calls on a shared endpoint, and a release tells
// the freed listener after the count is down.
TEST_F(BalancerTest, LoadsArePerModelAndReleasesAreAnnounced) {
  int freed = 0;
  Balancer balancer(breakers_, [&] { ++freed; });
  auto loads = [&balancer] {
    std::vector<std::string> out;
    balancer.ForEachLoad([&out](const std::string& model, const std::string& endpoint, std::int64_t n) {
      out.push_back(model + " " + endpoint + " " + std::to_string(n));
    });
    return out;
  };
  auto m = model({{"http://a", 1, 1}});
  auto other = m;
  other.LogicalModel = "other";
  Balancer::Placement first = balancer.Take(m);
  Balancer::Placement second = balancer.Take(other);
  EXPECT_TRUE(first.lease);
  EXPECT_TRUE(second.lease);
  EXPECT_FALSE(balancer.Take(m).lease);
  EXPECT_EQ((std::vector<std::string>{"m http://a 1", "other http://a 1"}), loads());
  Balancer::Lease moved = std::move(first.lease);
  EXPECT_FALSE(first.lease);
  moved.Release();
  moved.Release();
  EXPECT_EQ(1, freed);
  EXPECT_EQ((std::vector<std::string>{"m http://a 0", "other http://a 1"}), loads());
}

// An open instance is out of rotation and its breaker's trial is its own;
// a retry never goes back to the instance it left. When every instance is
// open, the global and model scopes set health aside.
TEST_F(BalancerTest, AnOpenInstanceIsPassedOverUntilItsTrial) {
  Balancer balancer(breakers_);
  std::vector<Balancer::Lease> held;
  const auto t = model({{"http://a", 0, 1}, {"http://b", 0, 1}});
  open("http://a");
  EXPECT_EQ((std::vector<std::string>{"http://b", "http://b"}), place(balancer, t, 2, held));
  EXPECT_FALSE(balancer.Take(t, "http://b").lease);  // the only other one is open
  clock_.Advance(seconds(30));
  // a is given its trials: the one that half-opens it and
  // half_open_max_requests more; then it waits for their outcome.
  EXPECT_EQ((std::vector<std::string>{"http://a", "http://a", "http://b"}), place(balancer, t, 3, held));
  EXPECT_EQ("half_open", breakers_.Instance(InstanceKey("vllm", "http://a"))->State());

  open("http://b");
  held.clear();
  const auto lone = model({{"http://b", 0, 1}});
  EXPECT_EQ((std::vector<std::string>{"http://b"}), place(balancer, lone, 1, held));
  EXPECT_TRUE(balancer.HasRoom(lone));
}

class InstanceScopeBalancerTest : public BalancerTest {
 protected:
  InstanceScopeBalancerTest() : BalancerTest("instance") {}
};

// Under the instance scope a model all of whose instances are open is
// refused, with the shortest wait; HasRoom says yes so that a queued request
// is handed out and refused rather than left waiting.
TEST_F(InstanceScopeBalancerTest, AllOpenIsARefusal) {
  Balancer balancer(breakers_);
  const auto t = model({{"http://a", 0, 1}, {"http://b", 0, 1}});
  open("http://a");
  clock_.Advance(seconds(10));
  open("http://b");
  Balancer::Placement p = balancer.Take(t);
  EXPECT_FALSE(p.lease);
  EXPECT_TRUE(p.allOpen);
  EXPECT_EQ(20, p.retryAfterSeconds);
  EXPECT_TRUE(balancer.HasRoom(t));
}

// A start condition that is not ready keeps its task queued while the next
// one in queue order is handed the free slot; Poke hands it out once it is.
TEST(StartConditionTest, TheSchedulerPassesOverATaskThatCannotStartYet) {
  class Gate final : public StartCondition {
   public:
    bool Ready() override { return open; }
    bool Take() override {
      ++taken;
      return open;
    }
    bool open = false;
    int taken = 0;
  };
  std::FILE* devNull = std::fopen("/dev/null", "w");
  observability::Logger logger(observability::LevelError, devNull, "metadata_only");
  Scheduler s(1, 10, logger);
  auto blocked = task::NewTask("blocked", "r", "a", "t", "m", task::PriorityHigh, false);
  auto next = task::NewTask("next", "r", "a", "t", "m", task::PriorityLow, false);
  auto gate = std::make_shared<Gate>();
  ASSERT_TRUE(s.Submit(blocked, gate).ok());
  ASSERT_TRUE(s.Submit(next).ok());
  EXPECT_FALSE(testutil::HandedOutAtOnce(s, blocked));
  EXPECT_TRUE(testutil::HandedOutAtOnce(s, next));
  s.Complete("next");
  gate->open = true;
  s.Poke();
  EXPECT_TRUE(testutil::HandedOutAtOnce(s, blocked));
  EXPECT_EQ(1, gate->taken);
  std::fclose(devNull);
}

}  // namespace
}  // namespace orvane::scheduler
