// What the two adapters' stream readers share: framing a backend body into
// lines or JSON values with bounded buffers, the terminal chunks, and the
// reader thread that fills a stream's queue.
//
// The reader thread follows one shape for every stream: the adapter's decoder
// turns the body into content chunks and returns the one terminal chunk; the
// thread queues that chunk, closes the response body, then closes the queue,
// and ends. The decoder cannot send a second terminal chunk or an empty piece:
// the sink it is given carries content pieces only.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "internal/adapter/adapter.h"
#include "internal/adapter/json_fields.h"
#include "internal/platform/context.h"
#include "internal/platform/error.h"
#include "internal/platform/http.h"
#include "internal/platform/http_client.h"

namespace orvane::adapter {

// LineReader reads a body line by line with one reused buffer that starts at
// 4 KiB (events are small, and every open stream holds one) and doubles as
// needed up to 1 MiB. Lines end at "\n"; one "\r" before it is
// dropped; a last line without "\n" still counts.
//
// Not thread-safe; belongs to one reader thread.
class LineReader {
 public:
  static constexpr std::size_t kInitialBuffer = 4 * 1024;
  static constexpr std::size_t kMaxLine = 1024 * 1024;

  explicit LineReader(platform::BodyReader& body) : body_(body) {}

  // The next line, valid until the next call; nullopt at the end of the body.
  // Fails with the body's read error, or with "line exceeds 1048576 bytes"
  // when a line and its "\n" do not fit in the buffer.
  platform::Result<std::optional<std::string_view>> Next();

 private:
  platform::BodyReader& body_;
  std::string buf_;
  std::size_t start_ = 0;  // unread bytes are buf_[start_, end_)
  std::size_t end_ = 0;
  std::size_t scanned_ = 0;  // bytes after start_ known to hold no "\n"
  bool eof_ = false;
};

// ValueReader reads a body as a sequence of JSON values separated by any
// whitespace: one per line as servers usually write them, but a value may
// span lines and several may share one. One value may take at most 1 MiB; the
// buffer starts at 4 KiB and doubles as needed.
//
// Not thread-safe; belongs to one reader thread.
class ValueReader {
 public:
  static constexpr std::size_t kInitialBuffer = 4 * 1024;
  static constexpr std::size_t kMaxValue = 1024 * 1024;

  explicit ValueReader(platform::BodyReader& body) : body_(body) {}

  // The text of the next value, valid until the next call (only framed here;
  // the caller parses it); nullopt when the body ended cleanly between values.
  // Fails with the body's read error, "unexpected EOF" for a value cut off by
  // the end of the body, or "value exceeds 1048576 bytes".
  platform::Result<std::optional<std::string_view>> Next();

 private:
  // Reads more of the body behind end_; false at its end.
  platform::Result<bool> fill();

  platform::BodyReader& body_;
  std::string buf_;
  std::size_t start_ = 0;
  std::size_t end_ = 0;
  ValueFramer framer_;
  bool eof_ = false;
};

// One content piece of a stream: generated text, reasoning text, or
// tool-call deltas (see StreamChunk). It cannot end a stream.
struct StreamPiece {
  std::string Content;
  std::string Reasoning;
  api::JsonValue ToolCalls;

  bool Empty() const { return Content.empty() && Reasoning.empty() && ToolCalls.IsNull(); }
};

// Receives one content piece (an empty piece is dropped); false once the
// consumer abandoned the stream, after which the decoder returns at once.
using ChunkSink = std::function<bool(StreamPiece piece)>;
// An adapter's reading of its stream: content chunks go to `emit`, the
// terminal chunk is returned. `cancel` is the task's cancel signal, tested
// without waiting.
using StreamDecoder =
    std::function<StreamChunk(platform::BodyReader& body, const std::stop_token& cancel, const ChunkSink& emit)>;

StreamChunk EndChunk(std::string finishReason, std::int64_t inputTokens = 0, std::int64_t outputTokens = 0);
StreamChunk CancelChunk();
StreamChunk ErrorChunk(platform::Error err);

// Starts the reader thread of one stream and returns the consumer's handle.
// `exchange` is the context `response` was fetched under; the handle ends it
// when it is destroyed, which aborts a read in progress, and then joins the
// thread.
std::unique_ptr<ChunkStream> StartReader(platform::CancelableContext exchange,
                                         std::unique_ptr<platform::HTTPResponse> response,
                                         std::stop_token cancel, StreamDecoder decode);

}  // namespace orvane::adapter
