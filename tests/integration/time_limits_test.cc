// Whole-process tests of a request's own time limits and of stream
// keep-alive: the first-token limit before and after the first event, the
// inference, total and queue limits with the server's caps, the stream limits
// switched on in the configuration, and keep-alive comments while a backend is
// slow to send its first piece.
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include <nlohmann/json.hpp>

#include "tests/integration/harness.h"
#include "tests/integration/helpers.h"

namespace orvane::testing {
namespace {

using json = nlohmann::json;
using std::chrono::milliseconds;

json WithTimeouts(json body, const json& timeouts) {
  body["timeouts"] = timeouts;
  return body;
}

json Streamed(const std::string& model) {
  json body = UserChat(model);
  body["stream"] = true;
  return body;
}

std::size_t Count(const std::string& body, const std::string& text) {
  std::size_t n = 0;
  for (std::size_t pos = body.find(text); pos != std::string::npos; pos = body.find(text, pos + 1)) ++n;
  return n;
}

// Keep-alive every second. A first-token limit that passes with nothing
// written answers 408 as JSON; once keep-alive comments went out, the status
// is sent, so the limit ends the stream with an error event instead; it never
// bounds the pieces after the first; and a slow first piece with no limit is
// relayed whole after its comments.
TEST(StreamTimeLimitsTest, FirstTokenLimitBeforeAndAfterTheFirstEvent) {
  MockBackend mock;
  Gateway gw("models:\n" + ModelYaml("slow", "vllm", "mock?first_piece_delay_ms=4000", mock.url()) +
                 ModelYaml("late", "vllm", "mock?first_piece_delay_ms=2500", mock.url()) +
                 ModelYaml("steady", "vllm", "mock?pieces=4&piece_delay_ms=400", mock.url()),
             {GatewayKey{}}, "  sse_keepalive_seconds: 1\n");

  struct Case {
    const char* name;
    json body;
    int status;
    std::size_t minKeepAlives, maxKeepAlives;
    const char* errorCode;  // of the JSON answer or the last event; null: a whole stream
    bool done;
  };
  const Case cases[] = {
      {"nothing written yet: a JSON 408", WithTimeouts(Streamed("slow"), {{"first_token_ms", 300}}), 408, 0, 0,
       "FIRST_TOKEN_TIMEOUT", false},
      {"after keep-alives: an error event", WithTimeouts(Streamed("slow"), {{"first_token_ms", 2300}}), 200, 2, 2,
       "FIRST_TOKEN_TIMEOUT", false},
      {"the pieces after the first are not bounded", WithTimeouts(Streamed("steady"), {{"first_token_ms", 300}}), 200,
       0, 0, nullptr, true},
      {"a slow first piece without a limit", Streamed("late"), 200, 2, 2, nullptr, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto start = std::chrono::steady_clock::now();
    const auto resp = gw.Chat(c.body);
    EXPECT_LT(MillisSince(start), 3500);
    ASSERT_EQ(c.status, resp.status) << resp.body;
    const std::size_t keepAlives = Count(resp.body, ": keep-alive\n\n");
    EXPECT_GE(keepAlives, c.minKeepAlives) << resp.body;
    EXPECT_LE(keepAlives, c.maxKeepAlives) << resp.body;
    EXPECT_EQ(c.done, resp.body.find("data: [DONE]") != std::string::npos) << resp.body;
    if (c.status != 200) {
      EXPECT_EQ("application/json", resp.Header("Content-Type"));
      EXPECT_EQ(c.errorCode, ErrorOf(resp).value("code", ""));
      EXPECT_EQ("first token timeout", ErrorOf(resp).value("message", ""));
      continue;
    }
    const auto events = EventPayloads(resp.body);
    ASSERT_FALSE(events.empty()) << resp.body;
    if (c.errorCode != nullptr) {
      ASSERT_EQ(1u, events.size()) << resp.body;
      EXPECT_EQ(json::parse(R"({"error":{"code":"FIRST_TOKEN_TIMEOUT","message":"first token timeout",)"
                            R"("type":"server_error"}})"),
                json::parse(events.back()));
    } else {
      // Comments come only before the first event: the pieces follow each
      // other faster than the keep-alive period.
      EXPECT_EQ(std::string::npos, resp.body.find(": keep-alive", resp.body.find("data: ")));
    }
  }
  EXPECT_EQ(2, gw.Metric("orvane_first_token_timeouts_total"));
  EXPECT_EQ(2, gw.Metric(TasksTotal("failed")));
  EXPECT_EQ(2, gw.Metric(TasksTotal("completed")));
  // The backend was let go at once, not read to its end.
  EXPECT_TRUE(Eventually([&] { return MockStat(mock, "active") == 0; }, milliseconds(3000)));
}

// The inference, total and queue limits the client asks for apply to both
// kinds of answer, each capped by the server's maximum; a negative one is
// refused.
TEST(RequestTimeLimitsTest, InferenceTotalAndQueueLimitsWithTheirCaps) {
  MockBackend mock;
  Gateway gw("scheduler:\n  max_running_tasks: 1\n  max_queued_tasks: 10\n"
             "timeouts:\n  max_inference_ms: 1000\n  max_queue_ms: 300\n"
             "models:\n" +
             ModelYaml("late", "vllm", "mock?first_byte_delay_ms=3000", mock.url()) +
             ModelYaml("steady", "vllm", "mock?pieces=4&piece_delay_ms=400", mock.url()) +
             ModelYaml("ok", "vllm", "mock", mock.url()));

  struct Case {
    const char* name;
    json body;
    int status;
    long minMs, maxMs;
    const char* code;
  };
  const Case cases[] = {
      {"inference_ms on a plain answer", WithTimeouts(UserChat("late"), {{"inference_ms", 300}}), 408, 250, 2000,
       "INFERENCE_TIMEOUT"},
      {"total_ms on a plain answer", WithTimeouts(UserChat("late"), {{"total_ms", 300}}), 408, 250, 2000,
       "INFERENCE_TIMEOUT"},
      {"inference_ms above the cap is the cap", WithTimeouts(UserChat("late"), {{"inference_ms", 100000}}), 408, 900,
       2500, "INFERENCE_TIMEOUT"},
      {"inference_ms on a stream before it opened", WithTimeouts(Streamed("late"), {{"inference_ms", 300}}), 408, 250,
       2000, "INFERENCE_TIMEOUT"},
      {"limits that are not reached change nothing",
       WithTimeouts(UserChat("ok"), {{"queue_ms", 1000}, {"inference_ms", 1000}, {"total_ms", 1000}}), 200, 0, 2000,
       nullptr},
      {"a negative limit is refused", WithTimeouts(UserChat("ok"), {{"total_ms", -1}}), 400, 0, 2000,
       "INVALID_REQUEST"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto start = std::chrono::steady_clock::now();
    const auto resp = gw.Chat(c.body);
    const long took = MillisSince(start);
    EXPECT_EQ(c.status, resp.status) << resp.body;
    EXPECT_GE(took, c.minMs);
    EXPECT_LE(took, c.maxMs);
    if (c.code != nullptr) {
      EXPECT_EQ(c.code, ErrorOf(resp).value("code", "")) << resp.body;
    }
  }
  EXPECT_EQ("timeouts.total_ms must not be negative",
            ErrorOf(gw.Chat(WithTimeouts(UserChat("ok"), {{"total_ms", -1}}))).value("message", ""));

  // A stream that outlives its inference limit ends with an error event.
  const auto cut = gw.Chat(WithTimeouts(Streamed("steady"), {{"inference_ms", 600}}));
  ASSERT_EQ(200, cut.status) << cut.body;
  const auto events = EventPayloads(cut.body);
  ASSERT_GE(events.size(), 2u) << cut.body;
  EXPECT_EQ("INFERENCE_TIMEOUT", json::parse(events.back())["error"]["code"]) << cut.body;
  EXPECT_EQ("inference timeout", json::parse(events.back())["error"]["message"]) << cut.body;
  EXPECT_EQ(std::string::npos, cut.body.find("[DONE]"));

  // The one running slot is busy: the queue wait is the asked one, capped.
  auto busy = ChatAsync(gw, WithTimeouts(UserChat("late"), {{"inference_ms", 1000}}));
  ASSERT_TRUE(Eventually([&] { return gw.Metric("orvane_running_tasks") == 1; }, milliseconds(3000)));
  for (const int queueMs : {100, 100000}) {
    SCOPED_TRACE(queueMs);
    const auto start = std::chrono::steady_clock::now();
    const auto resp = gw.Chat(WithTimeouts(UserChat("ok"), {{"queue_ms", queueMs}}));
    EXPECT_EQ(408, resp.status) << resp.body;
    EXPECT_EQ("QUEUE_TIMEOUT", ErrorOf(resp).value("code", ""));
    EXPECT_LE(MillisSince(start), 900);
  }
  EXPECT_EQ(408, busy.get().status);
  EXPECT_EQ(0, gw.Metric("orvane_first_token_timeouts_total"));
}

// With stream limits on, the configured first-token and idle limits bound
// every stream that names none of its own; plain answers are not affected.
TEST(StreamTimeLimitsTest, ConfiguredStreamLimitsBoundEveryStream) {
  MockBackend mock;
  Gateway gw("timeouts:\n  stream_limits: true\n  default_first_token_ms: 300\n  default_idle_ms: 500\n"
             "models:\n" +
                 ModelYaml("slow", "vllm", "mock?first_piece_delay_ms=3000", mock.url()) +
                 ModelYaml("gappy", "vllm", "mock?pieces=3&piece_delay_ms=2000", mock.url()) +
                 ModelYaml("ok", "vllm", "mock?pieces=3&piece_delay_ms=100", mock.url()),
             {GatewayKey{}}, "  sse_keepalive_seconds: 0\n");

  const auto slow = gw.Chat(Streamed("slow"));
  EXPECT_EQ(408, slow.status) << slow.body;
  EXPECT_EQ("FIRST_TOKEN_TIMEOUT", ErrorOf(slow).value("code", ""));

  const auto gappy = gw.Chat(Streamed("gappy"));
  ASSERT_EQ(200, gappy.status) << gappy.body;
  const auto events = EventPayloads(gappy.body);
  ASSERT_EQ(2u, events.size()) << gappy.body;
  EXPECT_EQ(json::parse(R"({"error":{"code":"INFERENCE_TIMEOUT","message":"stream idle timeout",)"
                        R"("type":"server_error"}})"),
            json::parse(events[1]));

  EXPECT_EQ(200, gw.Chat(Streamed("ok")).status);
  // A plain answer has no first token to wait for.
  EXPECT_EQ(200, gw.Chat(UserChat("slow")).status);
  EXPECT_EQ(1, gw.Metric("orvane_first_token_timeouts_total"));
}

}  // namespace
}  // namespace orvane::testing
