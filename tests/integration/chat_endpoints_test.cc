// Whole-process tests of the task, session, model and readiness endpoints,
// and of the chat pipeline's use of tasks and sessions.
#include <gtest/gtest.h>

#include <algorithm>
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
using std::chrono::seconds;

HttpResponse Call(Gateway& gw, const std::string& method, const std::string& path, std::size_t key = 0,
                  const std::string& body = "", const std::string& requestID = "") {
  std::vector<std::string> headers = {gw.AuthHeader(key)};
  if (!requestID.empty()) headers.push_back("X-Request-ID: " + requestID);
  return Http(method, gw.url(path), body, headers);
}

void ExpectInvalid(const HttpResponse& resp, const std::string& message, const std::string& requestID) {
  EXPECT_EQ(400, resp.status) << resp.body;
  const auto err = ErrorOf(resp);
  EXPECT_EQ("INVALID_REQUEST", err.value("code", ""));
  EXPECT_EQ(message, err.value("message", ""));
  // The method check too answers with the request's own identifier.
  EXPECT_EQ(requestID, err.value("request_id", ""));
}

// A running task seen by its own tenant and by another one, and after it ended.
TEST(TaskEndpointTest, RunningTaskIsVisibleToItsTenantOnlyUntilItEnds) {
  MockBackend mock;
  Gateway gw(LimitsYaml(2, 10, 3000, 5000) + "models:\n" +
                 ModelYaml("slow", "vllm", "mock?first_byte_delay_ms=1500", mock.url()),
             {KeyFor("app1", "tenant1", "", "1,2"), KeyFor("other", "tenant2")});

  // The key may not use P0, so the request runs at P2; its session does not
  // exist, which costs the answer nothing.
  json body = UserChat("slow");
  body["priority"] = "P0";
  body["session_id"] = "no-such-session";
  auto running = ChatAsync(gw, body, 0, {"X-Request-ID: view-1"});
  ASSERT_TRUE(MetricBecomes(gw, "orvane_running_tasks", 1));
  const std::string id = NthQueuedTaskID(gw, 1);

  const auto view = Call(gw, "GET", "/v1/tasks/" + id);
  ASSERT_EQ(200, view.status) << view.body;
  EXPECT_EQ((std::vector<std::string>{"created_at", "degraded", "logical_model", "priority", "request_id",
                                      "session_id", "started_at", "state", "stream", "task_id", "timing"}),
            MemberOrder(view.body));
  const json v = view.Json();
  EXPECT_EQ("RUNNING", v["state"]);
  EXPECT_EQ(2, v["priority"]);
  EXPECT_EQ("view-1", v["request_id"]);
  EXPECT_EQ("slow", v["logical_model"]);
  EXPECT_EQ("no-such-session", v["session_id"]);
  EXPECT_EQ(false, v["stream"]);
  EXPECT_EQ(false, v["degraded"]);
  EXPECT_EQ(id, v["task_id"]);
  EXPECT_EQ((std::vector<std::string>{"queue_ms", "first_token_ms", "inference_ms", "total_ms"}),
            MemberOrder(ParseOrdered(view.body)["timing"]));
  EXPECT_EQ(0, v["timing"]["inference_ms"]);
  EXPECT_EQ(std::string::npos, v["created_at"].get<std::string>().find('.')) << v["created_at"];

  // The list is never filled; other methods are refused.
  const auto list = Call(gw, "GET", "/v1/tasks");
  EXPECT_EQ(200, list.status);
  EXPECT_EQ("{\"tasks\":[]}\n", list.body);
  ExpectInvalid(Call(gw, "POST", "/v1/tasks", 0, "", "t-post"), "method not allowed", "t-post");
  ExpectInvalid(Call(gw, "PUT", "/v1/tasks/" + id, 0, "", "t-put"), "method not allowed", "t-put");

  // Another tenant neither sees nor cancels it.
  ExpectInvalid(Call(gw, "GET", "/v1/tasks/" + id, 1, "", "other-get"), "task not found", "other-get");
  ExpectInvalid(Call(gw, "DELETE", "/v1/tasks/" + id, 1, "", "other-del"), "task not found", "other-del");

  const auto answer = running.get();
  ASSERT_EQ(200, answer.status) << answer.body;
  EXPECT_EQ(id, answer.Json().value("task_id", ""));
  ExpectInvalid(Call(gw, "GET", "/v1/tasks/" + id, 0, "", "done-get"), "task not found", "done-get");
  ExpectInvalid(Call(gw, "DELETE", "/v1/tasks/" + id, 0, "", "done-del"), "task not found", "done-del");
  ExpectInvalid(Call(gw, "GET", "/v1/tasks/never-issued", 0, "", "unknown"), "task not found", "unknown");

  const auto saveErrors = LogEvents(gw, "session_save_error");
  ASSERT_EQ(2u, saveErrors.size());
  EXPECT_EQ("failed to save user message to session", saveErrors[0].value("message", ""));
  EXPECT_EQ("failed to save assistant message to session", saveErrors[1].value("message", ""));
  for (const auto& line : saveErrors) EXPECT_EQ("session not found: no-such-session", line.value("reason", ""));

  // Priorities other than P0 are not checked against the key. Cancelling a
  // running single-answer call frees its slot at once but does not interrupt
  // the backend call: the client still gets its answer.
  body = UserChat("slow");
  body["priority"] = "P4";
  auto low = ChatAsync(gw, body);
  ASSERT_TRUE(MetricBecomes(gw, "orvane_running_tasks", 1));
  const std::string lowID = NthQueuedTaskID(gw, 2);
  EXPECT_EQ(4, Call(gw, "GET", "/v1/tasks/" + lowID).Json().value("priority", -1));
  const auto cancelled = Call(gw, "DELETE", "/v1/tasks/" + lowID);
  EXPECT_EQ(200, cancelled.status) << cancelled.body;
  EXPECT_EQ("{\"status\":\"cancelled\"}\n", cancelled.body);
  EXPECT_EQ(0, gw.Metric("orvane_running_tasks"));
  ExpectInvalid(Call(gw, "GET", "/v1/tasks/" + lowID, 0, "", "gone"), "task not found", "gone");
  const auto lowAnswer = low.get();
  EXPECT_EQ(200, lowAnswer.status) << lowAnswer.body;
  EXPECT_EQ(lowID, lowAnswer.Json().value("task_id", ""));
}

// Cancelling a waiting task withdraws it at once, but its request answers only
// at its queue time-out; cancelling a stream ends it with a "cancelled"
// closing event.
TEST(TaskEndpointTest, CancelWhileQueuedAndWhileStreaming) {
  MockBackend mock;
  Gateway gw(LimitsYaml(1, 5, 1200, 8000) + "models:\n" +
             ModelYaml("hold", "vllm", "mock?first_byte_delay_ms=2500", mock.url()) +
             ModelYaml("fast", "vllm", "mock", mock.url()) +
             ModelYaml("drip", "vllm", "mock?reply=abcdefghijklmnopqrst&pieces=20&piece_delay_ms=150", mock.url()));

  auto holder = ChatAsync(gw, UserChat("hold"));
  ASSERT_TRUE(MetricBecomes(gw, "orvane_running_tasks", 1));
  const auto sentAt = std::chrono::steady_clock::now();
  auto waiting = ChatAsync(gw, UserChat("fast"), 0, {"X-Request-ID: cq"});
  ASSERT_TRUE(QueuedCountReaches(gw, 2));
  const std::string queuedID = NthQueuedTaskID(gw, 2);

  const auto view = Call(gw, "GET", "/v1/tasks/" + queuedID);
  ASSERT_EQ(200, view.status) << view.body;
  const json v = view.Json();
  EXPECT_EQ("QUEUED", v["state"]);
  EXPECT_EQ(2, v["priority"]);
  EXPECT_FALSE(v.contains("started_at")) << v;
  EXPECT_FALSE(v.contains("completed_at")) << v;
  EXPECT_EQ(json::parse(R"({"queue_ms":0,"first_token_ms":0,"inference_ms":0,"total_ms":0})"), v["timing"]);

  const auto cancelled = Call(gw, "DELETE", "/v1/tasks/" + queuedID);
  EXPECT_EQ(200, cancelled.status);
  EXPECT_EQ("{\"status\":\"cancelled\"}\n", cancelled.body);
  EXPECT_EQ(0, gw.Metric("orvane_queue_length"));
  ExpectInvalid(Call(gw, "GET", "/v1/tasks/" + queuedID, 0, "", "again-get"), "task not found", "again-get");
  ExpectInvalid(Call(gw, "DELETE", "/v1/tasks/" + queuedID, 0, "", "again-del"), "task not found", "again-del");

  const auto timedOut = waiting.get();
  EXPECT_GE(MillisSince(sentAt), 1100);
  EXPECT_EQ(408, timedOut.status) << timedOut.body;
  EXPECT_EQ("QUEUE_TIMEOUT", ErrorOf(timedOut).value("code", ""));
  EXPECT_EQ("queue timeout", ErrorOf(timedOut).value("message", ""));
  EXPECT_EQ("cq", ErrorOf(timedOut).value("request_id", ""));
  EXPECT_EQ(200, holder.get().status);
  EXPECT_EQ(1, MockStat(mock, "chat_requests"));

  // The stream continues a session, which keeps whatever text was relayed.
  const std::string sessionID =
      Call(gw, "POST", "/v1/sessions", 0, R"({"application_id":"app1"})").Json().value("session_id", "");
  RawConnection conn(gw.port());
  json body = UserChat("drip");
  body["stream"] = true;
  body["session_id"] = sessionID;
  conn.Send(RawChatRequest(gw, body, 0, "cs"));
  ASSERT_NE(std::string::npos, conn.ReadUntil("\"content\"", seconds(5)).find("\"content\""));
  const std::string streamID = NthQueuedTaskID(gw, 3);
  const json streaming = Call(gw, "GET", "/v1/tasks/" + streamID).Json();
  EXPECT_EQ("STREAMING", streaming.value("state", ""));
  EXPECT_EQ(true, streaming.value("stream", false));
  EXPECT_EQ(200, Call(gw, "DELETE", "/v1/tasks/" + streamID).status);

  const std::string raw = conn.ReadUntil("data: [DONE]\n\n", seconds(5));
  const auto events = EventPayloads(RawBody(raw));
  ASSERT_GE(events.size(), 3u) << raw;
  EXPECT_LT(events.size(), 20u) << "the stream ran to its end instead of stopping";
  EXPECT_EQ("[DONE]", events.back());
  const json closing = json::parse(events[events.size() - 2], nullptr, false);
  EXPECT_EQ(json::parse(R"([{"delta":{},"finish_reason":"cancelled","index":0}])"), closing["choices"]) << raw;
  for (std::size_t i = 0; i + 1 < events.size(); ++i) {
    EXPECT_EQ("cs", json::parse(events[i], nullptr, false).value("id", "")) << events[i];
  }
  EXPECT_TRUE(Eventually([&] { return MockStat(mock, "active") == 0; }, seconds(3))) << mock.Stats();
  std::string relayed;
  for (std::size_t i = 0; i + 2 < events.size(); ++i) {
    relayed += json::parse(events[i], nullptr, false)["choices"][0]["delta"].value("content", "");
  }
  EXPECT_EQ(0u, std::string("abcdefghijklmnopqrst").rfind(relayed, 0)) << relayed;
  EXPECT_EQ(json::array({{{"role", "user"}, {"content", "hi"}}, {{"role", "assistant"}, {"content", relayed}}}),
            Call(gw, "GET", "/v1/sessions/" + sessionID).Json()["Messages"]);

  EXPECT_EQ(1, gw.Metric(RequestsTotal("stream_ok")));
  EXPECT_EQ(1, gw.Metric(RequestsTotal("queue_timeout")));
  EXPECT_EQ(2, gw.Metric(TasksTotal("completed")));
  EXPECT_TRUE(MetricBecomes(gw, "orvane_running_tasks", 0));
  ExpectStillServing(gw);
}

TEST(SessionEndpointTest, CreateReadDeleteAndTenantIsolation) {
  Gateway gw("", {KeyFor("app1", "tenant1"), KeyFor("other", "tenant2")});

  const auto created = Call(gw, "POST", "/v1/sessions", 0, R"({"application_id":"app1"})");
  ASSERT_EQ(201, created.status) << created.body;
  EXPECT_EQ('\n', created.body.back());
  EXPECT_EQ((std::vector<std::string>{"session_id", "application_id", "created_at", "last_active"}),
            MemberOrder(created.body));
  const json c = created.Json();
  const std::string id = c["session_id"];
  EXPECT_EQ(36u, id.size());
  EXPECT_EQ("app1", c["application_id"]);
  EXPECT_EQ(c["created_at"], c["last_active"]);

  const auto read = Call(gw, "GET", "/v1/sessions/" + id);
  ASSERT_EQ(200, read.status) << read.body;
  EXPECT_EQ((std::vector<std::string>{"ID", "ApplicationID", "TenantID", "UserID", "Messages", "Config", "CreatedAt",
                                      "LastActive"}),
            MemberOrder(read.body));
  const json s = read.Json();
  EXPECT_EQ(id, s["ID"]);
  EXPECT_EQ("app1", s["ApplicationID"]);
  EXPECT_EQ("tenant1", s["TenantID"]);
  EXPECT_EQ("", s["UserID"]);
  EXPECT_EQ(json::array(), s["Messages"]);
  EXPECT_TRUE(s["Config"].is_null());
  EXPECT_EQ(s["CreatedAt"], s["LastActive"]);
  EXPECT_EQ(c["created_at"], s["CreatedAt"]);

  const auto withUser =
      Call(gw, "POST", "/v1/sessions", 0, R"({"application_id":"app1","user_id":"u1","config":{"k":"v"},"x":1})");
  ASSERT_EQ(201, withUser.status) << withUser.body;
  EXPECT_EQ("u1", withUser.Json().value("user_id", ""));
  const json s2 = Call(gw, "GET", "/v1/sessions/" + withUser.Json().value("session_id", "")).Json();
  EXPECT_EQ("u1", s2["UserID"]);
  EXPECT_EQ(json::parse(R"({"k":"v"})"), s2["Config"]);

  struct Case {
    std::string method, path, body, message;
  };
  const Case refusals[] = {
      {"POST", "/v1/sessions", "not json", "invalid JSON body"},
      {"POST", "/v1/sessions", R"({"application_id":""})", "application_id is required"},
      {"POST", "/v1/sessions", R"({"user_id":"u1"})", "application_id is required"},
      {"POST", "/v1/sessions", R"({"application_id":7})", "invalid JSON body"},
      {"PUT", "/v1/sessions", "", "method not allowed"},
      {"PATCH", "/v1/sessions/" + id, "", "method not allowed"},
      {"GET", "/v1/sessions/", "", "session not found"},
      {"GET", "/v1/sessions/no-such-session", "", "session not found"},
  };
  int n = 0;
  for (const Case& r : refusals) {
    SCOPED_TRACE(r.method + " " + r.path + " " + r.body);
    const std::string rid = "sess-" + std::to_string(++n);
    ExpectInvalid(Call(gw, r.method, r.path, 0, r.body, rid), r.message, rid);
  }

  const auto list = Call(gw, "GET", "/v1/sessions");
  EXPECT_EQ(200, list.status);
  EXPECT_EQ("{\"sessions\":[]}\n", list.body);
  const auto deleteEmpty = Call(gw, "DELETE", "/v1/sessions/");
  EXPECT_EQ(200, deleteEmpty.status);
  EXPECT_EQ("{\"status\":\"deleted\"}\n", deleteEmpty.body);

  // Another tenant's key: unknown to GET, untouched by DELETE.
  ExpectInvalid(Call(gw, "GET", "/v1/sessions/" + id, 1, "", "t2"), "session not found", "t2");
  const auto foreignDelete = Call(gw, "DELETE", "/v1/sessions/" + id, 1);
  EXPECT_EQ(200, foreignDelete.status);
  EXPECT_EQ("{\"status\":\"deleted\"}\n", foreignDelete.body);
  EXPECT_EQ(200, Call(gw, "GET", "/v1/sessions/" + id).status);

  for (int i = 0; i < 2; ++i) {
    const auto del = Call(gw, "DELETE", "/v1/sessions/" + id);
    EXPECT_EQ(200, del.status);
    EXPECT_EQ("{\"status\":\"deleted\"}\n", del.body);
  }
  ExpectInvalid(Call(gw, "GET", "/v1/sessions/" + id, 0, "", "gone"), "session not found", "gone");
}

// A chat that names its own session continues the conversation; one that
// names another tenant's session runs without it and leaves it unchanged.
TEST(SessionChatTest, OwnHistoryReachesBackendOthersIsIgnored) {
  MockBackend mock;
  Gateway gw(LimitsYaml(4, 10, 3000, 5000) + "models:\n" + ModelYaml("e", "vllm", "mock?echo=1", mock.url()) +
                 ModelYaml("tiny", "vllm", "mock?echo=1", mock.url(), 300, 400),
             {KeyFor("app1", "tenant1"), KeyFor("other", "tenant2")});
  auto createSession = [&] {
    return Call(gw, "POST", "/v1/sessions", 0, R"({"application_id":"app1"})").Json().value("session_id", "");
  };
  auto chat = [&](const std::string& model, const json& content, const std::string& sessionID, std::size_t key,
                  int maxOutput = 0) {
    json body = {{"model", model}, {"session_id", sessionID}, {"messages", {{{"role", "user"}, {"content", content}}}}};
    if (maxOutput > 0) body["max_output_tokens"] = maxOutput;
    const auto resp = gw.Chat(body, key);
    EXPECT_EQ(200, resp.status) << resp.body;
    return resp;
  };
  const std::string id = createSession();

  chat("e", "first", id, 0);
  EXPECT_EQ(json::parse(R"([{"role":"user","content":"first"}])"), MockLastBody(mock)["messages"]);
  chat("e", "second", id, 0);
  const json fourMessages = json::parse(R"([{"role":"user","content":"first"},{"role":"assistant","content":"first"},)"
                                        R"({"role":"user","content":"second"},{"role":"assistant","content":"second"}])");
  EXPECT_EQ(json::parse(R"([{"role":"user","content":"first"},{"role":"assistant","content":"first"},)"
                        R"({"role":"user","content":"second"}])"),
            MockLastBody(mock)["messages"]);
  const auto read = Call(gw, "GET", "/v1/sessions/" + id);
  EXPECT_EQ(fourMessages, read.Json()["Messages"]);
  // Appends move the last activity, never the creation time.
  EXPECT_GE(read.Json()["LastActive"].get<std::string>(), read.Json()["CreatedAt"].get<std::string>());

  chat("e", "other", id, 1);
  EXPECT_EQ(json::parse(R"([{"role":"user","content":"other"}])"), MockLastBody(mock)["messages"]);
  EXPECT_EQ(fourMessages, Call(gw, "GET", "/v1/sessions/" + id).Json()["Messages"]);

  // A content that is not text is stored as sent; the backend gets empty
  // text, echoes nothing, and no empty answer is stored.
  chat("e", json::parse(R"(["part",1])"), id, 0);
  const json stored = Call(gw, "GET", "/v1/sessions/" + id).Json()["Messages"];
  ASSERT_EQ(5u, stored.size());
  EXPECT_EQ(json::parse(R"({"role":"user","content":["part",1]})"), stored[4]);

  // A history too long for the model's window is trimmed for the model's own
  // output reserve (window 400 less 300), not the request's smaller one.
  const std::string tinyID = createSession();
  chat("tiny", std::string(150, 'x'), tinyID, 0);
  chat("tiny", "short", tinyID, 0, 10);
  const json sent = MockLastBody(mock);
  EXPECT_EQ(json::parse(R"([{"role":"system","content":"[Earlier conversation history has been summarized and omitted.]"},)"
                        R"({"role":"user","content":"short"}])"),
            sent["messages"]);
  EXPECT_EQ(10, sent["max_tokens"]);
}

// Three models, two of whose backends are down.
TEST(ModelsAndReadinessTest, ListsEveryModelAndNamesEachDownProvider) {
  MockBackend mock;
  const std::string down = "http://127.0.0.1:" + std::to_string(FreePort());
  Gateway gw("models:\n" + ModelYaml("a", "vllm", "mock", mock.url()) + ModelYaml("b", "ollama", "mock", down) +
             ModelYaml("c", "vllm", "mock", down));

  const auto models = gw.Get("/v1/models");
  ASSERT_EQ(200, models.status) << models.body;
  const json m = models.Json();
  EXPECT_EQ("list", m["object"]);
  ASSERT_EQ(3u, m["data"].size());
  std::vector<std::string> ids;
  const auto ordered = ParseOrdered(models.body);
  for (const auto& entry : ordered["data"]) {
    EXPECT_EQ((std::vector<std::string>{"id", "object", "created", "owned_by"}), MemberOrder(entry));
    EXPECT_EQ("model", entry["object"]);
    EXPECT_EQ("orvane-gateway", entry["owned_by"]);
    EXPECT_NEAR(static_cast<double>(std::time(nullptr)), entry["created"].get<double>(), 120);
    ids.push_back(entry["id"].get<std::string>());
  }
  // Sorted by name, the same on every call.
  EXPECT_EQ((std::vector<std::string>{"a", "b", "c"}), ids);
  for (const std::string method : {"POST", "HEAD"}) {
    SCOPED_TRACE(method);
    const auto refused = Call(gw, method, "/v1/models", 0, "", "models-" + method);
    EXPECT_EQ(400, refused.status);
    if (method == "POST") ExpectInvalid(refused, "method not allowed", "models-POST");
  }

  for (const std::string method : {"GET", "POST"}) {
    SCOPED_TRACE(method);
    const auto ready = Http(method, gw.url("/ready"));
    EXPECT_EQ(503, ready.status);
    EXPECT_EQ("application/json", ready.Header("Content-Type"));
    ASSERT_FALSE(ready.body.empty());
    EXPECT_NE('\n', ready.body.back());
    const json r = ready.Json();
    ASSERT_TRUE(r.is_object()) << ready.body;
    EXPECT_EQ((std::vector<std::string>{"status", "reasons"}), MemberOrder(ready.body));
    EXPECT_EQ("not_ready", r["status"]);
    ASSERT_EQ(2u, r["reasons"].size()) << ready.body;
    std::vector<std::string> reasons = r["reasons"];
    std::sort(reasons.begin(), reasons.end());
    EXPECT_EQ(0u, reasons[0].rfind("ollama: ", 0)) << reasons[0];
    EXPECT_EQ(0u, reasons[1].rfind("vllm: ", 0)) << reasons[1];
  }
}

TEST(ModelsAndReadinessTest, NoModelsMeansEmptyListAndReady) {
  Gateway gw("");
  const auto models = gw.Get("/v1/models");
  EXPECT_EQ(200, models.status);
  EXPECT_EQ("{\"object\":\"list\",\"data\":[]}\n", models.body);
  const auto ready = Http("GET", gw.url("/ready"));
  EXPECT_EQ(200, ready.status);
  EXPECT_EQ("{\"status\":\"ready\"}", ready.body);
}

}  // namespace
}  // namespace orvane::testing
