// Whole-process tests of chat execution: single answers, the overload
// fallback, time-outs, event streams whole and broken, and clients that go
// away before their answer is complete.
#include <gtest/gtest.h>

#include <chrono>
#include <ctime>
#include <future>
#include <string>
#include <vector>

#include "tests/integration/helpers.h"
#include "tests/integration/harness.h"

namespace orvane::testing {
namespace {

using nlohmann::json;
using std::chrono::milliseconds;
using std::chrono::seconds;

json StreamBody(const std::string& model, const std::string& text, const std::string& sessionID = "") {
  json body = UserChat(model, text);
  body["stream"] = true;
  if (!sessionID.empty()) body["session_id"] = sessionID;
  return body;
}

// Two answers and one stream through both providers; what the backend saw,
// what the clients got and the metrics afterwards agree.
TEST(ChatPipelineTest, AnswersAndStreamReachBackendAsSentAndMetricsAddUp) {
  MockBackend mock;
  Gateway gw(LimitsYaml(4, 10, 3000, 5000) + "models:\n" + ModelYaml("v", "vllm", "mock", mock.url()) +
             ModelYaml("o", "ollama", "mock", mock.url()) +
             ModelYaml("s", "ollama", "mock?reply=Hello&pieces=2", mock.url()));

  // Contents that are not text reach an OpenAI-compatible backend unchanged;
  // a maximum above the model's own passes through unchanged.
  json body = {{"model", "v"},
               {"max_output_tokens", 100000},
               {"messages", {{{"role", "system"}, {"content", {{"a", 1}}}}, {{"role", "user"}, {"content", 42}}}}};
  const auto first = gw.Chat(body, 0, {"X-Request-ID: pipe-1"});
  ASSERT_EQ(200, first.status) << first.body;
  EXPECT_EQ((std::vector<std::string>{"id", "object", "created", "request_id", "task_id", "status", "model", "choices",
                                      "logical_model", "actual_model", "usage", "timing"}),
            MemberOrder(first.body));
  const json a = first.Json();
  EXPECT_EQ("pipe-1", a["request_id"]);
  EXPECT_EQ("pipe-1", a["id"]);
  EXPECT_EQ("chat.completion", a["object"]);
  EXPECT_NEAR(static_cast<double>(std::time(nullptr)), a["created"].get<double>(), 60);
  EXPECT_EQ(a["usage"]["input_tokens"], a["usage"]["prompt_tokens"]);
  EXPECT_EQ(a["usage"]["output_tokens"], a["usage"]["completion_tokens"]);
  EXPECT_TRUE(IsTaskIDOf(DefaultReplicaID(gw), a["task_id"].get<std::string>())) << a["task_id"];
  EXPECT_EQ("completed", a["status"]);
  EXPECT_EQ("v", a["model"]);
  EXPECT_EQ("v", a["logical_model"]);
  EXPECT_EQ("mock", a["actual_model"]);
  EXPECT_EQ(json::parse(R"([{"index":0,"message":{"role":"assistant","content":"Hello from the mock backend."},)"
                        R"("finish_reason":"stop"}])"),
            a["choices"]);
  EXPECT_EQ(a["usage"]["input_tokens"].get<long>() + a["usage"]["output_tokens"].get<long>(),
            a["usage"]["total_tokens"].get<long>());
  EXPECT_EQ((std::vector<std::string>{"queue_ms", "first_token_ms", "inference_ms", "total_ms"}),
            MemberOrder(ParseOrdered(first.body)["timing"]));
  EXPECT_EQ(0, a["timing"]["first_token_ms"]);
  EXPECT_GE(a["timing"]["total_ms"].get<long>(),
            a["timing"]["queue_ms"].get<long>() + a["timing"]["inference_ms"].get<long>());
  json sent = MockLastBody(mock);
  EXPECT_EQ("mock", sent["model"]);
  EXPECT_EQ(100000, sent["max_tokens"]);
  EXPECT_FALSE(sent.contains("temperature")) << sent;
  EXPECT_EQ(json::parse(R"([{"role":"system","content":{"a":1}},{"role":"user","content":42}])"), sent["messages"]);

  // A temperature of 0 set by the client is sent, not dropped as unset.
  body = UserChat("o");
  body["temperature"] = 0.0;
  body["max_output_tokens"] = 100000;
  const auto second = gw.Chat(body);
  ASSERT_EQ(200, second.status) << second.body;
  const json b = second.Json();
  sent = MockLastBody(mock);
  ASSERT_TRUE(sent["options"].is_object()) << sent;
  ASSERT_TRUE(sent["options"].contains("temperature")) << sent;
  EXPECT_EQ(0.0, sent["options"]["temperature"].get<double>());
  EXPECT_EQ(100000, sent["options"]["num_predict"]);
  EXPECT_FALSE(sent["options"].contains("top_p")) << sent;

  const auto stream = gw.Chat(StreamBody("s", "Say hello please"));
  ASSERT_EQ(200, stream.status) << stream.body;
  const auto events = EventPayloads(stream.body);
  ASSERT_EQ(4u, events.size()) << stream.body;
  const json closing = json::parse(events[2], nullptr, false);
  ASSERT_TRUE(closing.contains("usage")) << events[2];

  EXPECT_EQ(2, gw.Metric(RequestsTotal("ok")));
  EXPECT_EQ(1, gw.Metric(RequestsTotal("stream_ok")));
  EXPECT_EQ(3, gw.Metric(TasksTotal("completed")));
  EXPECT_EQ(a["usage"]["input_tokens"].get<long>() + b["usage"]["input_tokens"].get<long>() +
                closing["usage"]["input_tokens"].get<long>(),
            gw.Metric("orvane_tokens_input_total"));
  EXPECT_EQ(a["usage"]["output_tokens"].get<long>() + b["usage"]["output_tokens"].get<long>() +
                closing["usage"]["output_tokens"].get<long>(),
            gw.Metric("orvane_tokens_output_total"));
  EXPECT_EQ(0, gw.Metric("orvane_running_tasks"));
  EXPECT_EQ(0, gw.Metric("orvane_queue_length"));
  const std::string metrics = gw.Metrics();
  EXPECT_EQ(std::string::npos, metrics.find("status=\"error\"")) << metrics;
  EXPECT_EQ(std::string::npos, metrics.find("state=\"failed\"")) << metrics;

  // Every adapter's backend answers its probe.
  const auto ready = Http("GET", gw.url("/ready"));
  EXPECT_EQ(200, ready.status);
  EXPECT_EQ("{\"status\":\"ready\"}", ready.body);
  EXPECT_EQ("application/json", ready.Header("Content-Type"));
}

// Model m1's backend fails; m2 lives on a second backend of the same
// provider. The answer comes from m2 but speaks for m1, and is not kept in
// the conversation.
TEST(ChatFallbackTest, FailedCallAnsweredByBackupNodeIsDegradedAndNotSaved) {
  MockBackend failing, backup;
  Gateway gw(LimitsYaml(4, 10, 3000, 3000) + "routing:\n  overload_strategy: [\"backup_edge_node\"]\n" + "models:\n" +
             ModelYaml("m1", "vllm", "mock?status=500", failing.url(), 128) +
             ModelYaml("m2", "vllm", "mock?reply=from+backup", backup.url(), 1024));

  // Each model reaches its own endpoint.
  const auto direct = gw.Chat(UserChat("m2"));
  ASSERT_EQ(200, direct.status) << direct.body;
  EXPECT_EQ("from backup", direct.Json()["choices"][0]["message"]["content"]);
  EXPECT_EQ(1, MockStat(backup, "chat_requests"));
  EXPECT_EQ(0, MockStat(failing, "chat_requests"));

  const std::string sessionID = CreateSession(gw);
  json body = UserChat("m1", "please");
  body["session_id"] = sessionID;
  body["max_output_tokens"] = 50;
  const auto resp = gw.Chat(body, 0, {"X-Request-ID: fb-1"});
  ASSERT_EQ(200, resp.status) << resp.body;
  const json a = resp.Json();
  EXPECT_EQ(true, a.value("degraded", false));
  EXPECT_EQ("fb-1", a["request_id"]);
  EXPECT_EQ("m1", a["model"]);
  EXPECT_EQ("m1", a["logical_model"]);
  EXPECT_EQ("mock?reply=from+backup", a["actual_model"]);
  EXPECT_EQ("from backup", a["choices"][0]["message"]["content"]);
  EXPECT_EQ(1, MockStat(failing, "chat_requests"));
  EXPECT_EQ(2, MockStat(backup, "chat_requests"));
  // The fallback is sent with the backup model's own maximum.
  const json sent = MockLastBody(backup);
  EXPECT_EQ(1024, sent["max_tokens"]);
  EXPECT_EQ("mock?reply=from+backup", sent["model"]);
  EXPECT_EQ("please", sent["messages"][0]["content"]);

  EXPECT_EQ(2, gw.Metric(RequestsTotal("ok")));
  EXPECT_EQ(1, gw.Metric(RequestsTotal("overload_fallback")));
  EXPECT_EQ(2, gw.Metric(TasksTotal("completed")));
  EXPECT_EQ(0, gw.Metric(RequestsTotal("error")));
  EXPECT_EQ(json::array(), SessionMessages(gw, sessionID));

  // Without routing.stream_fallback, streams have no fallback: the refusal of
  // the failing backend is the answer.
  const auto stream = gw.Chat(StreamBody("m1", "please"));
  EXPECT_EQ(503, stream.status) << stream.body;
  EXPECT_EQ(0u, ErrorOf(stream).value("message", "").rfind("vllm stream returned status 500: ", 0)) << stream.body;
  EXPECT_EQ(2, MockStat(failing, "chat_requests"));
  EXPECT_EQ(2, MockStat(backup, "chat_requests"));

  const auto lines = LogEvents(gw, "overload_fallback");
  ASSERT_EQ(1u, lines.size());
  EXPECT_EQ("overload fallback", lines[0].value("message", ""));
  EXPECT_EQ("INFO", lines[0].value("level", ""));
  EXPECT_EQ(json::parse(R"({"from":"m1","strategy":"backup_edge_node","to":"m2"})"), lines[0]["extra"]);
}

// A backend slower than the inference time-out: the client hears of it at the
// time-out, and the backend sees its request abandoned.
TEST(ChatFailureTest, SlowBackendEndsInInferenceTimeout) {
  MockBackend mock;
  Gateway gw(LimitsYaml(4, 10, 3000, 600) + "models:\n" +
             ModelYaml("v", "vllm", "mock?first_byte_delay_ms=4000", mock.url()) +
             ModelYaml("o", "ollama", "mock?first_byte_delay_ms=4000", mock.url()));
  for (const std::string model : {"v", "o"}) {
    SCOPED_TRACE(model);
    const auto start = std::chrono::steady_clock::now();
    const auto resp = gw.Chat(UserChat(model), 0, {"X-Request-ID: slow-" + model});
    const long took = MillisSince(start);
    EXPECT_EQ(408, resp.status) << resp.body;
    EXPECT_EQ("INFERENCE_TIMEOUT", ErrorOf(resp).value("code", ""));
    EXPECT_EQ("inference timeout", ErrorOf(resp).value("message", ""));
    EXPECT_EQ("slow-" + model, ErrorOf(resp).value("request_id", ""));
    EXPECT_GE(took, 550);
    EXPECT_LT(took, 3500);
  }
  EXPECT_EQ(2, gw.Metric(RequestsTotal("error")));
  EXPECT_EQ(2, gw.Metric(TasksTotal("failed")));
  EXPECT_EQ(0, gw.Metric(RequestsTotal("ok")));
  EXPECT_TRUE(Eventually([&] { return MockStat(mock, "aborted") == 2 && MockStat(mock, "active") == 0; },
                         seconds(5)))
      << mock.Stats();
  ExpectStillServing(gw);
}

// The exact bytes of whole streams, for both providers: one text event per
// piece, a closing event with the finish reason (and the usage when the
// backend reported it), then [DONE]; the session receives the user message
// and the whole text.
TEST(ChatStreamTest, EventsCarryEachPieceThenCloseAndDone) {
  MockBackend mock;
  Gateway gw(LimitsYaml(4, 10, 3000, 5000) + "models:\n" +
             ModelYaml("os", "ollama", "mock?reply=Hello&pieces=2", mock.url()) +
             ModelYaml("vs", "vllm", "mock?reply=Hello&pieces=2", mock.url()) +
             ModelYaml("os0", "ollama", "mock?reply=Hello&pieces=2&usage=0", mock.url()) +
             ModelYaml("esc", "vllm", "mock?reply=a%3Cb%3E%26c&pieces=1", mock.url()));

  struct Case {
    std::string model;
    std::vector<std::string> pieces;  // as they appear inside the JSON text
    std::string usage;                // the closing event's usage member, or empty
    std::string savedText;
  };
  const Case cases[] = {
      // Ollama reports the counts with its final line: 16 characters make 5
      // prompt tokens at the mock's rate, and two pieces 2 output tokens.
      {"os", {"Hel", "lo"}, R"({"completion_tokens":2,"input_tokens":5,"output_tokens":2,"prompt_tokens":5,"total_tokens":7})",
       "Hello"},
      // The OpenAI-compatible backend is asked for its counts, which it sends
      // in an event after the finish.
      {"vs", {"Hel", "lo"}, R"({"completion_tokens":2,"input_tokens":5,"output_tokens":2,"prompt_tokens":5,"total_tokens":7})",
       "Hello"},
      {"os0", {"Hel", "lo"}, "", "Hello"},
      {"esc", {"a\\u003cb\\u003e\\u0026c"},
       R"({"completion_tokens":1,"input_tokens":5,"output_tokens":1,"prompt_tokens":5,"total_tokens":6})", "a<b>&c"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.model);
    const std::string sessionID = CreateSession(gw);
    const std::string rid = "stream-" + c.model;
    const auto resp = gw.Chat(StreamBody(c.model, "Say hello please", sessionID), 0, {"X-Request-ID: " + rid});
    ASSERT_EQ(200, resp.status) << resp.body;
    EXPECT_EQ("text/event-stream", resp.Header("Content-Type"));
    EXPECT_EQ("no-cache", resp.Header("Cache-Control"));
    EXPECT_EQ("no", resp.Header("X-Accel-Buffering"));
    EXPECT_EQ("keep-alive", resp.Header("Connection"));

    // Every event carries the same "created", the stream's start.
    const std::size_t at = resp.body.find(R"("created":)");
    ASSERT_NE(std::string::npos, at) << resp.body;
    const std::string created = resp.body.substr(at + 10, resp.body.find(',', at) - at - 10);
    EXPECT_NEAR(static_cast<double>(std::time(nullptr)), std::stod(created), 60);
    const std::string tail = R"(,"created":)" + created + R"(,"id":")" + rid + R"(","model":")" + c.model +
                             R"(","object":"chat.completion.chunk")";
    std::string expected;
    for (const std::string& piece : c.pieces) {
      // The first event also names the author.
      const std::string role = expected.empty() ? R"(,"role":"assistant")" : "";
      expected += R"(data: {"choices":[{"delta":{"content":")" + piece + "\"" + role +
                  R"(},"finish_reason":null,"index":0}])" + tail + "}\n\n";
    }
    expected += R"(data: {"choices":[{"delta":{},"finish_reason":"stop","index":0}])" + tail +
                (c.usage.empty() ? "" : ",\"usage\":" + c.usage) + "}\n\n";
    expected += "data: [DONE]\n\n";
    EXPECT_EQ(expected, resp.body);

    EXPECT_EQ(json::parse(R"([{"role":"user","content":"Say hello please"},{"role":"assistant","content":)" +
                          json(c.savedText).dump() + "}]"),
              SessionMessages(gw, sessionID));
  }
  EXPECT_EQ(4, gw.Metric(RequestsTotal("stream_ok")));
  EXPECT_EQ(4, gw.Metric(TasksTotal("completed")));
  EXPECT_EQ(15, gw.Metric("orvane_tokens_input_total"));
  EXPECT_EQ(5, gw.Metric("orvane_tokens_output_total"));
}

// Streams the backend refuses answer with a JSON error and leave the breaker
// alone (a refusal of the request itself, 404 here, is the client's to mend:
// 400); streams that break off mid-way end with an error event instead of a
// closing event, so no client takes the cut text for a whole answer, keep
// their partial text in the session and count as backend errors, so two of
// them open a breaker that judges after two outcomes.
TEST(ChatStreamTest, RefusedAndBrokenStreams) {
  MockBackend mock;
  Gateway gw(LimitsYaml(4, 10, 3000, 5000) + TouchyBreakerYaml() + "models:\n" +
             ModelYaml("refused", "vllm", "mock?status=404", mock.url()) +
             ModelYaml("cut", "vllm", "mock?reply=abcdef&pieces=3&fail_after=2&fail_mode=cut", mock.url()) +
             ModelYaml("err", "vllm", "mock?reply=abcdef&pieces=3&fail_after=2&fail_mode=error", mock.url()) +
             ModelYaml("ok", "vllm", "mock", mock.url()));

  for (int i = 0; i < 2; ++i) {
    SCOPED_TRACE(i);
    const auto resp = gw.Chat(StreamBody("refused", "hi"), 0, {"X-Request-ID: refused"});
    EXPECT_EQ(400, resp.status) << resp.body;
    EXPECT_EQ("application/json", resp.Header("Content-Type"));
    EXPECT_EQ("no-cache", resp.Header("Cache-Control"));
    EXPECT_EQ("no", resp.Header("X-Accel-Buffering"));
    const auto err = ErrorOf(resp);
    EXPECT_EQ("INVALID_REQUEST", err.value("code", ""));
    EXPECT_EQ(0u, err.value("message", "").rfind("vllm stream returned status 404: ", 0)) << resp.body;
    EXPECT_EQ("refused", err.value("request_id", ""));
  }

  for (const std::string model : {"cut", "err"}) {
    SCOPED_TRACE(model);
    const std::string sessionID = CreateSession(gw);
    const auto resp = gw.Chat(StreamBody(model, "hi", sessionID));
    ASSERT_EQ(200, resp.status) << resp.body;
    const auto events = EventPayloads(resp.body);
    ASSERT_EQ(3u, events.size()) << resp.body;
    EXPECT_EQ("ab", json::parse(events[0])["choices"][0]["delta"]["content"]);
    EXPECT_EQ("cd", json::parse(events[1])["choices"][0]["delta"]["content"]);
    const json failure = json::parse(events[2]);
    EXPECT_EQ((std::vector<std::string>{"code", "message", "type"}), MemberOrder(ParseOrdered(events[2])["error"]));
    EXPECT_EQ("MODEL_UNAVAILABLE", failure["error"]["code"]);
    EXPECT_EQ("server_error", failure["error"]["type"]);
    EXPECT_EQ(model == "err" ? "backend stream error: mock stream failure" : "",
              model == "err" ? failure["error"]["message"].get<std::string>() : "");
    EXPECT_EQ(std::string::npos, resp.body.find("[DONE]"));
    EXPECT_EQ(json::parse(R"([{"role":"user","content":"hi"},{"role":"assistant","content":"abcd"}])"),
              SessionMessages(gw, sessionID));
  }

  const auto refused = gw.Chat(UserChat("ok"));
  EXPECT_EQ(503, refused.status) << refused.body;
  EXPECT_EQ("circuit breaker open, please retry later", ErrorOf(refused).value("message", ""));

  EXPECT_EQ(2, gw.Metric(RequestsTotal("stream_ok")));
  EXPECT_EQ(4, gw.Metric(TasksTotal("failed")));
  EXPECT_EQ(1, gw.Metric(RequestsTotal("circuit_open")));
  EXPECT_EQ(0, gw.Metric(RequestsTotal("error")));

  const auto lines = LogEvents(gw, "stream_error");
  ASSERT_EQ(2u, lines.size());
  for (const auto& line : lines) {
    EXPECT_EQ("streaming error", line.value("message", ""));
    EXPECT_EQ("ERROR", line.value("level", ""));
    EXPECT_TRUE(IsTaskIDOf(DefaultReplicaID(gw), line.value("task_id", ""))) << line;
    EXPECT_FALSE(line.value("reason", "").empty());
  }
  EXPECT_NE(std::string::npos, lines[1].value("reason", "").find("mock stream failure")) << lines[1];
  ExpectStillServing(gw);
}

// A model request's access line names its model, task, outcome and tokens;
// one that fails because of its backend also writes one ERROR line with the
// backend's error and the target. Requests that are not model requests keep
// their four members.
TEST(ChatLogTest, AccessLinesNameTheModelRequestAndBackendFailuresWriteOneErrorLine) {
  MockBackend mock;
  Gateway gw(LimitsYaml(4, 10, 3000, 5000) + "models:\n" + ModelYaml("good", "vllm", "mock", mock.url()) +
             ModelYaml("bad", "vllm", "mock?status=500", mock.url()) +
             ModelYaml("bad-stream", "ollama", "mock?status=503", mock.url()));
  struct Case {
    const char* name;
    json body;
    int status;
    const char* outcome;
    bool backendFailed;
  };
  const Case cases[] = {
      {"answered", UserChat("good"), 200, "COMPLETED", false},
      {"backend error", UserChat("bad"), 503, "FAILED", true},
      {"stream refused to start", StreamBody("bad-stream", "hi"), 503, "FAILED", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto resp = gw.Chat(c.body);
    ASSERT_EQ(c.status, resp.status) << resp.body;
    const std::string requestID = resp.Header("X-Request-ID");
    json access;
    ASSERT_TRUE(Eventually(
        [&] {
          for (const json& l : gw.process().JsonLines()) {
            if (l.value("event", "") == "http_request" && l.value("request_id", "") == requestID) access = l;
          }
          return !access.is_null();
        },
        seconds(5)));
    const json& extra = access["extra"];
    EXPECT_EQ(c.body["model"], extra.value("model", "")) << access;
    EXPECT_EQ(c.outcome, extra.value("outcome", "")) << access;
    EXPECT_TRUE(IsTaskIDOf(DefaultReplicaID(gw), access.value("task_id", ""))) << access;
    ASSERT_TRUE(extra.contains("usage")) << access;
    EXPECT_TRUE(extra["usage"]["input"].is_number_integer() && extra["usage"]["output"].is_number_integer()) << access;
    if (std::string(c.outcome) == "COMPLETED") {
      EXPECT_GT(extra["usage"].value("output", 0), 0) << access;
    }

    std::vector<json> failures;
    for (const json& l : gw.process().JsonLines()) {
      if (l.value("event", "") == "backend_error" && l.value("request_id", "") == requestID) failures.push_back(l);
    }
    ASSERT_EQ(c.backendFailed ? 1u : 0u, failures.size()) << gw.process().Stdout();
    if (c.backendFailed) {
      const json& f = failures[0];
      EXPECT_EQ("ERROR", f.value("level", ""));
      EXPECT_EQ(access.value("task_id", ""), f.value("task_id", ""));
      EXPECT_NE(std::string::npos, f.value("reason", "").find("status 50")) << f;
      EXPECT_EQ(c.body["model"], f["extra"].value("model", "")) << f;
      EXPECT_EQ(mock.url(), f["extra"].value("endpoint", "")) << f;
      EXPECT_FALSE(f["extra"].value("provider", "").empty()) << f;
    }
  }
  // Not a model request: the access line keeps its four members.
  const auto models = gw.Get("/v1/models");
  ASSERT_EQ(200, models.status);
  json access;
  ASSERT_TRUE(Eventually(
      [&] {
        for (const json& l : gw.process().JsonLines()) {
          if (l.value("event", "") == "http_request" && l.value("request_id", "") == models.Header("X-Request-ID")) {
            access = l;
          }
        }
        return !access.is_null();
      },
      seconds(5)));
  EXPECT_EQ(4u, access["extra"].size()) << access;
}

// Clients that hang up: during a slow answer, in the middle of a stream, and
// while still queued. The backend sees its exchange closed, the running slot
// and the queue place are freed, and with a breaker that judges after two
// outcomes nothing opens it.
TEST(ChatDisconnectTest, DepartedClientsFreeBackendSlotAndQueueWithoutOpeningBreaker) {
  MockBackend mock;
  Gateway gw(LimitsYaml(1, 5, 5000, 8000) + TouchyBreakerYaml() + "models:\n" +
             ModelYaml("slow", "vllm", "mock?first_byte_delay_ms=6000", mock.url()) +
             ModelYaml("drip", "vllm", "mock?reply=abcdefghijklmnopqrstuvwxyz0123&pieces=30&piece_delay_ms=100",
                       mock.url()) +
             ModelYaml("hold", "vllm", "mock?first_byte_delay_ms=1500", mock.url()) +
             ModelYaml("ok", "vllm", "mock", mock.url()));

  std::size_t queuedSoFar = 0;
  auto hangUpWhileRunning = [&](const json& body, const std::string& readFirst) {
    RawConnection conn(gw.port());
    ASSERT_TRUE(conn.ok());
    const long abortedBefore = MockStat(mock, "aborted");
    conn.Send(RawChatRequest(gw, body));
    ASSERT_TRUE(Eventually([&] { return MockStat(mock, "active") == 1; }, seconds(5)));
    if (!readFirst.empty()) {
      ASSERT_NE(std::string::npos, conn.ReadUntil(readFirst, seconds(5)).find(readFirst));
    }
    const std::string taskID = NthQueuedTaskID(gw, ++queuedSoFar);
    ASSERT_EQ(200, gw.Get("/v1/tasks/" + taskID).status);
    const auto closedAt = std::chrono::steady_clock::now();
    conn.Close();
    EXPECT_TRUE(Eventually(
        [&] { return MockStat(mock, "aborted") == abortedBefore + 1 && MockStat(mock, "active") == 0; },
        seconds(3)))
        << mock.Stats();
    RecordProperty("backend_closed_after_ms_" + std::to_string(queuedSoFar), std::to_string(MillisSince(closedAt)));
    EXPECT_TRUE(Eventually([&] { return gw.Get("/v1/tasks/" + taskID).status == 400; }, seconds(3)));
  };

  hangUpWhileRunning(UserChat("slow"), "");
  hangUpWhileRunning(UserChat("slow"), "");
  hangUpWhileRunning(StreamBody("drip", "hi"), "\"content\"");
  EXPECT_TRUE(MetricBecomes(gw, "orvane_running_tasks", 0));

  // A client that leaves while its request waits for the only slot.
  auto holder = ChatAsync(gw, UserChat("hold"));
  ASSERT_TRUE(MetricBecomes(gw, "orvane_running_tasks", 1));
  ++queuedSoFar;
  {
    RawConnection conn(gw.port());
    conn.Send(RawChatRequest(gw, UserChat("ok")));
    const std::string taskID = NthQueuedTaskID(gw, ++queuedSoFar);
    ASSERT_EQ("QUEUED", gw.Get("/v1/tasks/" + taskID).Json().value("state", ""));
    conn.Close();
    EXPECT_TRUE(Eventually([&] { return gw.Get("/v1/tasks/" + taskID).status == 400; }, seconds(3)));
    EXPECT_TRUE(MetricBecomes(gw, RequestsTotal("queue_timeout"), 1));
  }
  // Three departures recorded nothing on the breaker: both later requests pass.
  const auto held = holder.get();
  EXPECT_EQ(200, held.status) << held.body;
  const auto after = gw.Chat(UserChat("ok"));
  EXPECT_EQ(200, after.status) << after.body;

  EXPECT_EQ(2, gw.Metric(RequestsTotal("error")));
  EXPECT_EQ(1, gw.Metric(RequestsTotal("stream_ok")));
  EXPECT_EQ(2, gw.Metric(RequestsTotal("ok")));
  EXPECT_EQ(3, gw.Metric(TasksTotal("failed")));
  EXPECT_EQ(0, gw.Metric(RequestsTotal("circuit_open")));
  // The queued request never reached the backend.
  EXPECT_EQ(5, MockStat(mock, "chat_requests"));
  ExpectStillServing(gw);
}

}  // namespace
}  // namespace orvane::testing
