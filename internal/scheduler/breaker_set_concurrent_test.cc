// Request threads taking, judging and feeding breakers of a set at once
// while reloads change its settings and its scope. Run under the thread
// sanitizer; a data race or a lost breaker shows as a report or a failure.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "internal/platform/clock.h"
#include "internal/scheduler/breaker_set.h"

namespace orvane::scheduler {
namespace {

config::CircuitBreakerConfig settings(std::string scope, std::int64_t minRequests) {
  return {.scope = std::move(scope),
          .error_rate_threshold = 0.5,
          .min_requests = minRequests,
          .window_seconds = 60,
          .open_duration_seconds = 1,
          .half_open_max_requests = 1};
}

TEST(BreakerSetConcurrencyTest, RequestsAndReloadsShareTheSet) {
  std::atomic<int> transitions{0};
  BreakerSet set(settings("instance", 4), platform::RealClock(),
                 [&](std::string_view, const std::string&, std::string_view) { ++transitions; });
  constexpr int kThreads = 8;
  constexpr int kRounds = 2000;
  std::atomic<bool> stop{false};
  std::vector<std::thread> requests;
  for (int t = 0; t < kThreads; ++t) {
    requests.emplace_back([&set, t] {
      for (int i = 0; i < kRounds; ++i) {
        const std::string model = "m" + std::to_string((t + i) % 5);
        auto b = set.For(model, InstanceKey("vllm", "http://h" + std::to_string(i % 3)));
        if (!b->AllowRequest()) {
          (void)b->RetryAfterSeconds();
          continue;
        }
        // Instance h0 always fails, so its breaker opens and half-opens.
        if (i % 3 == 0) {
          b->RecordError();
        } else {
          b->RecordSuccess();
        }
      }
    });
  }
  std::thread reloads([&] {
    const char* scopes[] = {"instance", "model", "instance", "global"};
    for (int i = 0; !stop.load(); ++i) {
      set.Reconfigure(settings(scopes[(i / 50) % 4], 2 + i % 5));
      std::this_thread::yield();
    }
  });
  for (auto& r : requests) r.join();
  stop = true;
  reloads.join();
  EXPECT_LE(set.Size(), 5u);
  EXPECT_GT(transitions.load(), 0) << "the failing instance's breaker opened at least once";
}

}  // namespace
}  // namespace orvane::scheduler
