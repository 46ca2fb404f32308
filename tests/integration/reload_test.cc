// Whole-process tests of the configuration reload on SIGHUP: models, adapters
// and limits change for new requests while running ones finish as they
// started; a file that cannot be used changes nothing and says why; settings
// that need a restart are named and keep their running values.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <cstdio>
#include <future>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "tests/integration/harness.h"
#include "tests/integration/helpers.h"

namespace orvane::testing {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

// The reload's outcome lines so far: reloaded or refused.
std::vector<json> reloadLines(Gateway& gw) {
  std::vector<json> out;
  for (auto& line : gw.process().JsonLines()) {
    const std::string event = line.value("event", "");
    if (event == "config_reloaded" || event == "config_reload_error") out.push_back(std::move(line));
  }
  return out;
}

// Sends SIGHUP and returns the outcome line of that reload (null when none
// came within five seconds).
json reload(Gateway& gw) {
  const std::size_t before = reloadLines(gw).size();
  gw.process().Signal(SIGHUP);
  json line;
  Eventually(
      [&] {
        const auto lines = reloadLines(gw);
        if (lines.size() > before) line = lines[before];
        return !line.is_null();
      },
      5s);
  return line;
}

std::vector<std::string> modelIDs(Gateway& gw) {
  std::vector<std::string> ids;
  const json list = gw.Get("/v1/models").Json();
  for (const auto& entry : list["data"]) ids.push_back(entry["id"].get<std::string>());
  return ids;
}

// The path of the last request the mock backend recorded.
std::string lastBackendPath(const MockBackend& mock) {
  const json list = Http("GET", mock.url() + "/mock/requests").Json()["requests"];
  return list.is_array() && !list.empty() ? list.back().value("path", "") : std::string();
}

std::string modelRequests(const std::string& model, const std::string& status) {
  return "orvane_model_requests_total{model=\"" + model + "\",status=\"" + status + "\"}";
}

// A model added by a reload is served, listed, checked by /ready and counted
// under its own name; a removed one is unknown; a new log level applies.
TEST(ConfigReloadTest, ModelsAdaptersAndLogLevelFollowTheFile) {
  MockBackend mock;
  const std::string down = "http://127.0.0.1:" + std::to_string(FreePort());
  const std::string m1 = ModelYaml("m1", "vllm", "mock", mock.url());
  Gateway gw("models:\n" + m1);
  ASSERT_EQ(404, gw.Chat(UserChat("m2")).status);
  EXPECT_EQ(std::vector<std::string>{"m1"}, modelIDs(gw));
  EXPECT_EQ(200, Http("GET", gw.url("/ready")).status);

  gw.RewriteConfig("models:\n" + m1 + ModelYaml("m2", "ollama", "mock", mock.url()) +
                   ModelYaml("gone", "vllm", "mock", down));
  const json reloaded = reload(gw);
  ASSERT_EQ("config_reloaded", reloaded.value("event", "")) << gw.process().Stdout();
  EXPECT_EQ("INFO", reloaded["level"]);
  EXPECT_EQ("configuration reloaded", reloaded["message"]);
  EXPECT_EQ(3, reloaded["extra"]["models"]);
  EXPECT_TRUE(LogEvents(gw, "config_restart_required").empty()) << "nothing that needs a restart changed";

  const auto answered = gw.Chat(UserChat("m2"));
  ASSERT_EQ(200, answered.status) << answered.body;
  EXPECT_EQ("m2", answered.Json()["model"]);
  EXPECT_EQ("/api/chat", lastBackendPath(mock)) << "served by the new model's own adapter";
  EXPECT_EQ((std::vector<std::string>{"gone", "m1", "m2"}), modelIDs(gw));
  EXPECT_EQ(1, gw.Metric(modelRequests("m2", "ok"))) << "the new model is a label of its own, not \"other\"";
  const auto ready = Http("GET", gw.url("/ready"));
  EXPECT_EQ(503, ready.status) << "the new adapter is asked too";
  EXPECT_NE(std::string::npos, ready.body.find("vllm: ")) << ready.body;

  // Removed again, with the log level raised above INFO.
  gw.RewriteConfig("observability:\n  log_level: warn\nmodels:\n" + m1);
  ASSERT_EQ("config_reloaded", reload(gw).value("event", "")) << "the reload's own line is written at the old level";
  const auto removed = gw.Chat(UserChat("m2"));
  EXPECT_EQ(404, removed.status);
  EXPECT_EQ("logical model not found: m2", ErrorOf(removed)["message"]);
  EXPECT_EQ(std::vector<std::string>{"m1"}, modelIDs(gw));
  EXPECT_EQ(200, Http("GET", gw.url("/ready")).status);
  const std::size_t queuedLines = QueuedTaskIDs(gw).size();
  ASSERT_EQ(200, gw.Chat(UserChat("m1")).status);
  EXPECT_EQ(queuedLines, QueuedTaskIDs(gw).size()) << "INFO lines are no longer written";
  ExpectStillServing(gw);
}

// Every kind of unusable file is refused with one ERROR line whose reason is
// the loader's text; the running configuration stays, the process lives on,
// and a good file afterwards is taken.
TEST(ConfigReloadTest, UnusableFileKeepsTheRunningConfigurationAndSaysWhy) {
  MockBackend mock;
  const std::string m1 = ModelYaml("m1", "vllm", "mock", mock.url());
  Gateway gw(LimitsYaml(2, 10, 5000, 8000) + "models:\n" + m1);
  struct Case {
    const char* name;
    std::string yaml;  // null-free text; "" removes the file instead
    std::string reason;
    bool prefixOnly;
  };
  const Case cases[] = {
      {"missing file", "", "read config file: open " + gw.ConfigPath() + ": no such file or directory", false},
      {"not YAML", "models: [m1\n", "parse config yaml: ", true},
      {"wrong type", "models:\n  m2:\n    context_window: lots\n", "parse config yaml: line ", true},
      {"invalid value", LimitsYaml(-1, 10, 5000, 8000) + "models:\n" + m1,
       "config validation: scheduler.max_running_tasks must be positive", false},
      {"invalid model kind", "models:\n  m2:\n    provider: vllm\n    kind: image\n",
       "config validation: models.m2.kind must be chat or embedding", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.yaml.empty()) {
      ASSERT_EQ(0, std::remove(gw.ConfigPath().c_str()));
    } else {
      gw.RewriteConfig(c.yaml);
    }
    const json refused = reload(gw);
    ASSERT_EQ("config_reload_error", refused.value("event", "")) << gw.process().Stdout();
    EXPECT_EQ("ERROR", refused["level"]);
    EXPECT_EQ("configuration reload failed", refused["message"]);
    const std::string reason = refused.value("reason", "");
    if (c.prefixOnly) {
      EXPECT_EQ(0u, reason.rfind(c.reason, 0)) << reason;
    } else {
      EXPECT_EQ(c.reason, reason);
    }
    ASSERT_TRUE(gw.process().Running()) << gw.process().Stderr();
    EXPECT_EQ(200, gw.Chat(UserChat("m1")).status);
    EXPECT_EQ(std::vector<std::string>{"m1"}, modelIDs(gw));
  }
  EXPECT_TRUE(LogEvents(gw, "config_reloaded").empty());

  gw.RewriteConfig(LimitsYaml(2, 10, 5000, 8000) + "models:\n" + m1 + ModelYaml("m2", "vllm", "mock", mock.url()));
  ASSERT_EQ("config_reloaded", reload(gw).value("event", ""));
  EXPECT_EQ(200, gw.Chat(UserChat("m2")).status);
  ExpectStillServing(gw);
}

// With one running slot, a request runs across a reload that removes its
// model, the backup its failure falls back to, that backup's adapter and the
// fallback strategy: it finishes on the snapshot it took, answered by the
// backup, and the slot it frees goes to the request that queued behind it
// after the reload.
TEST(ConfigReloadTest, RequestRunningAcrossAReloadFinishesOnItsSnapshotAndFreesItsSlot) {
  MockBackend failing, backup;
  const std::string m1 = ModelYaml("m1", "vllm", "mock", backup.url());
  Gateway gw(LimitsYaml(1, 10, 8000, 10000) + "routing:\n  overload_strategy: [\"backup_edge_node\"]\nmodels:\n" +
             ModelYaml("slow", "vllm", "mock?first_byte_delay_ms=2000&status=500", failing.url()) +
             ModelYaml("spare", "ollama", "mock?reply=from+spare", backup.url()));

  auto first = ChatAsync(gw, UserChat("slow"));
  ASSERT_TRUE(MetricBecomes(gw, "orvane_running_tasks", 1));
  gw.RewriteConfig(LimitsYaml(1, 10, 8000, 10000) + "models:\n" + m1);
  ASSERT_EQ("config_reloaded", reload(gw).value("event", "")) << gw.process().Stdout();
  EXPECT_EQ(404, gw.Chat(UserChat("slow")).status) << "new requests no longer find it";

  auto second = ChatAsync(gw, UserChat("m1"));
  ASSERT_TRUE(QueuedCountReaches(gw, 2));
  EXPECT_TRUE(MetricBecomes(gw, "orvane_queue_length", 1)) << "the only slot is still held";
  const auto firstDone = first.get();
  ASSERT_EQ(200, firstDone.status) << firstDone.body;
  EXPECT_EQ("slow", firstDone.Json()["model"]);
  EXPECT_EQ(true, firstDone.Json().value("degraded", false));
  EXPECT_EQ("from spare", firstDone.Json()["choices"][0]["message"]["content"]);
  const auto secondDone = second.get();
  ASSERT_EQ(200, secondDone.status) << secondDone.body;
  EXPECT_GT(secondDone.Json()["timing"]["queue_ms"].get<long>(), 0) << "it waited for the slot";

  EXPECT_TRUE(MetricBecomes(gw, "orvane_running_tasks", 0));
  EXPECT_EQ(0, gw.Metric("orvane_queue_length"));
  EXPECT_EQ(2, gw.Metric(RequestsTotal("ok")));
  // The slot is free for the next one at once.
  EXPECT_EQ(200, gw.Chat(UserChat("m1")).status);
  ExpectStillServing(gw);
}

// Settings wired in at start are named in one WARN line and keep their
// running values; the rest of the same file is applied.
TEST(ConfigReloadTest, RestartOnlySettingsAreNamedOnceAndKeepTheirRunningValues) {
  MockBackend mock;
  const std::string m1 = ModelYaml("m1", "vllm", "mock", mock.url());
  Gateway gw("models:\n" + m1, {GatewayKey{}}, "  max_request_body_mb: 1\n");
  const int otherPort = FreePort();
  gw.RewriteConfig("observability:\n  metrics_path: /stats\nmodels:\n" + m1 + ModelYaml("m2", "vllm", "mock", mock.url()),
                   "  port: " + std::to_string(otherPort) + "\n  max_request_body_mb: 5\n");
  ASSERT_EQ("config_reloaded", reload(gw).value("event", "")) << gw.process().Stdout();

  const auto warned = LogEvents(gw, "config_restart_required");
  ASSERT_EQ(1u, warned.size()) << gw.process().Stdout();
  EXPECT_EQ("WARN", warned[0]["level"]);
  EXPECT_EQ("configuration changes need a restart", warned[0]["message"]);
  EXPECT_EQ("server.port, server.max_request_body_mb, observability.metrics_path", warned[0]["extra"]["settings"]);

  EXPECT_EQ(200, gw.Chat(UserChat("m2")).status) << "the reloadable part is applied";
  EXPECT_EQ(0, Http("GET", "http://127.0.0.1:" + std::to_string(otherPort) + "/health", "", {}, 2s).status);
  EXPECT_EQ(200, Http("GET", gw.url("/metrics")).status);
  EXPECT_EQ(404, gw.Get("/stats").status);
  // Two MiB declared: still over the limit the server started with.
  RawConnection conn(gw.port());
  conn.Send("POST /v1/chat/completions HTTP/1.1\r\nHost: 127.0.0.1\r\n" + gw.AuthHeader() +
            "\r\nContent-Length: " + std::to_string(2 * 1048576) + "\r\n\r\n");
  const auto refused = conn.ReadResponse(10s);
  EXPECT_EQ(400, refused.status);
  EXPECT_EQ("request body exceeds 1MB limit", ErrorOf(refused)["message"]);

  // Reloading the same file again names them again: each reload compares
  // with what runs, not with the previous file.
  ASSERT_EQ("config_reloaded", reload(gw).value("event", ""));
  EXPECT_EQ(2u, LogEvents(gw, "config_restart_required").size());
  ExpectStillServing(gw);
}

// The keep-alive period and the stream limits are read per request from the
// snapshot, so a reload turns them on for the next stream.
TEST(ConfigReloadTest, KeepAliveAndStreamLimitsFollowTheFile) {
  MockBackend mock;
  const std::string models = "models:\n" + ModelYaml("late", "vllm", "mock?first_piece_delay_ms=1600", mock.url());
  Gateway gw(models, {GatewayKey{}}, "  sse_keepalive_seconds: 0\n");
  json body = UserChat("late");
  body["stream"] = true;
  const auto quiet = gw.Chat(body);
  ASSERT_EQ(200, quiet.status) << quiet.body;
  EXPECT_EQ(std::string::npos, quiet.body.find(": keep-alive")) << quiet.body;

  gw.RewriteConfig(models, "  sse_keepalive_seconds: 1\n");
  ASSERT_EQ("config_reloaded", reload(gw).value("event", "")) << gw.process().Stdout();
  EXPECT_TRUE(LogEvents(gw, "config_restart_required").empty());
  const auto kept = gw.Chat(body);
  ASSERT_EQ(200, kept.status) << kept.body;
  EXPECT_EQ(0u, kept.body.find(": keep-alive\n\n")) << kept.body;
  EXPECT_NE(std::string::npos, kept.body.find("data: [DONE]")) << kept.body;

  gw.RewriteConfig("timeouts:\n  stream_limits: true\n  default_first_token_ms: 500\n" + models,
                   "  sse_keepalive_seconds: 1\n");
  ASSERT_EQ("config_reloaded", reload(gw).value("event", "")) << gw.process().Stdout();
  const auto limited = gw.Chat(body);
  EXPECT_EQ(408, limited.status) << limited.body;
  EXPECT_EQ("FIRST_TOKEN_TIMEOUT", ErrorOf(limited).value("code", ""));
}

}  // namespace
}  // namespace orvane::testing
