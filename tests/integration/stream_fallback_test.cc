// Whole-process tests of the streamed overload fallback
// (routing.stream_fallback) with two mock backends: a stream whose backend
// fails before anything reached the client streams from the fallback's
// target, marked degraded in its closing event and kept out of the session;
// none once an event or a keep-alive went out, for a refusal of the request
// itself, or with the setting off; what each breaker records; and a reload
// that turns it on.
#include <gtest/gtest.h>

#include <csignal>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "tests/integration/helpers.h"

namespace orvane::testing {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

const std::string kFallbackOn = "routing:\n  overload_strategy: [\"backup_edge_node\"]\n  stream_fallback: true\n";
const std::string kFallbackOff = "routing:\n  overload_strategy: [\"backup_edge_node\"]\n";

json streamBody(const std::string& model, const json& timeouts = nullptr) {
  json body = UserChat(model, "please");
  body["stream"] = true;
  if (!timeouts.is_null()) body["timeouts"] = timeouts;
  return body;
}

// The models section: m1 served by `first` as `firstModel`, m2 by the
// backup, whose pieces read "from backup".
std::string modelsYaml(const std::string& first, const std::string& firstModel, const MockBackend& backup) {
  return "models:\n" + ModelYaml("m1", "vllm", firstModel, first) +
         ModelYaml("m2", "vllm", "mock?reply=from+backup&pieces=2", backup.url(), 1024);
}

// A whole stream from the backup, in the client's model's name: its pieces,
// then a closing event that alone says "degraded", then [DONE].
void expectDegradedStream(const HttpResponse& resp, const std::string& requestID) {
  ASSERT_EQ(200, resp.status) << resp.body;
  EXPECT_EQ("text/event-stream", resp.Header("Content-Type"));
  EXPECT_EQ(std::string::npos, resp.body.find(": keep-alive")) << resp.body;
  const auto events = EventPayloads(resp.body);
  ASSERT_EQ(4u, events.size()) << resp.body;
  std::string text;
  for (std::size_t i = 0; i < 3; ++i) {
    SCOPED_TRACE(events[i]);
    const json event = json::parse(events[i]);
    EXPECT_EQ("m1", event["model"]);
    EXPECT_EQ(requestID, event["id"]);
    text += event["choices"][0]["delta"].value("content", "");
    EXPECT_EQ(i == 2, event.contains("degraded"));
  }
  EXPECT_EQ("from backup", text);
  const auto closing = ParseOrdered(events[2]);
  EXPECT_EQ(true, closing["degraded"]);
  EXPECT_EQ("stop", closing["choices"][0]["finish_reason"]);
  EXPECT_EQ((std::vector<std::string>{"choices", "created", "degraded", "id", "model", "object", "usage"}),
            MemberOrder(closing));
  EXPECT_EQ("[DONE]", events[3]);
}

// Each way a backend can fail before anything was written: the fallback
// streams from the backup, which is asked for a stream of its own model
// with its own limit; nothing is saved to the session; the fallback is
// logged and counted as a non-streamed one is.
TEST(StreamFallbackTest, FailureBeforeAnythingWasWrittenStreamsFromTheFallbackMarkedDegraded) {
  MockBackend first, backup;
  const std::string nothingListens = "http://127.0.0.1:" + std::to_string(FreePort());
  struct Case {
    const char* name;
    std::string endpoint, model;
  };
  const Case cases[] = {
      {"a 5xx answer", first.url(), "mock?status=503"},
      {"a refused connection", nothingListens, "mock"},
      {"a break before the first event", first.url(), "mock?fail_after=0&fail_mode=cut"},
      {"an error event before the first piece", first.url(), "mock?fail_after=0&fail_mode=error"},
  };
  long backupCalls = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Gateway gw(LimitsYaml(4, 10, 3000, 5000) + kFallbackOn + modelsYaml(c.endpoint, c.model, backup));
    const std::string sessionID = CreateSession(gw);
    json body = streamBody("m1");
    body["session_id"] = sessionID;
    const auto resp = gw.Chat(body, 0, {"X-Request-ID: sfb-1"});
    expectDegradedStream(resp, "sfb-1");

    EXPECT_EQ(++backupCalls, MockStat(backup, "chat_requests"));
    const json sent = MockLastBody(backup);
    EXPECT_EQ("mock?reply=from+backup&pieces=2", sent["model"]);
    EXPECT_EQ(true, sent["stream"]);
    EXPECT_EQ(1024, sent["max_tokens"]);
    EXPECT_EQ("please", sent["messages"][0]["content"]);
    EXPECT_EQ(json::array(), SessionMessages(gw, sessionID));

    const auto lines = LogEvents(gw, "overload_fallback");
    ASSERT_EQ(1u, lines.size()) << gw.process().Stdout();
    EXPECT_EQ("overload fallback", lines[0].value("message", ""));
    EXPECT_EQ(json::parse(R"({"from":"m1","strategy":"backup_edge_node","to":"m2"})"), lines[0]["extra"]);
    EXPECT_EQ(1, gw.Metric(RequestsTotal("stream_ok")));
    EXPECT_EQ(1, gw.Metric(RequestsTotal("overload_fallback")));
    EXPECT_EQ(1, gw.Metric(TasksTotal("completed")));
    EXPECT_EQ(0, gw.Metric(RequestsTotal("error")));
    EXPECT_EQ(0, gw.Metric("orvane_running_tasks"));
  }
}

// A first-token limit is a failure before anything was written while no
// keep-alive went out: the backend slow to answer at all, and one that
// answered but sends no piece with keep-alive off, both fall back, and the
// fallback's stream has a first-token limit of its own. Once a keep-alive
// went out the status is sent: the stream ends with the limit's error event.
TEST(StreamFallbackTest, FirstTokenTimeOutFallsBackOnlyWhileNoKeepAliveWentOut) {
  MockBackend first, backup;
  struct Case {
    const char* name;
    std::string model, keepAliveYaml;
    int firstTokenMs;
    bool fallsBack;
  };
  const Case cases[] = {
      {"the backend does not answer in time", "mock?first_byte_delay_ms=3000", "  sse_keepalive_seconds: 1\n", 400,
       true},
      {"no piece in time, keep-alive off", "mock?first_piece_delay_ms=3000", "  sse_keepalive_seconds: 0\n", 400,
       true},
      {"no piece in time after a keep-alive", "mock?first_piece_delay_ms=3000", "  sse_keepalive_seconds: 1\n", 1500,
       false},
  };
  long backupCalls = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Gateway gw(LimitsYaml(4, 10, 3000, 5000) + kFallbackOn + modelsYaml(first.url(), c.model, backup), {GatewayKey{}},
               c.keepAliveYaml);
    const auto resp = gw.Chat(streamBody("m1", {{"first_token_ms", c.firstTokenMs}}), 0, {"X-Request-ID: ftt"});
    EXPECT_EQ(1, gw.Metric("orvane_first_token_timeouts_total"));
    if (c.fallsBack) {
      expectDegradedStream(resp, "ftt");
      EXPECT_EQ(++backupCalls, MockStat(backup, "chat_requests"));
      EXPECT_EQ(1, gw.Metric(RequestsTotal("overload_fallback")));
      continue;
    }
    ASSERT_EQ(200, resp.status) << resp.body;
    EXPECT_EQ(0u, resp.body.find(": keep-alive\n\n")) << resp.body;
    const auto events = EventPayloads(resp.body);
    ASSERT_EQ(1u, events.size()) << resp.body;
    EXPECT_EQ(json::parse(R"({"error":{"code":"FIRST_TOKEN_TIMEOUT","message":"first token timeout",)"
                          R"("type":"server_error"}})"),
              json::parse(events[0]));
    EXPECT_EQ(backupCalls, MockStat(backup, "chat_requests"));
    EXPECT_EQ(0, gw.Metric(RequestsTotal("overload_fallback")));
    EXPECT_TRUE(LogEvents(gw, "overload_fallback").empty());
  }
}

// Where the fallback does not apply, every client sees what it sees today
// and the backup is never asked: once an event was written, for a refusal
// of the request itself, once the request's total limit has passed, and
// with the setting off.
TEST(StreamFallbackTest, NoFallbackAfterAnEventForARefusalPastTheTotalLimitOrWithTheSettingOff) {
  MockBackend first, backup;
  struct Case {
    const char* name;
    std::string routing, model;
    json timeouts;
    int status;
    const char* code;     // of the JSON answer, or of the closing error event
    const char* message;  // part of the JSON answer's message
  };
  const Case cases[] = {
      {"broken off after an event", kFallbackOn, "mock?pieces=3&fail_after=1&fail_mode=cut", nullptr, 200,
       "MODEL_UNAVAILABLE", ""},
      {"a refusal of the request itself", kFallbackOn, "mock?status=404", nullptr, 400, "INVALID_REQUEST",
       "mock failure"},
      {"a 422 refusal", kFallbackOn, "mock?status=422", nullptr, 400, "INVALID_REQUEST", "mock failure"},
      {"the total limit passed", kFallbackOn, "mock?first_byte_delay_ms=3000", {{"total_ms", 400}}, 408,
       "INFERENCE_TIMEOUT", "inference timeout"},
      {"the setting off", kFallbackOff, "mock?status=500", nullptr, 503, "MODEL_UNAVAILABLE", "mock failure"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Gateway gw(LimitsYaml(4, 10, 3000, 5000) + c.routing + modelsYaml(first.url(), c.model, backup));
    const auto resp = gw.Chat(streamBody("m1", c.timeouts));
    ASSERT_EQ(c.status, resp.status) << resp.body;
    EXPECT_EQ(std::string::npos, resp.body.find("degraded")) << resp.body;
    if (c.status == 200) {
      const auto events = EventPayloads(resp.body);
      ASSERT_EQ(2u, events.size()) << resp.body;
      EXPECT_EQ(c.code, json::parse(events[1])["error"].value("code", ""));
    } else {
      EXPECT_EQ(c.code, ErrorOf(resp).value("code", ""));
      EXPECT_NE(std::string::npos, ErrorOf(resp).value("message", "").find(c.message)) << resp.body;
    }
    EXPECT_EQ(0, MockStat(backup, "chat_requests"));
    EXPECT_EQ(0, gw.Metric(RequestsTotal("overload_fallback")));
    EXPECT_TRUE(LogEvents(gw, "overload_fallback").empty());
  }
}

// Two outcomes of which half failed open a breaker.
const std::string kInstanceBreaker =
    "circuit_breaker:\n  scope: instance\n  min_requests: 2\n  error_rate_threshold: 0.5\n"
    "  open_duration_seconds: 60\n";

// With a breaker per instance, the failed backend records its failure and
// the fallback's its success: after two degraded streams the failed model is
// refused while the backup keeps serving. A fallback that fails before
// writing records its own failure, and the client gets the first failure.
TEST(StreamFallbackTest, EachInstanceBreakerRecordsItsOwnCall) {
  MockBackend first, backup, brokenBackup;
  {
    Gateway gw(LimitsYaml(4, 10, 3000, 5000) + kInstanceBreaker + kFallbackOn +
               modelsYaml(first.url(), "mock?status=500", backup));
    for (int i = 0; i < 2; ++i) expectDegradedStream(gw.Chat(streamBody("m1"), 0, {"X-Request-ID: b"}), "b");
    const auto refused = gw.Chat(streamBody("m1"));
    EXPECT_EQ(503, refused.status) << refused.body;
    EXPECT_EQ("circuit breaker open, please retry later", ErrorOf(refused).value("message", ""));
    EXPECT_EQ(200, gw.Chat(streamBody("m2")).status);
    EXPECT_EQ(2, MockStat(first, "chat_requests"));
  }
  Gateway gw(LimitsYaml(4, 10, 3000, 5000) + kInstanceBreaker + kFallbackOn + "models:\n" +
             ModelYaml("m1", "vllm", "mock?status=500", first.url()) +
             ModelYaml("m2", "vllm", "mock?status=502", brokenBackup.url()));
  for (int i = 0; i < 2; ++i) {
    const auto failed = gw.Chat(streamBody("m1"));
    EXPECT_EQ(503, failed.status) << failed.body;
    EXPECT_EQ(0u, ErrorOf(failed).value("message", "").rfind("vllm stream returned status 500: ", 0)) << failed.body;
  }
  EXPECT_EQ(2, MockStat(brokenBackup, "chat_requests"));
  EXPECT_EQ(0, gw.Metric(RequestsTotal("overload_fallback")));
  const auto backupRefused = gw.Chat(UserChat("m2"));
  EXPECT_EQ(503, backupRefused.status) << backupRefused.body;
  EXPECT_EQ("circuit breaker open, please retry later", ErrorOf(backupRefused).value("message", ""));
  EXPECT_EQ(2, MockStat(brokenBackup, "chat_requests")) << "an open fallback breaker is not asked";
}

// A first-token limit the client chose says nothing of the backend: the
// fallback answers, and the slow backend's breaker stays closed.
TEST(StreamFallbackTest, ClientChosenTimeOutDoesNotCountAgainstTheFailedInstance) {
  MockBackend first, backup;
  Gateway gw(LimitsYaml(4, 10, 3000, 5000) + kInstanceBreaker + kFallbackOn + "models:\n" +
             ModelYaml("m1", "vllm", "mock?first_byte_delay_ms=2000", first.url()) +
             ModelYaml("sibling", "vllm", "mock", first.url()) +
             ModelYaml("m2", "vllm", "mock?reply=from+backup&pieces=2", backup.url()));
  for (int i = 0; i < 2; ++i) {
    expectDegradedStream(gw.Chat(streamBody("m1", {{"first_token_ms", 300}}), 0, {"X-Request-ID: c"}), "c");
  }
  EXPECT_EQ(200, gw.Chat(UserChat("sibling")).status) << "the failed instance's breaker stayed closed";
  EXPECT_TRUE(LogEvents(gw, "breaker_transition").empty()) << gw.process().Stdout();
}

// The setting is read per request from the snapshot: a reload turns it on
// without a restart warning.
TEST(StreamFallbackTest, ReloadTurnsItOn) {
  MockBackend first, backup;
  const std::string models = modelsYaml(first.url(), "mock?status=500", backup);
  Gateway gw(LimitsYaml(4, 10, 3000, 5000) + kFallbackOff + models);
  EXPECT_EQ(503, gw.Chat(streamBody("m1")).status);

  gw.RewriteConfig(LimitsYaml(4, 10, 3000, 5000) + kFallbackOn + models);
  const std::size_t reloadsBefore = LogEvents(gw, "config_reloaded").size();
  gw.process().Signal(SIGHUP);
  ASSERT_TRUE(Eventually([&] { return LogEvents(gw, "config_reloaded").size() > reloadsBefore; }, 5s))
      << gw.process().Stdout();
  EXPECT_TRUE(LogEvents(gw, "config_restart_required").empty());
  expectDegradedStream(gw.Chat(streamBody("m1"), 0, {"X-Request-ID: r"}), "r");
}

}  // namespace
}  // namespace orvane::testing
