#include "internal/handler/stream.h"

#include <gtest/gtest.h>

#include <utility>
#include <vector>

#include "internal/adapter/adapter.h"
#include "internal/handler/sse.h"
#include "internal/testutil/fake_response_writer.h"

namespace orvane::handler {
namespace {

// Hands out its chunks in order, then ends.
class ScriptedStream final : public adapter::ChunkStream {
 public:
  explicit ScriptedStream(std::vector<adapter::StreamChunk> chunks) : chunks_(std::move(chunks)) {}
  std::optional<adapter::StreamChunk> Next() override {
    if (next_ == chunks_.size()) return std::nullopt;
    return chunks_[next_++];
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

constexpr const char* kPieceA =
    R"(data: {"choices":[{"delta":{"content":"He"},"finish_reason":null,"index":0}],"id":"r1","model":"chat","object":"chat.completion.chunk"})"
    "\n\n";
constexpr const char* kPieceB =
    R"(data: {"choices":[{"delta":{"content":"y \u003c"},"finish_reason":null,"index":0}],"id":"r1","model":"chat","object":"chat.completion.chunk"})"
    "\n\n";
constexpr const char* kClosingPrefix =
    R"(data: {"choices":[{"delta":{},"finish_reason":"stop","index":0}],"id":"r1","model":"chat","object":"chat.completion.chunk")";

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
       std::string(kPieceA) + kPieceB + kClosingPrefix +
           R"(,"usage":{"input_tokens":5,"output_tokens":2,"total_tokens":7}})" + "\n\ndata: [DONE]\n\n",
       5, 2, false},
      {"negative counts become 0 and no usage", {piece("He"), piece("y <"), end(-1, -3)},
       std::string(kPieceA) + kPieceB + kClosingPrefix + "}\n\ndata: [DONE]\n\n", 0, 0, false},
      {"an error chunk ends it without closing", {piece("He"), piece("y <"), failure("gone")},
       std::string(kPieceA) + kPieceB, 0, 0, true},
      {"a stream that just stops", {piece("He"), piece("y <")}, std::string(kPieceA) + kPieceB, 0, 0, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testutil::FakeResponseWriter w;
    auto sse = NewSSEWriter(w);
    ASSERT_NE(nullptr, sse);
    ScriptedStream chunks(c.chunks);
    StreamResult result = StreamChatCompletion(*sse, chunks, "r1", "chat");
    EXPECT_EQ(c.body, w.Body());
    EXPECT_EQ("Hey <", result.Text);
    EXPECT_EQ(c.in, result.InputTokens);
    EXPECT_EQ(c.out, result.OutputTokens);
    EXPECT_EQ(c.failed ? "gone" : "", result.Error.message());
  }
}

}  // namespace
}  // namespace orvane::handler
