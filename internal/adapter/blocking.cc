#include "internal/adapter/blocking.h"

#include <cassert>
#include <exception>

#include "internal/platform/event_loop.h"

namespace orvane::adapter {
namespace {

namespace asio = boost::asio;

// Runs `task` on `io`, on the calling thread, until the task has ended, and
// returns its result (or rethrows its exception). Handlers of `io` that are
// not done yet (a connection being drained, a timer) stay queued for the next
// run or go with `io`.
template <class T>
T runUntilDone(asio::io_context& io, platform::Awaitable<T> task) {
  std::optional<T> result;
  std::exception_ptr failure;
  asio::co_spawn(
      io, [&]() -> platform::Awaitable<void> { result.emplace(co_await std::move(task)); },
      [&](std::exception_ptr e) {
        failure = e;
        io.stop();
      });
  io.restart();
  // The thread runs `io` as its loop meanwhile, as RunToEnd does.
  asio::io_context* outer = platform::CurrentLoop();
  platform::SetCurrentLoop(&io);
  // Returns once the task stopped it: what the task awaits (a socket, a
  // timer, a context's posted wake-up) is work of `io`, so it cannot run dry
  // first.
  io.run();
  platform::SetCurrentLoop(outer);
  if (failure) std::rethrow_exception(failure);
  return std::move(*result);
}

// Runs `task` on an io_context of its own, which goes (with the connections
// it opened) as soon as the task has ended: nothing is kept for later calls,
// so nothing is worth waiting for.
template <class T>
T runAlone(platform::Awaitable<T> task) {
  assert(!platform::OnLoopThread());
  asio::io_context io(1);
  return runUntilDone(io, std::move(task));
}

// LoopChunkStream is a BlockingChunkStream over an adapter's stream and the
// private io_context that stream lives on (with its own curl multi). The
// io_context runs only while Next waits for a chunk.
//
// One thread at a time, as its interface says.
class LoopChunkStream final : public BlockingChunkStream {
 public:
  LoopChunkStream(std::unique_ptr<asio::io_context> io, std::unique_ptr<ChunkStream> stream)
      : io_(std::move(io)), stream_(std::move(stream)) {}

  // The stream ends its exchange while its io_context still exists.
  ~LoopChunkStream() override { stream_.reset(); }

  std::optional<StreamChunk> Next() override { return runUntilDone(*io_, stream_->Next()); }

 private:
  const std::unique_ptr<asio::io_context> io_;  // declared first: goes last
  std::unique_ptr<ChunkStream> stream_;
};

}  // namespace

platform::Result<ChatResponse> ChatCompletionBlocking(ModelAdapter& adapter, const platform::Context& ctx,
                                                      const ChatRequest& req) {
  return runAlone(adapter.ChatCompletion(ctx, req));
}

platform::Result<EmbeddingResponse> EmbeddingsBlocking(ModelAdapter& adapter, const platform::Context& ctx,
                                                       const EmbeddingRequest& req) {
  return runAlone(adapter.Embeddings(ctx, req));
}

platform::Error HealthCheckBlocking(ModelAdapter& adapter, const platform::Context& ctx) {
  return runAlone(adapter.HealthCheck(ctx));
}

platform::Result<std::vector<ModelInfo>> ListModelsBlocking(ModelAdapter& adapter, const platform::Context& ctx) {
  return runAlone(adapter.ListModels(ctx));
}

platform::Result<std::unique_ptr<BlockingChunkStream>> ChatCompletionStreamBlocking(ModelAdapter& adapter,
                                                                                    const platform::Context& ctx,
                                                                                    const ChatRequest& req) {
  assert(!platform::OnLoopThread());
  auto io = std::make_unique<asio::io_context>(1);
  auto stream = runUntilDone(*io, adapter.ChatCompletionStream(ctx, req));
  if (!stream) return stream.error();
  return std::unique_ptr<BlockingChunkStream>(new LoopChunkStream(std::move(io), std::move(*stream)));
}

}  // namespace orvane::adapter
