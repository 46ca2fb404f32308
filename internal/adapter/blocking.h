// Blocking calls to a ModelAdapter, for callers that run on plain threads
// (the handler pool's) rather than on an event loop. Each call runs the
// adapter's coroutine on an io_context of its own, on the calling thread, to
// its end; a stream keeps its io_context and runs it only inside Next. So a
// call shares nothing with the loops and keeps no connection for the next
// call: every call opens one of its own.
//
// Outcomes, error texts and the stream protocol are the adapter's own. The
// caller's context still ends a call, or a Next, that waits: its stop
// callback posts to the io_context the waiting thread is running.
//
// Never called on a loop thread, which it would block.
#pragma once

#include <memory>
#include <optional>
#include <vector>

#include "internal/adapter/adapter.h"
#include "internal/platform/context.h"
#include "internal/platform/error.h"

namespace orvane::adapter {

platform::Result<ChatResponse> ChatCompletionBlocking(ModelAdapter& adapter, const platform::Context& ctx,
                                                      const ChatRequest& req);
platform::Result<EmbeddingResponse> EmbeddingsBlocking(ModelAdapter& adapter, const platform::Context& ctx,
                                                       const EmbeddingRequest& req);
platform::Error HealthCheckBlocking(ModelAdapter& adapter, const platform::Context& ctx);
platform::Result<std::vector<ModelInfo>> ListModelsBlocking(ModelAdapter& adapter, const platform::Context& ctx);

// The consumer's end of a stream for a thread that blocks: Next waits for the
// next chunk and follows ChunkStream's protocol (content chunks, exactly one
// terminal chunk, then nullopt). Destroying it ends the backend exchange at
// once.
//
// Used by one thread at a time; the stream relay takes any implementation.
class BlockingChunkStream {
 public:
  virtual ~BlockingChunkStream() = default;
  virtual std::optional<StreamChunk> Next() = 0;
};

// The adapter's ChatCompletionStream, waited for: the stream once the backend
// answered 200, or the adapter's error.
platform::Result<std::unique_ptr<BlockingChunkStream>> ChatCompletionStreamBlocking(ModelAdapter& adapter,
                                                                                    const platform::Context& ctx,
                                                                                    const ChatRequest& req);

}  // namespace orvane::adapter
