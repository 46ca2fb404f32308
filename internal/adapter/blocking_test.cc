#include "internal/adapter/blocking.h"

#include <gtest/gtest.h>

#include <stop_token>
#include <thread>

#include "internal/adapter/test_helpers.h"
#include "internal/adapter/vllm.h"
#include "internal/testutil/fake_adapter.h"
#include "internal/testutil/stub_backend.h"

namespace orvane::adapter {
namespace {

using namespace std::chrono_literals;
using testing::Chat;
using testing::ExpectChunks;
using testutil::FakeAdapter;
using testutil::StubBackend;

// Reads a blocking stream whole, checked as the loop's streams are.
std::vector<std::string> drain(BlockingChunkStream& stream) {
  std::vector<StreamChunk> chunks;
  while (auto c = stream.Next()) chunks.push_back(std::move(*c));
  if (auto late = stream.Next()) chunks.push_back(std::move(*late));
  return testing::Described(chunks);
}

std::string piece(const std::string& text) {
  return R"(data: {"choices":[{"index":0,"delta":{"content":")" + text + "\"}}]}\n\n";
}

TEST(BlockingTest, CallsGiveTheAdaptersOutcomes) {
  FakeAdapter fake;
  EXPECT_EQ("ok", ChatCompletionBlocking(fake, platform::Context(), Chat())->Content);
  fake.QueueResult(platform::Error::New("vllm returned status 503: busy"));
  EXPECT_EQ("vllm returned status 503: busy",
            ChatCompletionBlocking(fake, platform::Context(), Chat()).error().message());
  EmbeddingResponse vectors;
  vectors.Vectors = {{0.5}};
  fake.SetEmbeddings(vectors);
  EXPECT_EQ(vectors.Vectors, EmbeddingsBlocking(fake, platform::Context(), EmbeddingRequest{})->Vectors);
  EXPECT_TRUE(ListModelsBlocking(fake, platform::Context())->empty());
  EXPECT_TRUE(HealthCheckBlocking(fake, platform::Context()).ok());

  // A wait of the adapter ends with the caller's context.
  fake.SetDelay(30s);
  const auto start = std::chrono::steady_clock::now();
  auto deadline = platform::WithTimeout(platform::Context(), 50ms);
  EXPECT_EQ("context deadline exceeded", HealthCheckBlocking(fake, deadline).message());
  EXPECT_EQ("context deadline exceeded", ChatCompletionBlocking(fake, deadline, Chat()).error().message());
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
}

// A Next that waits is woken by what wakes the adapter's stream: the task's
// cancel signal, fired on another thread.
TEST(BlockingTest, StreamFollowsTheProtocolAndWakesForTheCancelSignal) {
  FakeAdapter fake;
  StreamChunk hello;
  hello.Delta = "hello";
  fake.SetStreamChunks({hello});
  auto s = ChatCompletionStreamBlocking(fake, platform::Context(), Chat());
  ASSERT_TRUE(s.has_value());
  EXPECT_EQ((std::vector<std::string>{"+hello", "end stop 0 0"}), drain(**s));
  s->reset();

  fake.SetChunkDelay(30s);
  std::stop_source task;
  ChatRequest req = Chat();
  req.CancelCh = task.get_token();
  auto held = ChatCompletionStreamBlocking(fake, platform::Context(), req);
  ASSERT_TRUE(held.has_value());
  std::jthread canceller([&] {
    std::this_thread::sleep_for(50ms);
    task.request_stop();
  });
  EXPECT_EQ((std::vector<std::string>{"end cancelled 0 0"}), drain(**held));
  held->reset();
  EXPECT_EQ(0, fake.OpenStreams());
}

// Over a real backend: the stream's exchange runs on the caller's thread, a
// context that ends on another thread ends a Next waiting for the body, and
// letting go of a stream closes its connection at once. No thread is left.
TEST(BlockingTest, BackendStreamsEndWithTheContextOrWhenLetGo) {
  auto warm = platform::WithTimeout(platform::Context(), 1h);  // the context timer's thread
  const int before = testing::ThreadCount();
  {
    StubBackend stub;
    StubBackend::Reply r;
    r.Chunked = true;
    r.Body = {{piece("a"), 0ms}, {piece("late"), 30s}};
    stub.SetReply(r);
    auto adapter = NewVLLMAdapter(stub.URL());

    auto ctx = platform::WithCancel(platform::Context());
    auto s = ChatCompletionStreamBlocking(*adapter, ctx, Chat());
    ASSERT_TRUE(s.has_value()) << s.error().message();
    EXPECT_EQ("a", (*s)->Next()->Delta);
    std::jthread client([&] {
      std::this_thread::sleep_for(50ms);
      ctx.Cancel();
    });
    ExpectChunks({"error: stream read error: context canceled"}, drain(**s));
    EXPECT_TRUE(stub.WaitAbandoned(1, 10s).has_value());

    auto open = ChatCompletionStreamBlocking(*adapter, platform::Context(), Chat());
    ASSERT_TRUE(open.has_value()) << open.error().message();
    EXPECT_EQ("a", (*open)->Next()->Delta);
    open->reset();
    const auto letGo = StubBackend::Clock::now();
    auto closed = stub.WaitAbandoned(2, 10s);
    ASSERT_TRUE(closed.has_value());
    EXPECT_LT(*closed - letGo, 50ms);

    stub.SetReply(StubBackend::Text(R"({"choices":[{"index":0,"message":{"content":"whole"}}]})"));
    auto resp = ChatCompletionBlocking(*adapter, platform::Context(), Chat());
    ASSERT_TRUE(resp.has_value()) << resp.error().message();
    EXPECT_EQ("whole", resp->Content);
  }
  EXPECT_EQ(before, testing::ThreadCount());
}

}  // namespace
}  // namespace orvane::adapter
