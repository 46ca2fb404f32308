// What every adapter promises its callers, checked once for both: a stream
// ends with exactly one terminal chunk whatever the server does, a caller's
// context that ends aborts the backend exchange at once, a stream reads the
// backend only as fast as its consumer and ends its exchange when let go,
// and streams share their loop without a thread of their own.
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cmath>
#include <cstdlib>
#include <future>
#include <stop_token>
#include <thread>

#include "internal/adapter/ollama.h"
#include "internal/adapter/test_helpers.h"
#include "internal/adapter/vllm.h"
#include "internal/platform/loop_context.h"
#include "internal/testutil/stub_backend.h"

namespace orvane::adapter {
namespace {

using namespace std::chrono_literals;
using platform::Awaitable;
using testing::Chat;
using testing::Described;
using testing::ExpectChunks;
using testing::ReadAll;
using testing::StreamDescribed;
using testing::ThreadCount;
using testutil::StubBackend;
using Chunks = platform::Result<std::vector<StreamChunk>>;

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

// FloodBackend answers its one request with a long body, whole copies of
// `unit`, written as fast as the client takes it, and counts the bytes the
// kernel took: once the client stops reading, the count stops soon after.
//
// Owned by one test; one thread serves. Sent() is thread-safe.
class FloodBackend {
 public:
  FloodBackend(std::string unit, std::size_t total) : unit_(std::move(unit)), total_(total) {
    listenFd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (listenFd_ < 0 || ::bind(listenFd_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 ||
        ::listen(listenFd_, 1) != 0) {
      std::abort();
    }
    socklen_t len = sizeof(addr);
    ::getsockname(listenFd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    server_ = std::thread([this] { serve(); });
  }
  ~FloodBackend() {
    stopping_.store(true);
    ::shutdown(listenFd_, SHUT_RDWR);
    server_.join();
    ::close(listenFd_);
  }
  FloodBackend(const FloodBackend&) = delete;
  FloodBackend& operator=(const FloodBackend&) = delete;

  std::string URL() const { return "http://127.0.0.1:" + std::to_string(port_); }
  std::size_t Total() const { return total_; }
  // Body bytes the kernel took so far.
  std::size_t Sent() const { return sent_.load(); }

 private:
  void serve() {
    const int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) return;
    if (readRequest(fd)) {
      const std::string head = "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(total_) + "\r\n\r\n";
      if (::send(fd, head.data(), head.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(head.size())) writeBody(fd);
    }
    ::shutdown(fd, SHUT_RDWR);
    ::close(fd);
  }

  // The head, then as many bytes as its Content-Length says.
  static bool readRequest(int fd) {
    std::string in;
    char buf[4096];
    std::size_t headEnd;
    while ((headEnd = in.find("\r\n\r\n")) == std::string::npos) {
      const ssize_t n = ::recv(fd, buf, sizeof(buf), 0);
      if (n <= 0) return false;
      in.append(buf, static_cast<std::size_t>(n));
    }
    const std::size_t field = in.find("Content-Length: ");
    const std::size_t length = field < headEnd ? std::stoul(in.substr(field + 16)) : 0;
    while (in.size() < headEnd + 4 + length) {
      const ssize_t n = ::recv(fd, buf, sizeof(buf), 0);
      if (n <= 0) return false;
      in.append(buf, static_cast<std::size_t>(n));
    }
    return true;
  }

  void writeBody(int fd) {
    std::size_t at = 0;  // offset in unit_
    while (sent_.load() < total_ && !stopping_.load()) {
      pollfd p{fd, POLLOUT, 0};
      if (::poll(&p, 1, 50) <= 0) continue;
      const std::size_t n = std::min(unit_.size() - at, total_ - sent_.load());
      const ssize_t took = ::send(fd, unit_.data() + at, n, MSG_NOSIGNAL | MSG_DONTWAIT);
      if (took < 0) {
        if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) continue;
        return;  // the client went away
      }
      sent_.fetch_add(static_cast<std::size_t>(took));
      at = (at + static_cast<std::size_t>(took)) % unit_.size();
    }
  }

  const std::string unit_;
  const std::size_t total_;
  int listenFd_ = -1;
  int port_ = 0;
  std::atomic<bool> stopping_{false};
  std::atomic<std::size_t> sent_{0};
  std::thread server_;
};

template <class Server>
class AdapterContractTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Start the process-wide context timer before counting threads.
    auto warm = platform::WithTimeout(platform::Context(), 1h);
    baseThreads_ = ThreadCount();
  }

  // The stubs are gone, and the adapters and their streams never had a
  // thread of their own: only the test's loop is left. The count at SetUp
  // may still include an ended stub thread of the test before that the
  // kernel had not yet taken away, so what is checked is that none is added.
  void ExpectNoThreadLeft() {
    const auto until = std::chrono::steady_clock::now() + 2s;
    while (ThreadCount() > baseThreads_ && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(5ms);
    EXPECT_LE(ThreadCount(), baseThreads_);
  }

  static StubBackend::Reply stream(std::vector<std::string> pieces) {
    StubBackend::Reply r;
    r.Chunked = true;
    for (auto& p : pieces) r.Body.push_back({std::move(p), 0ms});
    return r;
  }

  // A stream that sends "a", then waits 30 s before its next piece.
  static StubBackend::Reply stalling() {
    StubBackend::Reply r = stream({Server::Piece("a")});
    r.Body.push_back({Server::Piece("late"), 30s});
    return r;
  }

  testing::TestLoop loop_;  // made before SetUp counts the threads
  int baseThreads_ = 0;
  // Named arguments for the coroutines (see platform/awaitable.h).
  const platform::Context background_;
  const ChatRequest chat_ = Chat();
};

using Servers = ::testing::Types<VLLMServer, OllamaServer>;
TYPED_TEST_SUITE(AdapterContractTest, Servers);

// However the server's stream ends after n pieces (cut off, an error of its
// own, a clean end, the end event), the consumer gets the n pieces and
// exactly one terminal chunk, and then the stream stays closed.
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
        // A chunk after the close would be read too (ReadAll asks once more).
        auto chunks = StreamDescribed(this->loop_, *adapter, platform::Context(), Chat());
        ASSERT_TRUE(chunks.has_value()) << chunks.error().message();
        ExpectChunks(want, *chunks);
      }
    }
  }
  this->ExpectNoThreadLeft();
}

// A consumer that lets go of its stream at any point (after the terminal
// chunk, in the middle, or before reading anything while the server has more
// to send) ends the exchange at once: an unfinished one closes its
// connection, which the server sees within 50 ms.
TYPED_TEST(AdapterContractTest, ConsumerLettingGoEndsTheExchange) {
  using S = TypeParam;
  {
    StubBackend stub;
    auto adapter = S::New(stub.URL());
    using Clock = StubBackend::Clock;

    stub.SetReply(this->stream({S::Piece("a"), S::End()}));
    const bool sawEnd = this->loop_.Run([&]() -> Awaitable<bool> {
      auto s = co_await adapter->ChatCompletionStream(this->background_, this->chat_);
      if (!s) co_return false;
      while (auto c = co_await (*s)->Next()) {
        if (c->IsTerminal()) co_return true;
      }
      co_return false;
    });
    EXPECT_TRUE(sawEnd);

    // Letting go does not wait for the server's next piece, 30 s away.
    stub.SetReply(this->stalling());
    struct LetGo {
      std::string first;
      Clock::duration took{};
      Clock::time_point at;
    };
    auto letGoAfter = [&](bool readFirst) {
      return this->loop_.Run([&]() -> Awaitable<LetGo> {
        LetGo out;
        auto s = co_await adapter->ChatCompletionStream(this->background_, this->chat_);
        if (!s) {
          ADD_FAILURE() << s.error().message();
          co_return out;
        }
        if (readFirst) {
          auto first = co_await (*s)->Next();
          if (first) out.first = first->Delta;
        } else {
          // The server's pieces arrive meanwhile; nobody asks for them.
          (void)co_await platform::SleepFor(this->background_, 50ms);
        }
        const auto before = Clock::now();
        s->reset();
        out.at = Clock::now();
        out.took = out.at - before;
        co_return out;
      });
    };
    const LetGo midway = letGoAfter(true);
    EXPECT_EQ("a", midway.first);
    EXPECT_LT(midway.took, 10s);
    auto abandoned = stub.WaitAbandoned(1, 10s);
    ASSERT_TRUE(abandoned.has_value());
    EXPECT_LT(*abandoned - midway.at, 50ms);

    // More pieces than one read of the body holds, none of them asked for.
    std::vector<std::string> many(200, S::Piece("x"));
    StubBackend::Reply flood = this->stream(many);
    flood.Body.push_back({S::Piece("late"), 30s});
    stub.SetReply(flood);
    const LetGo unread = letGoAfter(false);
    EXPECT_LT(unread.took, 10s);
    abandoned = stub.WaitAbandoned(2, 10s);
    ASSERT_TRUE(abandoned.has_value());
    EXPECT_LT(*abandoned - unread.at, 50ms);
  }
  this->ExpectNoThreadLeft();
}

// A consumer that stops asking for chunks holds the backend back: the stream
// reads the body only as chunks are asked for and the loop's client pauses
// the transfer while a little of it waits, so what the server gets to send
// stays far below its body (the kernel's socket buffers take the rest), and
// sending goes on once the consumer reads again.
TYPED_TEST(AdapterContractTest, SlowConsumerHoldsTheBackendBack) {
  using S = TypeParam;
  const std::string text(1000, 'x');
  std::string unit;
  while (unit.size() < 60 * 1024) unit += S::Piece(text);
  FloodBackend flood(unit, unit.size() * 1024);  // about 60 MiB
  auto adapter = S::New(flood.URL());
  struct Seen {
    std::string first;
    bool stalled = false;
    std::size_t sentWhileWaiting = 0;
    std::size_t sentAfterReading = 0;
  };
  const Seen seen = this->loop_.Run([&]() -> Awaitable<Seen> {
    Seen out;
    auto s = co_await adapter->ChatCompletionStream(this->background_, this->chat_);
    if (!s) {
      ADD_FAILURE() << s.error().message();
      co_return out;
    }
    auto first = co_await (*s)->Next();
    if (first) out.first = first->Delta;
    // The consumer waits until the server's count stands still.
    out.sentWhileWaiting = flood.Sent();
    for (int i = 0; i < 25 && !out.stalled; ++i) {
      (void)co_await platform::SleepFor(this->background_, 200ms);
      const std::size_t now = flood.Sent();
      out.stalled = now == out.sentWhileWaiting;
      out.sentWhileWaiting = now;
    }
    // Reading again lets the server go on (once the socket buffers it
    // filled are read: at most the whole body).
    while (flood.Sent() == out.sentWhileWaiting) {
      auto c = co_await (*s)->Next();
      if (!c || c->IsTerminal()) break;
    }
    out.sentAfterReading = flood.Sent();
    co_return out;
  });
  EXPECT_EQ(text, seen.first);
  EXPECT_TRUE(seen.stalled);
  EXPECT_LT(seen.sentWhileWaiting, flood.Total() / 2);
  EXPECT_GT(seen.sentAfterReading, seen.sentWhileWaiting);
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
      auto resp = this->loop_.Run([&] { return adapter->ChatCompletion(ctx, Chat()); });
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
      auto s = StreamDescribed(this->loop_, *adapter, ctx, Chat());
      ASSERT_FALSE(s.has_value());
      EXPECT_EQ(std::string(S::kName) + " stream request failed: " + where + "context canceled", s.error().message());
      EXPECT_TRUE(stub.WaitAbandoned(++aborted, 10s).has_value());
    }

    // While streaming: the stream's pending read ends with the context's
    // error, which is the stream's one terminal chunk.
    stub.SetReply(this->stalling());
    for (bool deadline : {false, true}) {
      SCOPED_TRACE(deadline ? "deadline" : "cancel");
      auto ctx = deadline ? platform::WithTimeout(platform::Context(), 300ms) : platform::WithCancel(platform::Context());
      auto chunks = this->loop_.Run([&]() -> Awaitable<Chunks> {
        auto s = co_await adapter->ChatCompletionStream(ctx, this->chat_);
        if (!s) co_return s.error();
        std::vector<StreamChunk> out;
        if (auto first = co_await (*s)->Next()) out.push_back(std::move(*first));
        if (!deadline) ctx.Cancel();
        std::vector<StreamChunk> rest = co_await ReadAll(**s);
        out.insert(out.end(), rest.begin(), rest.end());
        co_return out;
      });
      ASSERT_TRUE(chunks.has_value()) << chunks.error().message();
      ExpectChunks({"+a", std::string("error: ") + S::kReadError +
                              (deadline ? "context deadline exceeded" : "context canceled")},
                   Described(*chunks));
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
    stub.SetReply(this->stalling());
    std::stop_source task;
    ChatRequest req = Chat();
    req.CancelCh = task.get_token();
    task.request_stop();
    auto s = StreamDescribed(this->loop_, *adapter, platform::Context(), req);
    ASSERT_TRUE(s.has_value()) << s.error().message();
    ExpectChunks({"end cancelled 0 0"}, *s);
    EXPECT_TRUE(stub.WaitAbandoned(1, 10s).has_value());

    // Cancelled between two pieces: what came before stays, then the cancel
    // chunk at the next piece.
    StubBackend::Reply paced = this->stream({S::Piece("a")});
    paced.Body.push_back({S::Piece("b"), 200ms});
    paced.Body.push_back({S::End(), 0ms});
    stub.SetReply(paced);
    std::stop_source later;
    req.CancelCh = later.get_token();
    auto chunks = this->loop_.Run([&]() -> Awaitable<Chunks> {
      auto s2 = co_await adapter->ChatCompletionStream(this->background_, req);
      if (!s2) co_return s2.error();
      std::vector<StreamChunk> out;
      if (auto first = co_await (*s2)->Next()) out.push_back(std::move(*first));
      later.request_stop();
      std::vector<StreamChunk> rest = co_await ReadAll(**s2);
      out.insert(out.end(), rest.begin(), rest.end());
      co_return out;
    });
    ASSERT_TRUE(chunks.has_value()) << chunks.error().message();
    ExpectChunks({"+a", "end cancelled 0 0"}, Described(*chunks));
  }
  this->ExpectNoThreadLeft();
}

// Many streams share one loop: a backend that stalls holds up only its own
// stream, and fifty open streams start no thread (the stub's one thread per
// connection is all that is added).
TYPED_TEST(AdapterContractTest, StreamsShareTheirLoopWithoutThreadsOfTheirOwn) {
  using S = TypeParam;
  {
    StubBackend stalled;
    stalled.SetReply(this->stalling());
    StubBackend lively;
    StubBackend::Reply paced;
    paced.Chunked = true;
    for (int i = 0; i < 10; ++i) paced.Body.push_back({S::Piece("p"), 5ms});
    paced.Body.push_back({S::End(), 0ms});
    lively.SetReply(paced);
    auto slow = S::New(stalled.URL());
    auto fast = S::New(lively.URL());
    auto ctx = platform::WithCancel(platform::Context());

    const int before = ThreadCount();  // the stubs' acceptors included
    constexpr int kHeld = 50;
    std::atomic<int> reading{0};
    std::vector<std::future<Chunks>> held;
    for (int i = 0; i < kHeld; ++i) {
      held.push_back(this->loop_.Spawn([&]() -> Awaitable<Chunks> {
        auto s = co_await slow->ChatCompletionStream(ctx, this->chat_);
        if (!s) co_return s.error();
        std::vector<StreamChunk> out;
        if (auto first = co_await (*s)->Next()) out.push_back(std::move(*first));
        reading.fetch_add(1);
        std::vector<StreamChunk> rest = co_await ReadAll(**s);
        out.insert(out.end(), rest.begin(), rest.end());
        co_return out;
      }));
    }
    for (int i = 0; i < 1000 && reading.load() < kHeld; ++i) std::this_thread::sleep_for(10ms);
    EXPECT_EQ(kHeld, reading.load());
    EXPECT_EQ(kHeld, stalled.Connections());
    EXPECT_EQ(before + stalled.Connections(), ThreadCount());

    // The held streams wait on their backend; streams of another finish.
    std::vector<std::future<Chunks>> others;
    for (int i = 0; i < 20; ++i) {
      others.push_back(this->loop_.Spawn([&] { return testing::StreamAll(*fast, platform::Context(), Chat()); }));
    }
    std::vector<std::string> want(10, "+p");
    want.push_back("end stop 3 4");
    for (auto& f : others) {
      if (f.wait_for(20s) != std::future_status::ready) {
        ADD_FAILURE() << "a stream of the lively backend did not finish";
        continue;
      }
      auto got = f.get();
      EXPECT_TRUE(got.has_value()) << got.error().message();
      if (got) ExpectChunks(want, Described(*got));
    }
    for (auto& f : held) EXPECT_EQ(std::future_status::timeout, f.wait_for(0s));

    ctx.Cancel();
    for (auto& f : held) {
      auto got = f.get();
      EXPECT_TRUE(got.has_value()) << got.error().message();
      if (got) ExpectChunks({"+a", std::string("error: ") + S::kReadError + "context canceled"}, Described(*got));
    }
    for (auto& f : others) {
      if (f.valid()) f.wait();
    }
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
  auto chat = [&](const ChatRequest& req) {
    return this->loop_.Run([&] { return adapter->ChatCompletion(platform::Context(), req); });
  };
  auto stream = [&](ModelAdapter& a, const ChatRequest& req) {
    return StreamDescribed(this->loop_, a, platform::Context(), req);
  };
  auto health = [&](ModelAdapter& a) { return this->loop_.Run([&] { return a.HealthCheck(platform::Context()); }); };

  for (const auto& [status, body] :
       {std::pair<int, std::string>{503, "model overloaded"}, {404, R"({"error":"model \"x\" not found"})"}}) {
    SCOPED_TRACE(status);
    stub.SetReply(StubBackend::Text(body, status));
    const std::string refusal = " returned status " + std::to_string(status) + ": " + body;
    auto resp = chat(Chat());
    ASSERT_FALSE(resp.has_value());
    EXPECT_EQ(name + refusal, resp.error().message());
    auto s = stream(*adapter, Chat());
    ASSERT_FALSE(s.has_value());
    EXPECT_EQ(name + " stream" + refusal, s.error().message());
    EXPECT_EQ("health check returned status " + std::to_string(status), health(*adapter).message());
    auto models = this->loop_.Run([&] { return adapter->ListModels(platform::Context()); });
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
    auto marshal = chat(req);
    ASSERT_FALSE(marshal.has_value());
    EXPECT_EQ("marshal " + name + " request: json: unsupported value: " + value, marshal.error().message());
    auto marshalStream = stream(*adapter, req);
    ASSERT_FALSE(marshalStream.has_value());
    EXPECT_EQ("marshal " + name + " stream request: json: unsupported value: " + value,
              marshalStream.error().message());
  }
  EXPECT_EQ(before, stub.Requests().size());

  auto malformed = S::New("http://[::1");
  const std::string parse = std::string(" request: parse \"http://[::1") + S::kChatPath + "\": ";
  auto create = this->loop_.Run([&] { return malformed->ChatCompletion(platform::Context(), Chat()); });
  ASSERT_FALSE(create.has_value());
  EXPECT_EQ(0u, create.error().message().rfind("create " + name + parse, 0)) << create.error().message();
  auto createStream = stream(*malformed, Chat());
  ASSERT_FALSE(createStream.has_value());
  EXPECT_EQ(0u, createStream.error().message().rfind("create " + name + " stream" + parse, 0))
      << createStream.error().message();
  EXPECT_EQ(0u, health(*malformed).message().rfind("create health check request: ", 0));

  // An answer cut off inside its body.
  StubBackend::Reply cut = StubBackend::Text(R"({"choices":[)");
  cut.Cut = true;
  stub.SetReply(cut);
  auto partial = chat(Chat());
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
  auto chat = this->loop_.Run([&] { return adapter->ChatCompletion(platform::Context(), Chat()); });
  ASSERT_FALSE(chat.has_value());
  EXPECT_EQ(0u, chat.error().message().rfind(name + " request failed: " + where, 0)) << chat.error().message();
  auto stream = StreamDescribed(this->loop_, *adapter, platform::Context(), Chat());
  ASSERT_FALSE(stream.has_value());
  EXPECT_EQ(0u, stream.error().message().rfind(name + " stream request failed: " + where, 0))
      << stream.error().message();
  EXPECT_EQ(0u, this->loop_.Run([&] { return adapter->HealthCheck(platform::Context()); })
                    .message()
                    .rfind("health check failed: Get \"" + url, 0));
}

// The client's limit covers the whole stream, not only its start.
TYPED_TEST(AdapterContractTest, StreamLongerThanTheClientLimitEndsWithReadError) {
  using S = TypeParam;
  StubBackend stub;
  stub.SetReply(this->stalling());
  auto adapter = S::New(stub.URL(), 400ms);
  auto stream = StreamDescribed(this->loop_, *adapter, platform::Context(), Chat());
  ASSERT_TRUE(stream.has_value()) << stream.error().message();
  ExpectChunks({"+a", std::string("error: ") + S::kReadError +
                          "timeout after 400ms (Client.Timeout or context cancellation while reading body)"},
               *stream);
}

TYPED_TEST(AdapterContractTest, ErrorBodiesAreCutAt64KiB) {
  using S = TypeParam;
  StubBackend stub;
  auto adapter = S::New(stub.URL());
  auto chat = [&] { return this->loop_.Run([&] { return adapter->ChatCompletion(platform::Context(), Chat()); }); };
  stub.SetReply(StubBackend::Text(std::string(70000, 'e'), 500));
  auto resp = chat();
  ASSERT_FALSE(resp.has_value());
  EXPECT_EQ(std::string(S::kName) + " returned status 500: " + std::string(65536, 'e') + "...",
            resp.error().message());
  auto s = StreamDescribed(this->loop_, *adapter, platform::Context(), Chat());
  ASSERT_FALSE(s.has_value());
  EXPECT_EQ(std::string(S::kName) + " stream returned status 500: " + std::string(65536, 'e') + "...",
            s.error().message());

  stub.SetReply(StubBackend::Text(std::string(65536, 'e'), 500));
  resp = chat();
  ASSERT_FALSE(resp.has_value());
  EXPECT_EQ(std::string(S::kName) + " returned status 500: " + std::string(65536, 'e'), resp.error().message());
}

TYPED_TEST(AdapterContractTest, SequentialCallsReuseOneConnection) {
  using S = TypeParam;
  StubBackend stub;
  stub.SetHandler([](const StubBackend::Request& r) {
    if (r.Body.find("\"stream\":true") != std::string::npos) {
      return StubBackend::Chunked({{S::Piece("a"), 0ms}, {S::End(), 0ms}});
    }
    return StubBackend::Text(S::Answer("hello"));
  });
  auto adapter = S::New(stub.URL());
  auto chat = [&] { return this->loop_.Run([&] { return adapter->ChatCompletion(platform::Context(), Chat()); }); };
  for (int i = 0; i < 2; ++i) {
    auto resp = chat();
    ASSERT_TRUE(resp.has_value()) << resp.error().message();
    EXPECT_EQ("hello", resp->Content);
  }
  auto s = StreamDescribed(this->loop_, *adapter, platform::Context(), Chat());
  ASSERT_TRUE(s.has_value()) << s.error().message();
  ExpectChunks({"+a", "end stop 3 4"}, *s);
  ASSERT_TRUE(chat().has_value());
  EXPECT_EQ(4u, stub.Requests().size());
  EXPECT_EQ(1, stub.Connections());
}

// One adapter serves calls and streams awaited at once on two loops, each
// from three threads in turn.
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
    testing::TestLoop other;
    {
      std::vector<std::jthread> threads;
      for (int t = 0; t < 6; ++t) {
        threads.emplace_back([&, t] {
          testing::TestLoop& loop = t < 3 ? this->loop_ : other;
          for (int i = 0; i < 5; ++i) {
            if (t % 2 == 0) {
              auto s = StreamDescribed(loop, *adapter, platform::Context(), Chat());
              ASSERT_TRUE(s.has_value()) << s.error().message();
              ExpectChunks(want, *s);
            } else {
              auto resp = loop.Run([&] { return adapter->ChatCompletion(platform::Context(), Chat()); });
              ASSERT_TRUE(resp.has_value()) << resp.error().message();
              EXPECT_EQ("whole", resp->Content);
            }
          }
        });
      }
    }
    EXPECT_EQ(30u, stub.Requests().size());
    // Connections are reused: each loop keeps its own, at most one per
    // exchange in flight plus one per stream still draining the last bytes
    // of its body after its end event.
    EXPECT_LE(stub.Connections(), 12);
  }
  // The second loop's thread is gone with it.
  this->ExpectNoThreadLeft();
}

}  // namespace
}  // namespace orvane::adapter
