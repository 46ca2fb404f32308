// Whole-process tests of the active health probes
// (routing.health_check_seconds) with two mock backends serving one model:
// an instance that fails its probe gets no requests until it passes again,
// /ready answers from the last probes, the orvane_backend_healthy gauge and
// the one line per change; with probes off, /ready asks the backends as it
// always did; a reload turns the probes on and off.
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

std::string probesYaml(const std::string& seconds) { return "routing:\n  health_check_seconds: " + seconds + "\n"; }
std::string probesYaml(int seconds) { return probesYaml(std::to_string(seconds)); }

// Model "m" on both backends.
std::string twoInstanceModel(const MockBackend& a, const MockBackend& b) {
  return "models:\n  m:\n    provider: vllm\n    actual_model: \"mock\"\n    context_window: 4096\n"
         "    max_output_tokens: 128\n    instances:\n      - endpoint: \"" +
         a.url() + "\"\n      - endpoint: \"" + b.url() + "\"\n";
}

// Makes the mock's health endpoint (its model list) answer `status`.
void setHealth(const MockBackend& mock, int status) {
  ASSERT_EQ(200, Http("PUT", mock.url() + "/mock/model_list?status=" + std::to_string(status)).status);
}

std::string healthySeries(const MockBackend& mock) { return "orvane_backend_healthy{instance=\"vllm " + mock.url() + "\"}"; }

// Waits until the gauge of `mock` shows `value` (1 passed, 0 failed).
bool gaugeBecomes(Gateway& gw, const MockBackend& mock, long value) {
  return Eventually(
      [&] {
        const std::string page = gw.Metrics();
        return page.find(healthySeries(mock) + " " + std::to_string(value) + "\n") != std::string::npos;
      },
      5s);
}

// The probe lines so far, as "<level> <instance> <reason>".
std::vector<std::string> probeLines(Gateway& gw) {
  std::vector<std::string> out;
  for (const json& line : LogEvents(gw, "instance_probe")) {
    out.push_back(line.value("level", "") + " " + line.value("extra", json::object()).value("instance", "") + " " +
                  line.value("reason", ""));
  }
  return out;
}

// Sends `n` chats and tells how many each backend served.
std::pair<long, long> spread(Gateway& gw, const MockBackend& a, const MockBackend& b, int n) {
  const long a0 = MockStat(a, "chat_requests"), b0 = MockStat(b, "chat_requests");
  for (int i = 0; i < n; ++i) EXPECT_EQ(200, gw.Chat(UserChat("m")).status);
  return {MockStat(a, "chat_requests") - a0, MockStat(b, "chat_requests") - b0};
}

void reloadTo(Gateway& gw, const std::string& yaml) {
  gw.RewriteConfig(yaml);
  const std::size_t before = LogEvents(gw, "config_reloaded").size();
  gw.process().Signal(SIGHUP);
  ASSERT_TRUE(Eventually([&] { return LogEvents(gw, "config_reloaded").size() > before; }, 5s))
      << gw.process().Stdout();
}

const std::string kReady = "{\"status\":\"ready\"}";

// One instance fails its probe: requests go to the other only and /ready
// stays ready; both failing make /ready not ready (the global breaker scope
// still serves, setting health aside as for open instances); the first
// passing probe brings its instance back. One line per change, not per probe.
TEST(HealthProbeTest, AFailingInstanceLeavesRotationUntilItPassesAgain) {
  MockBackend a, b;
  Gateway gw(probesYaml(1) + twoInstanceModel(a, b));
  ASSERT_TRUE(gaugeBecomes(gw, a, 1) && gaugeBecomes(gw, b, 1)) << gw.Metrics();
  EXPECT_EQ(kReady, Http("GET", gw.url("/ready")).body);
  EXPECT_EQ(std::make_pair(2L, 2L), spread(gw, a, b, 4));

  setHealth(a, 503);
  ASSERT_TRUE(gaugeBecomes(gw, a, 0)) << gw.Metrics();
  EXPECT_EQ(std::make_pair(0L, 4L), spread(gw, a, b, 4));
  const HttpResponse oneLeft = Http("GET", gw.url("/ready"));
  EXPECT_EQ(200, oneLeft.status);
  EXPECT_EQ(kReady, oneLeft.body);

  setHealth(b, 500);
  ASSERT_TRUE(gaugeBecomes(gw, b, 0)) << gw.Metrics();
  const HttpResponse none = Http("GET", gw.url("/ready"));
  EXPECT_EQ(503, none.status);
  EXPECT_EQ(
      "{\"status\":\"not_ready\",\"reasons\":[\"vllm: health check returned status 503\","
      "\"vllm: health check returned status 500\"]}",
      none.body);
  EXPECT_EQ(200, gw.Chat(UserChat("m")).status) << "every instance out: health is set aside";

  setHealth(a, 200);
  ASSERT_TRUE(gaugeBecomes(gw, a, 1)) << gw.Metrics();
  EXPECT_EQ(kReady, Http("GET", gw.url("/ready")).body);
  EXPECT_EQ(std::make_pair(3L, 0L), spread(gw, a, b, 3));

  std::this_thread::sleep_for(2100ms);  // two more rounds change nothing
  EXPECT_EQ((std::vector<std::string>{
                "WARN vllm " + a.url() + " health check returned status 503",
                "WARN vllm " + b.url() + " health check returned status 500",
                "INFO vllm " + a.url() + " ",
            }),
            probeLines(gw));
  for (const json& line : LogEvents(gw, "instance_probe")) {
    EXPECT_EQ(line.value("level", "") == "WARN" ? "backend instance failed its health check"
                                                : "backend instance passed its health check",
              line.value("message", ""));
  }
  ExpectStillServing(gw);
}

// Under the instance breaker scope a model whose instances all failed their
// probes is refused at once, as one whose instances are all open; an
// unreachable instance fails its probe before any request is sent there.
TEST(HealthProbeTest, AllInstancesFailedRefusesUnderTheInstanceScope) {
  MockBackend a;
  const std::string dead = "http://127.0.0.1:" + std::to_string(FreePort());
  Gateway gw(probesYaml(1) + "circuit_breaker:\n  scope: instance\n" +
             "models:\n  m:\n    provider: vllm\n    actual_model: \"mock\"\n    instances:\n      - endpoint: \"" +
             a.url() + "\"\n      - endpoint: \"" + dead + "\"\n");
  ASSERT_TRUE(gaugeBecomes(gw, a, 1)) << gw.Metrics();
  ASSERT_TRUE(Eventually([&] { return gw.Metrics().find("instance=\"vllm " + dead + "\"} 0") != std::string::npos; },
                         5s));
  for (int i = 0; i < 3; ++i) EXPECT_EQ(200, gw.Chat(UserChat("m")).status);
  EXPECT_EQ(3, MockStat(a, "chat_requests")) << "the unreachable instance is out before any request failed there";

  setHealth(a, 503);
  ASSERT_TRUE(gaugeBecomes(gw, a, 0)) << gw.Metrics();
  const HttpResponse refused = gw.Chat(UserChat("m"));
  EXPECT_EQ(503, refused.status) << refused.body;
  EXPECT_EQ("circuit breaker open, please retry later", ErrorOf(refused).value("message", ""));
  EXPECT_FALSE(refused.Header("retry-after").empty());
  EXPECT_EQ(3, MockStat(a, "chat_requests"));
  EXPECT_EQ(503, Http("GET", gw.url("/ready")).status);

  // The probes stop with the gateway, which ends cleanly and at once.
  gw.process().Signal(SIGTERM);
  EXPECT_EQ(0, gw.process().Wait(5s));
  EXPECT_EQ("", gw.process().Stderr());
}

// A backend that does not answer its probe fails it once the probe's time
// limit (here the interval, 4 s) passed, and a stop signal cuts a probe in
// flight short: the gateway ends well before the limit.
TEST(HealthProbeTest, AProbeThatHangsFailsAtItsLimitAndAStopCutsItShort) {
  MockBackend a, b;
  Gateway gw(probesYaml(4) + twoInstanceModel(a, b));
  ASSERT_TRUE(gaugeBecomes(gw, a, 1)) << gw.Metrics();
  ASSERT_EQ(200, Http("PUT", a.url() + "/mock/model_list?status=200&delay_ms=30000").status);
  ASSERT_TRUE(Eventually([&] { return gw.Metrics().find(healthySeries(a) + " 0\n") != std::string::npos; }, 10s));
  const std::vector<std::string> lines = probeLines(gw);
  ASSERT_EQ(1u, lines.size());
  EXPECT_EQ(0u, lines[0].rfind("WARN vllm " + a.url() + " health check failed: ", 0)) << lines[0];
  EXPECT_EQ(std::make_pair(0L, 2L), spread(gw, a, b, 2));

  // The next round's probe of a hangs; the stop comes while it does.
  const long probed = MockStat(a, "model_list_requests");
  ASSERT_TRUE(Eventually([&] { return MockStat(a, "model_list_requests") > probed; }, 10s));
  const auto stopAt = std::chrono::steady_clock::now();
  gw.process().Signal(SIGTERM);
  EXPECT_EQ(0, gw.process().Wait(5s));
  EXPECT_LT(std::chrono::steady_clock::now() - stopAt, 3s);
  EXPECT_EQ("", gw.process().Stderr());
}

// With probes off, each /ready asks the backend and the metrics page has no
// probe gauge; with probes on, /ready answers from the last round and asks
// nothing, and the largest interval probes once and then waits.
TEST(HealthProbeTest, ReadyAsksTheBackendsOnlyWithoutProbes) {
  struct Case {
    std::string seconds;
    long healthChecksPerReady;
  };
  for (const Case& c : {Case{"0", 1}, Case{"60", 0}, Case{"9223372036854775807", 0}}) {
    SCOPED_TRACE(c.seconds);
    MockBackend a;
    Gateway gw(probesYaml(c.seconds) + "models:\n" + ModelYaml("m", "vllm", "mock", a.url()));
    const bool probing = c.seconds != "0";
    if (probing) ASSERT_TRUE(gaugeBecomes(gw, a, 1));
    const long before = MockStat(a, "model_list_requests");
    for (int i = 0; i < 3; ++i) {
      const HttpResponse ready = Http("GET", gw.url("/ready"));
      EXPECT_EQ(200, ready.status);
      EXPECT_EQ(kReady, ready.body);
    }
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(3 * c.healthChecksPerReady, MockStat(a, "model_list_requests") - before);
    EXPECT_EQ(probing, gw.Metrics().find("orvane_backend_healthy") != std::string::npos);
  }
}

// An instance that passes its probes but whose breaker opened is out too:
// /ready names it by its provider and endpoint, and the other model's healthy
// instance does not make up for it, since every model needs one.
TEST(HealthProbeTest, AnOpenBreakerCountsAgainstReadinessLikeAFailedProbe) {
  MockBackend a, b;
  Gateway gw(probesYaml(60) + TouchyBreakerYaml() + "  scope: instance\n" + "models:\n" +
             ModelYaml("broken", "vllm", "mock?status=500", a.url()) + ModelYaml("fine", "vllm", "mock", b.url()));
  ASSERT_TRUE(gaugeBecomes(gw, a, 1) && gaugeBecomes(gw, b, 1)) << gw.Metrics();
  for (int i = 0; i < 2; ++i) EXPECT_EQ(503, gw.Chat(UserChat("broken")).status);
  const HttpResponse ready = Http("GET", gw.url("/ready"));
  EXPECT_EQ(503, ready.status);
  EXPECT_EQ("{\"status\":\"not_ready\",\"reasons\":[\"vllm: circuit breaker of " + a.url() + " open\"]}", ready.body);
  EXPECT_EQ(1, gw.Metric(healthySeries(a))) << "the gauge shows the probe alone";
}

// A reload turns the probes on (a failing instance leaves rotation at once,
// not after an interval) and off again (it is back, /ready asks the backends
// and the gauge is gone).
TEST(HealthProbeTest, AReloadTurnsProbingOnAndOff) {
  MockBackend a, b;
  setHealth(a, 503);
  Gateway gw(twoInstanceModel(a, b));
  EXPECT_EQ(std::make_pair(1L, 1L), spread(gw, a, b, 2)) << "no probes: the failing health endpoint is not asked";

  reloadTo(gw, probesYaml(30) + twoInstanceModel(a, b));
  ASSERT_TRUE(gaugeBecomes(gw, a, 0)) << gw.Metrics();
  EXPECT_EQ(std::make_pair(0L, 3L), spread(gw, a, b, 3));
  EXPECT_EQ(200, Http("GET", gw.url("/ready")).status);

  reloadTo(gw, twoInstanceModel(a, b));
  ASSERT_TRUE(Eventually([&] { return gw.Metrics().find("orvane_backend_healthy") == std::string::npos; }, 5s));
  EXPECT_EQ(2, spread(gw, a, b, 2).first) << "back in rotation, a catches up on the turns it missed";
  const HttpResponse asked = Http("GET", gw.url("/ready"));
  EXPECT_EQ(503, asked.status);
  EXPECT_NE(std::string::npos, asked.body.find("health check returned status 503")) << asked.body;
  ExpectStillServing(gw);
}

}  // namespace
}  // namespace orvane::testing
