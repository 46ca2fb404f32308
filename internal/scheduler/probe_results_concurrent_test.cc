// The prober recording probes while placements on many threads read them
// through the balancer. Run under the thread sanitizer; a data race shows as
// a report, a lost change or a request placed on a failed instance as a
// failure.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "internal/platform/clock.h"
#include "internal/router/router.h"
#include "internal/scheduler/balancer.h"
#include "internal/scheduler/breaker_set.h"
#include "internal/scheduler/probe_results.h"

namespace orvane::scheduler {
namespace {

TEST(ProbeResultsConcurrencyTest, PlacementsReadWhileTheProberRecords) {
  const config::CircuitBreakerConfig cb{.scope = "instance",
                                        .error_rate_threshold = 0.5,
                                        .min_requests = 1000000,  // the breakers never open here
                                        .window_seconds = 60,
                                        .open_duration_seconds = 1,
                                        .half_open_max_requests = 1};
  BreakerSet breakers(cb, platform::RealClock());
  std::atomic<int> changes{0};
  ProbeResults probes([&changes](const std::string&, bool, const std::string&) { ++changes; });
  Balancer balancer(breakers, {}, &probes);
  router::ModelTarget target;
  target.LogicalModel = "m";
  target.Provider = "vllm";
  const std::string flaky = InstanceKey("vllm", "http://flaky");
  target.Instances = {{"http://flaky", 0, 1, flaky}, {"http://steady", 0, 1, InstanceKey("vllm", "http://steady")}};

  constexpr int kFlips = 2000;
  std::atomic<bool> done{false};
  std::atomic<long> placed{0};
  std::vector<std::thread> requests;
  for (int t = 0; t < 6; ++t) {
    requests.emplace_back([&] {
      while (!done.load()) {
        Balancer::Placement p = balancer.Take(target);
        EXPECT_TRUE(p.lease) << "one instance is always in rotation";
        if (p.lease) ++placed;
        (void)probes.All();
      }
    });
  }
  for (int i = 0; i < kFlips; ++i) {
    probes.Record(flaky, i % 2 == 0 ? platform::Error::New("health check returned status 503") : platform::Error());
    probes.Record(InstanceKey("vllm", "http://steady"), platform::Error());
    if (i % 100 == 0) probes.Retain({flaky, InstanceKey("vllm", "http://steady")});
  }
  done.store(true);
  for (std::thread& t : requests) t.join();
  EXPECT_EQ(kFlips, changes.load()) << "every flip of the flaky instance, and nothing of the steady one";
  EXPECT_GT(placed.load(), 0);
}

}  // namespace
}  // namespace orvane::scheduler
