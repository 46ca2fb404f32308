// Whole-process tests of models served by several backend instances, with
// two or three mock backends: how requests spread by calls in flight and
// weight, per-instance max_concurrency without holding up other models, an
// instance that fails leaving rotation and returning, a model whose
// instances are all open refused at once, and a call that never reached its
// instance tried on another while one the backend received is not.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "tests/integration/helpers.h"

namespace orvane::testing {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

struct InstanceSpec {
  std::string endpoint;
  int maxConcurrency = -1;  // -1: not written
  int weight = 0;           // 0: not written
};

// A vLLM model served by `instances`.
std::string instancesModelYaml(const std::string& name, const std::string& actualModel,
                               const std::vector<InstanceSpec>& instances, int modelMaxConcurrency = -1) {
  std::string yaml = "  " + name + ":\n    provider: vllm\n    actual_model: \"" + actualModel +
                     "\"\n    context_window: 4096\n    max_output_tokens: 128\n";
  if (modelMaxConcurrency >= 0) yaml += "    max_concurrency: " + std::to_string(modelMaxConcurrency) + "\n";
  yaml += "    instances:\n";
  for (const InstanceSpec& in : instances) {
    yaml += "      - endpoint: \"" + in.endpoint + "\"\n";
    if (in.maxConcurrency >= 0) yaml += "        max_concurrency: " + std::to_string(in.maxConcurrency) + "\n";
    if (in.weight > 0) yaml += "        weight: " + std::to_string(in.weight) + "\n";
  }
  return yaml;
}

const std::string kNoFallback = "routing:\n  overload_strategy: [\"reject\"]\n";

long chats(const MockBackend& mock) { return mock.Stats().value("chat_requests", 0L); }

// `n` chat requests for `model` at once; their statuses in sending order.
std::vector<int> chatAtOnce(Gateway& gw, const std::string& model, int n) {
  std::vector<int> statuses(n);
  std::vector<std::thread> clients;
  for (int i = 0; i < n; ++i) {
    clients.emplace_back([&gw, &statuses, &model, i] { statuses[i] = gw.Chat(UserChat(model)).status; });
  }
  for (std::thread& t : clients) t.join();
  return statuses;
}

// Eight calls in flight together spread as their weights say (1 to 3), and
// the in-flight gauge shows each instance's share while they run.
TEST(InstancesTest, CallsInFlightSpreadByWeight) {
  MockBackend a, b;
  Gateway gw(LimitsYaml(16, 16, 5000, 10000) + kNoFallback + "models:\n" +
             instancesModelYaml("m", "mock?first_byte_delay_ms=1500", {{a.url(), -1, 1}, {b.url(), -1, 3}}));
  std::vector<int> statuses;
  std::thread burst([&] { statuses = chatAtOnce(gw, "m", 8); });
  EXPECT_TRUE(MetricBecomes(gw, "orvane_backend_in_flight{model=\"m\",instance=\"" + b.url() + "\"}", 6));
  EXPECT_EQ(2, gw.Metric("orvane_backend_in_flight{model=\"m\",instance=\"" + a.url() + "\"}"));
  burst.join();
  EXPECT_EQ(std::vector<int>(8, 200), statuses);
  EXPECT_EQ(2, chats(a));
  EXPECT_EQ(6, chats(b));
  EXPECT_EQ(0, gw.Metric("orvane_backend_in_flight{model=\"m\",instance=\"" + a.url() + "\"}"));
  // One after another, an idle model's requests take turns by weight too.
  for (int i = 0; i < 4; ++i) EXPECT_EQ(200, gw.Chat(UserChat("m")).status);
  EXPECT_EQ(3, chats(a));
  EXPECT_EQ(9, chats(b));
}

// An instance at its limit is not given more; the model's further requests
// wait in the queue for it (the instance's own limit overrides the model's)
// while another model's requests pass them, and all are answered.
TEST(InstancesTest, AFullModelWaitsWithoutHoldingUpAnother) {
  MockBackend slow, other;
  Gateway gw(LimitsYaml(8, 16, 10000, 10000) + kNoFallback + "models:\n" +
             instancesModelYaml("busy", "mock?first_byte_delay_ms=700", {{slow.url(), 1, 0}}, 4) +
             ModelYaml("free", "vllm", "mock", other.url()));
  std::vector<int> statuses;
  std::thread burst([&] { statuses = chatAtOnce(gw, "busy", 3); });
  ASSERT_TRUE(QueuedCountReaches(gw, 3));
  const auto start = std::chrono::steady_clock::now();
  const HttpResponse free = gw.Chat(UserChat("free"));
  EXPECT_EQ(200, free.status) << free.body;
  EXPECT_LT(std::chrono::steady_clock::now() - start, 600ms);
  burst.join();
  EXPECT_EQ(std::vector<int>(3, 200), statuses);
  EXPECT_EQ(1, slow.Stats().value("max_active", 0L));
  EXPECT_EQ(3, chats(slow));
}

// Instance a answers 500 and instance b is healthy. Once a's own breaker
// opens, every request goes to b; after the open period a is given a trial
// again (and, failing it, leaves rotation once more).
TEST(InstancesTest, AFailingInstanceLeavesRotationAndReturnsForATrial) {
  MockBackend a({"--status", "500"}), b;
  Gateway gw(LimitsYaml(4, 10, 3000, 5000) + kNoFallback +
             "circuit_breaker:\n  scope: instance\n  min_requests: 1\n  error_rate_threshold: 0.5\n"
             "  open_duration_seconds: 2\n" +
             "models:\n" + instancesModelYaml("m", "mock", {{a.url()}, {b.url()}}));
  // The first request goes to a (the configured order breaks the tie).
  EXPECT_EQ(503, gw.Chat(UserChat("m")).status);
  for (int i = 0; i < 4; ++i) EXPECT_EQ(200, gw.Chat(UserChat("m")).status);
  EXPECT_EQ(1, chats(a));
  std::this_thread::sleep_for(2100ms);
  std::vector<int> statuses;
  for (int i = 0; i < 3; ++i) statuses.push_back(gw.Chat(UserChat("m")).status);
  EXPECT_EQ((std::vector<int>{503, 200, 200}), statuses);
  EXPECT_EQ(2, chats(a));
  EXPECT_EQ(6, chats(b));
}

// With every instance of a model open, the instance scope refuses the
// model at once with Retry-After, and another model keeps being served.
TEST(InstancesTest, AModelWithAllInstancesOpenIsRefusedAtOnce) {
  MockBackend a({"--status", "500"}), b({"--status", "500"}), c;
  Gateway gw(LimitsYaml(4, 10, 3000, 5000) + kNoFallback +
             "circuit_breaker:\n  scope: instance\n  min_requests: 1\n  error_rate_threshold: 0.5\n"
             "  open_duration_seconds: 30\n" +
             "models:\n" + instancesModelYaml("m", "mock", {{a.url()}, {b.url()}}) +
             ModelYaml("healthy", "vllm", "mock", c.url()));
  EXPECT_EQ(503, gw.Chat(UserChat("m")).status);
  EXPECT_EQ(503, gw.Chat(UserChat("m")).status);
  EXPECT_EQ(1, chats(a));
  EXPECT_EQ(1, chats(b));
  const HttpResponse refused = gw.Chat(UserChat("m"));
  EXPECT_EQ(503, refused.status);
  EXPECT_EQ("circuit breaker open, please retry later", ErrorOf(refused).value("message", ""));
  ASSERT_FALSE(refused.Header("retry-after").empty());
  EXPECT_LE(std::stoi(refused.Header("retry-after")), 30);
  EXPECT_EQ(2, chats(a) + chats(b));
  EXPECT_EQ(200, gw.Chat(UserChat("healthy")).status);
  const std::string errors = "orvane_backend_errors_total{model=\"m\",instance=\"";
  EXPECT_EQ(1, gw.Metric(errors + a.url() + "\"}"));
  EXPECT_EQ(1, gw.Metric(errors + b.url() + "\"}"));
  EXPECT_EQ(2, gw.Metric("orvane_backend_health_transitions_total{instance=\"vllm " + a.url() + "\",state=\"open\"}") +
                   gw.Metric("orvane_backend_health_transitions_total{instance=\"vllm " + b.url() + "\",state=\"open\"}"));
}

// A refused connection is tried once on the other instance, for a plain
// answer, a stream and embeddings; a 500 from an instance that received the
// request is not retried.
TEST(InstancesTest, AnUnreachableInstanceIsRetriedOnAnotherButASentRequestIsNot) {
  MockBackend b;
  const std::string closed = "http://127.0.0.1:" + std::to_string(FreePort());
  {
    Gateway gw(LimitsYaml(4, 10, 3000, 5000) + kNoFallback + "models:\n" +
               instancesModelYaml("m", "mock", {{closed}, {b.url()}}) +
               instancesModelYaml("emb", "mock", {{closed}, {b.url()}}) + "    kind: embedding\n");
    const HttpResponse plain = gw.Chat(UserChat("m"));
    EXPECT_EQ(200, plain.status) << plain.body;
    const HttpResponse vectors = Http("POST", gw.url("/v1/embeddings"), json{{"model", "emb"}, {"input", "alpha"}}.dump(),
                                      {gw.AuthHeader()});
    EXPECT_EQ(200, vectors.status) << vectors.body;
    json stream = UserChat("m");
    stream["stream"] = true;
    // The closed instance's breaker has one failure of two outcomes by now;
    // it still takes its turn.
    const HttpResponse streamed = gw.Chat(stream);
    EXPECT_EQ(200, streamed.status) << streamed.body;
    EXPECT_NE(std::string::npos, streamed.body.find("[DONE]"));
    const auto retries = LogEvents(gw, "instance_retry");
    ASSERT_EQ(3u, retries.size());
    EXPECT_EQ(closed, retries[0].value("extra", json::object()).value("from", ""));
    EXPECT_EQ(b.url(), retries[0].value("extra", json::object()).value("to", ""));
  }
  MockBackend failing({"--status", "500"}), spare;
  Gateway gw(LimitsYaml(4, 10, 3000, 5000) + kNoFallback + "models:\n" +
             instancesModelYaml("m", "mock", {{failing.url()}, {spare.url()}}));
  EXPECT_EQ(503, gw.Chat(UserChat("m")).status);
  EXPECT_EQ(1, chats(failing));
  EXPECT_EQ(0, chats(spare));
  EXPECT_TRUE(LogEvents(gw, "instance_retry").empty());
}

}  // namespace
}  // namespace orvane::testing
