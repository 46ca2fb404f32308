// FakeAdapter is a ModelAdapter for the tests of the adapters' callers: its
// answers, failures and stream chunks are scripted, every request it gets is
// recorded, and an optional delay before each answer (and each stream chunk)
// honours the caller's context and, in streams, the task's cancel signal the
// way the real adapters do. HealthCheck and Cancel answer ok, ListModels an
// empty list, Embeddings one scripted answer; CheckRequest refuses what
// SetRefusal says.
//
// Owned by one test, usually shared with a Registry. Thread-safe: mu_ guards
// the script and the records; any number of threads may call it at once.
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
#include "internal/platform/context.h"
#include "internal/platform/error.h"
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

  platform::Result<adapter::EmbeddingResponse> Embeddings(const platform::Context&,
                                                          const adapter::EmbeddingRequest&) override {
    platform::MutexLock lock(&mu_);
    return embeddings_;
  }

  platform::Result<adapter::ChatResponse> ChatCompletion(const platform::Context& ctx,
                                                         const adapter::ChatRequest& req) override {
    std::chrono::milliseconds delay;
    {
      platform::MutexLock lock(&mu_);
      requests_.push_back(req);
      ++chatCalls_;
      delay = delay_;
    }
    if (wait(ctx, std::stop_token(), delay) == Woke::kContext) return ctx.Err();
    platform::MutexLock lock(&mu_);
    if (!queued_.empty()) {
      auto r = std::move(queued_.front());
      queued_.pop_front();
      return r;
    }
    if (!error_.ok()) return error_;
    return response_;
  }

  platform::Result<std::unique_ptr<adapter::ChunkStream>> ChatCompletionStream(
      const platform::Context& ctx, const adapter::ChatRequest& req) override {
    std::chrono::milliseconds delay;
    {
      platform::MutexLock lock(&mu_);
      requests_.push_back(req);
      ++streamCalls_;
      delay = delay_;
    }
    if (wait(ctx, std::stop_token(), delay) == Woke::kContext) return ctx.Err();
    platform::MutexLock lock(&mu_);
    return std::unique_ptr<adapter::ChunkStream>(
        new Stream(ctx, req.CancelCh, streamChunks_, chunkDelay_, openStreams_));
  }

  platform::Error HealthCheck(const platform::Context& ctx) override {
    std::chrono::milliseconds delay;
    {
      platform::MutexLock lock(&mu_);
      delay = delay_;
    }
    if (wait(ctx, std::stop_token(), delay) == Woke::kContext) return ctx.Err();
    return platform::Error();
  }

  platform::Result<std::vector<adapter::ModelInfo>> ListModels(const platform::Context&) override {
    return std::vector<adapter::ModelInfo>();
  }

  std::string Name() const override { return name_; }

 private:
  enum class Woke { kTime, kContext, kCancel };

  // Waits `d` unless `ctx` ends or `cancel` fires first; both are also looked
  // at when there is nothing to wait.
  static Woke wait(const platform::Context& ctx, const std::stop_token& cancel, std::chrono::milliseconds d) {
    if (ctx.Done()) return Woke::kContext;
    if (cancel.stop_requested()) return Woke::kCancel;
    if (d.count() > 0) {
      platform::Mutex mu;
      platform::CondVar cv(&mu);
      bool woke = false;
      auto wake = [&] {
        platform::MutexLock lock(&mu);
        woke = true;
        cv.SignalAll();
      };
      std::stop_callback<decltype(wake)> onEnd(ctx.StopToken(), wake);
      std::stop_callback<decltype(wake)> onCancel(cancel, wake);
      const auto deadline = std::chrono::steady_clock::now() + d;
      platform::MutexLock lock(&mu);
      while (!woke && std::chrono::steady_clock::now() < deadline) cv.WaitUntil(deadline);
    }
    if (ctx.Done()) return Woke::kContext;
    if (cancel.stop_requested()) return Woke::kCancel;
    return Woke::kTime;
  }

  // Yields the scripted chunks on the consumer's thread; no thread of its own.
  class Stream final : public adapter::ChunkStream {
   public:
    Stream(platform::Context ctx, std::stop_token cancel, std::vector<adapter::StreamChunk> chunks,
           std::chrono::milliseconds delay, std::shared_ptr<std::atomic<int>> open)
        : ctx_(std::move(ctx)), cancel_(std::move(cancel)), chunks_(std::move(chunks)), delay_(delay),
          open_(std::move(open)) {
      open_->fetch_add(1);
    }
    ~Stream() override { open_->fetch_sub(1); }

    std::optional<adapter::StreamChunk> Next() override {
      if (ended_) return std::nullopt;
      adapter::StreamChunk chunk;
      switch (wait(ctx_, cancel_, delay_)) {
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
      return chunk;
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
