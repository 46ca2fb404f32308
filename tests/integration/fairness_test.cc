// Whole-process tests of the order in which waiting requests get a running
// slot: tenants' turns and the aging of low priorities under the fair
// policy, and queue order under the default one.
#include <gtest/gtest.h>

#include <signal.h>

#include <atomic>
#include <chrono>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tests/integration/harness.h"
#include "tests/integration/helpers.h"

namespace orvane::testing {
namespace {

using nlohmann::json;
using std::chrono::milliseconds;
using std::chrono::seconds;

// One running slot, a queue long and patient enough for every test here,
// and `policyYaml` lines added to the scheduler section.
std::string oneSlotYaml(const std::string& policyYaml, const MockBackend& mock, int delayMs) {
  return "scheduler:\n  max_running_tasks: 1\n  max_queued_tasks: 50\n" + policyYaml +
         "timeouts:\n  default_queue_ms: 30000\n  default_inference_ms: 30000\nmodels:\n" +
         ModelYaml("slow", "vllm", "mock?first_byte_delay_ms=" + std::to_string(delayMs), mock.url());
}

json chatAt(const std::string& priority) {
  json body = UserChat("slow");
  body["priority"] = priority;
  return body;
}

// Three requests of tenant a queued before three of tenant b, behind a
// running request of tenant a; the order of their answers is the order they
// were served in, one at a time. A reload switches the policy for requests
// that arrive after it.
TEST(FairnessTest, TenantsAtTheSamePriorityAlternateUnderTheFairPolicyOnly) {
  struct Case {
    std::string name;
    std::string policyYaml;
    std::string reloadedPolicyYaml;  // empty: no reload
    std::vector<std::string> want;
  };
  const std::string fair = "  policy: fair\n";
  const Case cases[] = {
      {"default: queue order", "", "", {"a1", "a2", "a3", "b1", "b2", "b3"}},
      // b goes first: a's running request was a's turn.
      {"fair", fair, "", {"b1", "a1", "b2", "a2", "b3", "a3"}},
      {"fifo, then fair by a reload", "", fair, {"b1", "a1", "b2", "a2", "b3", "a3"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    MockBackend mock;
    Gateway gw(oneSlotYaml(c.policyYaml, mock, 300), {KeyFor("app-a", "tenant-a"), KeyFor("app-b", "tenant-b")});
    if (!c.reloadedPolicyYaml.empty()) {
      gw.RewriteConfig(oneSlotYaml(c.reloadedPolicyYaml, mock, 300));
      gw.process().Signal(SIGHUP);
      ASSERT_TRUE(Eventually([&] { return !LogEvents(gw, "config_reloaded").empty(); }, seconds(5)))
          << gw.process().Stdout();
    }

    auto blocker = ChatAsync(gw, chatAt("P2"), 0);
    ASSERT_TRUE(MetricBecomes(gw, "orvane_running_tasks", 1));
    std::mutex mu;
    std::vector<std::string> served;
    std::vector<std::future<int>> answers;
    std::size_t queued = 1;
    for (const char* label : {"a1", "a2", "a3", "b1", "b2", "b3"}) {
      const std::size_t key = label[0] == 'a' ? 0 : 1;
      answers.push_back(std::async(std::launch::async, [&gw, &mu, &served, label, key] {
        const HttpResponse resp = gw.Chat(chatAt("P2"), key);
        std::lock_guard<std::mutex> lock(mu);
        served.emplace_back(label);
        return resp.status;
      }));
      // Queued one after the other, so that creation order is this order.
      ASSERT_TRUE(QueuedCountReaches(gw, ++queued));
    }
    EXPECT_EQ(200, blocker.get().status);
    for (auto& a : answers) EXPECT_EQ(200, a.get());
    EXPECT_EQ(c.want, served);
    ExpectStillServing(gw);
  }
}

// Four clients keep P1 requests waiting for the one slot at all times. A P4
// request waits while it ranks below them, and is served once three aging
// periods of one second have raised it to P1 (it was created before the
// P1 requests it then ties with), while the P1 load still runs.
TEST(FairnessTest, AP4RequestIsServedWithinItsAgingBoundUnderSteadyP1Load) {
  MockBackend mock;
  Gateway gw(oneSlotYaml("  policy: fair\n  priority_aging_seconds: 1\n", mock, 100));

  std::atomic<bool> stop{false};
  std::atomic<int> p1Served{0}, p1Failed{0};
  auto client = [&] {
    const auto until = std::chrono::steady_clock::now() + seconds(30);
    while (!stop.load() && std::chrono::steady_clock::now() < until) {
      if (gw.Chat(chatAt("P1")).status != 200) {
        ++p1Failed;
        return;
      }
      ++p1Served;
    }
  };
  std::vector<std::thread> clients;
  for (int i = 0; i < 4; ++i) clients.emplace_back(client);
  ASSERT_TRUE(Eventually([&] { return p1Served.load() >= 5; }, seconds(20)));

  const auto sent = std::chrono::steady_clock::now();
  const HttpResponse low = gw.Chat(chatAt("P4"));
  const long waitedMs = MillisSince(sent);
  const int servedBefore = p1Served.load();
  const bool loadGoesOn = Eventually([&] { return p1Served.load() >= servedBefore + 3; }, seconds(10));
  stop.store(true);
  for (auto& th : clients) th.join();

  EXPECT_EQ(200, low.status) << low.body << low.error << gw.process().Stderr();
  EXPECT_GE(waitedMs, 2500) << "served before it had aged to P1";
  EXPECT_LT(waitedMs, 6000) << "three periods, then at most the running request and a little";
  EXPECT_TRUE(loadGoesOn) << "the P1 load stopped";
  EXPECT_EQ(0, p1Failed.load());
  ExpectStillServing(gw);
}

}  // namespace
}  // namespace orvane::testing
