#include "internal/adapter/adapter.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <nlohmann/json.hpp>
#include <thread>

#include "internal/adapter/test_helpers.h"
#include "internal/testutil/fake_adapter.h"

namespace orvane::adapter {
namespace {

using namespace std::chrono_literals;
using testutil::FakeAdapter;

TEST(RegistryTest, GetFindsTheAdapterRegisteredLastUnderAName) {
  Registry reg;
  EXPECT_TRUE(reg.Names().empty());
  auto missing = reg.Get("vllm");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ("adapter not found: vllm", missing.error().message());

  auto a = std::make_shared<FakeAdapter>("vllm");
  auto b = std::make_shared<FakeAdapter>("vllm");
  auto c = std::make_shared<FakeAdapter>("ollama");
  reg.Register("vllm", "http://a:8000/", a);
  reg.Register("vllm", "http://b:8000", b);
  reg.Register("ollama", "http://c:11434", c);
  EXPECT_EQ(b, *reg.Get("vllm"));
  EXPECT_EQ(a, *reg.GetFor("vllm", "http://a:8000"));
  EXPECT_EQ(b, *reg.GetFor("vllm", "http://b:8000///"));
  EXPECT_EQ("adapter not found: ollama", reg.GetFor("ollama", "http://a:8000").error().message());

  auto names = reg.Names();
  std::sort(names.begin(), names.end());
  EXPECT_EQ((std::vector<std::string>{"ollama", "vllm"}), names);

  // The same pair again replaces the earlier adapter and counts as the latest.
  auto a2 = std::make_shared<FakeAdapter>("vllm");
  reg.Register("vllm", "http://a:8000", a2);
  EXPECT_EQ(a2, *reg.Get("vllm"));
  EXPECT_EQ(a2, *reg.GetFor("vllm", "http://a:8000/"));
  EXPECT_EQ(3u, reg.Entries().size());
}

TEST(AdapterHelpersTest, TrimEndpoint) {
  EXPECT_EQ("http://h:1", TrimEndpoint("http://h:1///"));
  EXPECT_EQ("http://h:1/base", TrimEndpoint("http://h:1/base/"));
  EXPECT_EQ("", TrimEndpoint("///"));
}

StreamChunk content(std::string text) {
  StreamChunk c;
  c.Delta = std::move(text);
  return c;
}

TEST(ChunkQueueTest, HandsChunksOverInOrderAndEndsWhenClosed) {
  ChunkQueue q(3);
  EXPECT_TRUE(q.Push(content("a")));
  EXPECT_TRUE(q.Push(content("b")));
  EXPECT_EQ(2u, q.Size());
  q.Close();
  EXPECT_EQ("a", q.Pop()->Delta);
  EXPECT_EQ("b", q.Pop()->Delta);
  EXPECT_FALSE(q.Pop().has_value());
  EXPECT_FALSE(q.Pop().has_value());
}

TEST(ChunkQueueTest, FullQueueHoldsTheProducerUntilReadOrAbandoned) {
  ChunkQueue q(2);
  std::atomic<int> pushed{0};
  std::atomic<bool> lastAccepted{true};
  std::jthread producer([&] {
    for (int i = 0; i < 5; ++i) {
      if (!q.Push(content(std::to_string(i)))) {
        lastAccepted = false;
        return;
      }
      ++pushed;
    }
  });
  // The consumer takes two, letting two more in.
  while (pushed.load() < 2) std::this_thread::sleep_for(1ms);
  EXPECT_EQ("0", q.Pop()->Delta);
  EXPECT_EQ("1", q.Pop()->Delta);
  while (pushed.load() < 4) std::this_thread::sleep_for(1ms);
  EXPECT_LE(q.Size(), 2u);
  // Abandoning releases the producer waiting on the full queue.
  q.Abandon();
  producer.join();
  EXPECT_FALSE(lastAccepted.load());
  EXPECT_EQ(4, pushed.load());
  EXPECT_FALSE(q.Push(content("late")));
}

TEST(FakeAdapterTest, RecordsRequestsAndPlaysItsScript) {
  FakeAdapter fake("ollama");
  EXPECT_EQ("ollama", fake.Name());
  ChatRequest req = testing::Chat("llama");
  EXPECT_EQ("ok", fake.ChatCompletion(platform::Context(), req)->Content);
  fake.QueueResult(platform::Error::New("ollama returned status 500: x"));
  fake.SetError(platform::Error::New("down"));
  EXPECT_EQ("ollama returned status 500: x", fake.ChatCompletion(platform::Context(), req).error().message());
  EXPECT_EQ("down", fake.ChatCompletion(platform::Context(), req).error().message());

  fake.SetStreamChunks({content("Hel"), content("lo")});
  auto s = fake.ChatCompletionStream(platform::Context(), req);
  ASSERT_TRUE(s.has_value());
  EXPECT_EQ(1, fake.OpenStreams());
  EXPECT_EQ((std::vector<std::string>{"+Hel", "+lo", "end stop 0 0"}), testing::Drain(**s));
  s->reset();
  EXPECT_EQ(0, fake.OpenStreams());

  // A delay honours the context, and a stream's wait the cancel signal.
  fake.SetDelay(30s);
  auto ctx = platform::WithTimeout(platform::Context(), 50ms);
  EXPECT_EQ("context deadline exceeded", fake.ChatCompletion(ctx, req).error().message());
  fake.SetDelay(0ms);
  fake.SetChunkDelay(30s);
  std::stop_source task;
  req.CancelCh = task.get_token();
  auto held = fake.ChatCompletionStream(platform::Context(), req);
  ASSERT_TRUE(held.has_value());
  std::jthread canceller([&] {
    std::this_thread::sleep_for(50ms);
    task.request_stop();
  });
  EXPECT_EQ((std::vector<std::string>{"end cancelled 0 0"}), testing::Drain(**held));

  EXPECT_EQ(6u, fake.Requests().size());
  EXPECT_EQ("llama", fake.Requests()[0].Model);
  EXPECT_EQ(4, fake.ChatCalls());
  EXPECT_EQ(2, fake.StreamCalls());
}

}  // namespace
}  // namespace orvane::adapter
