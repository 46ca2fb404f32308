#include "internal/handler/stream.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <utility>
#include <vector>

#include "internal/adapter/adapter.h"
#include "internal/handler/sse.h"
#include "internal/platform/event_loop.h"
#include "internal/testutil/fake_response_writer.h"

namespace orvane::handler {
namespace {

// Hands out its chunks in order, then ends.
class ScriptedStream final : public adapter::ChunkStream {
 public:
  explicit ScriptedStream(std::vector<adapter::StreamChunk> chunks) : chunks_(std::move(chunks)) {}
  platform::Awaitable<std::optional<adapter::StreamChunk>> Next() override {
    if (next_ == chunks_.size()) co_return std::nullopt;
    co_return chunks_[next_++];
  }

 private:
  std::vector<adapter::StreamChunk> chunks_;
  std::size_t next_ = 0;
};

adapter::StreamChunk piece(std::string text) {
  adapter::StreamChunk c;
  c.Delta = std::move(text);
  return c;
}

adapter::StreamChunk end(std::int64_t in, std::int64_t out) {
  adapter::StreamChunk c;
  c.FinishReason = "stop";
  c.InputTokens = in;
  c.OutputTokens = out;
  c.Done = true;
  return c;
}

adapter::StreamChunk failure(std::string text) {
  adapter::StreamChunk c;
  c.Error = platform::Error::New(std::move(text));
  return c;
}

adapter::StreamChunk toolDelta(const char* json) {
  adapter::StreamChunk c;
  c.ToolCalls = api::JsonValue(nlohmann::ordered_json::parse(json));
  return c;
}

constexpr const char* kPieceA =
    R"(data: {"choices":[{"delta":{"content":"He","role":"assistant"},"finish_reason":null,"index":0}],"created":1700000000,"id":"r1","model":"chat","object":"chat.completion.chunk"})"
    "\n\n";
constexpr const char* kPieceB =
    R"(data: {"choices":[{"delta":{"content":"y \u003c"},"finish_reason":null,"index":0}],"created":1700000000,"id":"r1","model":"chat","object":"chat.completion.chunk"})"
    "\n\n";
constexpr const char* kClosingPrefix =
    R"(data: {"choices":[{"delta":{},"finish_reason":"stop","index":0}],"created":1700000000,"id":"r1","model":"chat","object":"chat.completion.chunk")";
constexpr const char* kUsage =
    R"({"completion_tokens":2,"input_tokens":5,"output_tokens":2,"prompt_tokens":5,"total_tokens":7})";

const StreamEventInfo kInfo{"r1", "chat", 1700000000, false};

// The relay run to its end on a loop of the test's own.
StreamResult relay(SSEWriter& sse, ScriptedStream& chunks, const StreamEventInfo& info) {
  return platform::RunToEnd(StreamChatCompletion(sse, chunks, info));
}

TEST(StreamChatCompletionTest, RelaysPiecesThenTheClosingEventAndDone) {
  struct Case {
    const char* name;
    std::vector<adapter::StreamChunk> chunks;
    std::string body;
    std::int64_t in, out;
    bool failed;
  };
  const Case cases[] = {
      {"with usage", {piece("He"), piece("y <"), end(5, 2)},
       std::string(kPieceA) + kPieceB + kClosingPrefix + R"(,"usage":)" + kUsage + "}\n\ndata: [DONE]\n\n", 5, 2,
       false},
      {"negative counts become 0 and no usage", {piece("He"), piece("y <"), end(-1, -3)},
       std::string(kPieceA) + kPieceB + kClosingPrefix + "}\n\ndata: [DONE]\n\n", 0, 0, false},
      // Clients must not take a cut answer for a whole one.
      {"an error chunk ends it with an error event and no closing", {piece("He"), piece("y <"), failure("gone")},
       std::string(kPieceA) + kPieceB +
           R"(data: {"error":{"code":"MODEL_UNAVAILABLE","message":"gone","type":"server_error"}})" + "\n\n",
       0, 0, true},
      {"a stream that just stops", {piece("He"), piece("y <")}, std::string(kPieceA) + kPieceB, 0, 0, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testutil::FakeResponseWriter w;
    auto sse = NewSSEWriter(w);
    ASSERT_NE(nullptr, sse);
    ScriptedStream chunks(c.chunks);
    StreamResult result = relay(*sse, chunks, kInfo);
    EXPECT_EQ(c.body, w.Body());
    EXPECT_EQ("Hey <", result.Text);
    EXPECT_EQ(c.in, result.InputTokens);
    EXPECT_EQ(c.out, result.OutputTokens);
    EXPECT_EQ(c.failed ? "gone" : "", result.Error.message());
  }
}

TEST(StreamChatCompletionTest, FailureBeforeAnyEventWritesNothing) {
  testutil::FakeResponseWriter w;
  auto sse = NewSSEWriter(w);
  ScriptedStream chunks({failure("refused mid-way")});
  StreamResult result = relay(*sse, chunks, kInfo);
  EXPECT_EQ("", w.Body());
  EXPECT_FALSE(result.Wrote);
  EXPECT_EQ("refused mid-way", result.Error.message());
}

TEST(StreamChatCompletionTest, AnEmptyAnswerNamesItsAuthorInTheClosingEvent) {
  testutil::FakeResponseWriter w;
  auto sse = NewSSEWriter(w);
  ScriptedStream chunks({end(0, 0)});
  (void)relay(*sse, chunks, kInfo);
  EXPECT_EQ(
      R"(data: {"choices":[{"delta":{"role":"assistant"},"finish_reason":"stop","index":0}],"created":1700000000,"id":"r1","model":"chat","object":"chat.completion.chunk"})"
      "\n\ndata: [DONE]\n\n",
      w.Body());
}

TEST(StreamChatCompletionTest, IncludeUsageAddsAUsageEventWithEmptyChoicesBeforeDone) {
  for (bool counted : {true, false}) {
    SCOPED_TRACE(counted);
    testutil::FakeResponseWriter w;
    auto sse = NewSSEWriter(w);
    ScriptedStream chunks({piece("He"), counted ? end(5, 2) : end(0, 0)});
    StreamEventInfo info = kInfo;
    info.IncludeUsage = true;
    (void)relay(*sse, chunks, info);
    const std::string usage =
        counted ? kUsage
                : R"({"completion_tokens":0,"input_tokens":0,"output_tokens":0,"prompt_tokens":0,"total_tokens":0})";
    const std::string want = std::string(kPieceA) + kClosingPrefix + (counted ? std::string(R"(,"usage":)") + kUsage : "") +
                             "}\n\n" +
                             R"(data: {"choices":[],"created":1700000000,"id":"r1","model":"chat","object":"chat.completion.chunk","usage":)" +
                             usage + "}\n\ndata: [DONE]\n\n";
    EXPECT_EQ(want, w.Body());
  }
}

// Tool-call deltas go out with their keys in byte order, reasoning as its own
// delta member; the result joins the calls whole for the conversation.
TEST(StreamChatCompletionTest, RelaysReasoningAndToolCallDeltasAndJoinsTheCalls) {
  adapter::StreamChunk reasoning;
  reasoning.ReasoningDelta = "hmm";
  std::vector<adapter::StreamChunk> script = {
      reasoning,
      toolDelta(R"([{"index":0,"id":"call_1","type":"function","function":{"name":"get_weather","arguments":""}}])"),
      toolDelta(R"([{"index":0,"function":{"arguments":"{\"city\":"}}])"),
      toolDelta(R"([{"index":0,"function":{"arguments":"\"Paris\"}"}}])"),
      end(3, 4)};
  script.back().FinishReason = "tool_calls";
  testutil::FakeResponseWriter w;
  auto sse = NewSSEWriter(w);
  ScriptedStream chunks(script);
  StreamResult result = relay(*sse, chunks, kInfo);
  const std::string body = w.Body();
  EXPECT_NE(std::string::npos,
            body.find(R"({"choices":[{"delta":{"reasoning_content":"hmm","role":"assistant"},"finish_reason":null,"index":0}])"))
      << body;
  EXPECT_NE(std::string::npos,
            body.find(R"({"delta":{"tool_calls":[{"function":{"arguments":"","name":"get_weather"},"id":"call_1","index":0,"type":"function"}]})"))
      << body;
  EXPECT_NE(std::string::npos, body.find(R"("finish_reason":"tool_calls")")) << body;
  EXPECT_EQ("", result.Text);
  EXPECT_EQ(nlohmann::ordered_json::parse(
                R"([{"id":"call_1","type":"function","function":{"name":"get_weather","arguments":"{\"city\":\"Paris\"}"}}])"),
            result.ToolCalls.Get());
}

}  // namespace
}  // namespace orvane::handler
