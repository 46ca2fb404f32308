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
       "{\"error\":{\"code\":\"QUEUE_TIMEOUT\",\"message\":\"queue timeout\",\"request_id\":\"r1\"}}\n"},
      {{"QUEUE_TIMEOUT", "queue timeout", ""}, 408,
       "{\"error\":{\"code\":\"QUEUE_TIMEOUT\",\"message\":\"queue timeout\"}}\n"},
      {{"TEAPOT", "short and stout", "r2"}, 500,
       "{\"error\":{\"code\":\"TEAPOT\",\"message\":\"short and stout\",\"request_id\":\"r2\"}}\n"},
      {{"INVALID_REQUEST", "<script> & more", ""}, 400,
       "{\"error\":{\"code\":\"INVALID_REQUEST\",\"message\":\"\\u003cscript\\u003e \\u0026 more\"}}\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.err.Code + " " + c.err.Message);
    FakeResponseWriter w;
    w.Header().Set("Content-Type", "text/html");
    w.Header().Set("X-Other", "kept");
    WriteError(w, c.err);
    EXPECT_EQ(c.status, w.Status());
    EXPECT_EQ(c.body, w.Body());
    EXPECT_EQ(std::vector<std::string>{"application/json"}, w.SentHeader().Values("Content-Type"));
    EXPECT_EQ("kept", w.SentHeader().Get("X-Other"));
  }
}

TEST(WriteErrorTest, StatusTableCoversEveryCode) {
  const std::pair<const char*, int> table[] = {
      {CodeAuthFailed, 401},        {CodePermissionDenied, 403}, {CodePolicyBlocked, 403},
      {CodeRateLimited, 429},       {CodeQuotaExceeded, 429},    {CodeQueueFull, 429},
      {CodeInvalidRequest, 400},    {CodeContextTooLarge, 400},  {CodeQueueTimeout, 408},
      {CodeFirstTokenTimeout, 408}, {CodeInferenceTimeout, 408}, {CodeRequestCancelled, 409},
      {CodeModelUnavailable, 503},  {CodeResourceExhausted, 503}, {CodeInternalError, 500},
      {"", 500},                    {"queue_timeout", 500},
  };
  for (const auto& [code, status] : table) {
    SCOPED_TRACE(code);
    EXPECT_EQ(status, HTTPStatusForCode(code));
  }
}

TEST(GatewayErrorTest, FreshIdentifiersDifferAndGivenOnesAreKept) {
  GatewayError a = NewGatewayError(CodeInvalidRequest, "method not allowed");
  GatewayError b = NewGatewayError(CodeInvalidRequest, "method not allowed");
  EXPECT_EQ(36u, a.RequestID.size());
  EXPECT_NE(a.RequestID, b.RequestID);
  GatewayError c = NewGatewayErrorWithID(CodeQueueFull, "queue full", "req-7");
  EXPECT_EQ("req-7", c.RequestID);
  EXPECT_EQ("QUEUE_FULL: queue full", c.Error());
}

TEST(WriteJSONTest, SetsTypeAndStatusAndEndsWithLineFeed) {
  FakeResponseWriter w;
  nlohmann::ordered_json v = {{"status", "deleted"}};
  WriteJSON(w, 201, v);
  EXPECT_EQ(201, w.Status());
  EXPECT_EQ("{\"status\":\"deleted\"}\n", w.Body());
  EXPECT_EQ("application/json", w.SentHeader().Get("Content-Type"));
}

TEST(BuildChatResponseTest, OneAssistantChoiceWithUsageSum) {
  adapter::ChatResponse resp;
  resp.Content = "Hello <b>";
  resp.FinishReason = "length";
  resp.InputTokens = 5;
  resp.OutputTokens = 2;
  resp.ActualModel = "llama3:8b";
  api::ChatResponse out = BuildChatResponse("r1", "t1", "chat", resp);
  auto text = platform::json::Marshal(api::EncodeChatResponse(out));
  ASSERT_TRUE(text.has_value());
  EXPECT_EQ(
      R"({"request_id":"r1","task_id":"t1","status":"completed","model":"chat",)"
      R"("choices":[{"index":0,"message":{"role":"assistant","content":"Hello \u003cb\u003e"},"finish_reason":"length"}],)"
      R"("logical_model":"chat","actual_model":"llama3:8b",)"
      R"("usage":{"input_tokens":5,"output_tokens":2,"total_tokens":7}})",
      *text);
  EXPECT_FALSE(out.Timing.has_value());
  EXPECT_FALSE(out.Degraded);
}

}  // namespace
}  // namespace orvane::handler
