// Whole-process tests of what one circuit breaker guards
// (circuit_breaker.scope) with two mock backends: which models a broken
// backend refuses, what counts against a breaker, its recovery after the
// open period, the overload fallback's own breaker, a reload to a new scope,
// and the transition lines.
#include <gtest/gtest.h>

#include <csignal>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "tests/integration/helpers.h"

namespace orvane::testing {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

// Two outcomes of which half failed open a breaker for `openSeconds`.
std::string breakerYaml(const std::string& scope, int openSeconds = 60) {
  return "circuit_breaker:\n  scope: " + scope +
         "\n  min_requests: 2\n  error_rate_threshold: 0.5\n  open_duration_seconds: " +
         std::to_string(openSeconds) + "\n";
}

json streamBody(const std::string& model) {
  json body = UserChat(model);
  body["stream"] = true;
  return body;
}

// The endpoint of `mock` with a user name and password in it.
std::string withUserInfo(const MockBackend& mock) {
  return "http://ops:s3cret@127.0.0.1:" + std::to_string(mock.port());
}

// The breaker lines so far, as "scope key state".
std::vector<std::string> transitions(Gateway& gw) {
  std::vector<std::string> out;
  for (const json& line : LogEvents(gw, "breaker_transition")) {
    const json extra = line.value("extra", json::object());
    out.push_back(extra.value("scope", "") + " " + extra.value("key", "") + " " + extra.value("state", ""));
  }
  return out;
}

void expectCircuitOpen(const HttpResponse& resp, int maxRetryAfter) {
  EXPECT_EQ(503, resp.status) << resp.body;
  EXPECT_EQ("MODEL_UNAVAILABLE", ErrorOf(resp).value("code", ""));
  EXPECT_EQ("circuit breaker open, please retry later", ErrorOf(resp).value("message", ""));
  const std::string retryAfter = resp.Header("retry-after");
  ASSERT_FALSE(retryAfter.empty());
  EXPECT_GE(std::stoi(retryAfter), 1);
  EXPECT_LE(std::stoi(retryAfter), maxRetryAfter);
}

// Backend a serves a broken model and a healthy sibling on one endpoint
// (with user-info), backend b a healthy model. Two failures of the broken
// model open the breaker of the whole gateway, of that model only, or of
// its endpoint (and so its sibling too), and nothing else is refused.
TEST(BreakerScopeTest, ScopeDecidesWhatABrokenBackendRefuses) {
  struct Case {
    std::string scope;
    bool siblingServed, otherBackendServed;
  };
  const Case cases[] = {
      {"global", false, false},
      {"model", true, true},
      {"instance", false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.scope);
    MockBackend a, b;
    Gateway gw(LimitsYaml(4, 10, 3000, 5000) + breakerYaml(c.scope) + "models:\n" +
               ModelYaml("broken", "vllm", "mock?status=500", withUserInfo(a)) +
               ModelYaml("sibling", "vllm", "mock", withUserInfo(a)) + ModelYaml("healthy", "vllm", "mock", b.url()));

    for (int i = 0; i < 2; ++i) {
      const auto failed = gw.Chat(UserChat("broken"));
      EXPECT_EQ(503, failed.status) << failed.body;
      EXPECT_NE(std::string::npos, ErrorOf(failed).value("message", "").find("mock failure")) << failed.body;
    }
    expectCircuitOpen(gw.Chat(UserChat("broken")), 60);
    const auto sibling = gw.Chat(UserChat("sibling"));
    if (c.siblingServed) {
      EXPECT_EQ(200, sibling.status) << sibling.body;
    } else {
      expectCircuitOpen(sibling, 60);
    }
    const auto other = gw.Chat(streamBody("healthy"));
    if (c.otherBackendServed) {
      EXPECT_EQ(200, other.status) << other.body;
      EXPECT_NE(std::string::npos, other.body.find("[DONE]")) << other.body;
    } else {
      expectCircuitOpen(other, 60);
    }
    EXPECT_EQ(2, MockStat(a, "chat_requests") - (c.siblingServed ? 1 : 0)) << "refused requests reach no backend";

    // One line for the breaker that opened, naming its model or its endpoint
    // without the password; the gateway-wide breaker writes none, as before.
    std::vector<std::string> want;
    if (c.scope == "model") want = {"model broken open"};
    if (c.scope == "instance") want = {"instance vllm " + a.url() + " open"};
    EXPECT_EQ(want, transitions(gw));
    for (const json& line : LogEvents(gw, "breaker_transition")) EXPECT_EQ("WARN", line.value("level", ""));
  }
}

// A stream the backend refuses to open (500) and one it breaks off mid-way
// count as failures of their instance; its breaker refuses the models on it
// with Retry-After while the other backend streams on, and once the open
// period has passed a trial request succeeds and closes it again.
TEST(BreakerScopeTest, StreamFailuresOpenTheInstanceBreakerWhichRecoversAfterItsOpenPeriod) {
  MockBackend a, b;
  Gateway gw(LimitsYaml(4, 10, 3000, 5000) + breakerYaml("instance", 2) + "models:\n" +
             ModelYaml("refuses", "vllm", "mock?status=500", a.url()) +
             ModelYaml("cut", "vllm", "mock?pieces=3&fail_after=1&fail_mode=cut", a.url()) +
             ModelYaml("sibling", "vllm", "mock", a.url()) + ModelYaml("healthy", "vllm", "mock", b.url()));

  const auto refused = gw.Chat(streamBody("refuses"));
  EXPECT_EQ(503, refused.status) << refused.body;
  const auto cut = gw.Chat(streamBody("cut"));
  EXPECT_EQ(200, cut.status) << cut.body;
  EXPECT_EQ(std::string::npos, cut.body.find("[DONE]")) << cut.body;

  expectCircuitOpen(gw.Chat(streamBody("sibling")), 2);
  EXPECT_EQ(200, gw.Chat(streamBody("healthy")).status);
  EXPECT_EQ(200, gw.Chat(UserChat("healthy")).status);

  std::this_thread::sleep_for(2100ms);
  const auto trial = gw.Chat(streamBody("sibling"));
  EXPECT_EQ(200, trial.status) << trial.body;
  EXPECT_EQ(200, gw.Chat(UserChat("sibling")).status) << "the trial's success closed the breaker";

  const std::string key = "instance vllm " + a.url();
  EXPECT_EQ((std::vector<std::string>{key + " open", key + " half_open", key + " closed"}), transitions(gw));
  EXPECT_EQ(1, gw.Metric(RequestsTotal("circuit_open")));
}

// A stream that runs past the gateway's own first-token limit
// (timeouts.stream_limits) counts against its instance; one that runs past a
// limit the client chose does not, or impatient clients would open it.
TEST(BreakerScopeTest, StreamTimeOutsCountUnlessTheClientChoseTheLimit) {
  MockBackend a;
  Gateway gw(LimitsYaml(4, 10, 3000, 5000) + "  stream_limits: true\n  default_first_token_ms: 300\n" +
             breakerYaml("instance") + "models:\n" +
             ModelYaml("slow", "vllm", "mock?first_byte_delay_ms=1500", a.url()) +
             ModelYaml("sibling", "vllm", "mock", a.url()));

  json impatient = streamBody("slow");
  impatient["timeouts"] = {{"first_token_ms", 200}};
  for (int i = 0; i < 2; ++i) {
    const auto resp = gw.Chat(impatient);
    EXPECT_EQ(408, resp.status) << resp.body;
    EXPECT_EQ("FIRST_TOKEN_TIMEOUT", ErrorOf(resp).value("code", ""));
  }
  EXPECT_EQ(200, gw.Chat(UserChat("sibling")).status) << "the client's own limits counted nothing";

  const auto slow = gw.Chat(streamBody("slow"));
  EXPECT_EQ(408, slow.status) << slow.body;
  expectCircuitOpen(gw.Chat(UserChat("sibling")), 60);
}

// Refusals of the request itself (404 from the backend, answered 400),
// streamed or not, say nothing about the backend: its breaker stays closed.
TEST(BreakerScopeTest, RefusalsOfTheRequestLeaveTheInstanceBreakerClosed) {
  MockBackend a;
  Gateway gw(LimitsYaml(4, 10, 3000, 5000) + breakerYaml("instance") + "models:\n" +
             ModelYaml("refuses", "vllm", "mock?status=404", a.url()) + ModelYaml("sibling", "vllm", "mock", a.url()));

  for (const json& body : {UserChat("refuses"), streamBody("refuses"), UserChat("refuses"), streamBody("refuses")}) {
    const auto resp = gw.Chat(body);
    EXPECT_EQ(400, resp.status) << resp.body;
    EXPECT_EQ("INVALID_REQUEST", ErrorOf(resp).value("code", ""));
  }
  EXPECT_EQ(200, gw.Chat(UserChat("sibling")).status);
  EXPECT_TRUE(transitions(gw).empty());
  EXPECT_EQ(5, MockStat(a, "chat_requests"));
}

// A failed call answered by the overload fallback counts as a failure of
// the failed instance and as a success of the fallback's: the failed model
// is refused once its breaker opened, the fallback's model keeps serving.
TEST(BreakerScopeTest, FallbackRecordsOnItsOwnInstanceBreaker) {
  MockBackend failing, backup;
  Gateway gw(LimitsYaml(4, 10, 3000, 3000) + breakerYaml("instance") +
             "routing:\n  overload_strategy: [\"backup_edge_node\"]\n" + "models:\n" +
             ModelYaml("m1", "vllm", "mock?status=500", failing.url()) +
             ModelYaml("m2", "vllm", "mock?reply=from+backup", backup.url()));

  for (int i = 0; i < 2; ++i) {
    const auto degraded = gw.Chat(UserChat("m1"));
    ASSERT_EQ(200, degraded.status) << degraded.body;
    EXPECT_TRUE(degraded.Json().value("degraded", false));
  }
  expectCircuitOpen(gw.Chat(UserChat("m1")), 60);
  const auto direct = gw.Chat(UserChat("m2"));
  EXPECT_EQ(200, direct.status) << direct.body;
  EXPECT_EQ((std::vector<std::string>{"instance vllm " + failing.url() + " open"}), transitions(gw));
  EXPECT_EQ(2, MockStat(failing, "chat_requests"));
  EXPECT_EQ(3, MockStat(backup, "chat_requests"));
}

// The scope follows a reload: the breakers start afresh under their new
// keys, so a healthy model the gateway-wide breaker refused is served again.
TEST(BreakerScopeTest, ReloadToInstanceScopeStartsTheBreakersAfresh) {
  MockBackend a, b;
  const std::string models = "models:\n" + ModelYaml("broken", "vllm", "mock?status=500", a.url()) +
                             ModelYaml("healthy", "vllm", "mock", b.url());
  Gateway gw(LimitsYaml(4, 10, 3000, 5000) + breakerYaml("global") + models);
  for (int i = 0; i < 2; ++i) EXPECT_EQ(503, gw.Chat(UserChat("broken")).status);
  expectCircuitOpen(gw.Chat(UserChat("healthy")), 60);

  gw.RewriteConfig(LimitsYaml(4, 10, 3000, 5000) + breakerYaml("instance") + models);
  const std::size_t reloadsBefore = LogEvents(gw, "config_reloaded").size();
  gw.process().Signal(SIGHUP);
  ASSERT_TRUE(Eventually([&] { return LogEvents(gw, "config_reloaded").size() > reloadsBefore; }, 5s))
      << gw.process().Stdout();

  EXPECT_EQ(200, gw.Chat(UserChat("healthy")).status);
  const auto failed = gw.Chat(UserChat("broken"));
  EXPECT_EQ(503, failed.status);
  EXPECT_NE(std::string::npos, ErrorOf(failed).value("message", "").find("mock failure")) << failed.body;
}

}  // namespace
}  // namespace orvane::testing
