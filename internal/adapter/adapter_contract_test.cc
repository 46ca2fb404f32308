// What every adapter promises its callers, checked once for both: a stream
// ends with exactly one terminal chunk whatever the server does, no reader
// thread outlives its stream, and a caller's context that ends aborts the
// backend exchange at once.
#include <gtest/gtest.h>

#include <cmath>
#include <stop_token>
#include <thread>

#include "internal/adapter/ollama.h"
#include "internal/adapter/test_helpers.h"
#include "internal/adapter/vllm.h"
#include "internal/testutil/stub_backend.h"

namespace orvane::adapter {
namespace {

using namespace std::chrono_literals;
using testing::Chat;
using testing::Drain;
using testing::ExpectChunks;
using testing::ThreadCount;
using testutil::StubBackend;

// How each server speaks, as far as these tests need it.
struct VLLMServer {
  static constexpr const char* kName = "vllm";
  static constexpr const char* kChatPath = "/v1/chat/completions";
  static constexpr const char* kReadError = "stream read error: ";
  static std::unique_ptr<ModelAdapter> New(const std::string& url, std::chrono::milliseconds limit = 10s) {
    return NewVLLMAdapter(url, limit);
  }
  static std::string Piece(const std::string& text) {
    return R"(data: {"choices":[{"index":0,"delta":{"content":")" + text + "\"}}]}\n\n";
  }
  static std::string End() {
    return R"(data: {"choices":[{"index":0,"delta":{},"finish_reason":"stop"}],"usage":{"prompt_tokens":3,"completion_tokens":4}})"
           "\n\ndata: [DONE]\n\n";
  }
  static std::string BackendError(const std::string& msg) {
    return R"(data: {"error":{"message":")" + msg + "\"}}\n\n";
  }
  static std::string Answer(const std::string& content) {
    return R"({"model":"m","choices":[{"index":0,"message":{"role":"assistant","content":")" + content +
           R"("},"finish_reason":"stop"}]})";
  }
};

struct OllamaServer {
  static constexpr const char* kName = "ollama";
  static constexpr const char* kChatPath = "/api/chat";
  static constexpr const char* kReadError = "decode stream chunk: ";
  static std::unique_ptr<ModelAdapter> New(const std::string& url, std::chrono::milliseconds limit = 10s) {
    return NewOllamaAdapter(url, limit);
  }
  static std::string Piece(const std::string& text) {
    return R"({"message":{"role":"assistant","content":")" + text + "\"},\"done\":false}\n";
  }
  static std::string End() { return R"({"message":{"content":""},"done":true,"prompt_eval_count":3,"eval_count":4})" "\n"; }
  static std::string BackendError(const std::string& msg) { return R"({"error":")" + msg + "\"}\n"; }
  static std::string Answer(const std::string& content) {
    return R"({"model":"m","message":{"role":"assistant","content":")" + content + R"("},"done":true})";
  }
};

template <class Server>
class AdapterContractTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Start the process-wide context timer before counting threads.
    auto warm = platform::WithTimeout(platform::Context(), 1h);
    baseThreads_ = ThreadCount();
  }

  // Every stream's reader is gone once its stub and adapter are.
  void ExpectNoThreadLeft() { EXPECT_EQ(baseThreads_, ThreadCount()); }

  static StubBackend::Reply stream(std::vector<std::string> pieces) {
    StubBackend::Reply r;
    r.Chunked = true;
    for (auto& p : pieces) r.Body.push_back({std::move(p), 0ms});
    return r;
  }

  int baseThreads_ = 0;
};

using Servers = ::testing::Types<VLLMServer, OllamaServer>;
TYPED_TEST_SUITE(AdapterContractTest, Servers);

// However the server's stream ends after n pieces (cut off, an error of its
// own, a clean end, the end event), the consumer gets the n pieces and
// exactly one terminal chunk, and no reader is left.
TYPED_TEST(AdapterContractTest, StreamEndingAfterEveryChunkGivesOneTerminalChunk) {
  using S = TypeParam;
  enum class Ending { kCut, kBackendError, kCleanEnd, kEndEvent };
  {
    StubBackend stub;
    auto adapter = S::New(stub.URL());
    for (Ending ending : {Ending::kCut, Ending::kBackendError, Ending::kCleanEnd, Ending::kEndEvent}) {
      for (int n = 0; n <= 4; ++n) {
        SCOPED_TRACE(::testing::Message() << "ending " << static_cast<int>(ending) << " after " << n);
        std::vector<std::string> pieces, want;
        for (int i = 0; i < n; ++i) {
          pieces.push_back(S::Piece("p" + std::to_string(i)));
          want.push_back("+p" + std::to_string(i));
        }
        StubBackend::Reply reply = this->stream(pieces);
        switch (ending) {
          case Ending::kCut:
            reply.Cut = true;
            want.push_back(std::string("error: ") + S::kReadError + "unexpected EOF");
            break;
          case Ending::kBackendError:
            reply.Body.push_back({S::BackendError("boom"), 0ms});
            reply.Body.push_back({S::Piece("never"), 0ms});
            want.push_back("error: backend stream error: boom");
            break;
          case Ending::kCleanEnd:
            want.push_back("end stop 0 0");
            break;
          case Ending::kEndEvent:
            reply.Body.push_back({S::End(), 0ms});
            want.push_back("end stop 3 4");
            break;
        }
        stub.SetReply(reply);
        auto s = adapter->ChatCompletionStream(platform::Context(), Chat());
        ASSERT_TRUE(s.has_value()) << s.error().message();
        ExpectChunks(want, Drain(**s));
        // Closed for good.
        EXPECT_FALSE((*s)->Next().has_value());
      }
    }
  }
  this->ExpectNoThreadLeft();
}

// A consumer that stops reading at any point (after the terminal chunk, in
// the middle, or before the first chunk while the reader is blocked on a full
// queue) leaves no thread behind, and an unfinished exchange is aborted.
TYPED_TEST(AdapterContractTest, ConsumerLettingGoLeavesNoReader) {
  using S = TypeParam;
  {
    StubBackend stub;
    auto adapter = S::New(stub.URL());

    stub.SetReply(this->stream({S::Piece("a"), S::End()}));
    auto done = adapter->ChatCompletionStream(platform::Context(), Chat());
    ASSERT_TRUE(done.has_value());
    while (auto c = (*done)->Next()) {
      if (c->IsTerminal()) break;
    }
    done->reset();

    StubBackend::Reply slow = this->stream({S::Piece("a")});
    slow.Body.push_back({S::Piece("late"), 30s});
    stub.SetReply(slow);
    auto midway = adapter->ChatCompletionStream(platform::Context(), Chat());
    ASSERT_TRUE(midway.has_value());
    auto first = (*midway)->Next();
    ASSERT_TRUE(first.has_value());
    EXPECT_EQ("a", first->Delta);
    // Letting go does not wait for the server's next piece, 30 s away.
    auto before = StubBackend::Clock::now();
    midway->reset();
    EXPECT_LT(StubBackend::Clock::now() - before, 10s);
    EXPECT_TRUE(stub.WaitAbandoned(1, 10s).has_value());

    // More pieces than the queue holds: the reader waits on the full queue.
    std::vector<std::string> many;
    for (std::size_t i = 0; i < ChunkQueue::kCapacity * 2; ++i) many.push_back(S::Piece("x"));
    StubBackend::Reply flood = this->stream(many);
    flood.Body.push_back({S::Piece("late"), 30s});
    stub.SetReply(flood);
    auto unread = adapter->ChatCompletionStream(platform::Context(), Chat());
    ASSERT_TRUE(unread.has_value());
    std::this_thread::sleep_for(50ms);  // let the reader fill the queue
    before = StubBackend::Clock::now();
    unread->reset();
    EXPECT_LT(StubBackend::Clock::now() - before, 10s);
  }
  this->ExpectNoThreadLeft();
}

// The caller's context ends (the client went away, or a deadline passed)
// while the server has not answered yet, or while it streams: the exchange is
// aborted at once and the caller hears of it.
TYPED_TEST(AdapterContractTest, EndingContextAbortsTheBackendExchange) {
  using S = TypeParam;
  {
    StubBackend stub;
    auto adapter = S::New(stub.URL());
    const std::string where = std::string("Post \"") + stub.URL() + S::kChatPath + "\": ";
    int aborted = 0;

    // Waiting for the first byte, non-streamed call, deadline.
    StubBackend::Reply silent = StubBackend::Text(S::Answer("late"));
    silent.DelayBeforeFirstByte = 30s;
    stub.SetReply(silent);
    {
      auto ctx = platform::WithTimeout(platform::Context(), 300ms);
      auto resp = adapter->ChatCompletion(ctx, Chat());
      ASSERT_FALSE(resp.has_value());
      EXPECT_EQ(std::string(S::kName) + " request failed: " + where + "context deadline exceeded",
                resp.error().message());
      EXPECT_TRUE(resp.error().IsDeadlineExceeded());
      EXPECT_TRUE(stub.WaitAbandoned(++aborted, 10s).has_value());
    }

    // Waiting for the first byte, stream, client gone.
    {
      auto ctx = platform::WithCancel(platform::Context());
      std::jthread client([&] {
        stub.WaitRequests(2, 10s);
        ctx.Cancel();
      });
      auto s = adapter->ChatCompletionStream(ctx, Chat());
      ASSERT_FALSE(s.has_value());
      EXPECT_EQ(std::string(S::kName) + " stream request failed: " + where + "context canceled", s.error().message());
      EXPECT_TRUE(stub.WaitAbandoned(++aborted, 10s).has_value());
    }

    // While streaming: the reader's pending read ends with the context's
    // error, which is the stream's one terminal chunk.
    StubBackend::Reply slow = this->stream({S::Piece("a")});
    slow.Body.push_back({S::Piece("late"), 30s});
    stub.SetReply(slow);
    for (bool deadline : {false, true}) {
      SCOPED_TRACE(deadline ? "deadline" : "cancel");
      auto ctx = deadline ? platform::WithTimeout(platform::Context(), 300ms) : platform::WithCancel(platform::Context());
      auto s = adapter->ChatCompletionStream(ctx, Chat());
      ASSERT_TRUE(s.has_value()) << s.error().message();
      auto first = (*s)->Next();
      ASSERT_TRUE(first.has_value());
      EXPECT_EQ("a", first->Delta);
      if (!deadline) ctx.Cancel();
      ExpectChunks({std::string("error: ") + S::kReadError +
                    (deadline ? "context deadline exceeded" : "context canceled")},
                   Drain(**s));
      EXPECT_TRUE(stub.WaitAbandoned(++aborted, 10s).has_value());
    }
  }
  this->ExpectNoThreadLeft();
}

// A task cancelled before the server sent anything: the stream ends with the
// cancel chunk and no content, and the exchange ends with it.
TYPED_TEST(AdapterContractTest, CancelledTaskEndsTheStreamAndTheExchange) {
  using S = TypeParam;
  {
    StubBackend stub;
    auto adapter = S::New(stub.URL());
    StubBackend::Reply r = this->stream({S::Piece("a")});
    r.Body.push_back({S::Piece("late"), 30s});
    stub.SetReply(r);
    std::stop_source task;
    ChatRequest req = Chat();
    req.CancelCh = task.get_token();
    task.request_stop();
    auto s = adapter->ChatCompletionStream(platform::Context(), req);
    ASSERT_TRUE(s.has_value());
    ExpectChunks({"end cancelled 0 0"}, Drain(**s));
    EXPECT_TRUE(stub.WaitAbandoned(1, 10s).has_value());

    // Cancelled between two pieces: what came before stays, then the cancel
    // chunk at the next piece.
    StubBackend::Reply paced = this->stream({S::Piece("a")});
    paced.Body.push_back({S::Piece("b"), 200ms});
    paced.Body.push_back({S::End(), 0ms});
    stub.SetReply(paced);
    std::stop_source later;
    req.CancelCh = later.get_token();
    auto s2 = adapter->ChatCompletionStream(platform::Context(), req);
    ASSERT_TRUE(s2.has_value());
    auto first = (*s2)->Next();
    ASSERT_TRUE(first.has_value());
    EXPECT_EQ("a", first->Delta);
    later.request_stop();
    ExpectChunks({"end cancelled 0 0"}, Drain(**s2));
  }
  this->ExpectNoThreadLeft();
}

// Every failure before the answer names the step it happened in, and the
// adapter's own name; a refusal carries the server's whole body.
TYPED_TEST(AdapterContractTest, FailuresBeforeTheAnswerCarryTheirStep) {
  using S = TypeParam;
  const std::string name = S::kName;
  StubBackend stub;
  auto adapter = S::New(stub.URL());

  for (const auto& [status, body] :
       {std::pair<int, std::string>{503, "model overloaded"}, {404, R"({"error":"model \"x\" not found"})"}}) {
    SCOPED_TRACE(status);
    stub.SetReply(StubBackend::Text(body, status));
    const std::string refusal = " returned status " + std::to_string(status) + ": " + body;
    auto chat = adapter->ChatCompletion(platform::Context(), Chat());
    ASSERT_FALSE(chat.has_value());
    EXPECT_EQ(name + refusal, chat.error().message());
    auto stream = adapter->ChatCompletionStream(platform::Context(), Chat());
    ASSERT_FALSE(stream.has_value());
    EXPECT_EQ(name + " stream" + refusal, stream.error().message());
    EXPECT_EQ("health check returned status " + std::to_string(status),
              adapter->HealthCheck(platform::Context()).message());
    auto models = adapter->ListModels(platform::Context());
    ASSERT_FALSE(models.has_value());
    EXPECT_EQ("list models" + refusal, models.error().message());
  }

  // A number JSON cannot hold: nothing is sent.
  ChatRequest nan = Chat();
  nan.Temperature = std::nan("");
  ChatRequest inf = Chat();
  inf.TopP = INFINITY;
  const auto before = stub.Requests().size();
  for (const auto& [req, value] : {std::pair<ChatRequest, std::string>{nan, "NaN"}, {inf, "+Inf"}}) {
    SCOPED_TRACE(value);
    auto marshal = adapter->ChatCompletion(platform::Context(), req);
    ASSERT_FALSE(marshal.has_value());
    EXPECT_EQ("marshal " + name + " request: json: unsupported value: " + value, marshal.error().message());
    auto marshalStream = adapter->ChatCompletionStream(platform::Context(), req);
    ASSERT_FALSE(marshalStream.has_value());
    EXPECT_EQ("marshal " + name + " stream request: json: unsupported value: " + value,
              marshalStream.error().message());
  }
  EXPECT_EQ(before, stub.Requests().size());

  auto malformed = S::New("http://[::1");
  const std::string parse = std::string(" request: parse \"http://[::1") + S::kChatPath + "\": ";
  auto create = malformed->ChatCompletion(platform::Context(), Chat());
  ASSERT_FALSE(create.has_value());
  EXPECT_EQ(0u, create.error().message().rfind("create " + name + parse, 0)) << create.error().message();
  auto createStream = malformed->ChatCompletionStream(platform::Context(), Chat());
  ASSERT_FALSE(createStream.has_value());
  EXPECT_EQ(0u, createStream.error().message().rfind("create " + name + " stream" + parse, 0))
      << createStream.error().message();
  EXPECT_EQ(0u, malformed->HealthCheck(platform::Context()).message().rfind("create health check request: ", 0));

  // An answer cut off inside its body.
  StubBackend::Reply cut = StubBackend::Text(R"({"choices":[)");
  cut.Cut = true;
  stub.SetReply(cut);
  auto partial = adapter->ChatCompletion(platform::Context(), Chat());
  ASSERT_FALSE(partial.has_value());
  EXPECT_EQ("decode " + name + " response: unexpected EOF", partial.error().message());
}

TYPED_TEST(AdapterContractTest, TransportFailuresNameTheRequest) {
  using S = TypeParam;
  const std::string name = S::kName;
  // A port nothing listens on: the stub is gone before the calls.
  std::string url;
  {
    StubBackend stub;
    url = stub.URL();
  }
  auto adapter = S::New(url);
  const std::string where = "Post \"" + url + S::kChatPath + "\": dial tcp ";
  auto chat = adapter->ChatCompletion(platform::Context(), Chat());
  ASSERT_FALSE(chat.has_value());
  EXPECT_EQ(0u, chat.error().message().rfind(name + " request failed: " + where, 0)) << chat.error().message();
  auto stream = adapter->ChatCompletionStream(platform::Context(), Chat());
  ASSERT_FALSE(stream.has_value());
  EXPECT_EQ(0u, stream.error().message().rfind(name + " stream request failed: " + where, 0))
      << stream.error().message();
  EXPECT_EQ(0u, adapter->HealthCheck(platform::Context()).message().rfind("health check failed: Get \"" + url, 0));
}

// The client's limit covers the whole stream, not only its start.
TYPED_TEST(AdapterContractTest, StreamLongerThanTheClientLimitEndsWithReadError) {
  using S = TypeParam;
  StubBackend stub;
  StubBackend::Reply r = this->stream({S::Piece("a")});
  r.Body.push_back({S::Piece("late"), 30s});
  stub.SetReply(r);
  auto adapter = S::New(stub.URL(), 400ms);
  auto stream = adapter->ChatCompletionStream(platform::Context(), Chat());
  ASSERT_TRUE(stream.has_value());
  ExpectChunks({"+a", std::string("error: ") + S::kReadError +
                          "timeout after 400ms (Client.Timeout or context cancellation while reading body)"},
               Drain(**stream));
}

TYPED_TEST(AdapterContractTest, ErrorBodiesAreCutAt64KiB) {
  using S = TypeParam;
  StubBackend stub;
  auto adapter = S::New(stub.URL());
  stub.SetReply(StubBackend::Text(std::string(70000, 'e'), 500));
  auto resp = adapter->ChatCompletion(platform::Context(), Chat());
  ASSERT_FALSE(resp.has_value());
  EXPECT_EQ(std::string(S::kName) + " returned status 500: " + std::string(65536, 'e') + "...",
            resp.error().message());
  auto s = adapter->ChatCompletionStream(platform::Context(), Chat());
  ASSERT_FALSE(s.has_value());
  EXPECT_EQ(std::string(S::kName) + " stream returned status 500: " + std::string(65536, 'e') + "...",
            s.error().message());

  stub.SetReply(StubBackend::Text(std::string(65536, 'e'), 500));
  resp = adapter->ChatCompletion(platform::Context(), Chat());
  ASSERT_FALSE(resp.has_value());
  EXPECT_EQ(std::string(S::kName) + " returned status 500: " + std::string(65536, 'e'), resp.error().message());
}

TYPED_TEST(AdapterContractTest, SequentialCallsReuseOneConnection) {
  using S = TypeParam;
  StubBackend stub;
  stub.SetHandler([](const StubBackend::Request& r) {
    if (r.Body.find("\"stream\":true") != std::string::npos) {
      StubBackend::Reply reply;
      reply.Chunked = true;
      reply.Body = {{S::Piece("a"), 0ms}, {S::End(), 0ms}};
      return reply;
    }
    return StubBackend::Text(S::Answer("hello"));
  });
  auto adapter = S::New(stub.URL());
  for (int i = 0; i < 2; ++i) {
    auto resp = adapter->ChatCompletion(platform::Context(), Chat());
    ASSERT_TRUE(resp.has_value()) << resp.error().message();
    EXPECT_EQ("hello", resp->Content);
  }
  auto s = adapter->ChatCompletionStream(platform::Context(), Chat());
  ASSERT_TRUE(s.has_value());
  ExpectChunks({"+a", "end stop 3 4"}, Drain(**s));
  s->reset();
  ASSERT_TRUE(adapter->ChatCompletion(platform::Context(), Chat()).has_value());
  EXPECT_EQ(4u, stub.Requests().size());
  EXPECT_EQ(1, stub.Connections());
}

TYPED_TEST(AdapterContractTest, ConcurrentStreamsAndCallsShareOneAdapter) {
  using S = TypeParam;
  {
    StubBackend stub;
    stub.SetHandler([](const StubBackend::Request& r) {
      if (r.Body.find("\"stream\":true") == std::string::npos) return StubBackend::Text(S::Answer("whole"));
      StubBackend::Reply reply;
      reply.Chunked = true;
      for (int i = 0; i < 20; ++i) reply.Body.push_back({S::Piece("p"), i % 5 == 0 ? 1ms : 0ms});
      reply.Body.push_back({S::End(), 0ms});
      return reply;
    });
    auto adapter = S::New(stub.URL());
    std::vector<std::string> want(20, "+p");
    want.push_back("end stop 3 4");
    {
      std::vector<std::jthread> threads;
      for (int t = 0; t < 6; ++t) {
        threads.emplace_back([&, t] {
          for (int i = 0; i < 5; ++i) {
            if (t % 2 == 0) {
              auto s = adapter->ChatCompletionStream(platform::Context(), Chat());
              ASSERT_TRUE(s.has_value()) << s.error().message();
              ExpectChunks(want, Drain(**s));
            } else {
              auto resp = adapter->ChatCompletion(platform::Context(), Chat());
              ASSERT_TRUE(resp.has_value()) << resp.error().message();
              EXPECT_EQ("whole", resp->Content);
            }
          }
        });
      }
    }
    EXPECT_EQ(30u, stub.Requests().size());
    EXPECT_LE(stub.Connections(), 6);
  }
  this->ExpectNoThreadLeft();
}

}  // namespace
}  // namespace orvane::adapter
