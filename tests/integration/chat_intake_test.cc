// Whole-process tests of chat intake and admission: every refusal before a
// request reaches a backend, with its exact envelope and request counter, and
// the order in which waiting requests get a running slot.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <future>
#include <string>
#include <vector>

#include "tests/integration/helpers.h"
#include "tests/integration/harness.h"

namespace orvane::testing {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

TEST(ChatIntakeTest, RefusalsBeforeAdmissionAnswerExactlyAndCountNothing) {
  MockBackend mock;
  Gateway gw("models:\n" + ModelYaml("m1", "vllm", "mock", mock.url()) + ModelYaml("m2", "vllm", "mock", mock.url()) +
                 ModelYaml("mo", "openai", "mock", mock.url()) + ModelYaml("om", "ollama", "mock", mock.url()) +
                 ModelYaml("emb", "vllm", "mock", mock.url()) + "    kind: embedding\n",
             {KeyFor("app1", "tenant1"), KeyFor("narrow", "tenant1", "m2")}, "  max_request_body_mb: 1\n");

  const std::string chat = "/v1/chat/completions";
  const std::string msgs = R"("messages":[{"role":"user","content":"hi"}])";
  struct Case {
    std::string what, method, body;
    std::size_t key;
    int status;
    std::string code, message;
  };
  const Case cases[] = {
      {"GET", "GET", "", 0, 400, "INVALID_REQUEST", "method not allowed"},
      {"PUT", "PUT", "{\"model\":\"m1\"," + msgs + "}", 0, 400, "INVALID_REQUEST", "method not allowed"},
      {"not JSON", "POST", "not json", 0, 400, "INVALID_REQUEST", "invalid JSON body"},
      {"empty body", "POST", "", 0, 400, "INVALID_REQUEST", "invalid JSON body"},
      {"model not text", "POST", "{\"model\":5," + msgs + "}", 0, 400, "INVALID_REQUEST", "invalid JSON body"},
      {"empty object", "POST", "{}", 0, 400, "INVALID_REQUEST", "model is required"},
      {"messages only", "POST", "{" + msgs + "}", 0, 400, "INVALID_REQUEST", "model is required"},
      {"no messages", "POST", R"({"model":"m1"})", 0, 400, "INVALID_REQUEST", "messages is required"},
      {"empty messages", "POST", R"({"model":"m1","messages":[]})", 0, 400, "INVALID_REQUEST",
       "messages is required"},
      {"model outside the key's list", "POST", "{\"model\":\"m1\"," + msgs + "}", 1, 403, "PERMISSION_DENIED",
       "model not allowed for this application"},
      {"unknown model outside the key's list", "POST", "{\"model\":\"x\"," + msgs + "}", 1, 403,
       "PERMISSION_DENIED", "model not allowed for this application"},
      // 404, which clients do not retry: a misspelt name stays misspelt.
      {"unknown model", "POST", "{\"model\":\"x\"," + msgs + "}", 0, 404, "MODEL_NOT_FOUND",
       "logical model not found: x"},
      {"several answers", "POST", "{\"model\":\"m1\",\"n\":2," + msgs + "}", 0, 400, "INVALID_REQUEST",
       "n greater than 1 is not supported"},
      {"a stop that is a number", "POST", "{\"model\":\"m1\",\"stop\":3," + msgs + "}", 0, 400, "INVALID_REQUEST",
       "invalid JSON body"},
      {"an embedding model", "POST", "{\"model\":\"emb\"," + msgs + "}", 0, 400, "INVALID_REQUEST",
       "model emb is an embedding model; use /v1/embeddings"},
      // Neutral values pass; asking Ollama for what it cannot do is refused
      // before the request takes a place.
      {"logprobs from ollama", "POST", "{\"model\":\"om\",\"logprobs\":true," + msgs + "}", 0, 400,
       "INVALID_REQUEST", "logprobs is not supported by ollama models"},
      {"an image by URL to ollama", "POST",
       R"({"model":"om","messages":[{"role":"user","content":[{"type":"image_url","image_url":{"url":"http://x/a.png"}}]}]})",
       0, 400, "INVALID_REQUEST",
       "messages[0].content[0].image_url: ollama models take only base64 data: URLs (the gateway fetches no images)"},
      {"provider without adapter", "POST", "{\"model\":\"mo\"," + msgs + "}", 0, 503, "MODEL_UNAVAILABLE",
       "adapter not found: openai"},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string rid = "intake-" + std::to_string(++n);
    const auto resp = Http(c.method, gw.url(chat), c.body,
                           {gw.AuthHeader(c.key), "X-Request-ID: " + rid, "Content-Type: application/json", "Expect:"});
    EXPECT_EQ(c.status, resp.status) << resp.body;
    EXPECT_EQ("application/json", resp.Header("Content-Type"));
    ASSERT_FALSE(resp.body.empty());
    EXPECT_EQ('\n', resp.body.back());
    const auto err = ErrorOf(resp);
    EXPECT_EQ(c.code, err.value("code", ""));
    EXPECT_EQ(c.message, err.value("message", ""));
    // The method check too answers with the request's own identifier.
    EXPECT_EQ(rid, err.value("request_id", ""));
  }
  {
    // A body of undeclared length meets the size limit only while it is read.
    SCOPED_TRACE("chunked body over the limit");
    RawConnection conn(gw.port());
    const std::string body =
        R"({"model":"m1","messages":[{"role":"user","content":")" + std::string(1024 * 1024, 'x') + "\"}]}";
    char size[32];
    std::snprintf(size, sizeof size, "%zx\r\n", body.size());
    conn.Send("POST /v1/chat/completions HTTP/1.1\r\nHost: 127.0.0.1\r\n" + gw.AuthHeader() +
              "\r\nX-Request-ID: chunked\r\nContent-Type: application/json\r\nTransfer-Encoding: chunked\r\n\r\n" +
              size + body + "\r\n0\r\n\r\n");
    const std::string raw = conn.ReadUntil("}}\n", seconds(10));
    EXPECT_EQ(0u, raw.rfind("HTTP/1.1 400", 0)) << raw.substr(0, 200);
    const auto err = nlohmann::json::parse(RawBody(raw), nullptr, false);
    EXPECT_EQ(nlohmann::json::parse(R"({"error":{"code":"INVALID_REQUEST","message":"invalid JSON body",)"
                                    R"("request_id":"chunked","type":"invalid_request_error"}})"),
              err);
  }
  EXPECT_EQ(std::string::npos, gw.Metrics().find("orvane_requests_total{")) << gw.Metrics();
  EXPECT_EQ(0, MockStat(mock, "chat_requests"));

  // The narrow key may use its own model.
  EXPECT_EQ(200, gw.Chat(UserChat("m2"), 1).status);
}

// One slow request holds the only running slot (max 1 running + 1 queued):
// the load ratio is 0.5, level 2 with these thresholds, so only priorities 0
// and 1 get in; once a P1 request waits the ratio is 1 and level 3 refuses all.
TEST(ChatIntakeTest, BackpressureRefusesByPriorityAndLoadLevel) {
  MockBackend mock;
  Gateway gw(LimitsYaml(1, 1, 8000, 8000) +
             "backpressure:\n  level1_threshold: 0.1\n  level2_threshold: 0.5\n  level3_threshold: 0.9\n"
             "models:\n" +
             ModelYaml("slow", "vllm", "mock?first_byte_delay_ms=2500", mock.url()) +
             ModelYaml("fast", "vllm", "mock", mock.url()));

  auto holder = ChatAsync(gw, UserChat("slow"));
  ASSERT_TRUE(MetricBecomes(gw, "orvane_running_tasks", 1));

  auto normal = gw.Chat({{"model", "fast"}, {"priority", "P2"}, {"messages", UserChat("fast")["messages"]}},
                        0, {"X-Request-ID: bp-normal"});
  EXPECT_EQ(429, normal.status) << normal.body;
  EXPECT_EQ("QUEUE_FULL", ErrorOf(normal).value("code", ""));
  EXPECT_EQ("backpressure active, only high-priority requests accepted", ErrorOf(normal).value("message", ""));
  EXPECT_EQ("bp-normal", ErrorOf(normal).value("request_id", ""));

  auto high = ChatAsync(gw, {{"model", "fast"}, {"priority", "p1"}, {"messages", UserChat("fast")["messages"]}});
  ASSERT_TRUE(QueuedCountReaches(gw, 2));

  auto realtime = gw.Chat({{"model", "fast"}, {"priority", "P0"}, {"messages", UserChat("fast")["messages"]}});
  EXPECT_EQ(429, realtime.status) << realtime.body;
  EXPECT_EQ("QUEUE_FULL", ErrorOf(realtime).value("code", ""));
  EXPECT_EQ("system overloaded, please retry later", ErrorOf(realtime).value("message", ""));

  EXPECT_EQ(200, holder.get().status);
  EXPECT_EQ(200, high.get().status);
  EXPECT_EQ(2, gw.Metric(RequestsTotal("backpressure_rejected")));
  EXPECT_EQ(2, gw.Metric(RequestsTotal("ok")));
  EXPECT_EQ(2, MockStat(mock, "chat_requests"));
}

// Thresholds above 1 switch backpressure off, so the queue bound and the
// queue time-out decide.
TEST(ChatIntakeTest, FullQueueRefusesAndWaitingRequestTimesOut) {
  MockBackend mock;
  Gateway gw(LimitsYaml(1, 1, 1000, 8000) +
             "backpressure:\n  level1_threshold: 2\n  level2_threshold: 3\n  level3_threshold: 4\n"
             "models:\n" +
             ModelYaml("slow", "vllm", "mock?first_byte_delay_ms=2200", mock.url()) +
             ModelYaml("fast", "vllm", "mock", mock.url()));

  auto holder = ChatAsync(gw, UserChat("slow"));
  ASSERT_TRUE(MetricBecomes(gw, "orvane_running_tasks", 1));
  const auto waitingSince = std::chrono::steady_clock::now();
  auto waiting = ChatAsync(gw, UserChat("fast"), 0, {"X-Request-ID: waiter"});
  ASSERT_TRUE(QueuedCountReaches(gw, 2));

  auto full = gw.Chat(UserChat("fast"), 0, {"X-Request-ID: no-room"});
  EXPECT_EQ(429, full.status) << full.body;
  EXPECT_EQ("QUEUE_FULL", ErrorOf(full).value("code", ""));
  EXPECT_EQ("queue is full, please retry later", ErrorOf(full).value("message", ""));
  EXPECT_EQ("no-room", ErrorOf(full).value("request_id", ""));

  const auto timedOut = waiting.get();
  EXPECT_GE(MillisSince(waitingSince), 950);
  EXPECT_EQ(408, timedOut.status) << timedOut.body;
  EXPECT_EQ("QUEUE_TIMEOUT", ErrorOf(timedOut).value("code", ""));
  EXPECT_EQ("queue timeout", ErrorOf(timedOut).value("message", ""));
  EXPECT_EQ("waiter", ErrorOf(timedOut).value("request_id", ""));

  EXPECT_EQ(200, holder.get().status);
  EXPECT_EQ(1, gw.Metric(RequestsTotal("queue_full")));
  EXPECT_EQ(1, gw.Metric(RequestsTotal("queue_timeout")));
  EXPECT_EQ(1, gw.Metric(RequestsTotal("ok")));
  // Neither refused request reached the backend.
  EXPECT_EQ(1, MockStat(mock, "chat_requests"));
  // Once everything has ended the gauges say so: they are read from the
  // scheduler, not left at the last value some request wrote.
  EXPECT_EQ(0, gw.Metric("orvane_queue_length"));
  EXPECT_EQ(0, gw.Metric("orvane_running_tasks"));
}

// Backend failures of both providers reach the client with the adapter's
// text, count as errors, and with a breaker that judges after two outcomes
// they open it for every model.
TEST(ChatIntakeTest, BackendErrorsOpenTheBreakerForEveryModel) {
  MockBackend mock;
  Gateway gw(LimitsYaml(4, 10, 2000, 3000) + TouchyBreakerYaml() + "models:\n" +
             ModelYaml("v", "vllm", "mock?status=500", mock.url()) +
             ModelYaml("o", "ollama", "mock?status=500", mock.url()) + ModelYaml("ok", "vllm", "mock", mock.url()));

  struct Case {
    std::string model, prefix;
  };
  for (const Case& c : {Case{"v", "vllm returned status 500: "}, Case{"o", "ollama returned status 500: "}}) {
    SCOPED_TRACE(c.model);
    const auto resp = gw.Chat(UserChat(c.model), 0, {"X-Request-ID: fail-" + c.model});
    EXPECT_EQ(503, resp.status) << resp.body;
    const auto err = ErrorOf(resp);
    EXPECT_EQ("MODEL_UNAVAILABLE", err.value("code", ""));
    const std::string message = err.value("message", "");
    EXPECT_EQ(0u, message.rfind(c.prefix, 0)) << message;
    EXPECT_NE(std::string::npos, message.find("mock failure")) << message;
    EXPECT_EQ("fail-" + c.model, err.value("request_id", ""));
  }

  const auto refused = gw.Chat(UserChat("ok"), 0, {"X-Request-ID: after"});
  EXPECT_EQ(503, refused.status) << refused.body;
  EXPECT_EQ("MODEL_UNAVAILABLE", ErrorOf(refused).value("code", ""));
  EXPECT_EQ("circuit breaker open, please retry later", ErrorOf(refused).value("message", ""));
  EXPECT_EQ("after", ErrorOf(refused).value("request_id", ""));

  EXPECT_EQ(2, gw.Metric(RequestsTotal("error")));
  EXPECT_EQ(1, gw.Metric(RequestsTotal("circuit_open")));
  EXPECT_EQ(2, gw.Metric(TasksTotal("failed")));
  EXPECT_EQ(2, MockStat(mock, "chat_requests"));
}

// With one running slot taken, three P3 requests wait; a P1 request that comes
// after them runs next, the P3 requests then run in the order they came, and
// each answer carries the task created for that request.
TEST(ChatPriorityTest, UrgentRequestOvertakesWaitingOnesAndEachGetsItsOwnTask) {
  MockBackend mock;
  Gateway gw(LimitsYaml(1, 10, 15000, 8000) + "models:\n" +
             ModelYaml("first", "vllm", "mock?first_byte_delay_ms=1500", mock.url()) +
             ModelYaml("next", "vllm", "mock?first_byte_delay_ms=250", mock.url()));

  struct Answer {
    HttpResponse resp;
    std::chrono::steady_clock::time_point done;  // taken on the sending thread
  };
  std::vector<std::string> priorities;
  std::vector<std::future<Answer>> answers;
  auto send = [&](const std::string& model, const std::string& priority) {
    nlohmann::json body = UserChat(model);
    body["priority"] = priority;
    priorities.push_back(priority);
    answers.push_back(std::async(std::launch::async, [&gw, body] {
      HttpResponse resp = gw.Chat(body);
      return Answer{std::move(resp), std::chrono::steady_clock::now()};
    }));
  };
  send("first", "P2");
  ASSERT_TRUE(MetricBecomes(gw, "orvane_running_tasks", 1));
  for (int i = 1; i <= 3; ++i) {
    send("next", "P3");
    ASSERT_TRUE(QueuedCountReaches(gw, 1 + i));
  }
  send("next", "P1");
  ASSERT_TRUE(QueuedCountReaches(gw, 5));

  std::vector<Answer> got;
  for (auto& a : answers) got.push_back(a.get());
  const auto queued = QueuedTaskIDs(gw);
  ASSERT_EQ(5u, queued.size());
  for (std::size_t i = 0; i < got.size(); ++i) {
    SCOPED_TRACE(i);
    ASSERT_EQ(200, got[i].resp.status) << got[i].resp.body;
    EXPECT_EQ(queued[i], got[i].resp.Json().value("task_id", ""));
  }
  // The backend answers one request at a time, 250 ms each, so the answers
  // arrive well apart in the order the slot was handed out.
  const std::size_t expectedOrder[] = {0, 4, 1, 2, 3};
  for (std::size_t k = 1; k < std::size(expectedOrder); ++k) {
    const std::size_t earlier = expectedOrder[k - 1], later = expectedOrder[k];
    EXPECT_LT(got[earlier].done, got[later].done)
        << "request " << earlier << " (" << priorities[earlier] << ") should end before request " << later << " ("
        << priorities[later] << ")";
  }
  EXPECT_EQ(5, gw.Metric(RequestsTotal("ok")));
  ExpectStillServing(gw);
}

}  // namespace
}  // namespace orvane::testing
