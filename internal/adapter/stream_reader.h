// A stream read by a thread of its own: the loop that reads a backend body
// into an adapter's StreamParser (see stream_parser.h), and the reader thread
// that fills a stream's queue.
//
// The reader thread follows one shape for every stream: the adapter's decoder
// turns the body into content chunks and returns the one terminal chunk; the
// thread queues that chunk, closes the response body, then closes the queue,
// and ends. The decoder cannot send a second terminal chunk or an empty piece:
// the sink it is given carries content pieces only.
#pragma once

#include <functional>
#include <memory>
#include <stop_token>

#include "internal/adapter/adapter.h"
#include "internal/adapter/stream_parser.h"
#include "internal/platform/context.h"
#include "internal/platform/error.h"
#include "internal/platform/http.h"
#include "internal/platform/http_client.h"

namespace orvane::adapter {

// An adapter's reading of its stream: content chunks go to `emit`, the
// terminal chunk is returned. `cancel` is the task's cancel signal, tested
// without waiting.
using StreamDecoder =
    std::function<StreamChunk(platform::BodyReader& body, const std::stop_token& cancel, const ChunkSink& emit)>;

// The whole of a stream's decoding on a reader thread: reads `body` in
// pieces of up to 16 KiB into `parser` until the parser reaches its terminal
// chunk or the body ends or fails, and returns that chunk.
StreamChunk DecodeBody(platform::BodyReader& body, StreamParser& parser);

// Starts the reader thread of one stream and returns the consumer's handle.
// `exchange` is the context `response` was fetched under; the handle ends it
// when it is destroyed, which aborts a read in progress, and then joins the
// thread.
std::unique_ptr<ChunkStream> StartReader(platform::CancelableContext exchange,
                                         std::unique_ptr<platform::HTTPResponse> response,
                                         std::stop_token cancel, StreamDecoder decode);

}  // namespace orvane::adapter
