/*
 * Checks three things: how the registry picks an adapter by name and endpoint, how endpoints are
 * trimmed, and how the scripted fake adapter behaves. The fake's coroutines run to their end on a
 * test loop, so each result can be checked as a plain value. In the fake's test the steps share
 * one adapter and one request, so settings and call counts carry over from step to step.
 */
#include "internal/adapter/adapter.h"

#include <gtest/gtest.h>

#include <algorithm>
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
  // Get goes by name alone and gives the latest registration, while GetFor needs the endpoint to
  // match too, with trailing slashes ignored on both sides.
  EXPECT_EQ(b, *reg.Get("vllm"));
  EXPECT_EQ(a, *reg.GetFor("vllm", "http://a:8000"));
  EXPECT_EQ(b, *reg.GetFor("vllm", "http://b:8000///"));
  EXPECT_EQ("adapter not found: ollama", reg.GetFor("ollama", "http://a:8000").error().message());

  // Sorted first, so the check does not depend on the order Names returns.
  auto names = reg.Names();
  std::sort(names.begin(), names.end());
  EXPECT_EQ((std::vector<std::string>{"ollama", "vllm"}), names);

  // The same pair again replaces the earlier adapter and counts as the latest.
  auto a2 = std::make_shared<FakeAdapter>("vllm");
  reg.Register("vllm", "http://a:8000", a2);
  EXPECT_EQ(a2, *reg.Get("vllm"));
  EXPECT_EQ(a2, *reg.GetFor("vllm", "http://a:8000/"));
  // Three name and endpoint pairs remain from four registrations, as a2 took the place of a.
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

TEST(FakeAdapterTest, RecordsRequestsAndPlaysItsScript) {
  testing::TestLoop loop;
  FakeAdapter fake("ollama");
  EXPECT_EQ("ollama", fake.Name());
  ChatRequest req = testing::Chat("llama");
  auto chat = [&](const platform::Context& ctx) {
    return loop.Run([&] { return fake.ChatCompletion(ctx, req); });
  };
  EXPECT_EQ("ok", chat(platform::Context())->Content);
  fake.QueueResult(platform::Error::New("ollama returned status 500: x"));
  // The queued result is used up first; the set error answers the call after it.
  fake.SetError(platform::Error::New("down"));
  EXPECT_EQ("ollama returned status 500: x", chat(platform::Context()).error().message());
  EXPECT_EQ("down", chat(platform::Context()).error().message());

  fake.SetStreamChunks({content("Hel"), content("lo")});
  int openWhileReading = 0;
  auto chunks = loop.Run([&]() -> platform::Awaitable<platform::Result<std::vector<StreamChunk>>> {
    const platform::Context background;
    auto s = co_await fake.ChatCompletionStream(background, req);
    if (!s) co_return s.error();
    // Counted here because the stream is destroyed when this coroutine ends, after which the count
    // must be 0.
    openWhileReading = fake.OpenStreams();
    co_return co_await testing::ReadAll(**s);
  });
  ASSERT_TRUE(chunks.has_value());
  EXPECT_EQ(1, openWhileReading);
  // The script holds only the two content chunks; the fake adds the terminal one.
  EXPECT_EQ((std::vector<std::string>{"+Hel", "+lo", "end stop 0 0"}), testing::Described(*chunks));
  EXPECT_EQ(0, fake.OpenStreams());

  // A delay honours the context, and a stream's wait the cancel signal.
  fake.SetDelay(30s);
  auto ctx = platform::WithTimeout(platform::Context(), 50ms);
  EXPECT_EQ("context deadline exceeded", chat(ctx).error().message());
  fake.SetDelay(0ms);
  fake.SetChunkDelay(30s);
  std::stop_source task;
  req.CancelCh = task.get_token();
  // Cancels from a second thread, since running the stream blocks this one. The context has no
  // deadline, so only the token can cut the 30s wait short.
  std::jthread canceller([&] {
    std::this_thread::sleep_for(50ms);
    task.request_stop();
  });
  auto held = testing::StreamDescribed(loop, fake, platform::Context(), req);
  ASSERT_TRUE(held.has_value());
  EXPECT_EQ((std::vector<std::string>{"end cancelled 0 0"}), *held);

  // Failed and cancelled calls count too: four chats and two streams.
  EXPECT_EQ(6u, fake.Requests().size());
  EXPECT_EQ("llama", fake.Requests()[0].Model);
  EXPECT_EQ(4, fake.ChatCalls());
  EXPECT_EQ(2, fake.StreamCalls());
}

}  // namespace
}  // namespace orvane::adapter
