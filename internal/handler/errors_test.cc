/*
 * Checks answers as a client would see them: a fake response writer records status, headers and
 * body, and error bodies are compared byte for byte, so key order, escaping and the final line
 * feed are all fixed. The code table is compared with a second, hand-written copy, so changing a
 * row there needs a matching change here. Retry headers, request identifiers and the chat answer
 * have tests of their own.
 */
#include "internal/handler/errors.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "internal/adapter/adapter.h"
#include "internal/platform/json.h"
#include "internal/testutil/fake_response_writer.h"
#include "pkg/api/codec.h"

namespace orvane::handler {
namespace {

using testutil::FakeResponseWriter;

TEST(WriteErrorTest, EnvelopeStatusAndBody) {
  struct Case {
    GatewayError err;
    int status;
    const char* body;
  };
  const Case cases[] = {
      {{"QUEUE_TIMEOUT", "queue timeout", "r1"}, 408,
       "{\"error\":{\"code\":\"QUEUE_TIMEOUT\",\"message\":\"queue timeout\",\"request_id\":\"r1\",\"type\":\"server_error\"}}\n"},
      {{"QUEUE_TIMEOUT", "queue timeout", ""}, 408,
       "{\"error\":{\"code\":\"QUEUE_TIMEOUT\",\"message\":\"queue timeout\",\"type\":\"server_error\"}}\n"},
      {{"TEAPOT", "short and stout", "r2"}, 500,
       "{\"error\":{\"code\":\"TEAPOT\",\"message\":\"short and stout\",\"request_id\":\"r2\",\"type\":\"server_error\"}}\n"},
      {{"INVALID_REQUEST", "<script> & more", ""}, 400,
       "{\"error\":{\"code\":\"INVALID_REQUEST\",\"message\":\"\\u003cscript\\u003e \\u0026 more\",\"type\":\"invalid_request_error\"}}\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.err.Code + " " + c.err.Message);
    FakeResponseWriter w;
    // Set before the error is written: the Content-Type must be replaced, while the unrelated
    // header must survive.
    w.Header().Set("Content-Type", "text/html");
    w.Header().Set("X-Other", "kept");
    WriteError(w, c.err);
    EXPECT_EQ(c.status, w.Status());
    EXPECT_EQ(c.body, w.Body());
    // Comparing the whole list of values would also catch a second Content-Type added beside the
    // old one.
    EXPECT_EQ(std::vector<std::string>{"application/json"}, w.SentHeader().Values("Content-Type"));
    EXPECT_EQ("kept", w.SentHeader().Get("X-Other"));
  }
}

// The last two rows, the empty code and a lower-case spelling, match no entry and so expect the
// fallback's 500 and "server_error".
TEST(WriteErrorTest, StatusTableCoversEveryCode) {
  struct Case {
    const char* code;
    int status;
    const char* type;
  };
  const Case table[] = {
      {CodeAuthFailed, 401, TypeInvalidRequest},       {CodePermissionDenied, 403, TypeInvalidRequest},
      {CodePolicyBlocked, 403, TypeInvalidRequest},    {CodeRateLimited, 429, TypeRateLimit},
      {CodeQuotaExceeded, 429, TypeRateLimit},         {CodeQueueFull, 429, TypeRateLimit},
      {CodeInvalidRequest, 400, TypeInvalidRequest},   {CodeContextTooLarge, 400, TypeInvalidRequest},
      {CodeModelNotFound, 404, TypeInvalidRequest},    {CodeNotFound, 404, TypeInvalidRequest},
      {CodeQueueTimeout, 408, TypeServer},             {CodeFirstTokenTimeout, 408, TypeServer},
      {CodeInferenceTimeout, 408, TypeServer},         {CodeRequestCancelled, 409, TypeInvalidRequest},
      {CodeModelUnavailable, 503, TypeServer},         {CodeResourceExhausted, 503, TypeServer},
      {CodeInternalError, 500, TypeServer},            {"", 500, TypeServer},
      {"queue_timeout", 500, TypeServer},
  };
  for (const Case& c : table) {
    SCOPED_TRACE(c.code);
    EXPECT_EQ(c.status, HTTPStatusForCode(c.code));
    // Compares the text of the two C strings, not their addresses.
    EXPECT_STREQ(c.type, TypeForCode(c.code));
  }
}

// Clients retry 429 after Retry-After and retry 408 unless told not to: a
// retried inference time-out runs the whole generation again.
TEST(WriteErrorTest, RetryHeadersByCode) {
  // An empty string in either header field means the header is expected to be absent.
  struct Case {
    GatewayError err;
    const char* retryAfter;
    const char* shouldRetry;
  };
  // Shares its code with the "backend down" case below, which expects no Retry-After; the pair
  // shows that 17 comes from the error itself and not from the table row.
  GatewayError breaker = NewGatewayErrorWithID(CodeModelUnavailable, "circuit breaker open", "r");
  breaker.RetryAfterSeconds = 17;
  const Case cases[] = {
      {NewGatewayErrorWithID(CodeQueueFull, "queue is full", "r"), "1", ""},
      {NewGatewayErrorWithID(CodeInferenceTimeout, "inference timeout", "r"), "", "false"},
      {breaker, "17", ""},
      {NewGatewayErrorWithID(CodeModelUnavailable, "backend down", "r"), "", ""},
      {NewGatewayErrorWithID(CodeQueueTimeout, "queue timeout", "r"), "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.err.Code);
    FakeResponseWriter w;
    WriteError(w, c.err);
    EXPECT_EQ(c.retryAfter, w.SentHeader().Get("Retry-After"));
    EXPECT_EQ(c.shouldRetry, w.SentHeader().Get("x-should-retry"));
  }
}

TEST(GatewayErrorTest, FreshIdentifiersDifferAndGivenOnesAreKept) {
  GatewayError a = NewGatewayError(CodeInvalidRequest, "method not allowed");
  GatewayError b = NewGatewayError(CodeInvalidRequest, "method not allowed");
  // The text form of a UUID is 36 characters: 32 hex digits and 4 hyphens.
  EXPECT_EQ(36u, a.RequestID.size());
  EXPECT_NE(a.RequestID, b.RequestID);
  GatewayError c = NewGatewayErrorWithID(CodeQueueFull, "queue full", "req-7");
  EXPECT_EQ("req-7", c.RequestID);
  EXPECT_EQ("QUEUE_FULL: queue full", c.Error());
}

TEST(WriteJSONTest, SetsTypeAndStatusAndEndsWithLineFeed) {
  FakeResponseWriter w;
  nlohmann::ordered_json v = {{"status", "deleted"}};
  // A status other than the usual 200 shows that the caller's value is passed through.
  WriteJSON(w, 201, v);
  EXPECT_EQ(201, w.Status());
  EXPECT_EQ("{\"status\":\"deleted\"}\n", w.Body());
  EXPECT_EQ("application/json", w.SentHeader().Get("Content-Type"));
}

// `resp` is reused for the second answer, so whatever is not reset, such as the token counts and
// the finish reason, carries over into it.
TEST(BuildChatResponseTest, OneAssistantChoiceWithUsageSum) {
  adapter::ChatResponse resp;
  resp.Content = "Hello <b>";
  resp.FinishReason = "length";
  resp.InputTokens = 5;
  resp.OutputTokens = 2;
  resp.ActualModel = "llama3:8b";
  api::ChatResponse out = BuildChatResponse("r1", "t1", "chat", 1700000000, resp);
  auto text = platform::json::Marshal(api::EncodeChatResponse(out));
  ASSERT_TRUE(text.has_value());
  // The encoder gives the counts under two names: 5 is both "input_tokens" and "prompt_tokens", 2
  // is both "output_tokens" and "completion_tokens", and the total is 5 + 2 = 7. Parts left unset,
  // such as the timing and the tool calls, produce no key at all.
  EXPECT_EQ(
      R"({"id":"r1","object":"chat.completion","created":1700000000,)"
      R"("request_id":"r1","task_id":"t1","status":"completed","model":"chat",)"
      R"("choices":[{"index":0,"message":{"role":"assistant","content":"Hello \u003cb\u003e"},"finish_reason":"length"}],)"
      R"("logical_model":"chat","actual_model":"llama3:8b",)"
      R"("usage":{"input_tokens":5,"output_tokens":2,"total_tokens":7,"prompt_tokens":5,"completion_tokens":2}})",
      *text);
  EXPECT_FALSE(out.Timing.has_value());
  EXPECT_FALSE(out.Degraded);

  // An answer that only calls tools has null content; the message keeps the
  // calls for the conversation.
  resp.Content.clear();
  // Both steps matter: with the content cleared but no calls, or with calls beside some text, the
  // content would stay a string.
  resp.ToolCalls = api::JsonValue(nlohmann::ordered_json::parse(R"([{"id":"c","type":"function"}])"));
  out = BuildChatResponse("r1", "t1", "chat", 1, resp);
  EXPECT_TRUE(out.Choices[0].Message->Content.IsNull());
  EXPECT_EQ(resp.ToolCalls.Get(), out.Choices[0].Message->ToolCalls.Get());
}

}  // namespace
}  // namespace orvane::handler
