// FakeAdapter is a ModelAdapter for the tests of the adapters' callers: its
// answers, failures and stream chunks are scripted, every request it gets is
// recorded, and an optional delay before each answer (and each stream chunk)
// honours the caller's context and, in streams, the task's cancel signal the
// way the real adapters do. Delays are timers of the awaiting loop; nothing
// blocks it. HealthCheck and Cancel answer ok, ListModels an empty list,
// Embeddings one scripted answer; CheckRequest refuses what SetRefusal says.
//
// Owned by one test, usually shared with a Registry. Thread-safe: mu_ guards
// the script and the records; any number of loops may await it at once. A
// stream belongs to the loop it was opened on.
#pragma once

#include <atomic>
#include <chrono>
#include <deque>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <utility>
#include <vector>

#include "internal/adapter/adapter.h"
#include "internal/platform/awaitable.h"
#include "internal/platform/context.h"
#include "internal/platform/error.h"
#include "internal/platform/loop_context.h"
#include "internal/platform/mutex.h"

namespace orvane::testutil {

class FakeAdapter final : public adapter::ModelAdapter {
 public:
  // `name` is what Name() returns: "vllm" or "ollama" as the real ones.
  explicit FakeAdapter(std::string name = "vllm") : name_(std::move(name)) {
    response_.Content = "ok";
    response_.FinishReason = "stop";
  }

  // ---- Script. Changes apply to later calls.

  // What ChatCompletion answers when nothing is queued.
  void SetResponse(adapter::ChatResponse r) {
    platform::MutexLock lock(&mu_);
    response_ = std::move(r);
    error_ = platform::Error();
  }
  // ChatCompletion fails with `err` when nothing is queued (an ok Error goes
  // back to answering).
  void SetError(platform::Error err) {
    platform::MutexLock lock(&mu_);
    error_ = std::move(err);
  }
  // One-shot outcomes, used by the next ChatCompletion calls in order.
  void QueueResult(platform::Result<adapter::ChatResponse> r) {
    platform::MutexLock lock(&mu_);
    queued_.push_back(std::move(r));
  }
  // The chunks every stream yields, in order. A script without a terminal
  // chunk ends with the end chunk "stop"; chunks after a terminal one are
  // never yielded.
  void SetStreamChunks(std::vector<adapter::StreamChunk> chunks) {
    platform::MutexLock lock(&mu_);
    streamChunks_ = std::move(chunks);
  }
  // CheckRequest fails with `err` (an ok Error accepts every request).
  void SetRefusal(platform::Error err) {
    platform::MutexLock lock(&mu_);
    refusal_ = std::move(err);
  }
  // What Embeddings answers.
  void SetEmbeddings(platform::Result<adapter::EmbeddingResponse> r) {
    platform::MutexLock lock(&mu_);
    embeddings_ = std::move(r);
  }
  // Waited before answering ChatCompletion, opening a stream and HealthCheck.
  // A context that ends meanwhile ends the call with the context's error.
  void SetDelay(std::chrono::milliseconds d) {
    platform::MutexLock lock(&mu_);
    delay_ = d;
  }
  // Waited before each stream chunk. A context that ends meanwhile gives the
  // error chunk "stream read error: <context error>"; a cancel signal closed
  // before or during the wait gives the cancel chunk.
  void SetChunkDelay(std::chrono::milliseconds d) {
    platform::MutexLock lock(&mu_);
    chunkDelay_ = d;
  }

  // ---- Records.

  // Every request of ChatCompletion and ChatCompletionStream, in arrival order.
  std::vector<adapter::ChatRequest> Requests() const {
    platform::MutexLock lock(&mu_);
    return requests_;
  }
  int ChatCalls() const {
    platform::MutexLock lock(&mu_);
    return chatCalls_;
  }
  int StreamCalls() const {
    platform::MutexLock lock(&mu_);
    return streamCalls_;
  }
  // Streams opened and not yet destroyed.
  int OpenStreams() const { return openStreams_->load(); }

  // ---- ModelAdapter.

  platform::Error Cancel(const std::string&) override { return platform::Error(); }

  platform::Error CheckRequest(const adapter::ChatRequest&) const override {
    platform::MutexLock lock(&mu_);
    return refusal_;
  }

  platform::Awaitable<platform::Result<adapter::EmbeddingResponse>> Embeddings(platform::Context,
                                                                               adapter::EmbeddingRequest) override {
    platform::MutexLock lock(&mu_);
    co_return embeddings_;
  }

  platform::Awaitable<platform::Result<adapter::ChatResponse>> ChatCompletion(platform::Context ctx,
                                                                              adapter::ChatRequest req) override {
    std::chrono::milliseconds delay;
    {
      platform::MutexLock lock(&mu_);
      requests_.push_back(req);
      ++chatCalls_;
      delay = delay_;
    }
    if (co_await wait(ctx, kNoCancel, delay) == Woke::kContext) co_return ctx.Err();
    platform::MutexLock lock(&mu_);
    if (!queued_.empty()) {
      auto r = std::move(queued_.front());
      queued_.pop_front();
      co_return r;
    }
    if (!error_.ok()) co_return error_;
    co_return response_;
  }

  platform::Awaitable<platform::Result<std::unique_ptr<adapter::ChunkStream>>> ChatCompletionStream(
      platform::Context ctx, adapter::ChatRequest req) override {
    std::chrono::milliseconds delay;
    {
      platform::MutexLock lock(&mu_);
      requests_.push_back(req);
      ++streamCalls_;
      delay = delay_;
    }
    if (co_await wait(ctx, kNoCancel, delay) == Woke::kContext) co_return ctx.Err();
    platform::MutexLock lock(&mu_);
    co_return std::unique_ptr<adapter::ChunkStream>(
        new Stream(ctx, req.CancelCh, streamChunks_, chunkDelay_, openStreams_));
  }

  platform::Awaitable<platform::Error> HealthCheck(platform::Context ctx) override {
    std::chrono::milliseconds delay;
    {
      platform::MutexLock lock(&mu_);
      delay = delay_;
    }
    if (co_await wait(ctx, kNoCancel, delay) == Woke::kContext) co_return ctx.Err();
    co_return platform::Error();
  }

  platform::Awaitable<platform::Result<std::vector<adapter::ModelInfo>>> ListModels(platform::Context) override {
    co_return std::vector<adapter::ModelInfo>();
  }

  std::string Name() const override { return name_; }

 private:
  enum class Woke { kTime, kContext, kCancel };
  // The cancel signal of waits that have none: a token that never fires.
  static inline const std::stop_token kNoCancel;

  // Waits `d` on the awaiting loop unless `ctx` ends or `cancel` fires first;
  // both are also looked at when there is nothing to wait.
  static platform::Awaitable<Woke> wait(platform::Context ctx, std::stop_token cancel,
                                        std::chrono::milliseconds d) {
    if (ctx.Done()) co_return Woke::kContext;
    if (cancel.stop_requested()) co_return Woke::kCancel;
    if (d.count() > 0) {
      // The cancel signal ends a context of the wait's own, which SleepFor
      // watches along with the caller's.
      platform::CancelableContext waiting = platform::WithCancel(ctx);
      auto endWait = [&waiting] { waiting.Cancel(); };
      std::stop_callback<decltype(endWait)> onCancel(cancel, endWait);
      (void)co_await platform::SleepFor(waiting, d);
    }
    if (ctx.Done()) co_return Woke::kContext;
    if (cancel.stop_requested()) co_return Woke::kCancel;
    co_return Woke::kTime;
  }

  // Yields the scripted chunks on the consumer's loop.
  class Stream final : public adapter::ChunkStream {
   public:
    Stream(platform::Context ctx, std::stop_token cancel, std::vector<adapter::StreamChunk> chunks,
           std::chrono::milliseconds delay, std::shared_ptr<std::atomic<int>> open)
        : ctx_(std::move(ctx)), cancel_(std::move(cancel)), chunks_(std::move(chunks)), delay_(delay),
          open_(std::move(open)) {
      open_->fetch_add(1);
    }
    ~Stream() override { open_->fetch_sub(1); }

    platform::Awaitable<std::optional<adapter::StreamChunk>> Read() override {
      if (ended_) co_return std::nullopt;
      adapter::StreamChunk chunk;
      switch (co_await wait(ctx_, cancel_, delay_)) {
        case Woke::kContext:
          chunk.Error = ctx_.Err().Wrap("stream read error");
          break;
        case Woke::kCancel:
          chunk.FinishReason = "cancelled";
          chunk.Done = true;
          break;
        case Woke::kTime:
          if (next_ < chunks_.size()) {
            chunk = chunks_[next_++];
          } else {
            chunk.FinishReason = "stop";
            chunk.Done = true;
          }
          break;
      }
      ended_ = chunk.IsTerminal();
      co_return chunk;
    }

   private:
    const platform::Context ctx_;
    const std::stop_token cancel_;
    const std::vector<adapter::StreamChunk> chunks_;
    const std::chrono::milliseconds delay_;
    const std::shared_ptr<std::atomic<int>> open_;
    std::size_t next_ = 0;
    bool ended_ = false;
  };

  const std::string name_;
  const std::shared_ptr<std::atomic<int>> openStreams_ = std::make_shared<std::atomic<int>>(0);

  mutable platform::Mutex mu_;
  adapter::ChatResponse response_ GUARDED_BY(mu_);
  platform::Error error_ GUARDED_BY(mu_);
  std::deque<platform::Result<adapter::ChatResponse>> queued_ GUARDED_BY(mu_);
  std::vector<adapter::StreamChunk> streamChunks_ GUARDED_BY(mu_);
  platform::Error refusal_ GUARDED_BY(mu_);
  platform::Result<adapter::EmbeddingResponse> embeddings_ GUARDED_BY(mu_){adapter::EmbeddingResponse{}};
  std::chrono::milliseconds delay_ GUARDED_BY(mu_){0};
  std::chrono::milliseconds chunkDelay_ GUARDED_BY(mu_){0};
  std::vector<adapter::ChatRequest> requests_ GUARDED_BY(mu_);
  int chatCalls_ GUARDED_BY(mu_) = 0;
  int streamCalls_ GUARDED_BY(mu_) = 0;
};

}  // namespace orvane::testutil
