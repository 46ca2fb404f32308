// Decoding a backend's stream body as it arrives, without reading it: the
// framers that cut pushed bytes into lines or JSON values, and the parser
// interface each adapter implements over them. Whoever receives the body (a
// reader thread, an event loop) feeds it in whatever pieces it got; what a
// parser emits and the terminal chunk it ends with do not depend on where the
// body was split.
//
// A framer keeps only the start of a line or value whose end has not arrived:
// complete ones are handed out as views of the fed bytes themselves. That
// buffer starts at 4 KiB (every open stream holds one) and doubles only when
// the unfinished line or value fills it, up to 1 MiB.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "internal/adapter/adapter.h"
#include "internal/adapter/json_fields.h"
#include "internal/platform/error.h"

namespace orvane::adapter {

// LineSplitter cuts a body into lines. Lines end at "\n"; one "\r" before it
// is dropped; a last line without "\n" still counts once the body ended. A
// line and its "\n" may take at most 1 MiB.
//
// Use: Feed the next bytes, then call Next until it gives nullopt; at the end
// of the body call End, then Next until nullopt again.
//
// Not thread-safe; belongs to one stream.
class LineSplitter {
 public:
  static constexpr std::size_t kInitialBuffer = 4 * 1024;
  static constexpr std::size_t kMaxLine = 1024 * 1024;

  // The next bytes of the body. They must stay valid until Next has given
  // nullopt or an error: lines that lie within them are not copied.
  void Feed(std::string_view bytes) { input_ = bytes; }
  // The body ended: Next hands out a last line without "\n".
  void End() { ended_ = true; }
  // The next complete line, valid until the next call of Next or Feed;
  // nullopt when it needs more bytes (or, after End, when none is left).
  // Fails with "line exceeds 1048576 bytes" once that many bytes are held
  // without a "\n" among them; after that it gives only that error.
  platform::Result<std::optional<std::string_view>> Next();

  // The bytes held for an unfinished line: for checking that the buffer
  // stays small.
  std::size_t BufferCapacity() const { return partial_.capacity(); }

 private:
  std::string_view input_;   // fed bytes not looked at yet
  std::string partial_;      // a line whose "\n" has not arrived yet
  bool partialOut_ = false;  // partial_ was handed out: clear it first
  bool ended_ = false;
  bool tooLong_ = false;
};

// ValueSplitter cuts a body into JSON values separated by any whitespace: one
// per line as servers usually write them, but a value may span lines and
// several may share one. A value is only framed here (the caller parses it)
// and may take at most 1 MiB.
//
// Used as LineSplitter is. Not thread-safe; belongs to one stream.
class ValueSplitter {
 public:
  static constexpr std::size_t kInitialBuffer = 4 * 1024;
  static constexpr std::size_t kMaxValue = 1024 * 1024;

  // The next bytes of the body, valid until Next has given nullopt or an
  // error.
  void Feed(std::string_view bytes) { input_ = bytes; }
  // The body ended: a value still open is finished or refused.
  void End() { ended_ = true; }
  // The text of the next value, valid until the next call of Next or Feed;
  // nullopt when it needs more bytes (or, after End, when the body ended
  // cleanly between values). Fails with "value exceeds 1048576 bytes" once
  // that many bytes of one value are held without its end, or after End with
  // "unexpected EOF" for a value cut off; after that it gives only that error.
  platform::Result<std::optional<std::string_view>> Next();

  std::size_t BufferCapacity() const { return partial_.capacity(); }

 private:
  std::string_view input_;
  std::string partial_;  // the bytes so far of a value that began in an earlier Feed
  bool partialOut_ = false;
  ValueFramer framer_;  // over the value being framed, from its first byte
  bool ended_ = false;
  std::optional<platform::Error> failed_;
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
// consumer abandoned the stream, after which the parser emits nothing more
// and ends as cancelled.
using ChunkSink = std::function<bool(StreamPiece piece)>;

// StreamParser is one stream's decoder, fed the backend body as it arrives.
// Content goes to the parser's sink as soon as a whole event is in; the one
// terminal chunk comes from End. The task's cancel signal is tested, without
// waiting, at each event. Each adapter makes its own (NewVLLMStreamParser,
// NewOllamaStreamParser).
//
// Not thread-safe; owned by the one stream it decodes.
class StreamParser {
 public:
  virtual ~StreamParser() = default;

  // Decodes the next bytes of the body. Returns false once the stream has
  // reached its terminal chunk: the caller stops reading the body and takes
  // the chunk from End. Feeding more after that does nothing.
  virtual bool Feed(std::string_view bytes) = 0;
  // The terminal chunk: the one Feed reached, or else the one the body gives
  // by ending here, cleanly (`bodyError` ok) or with a read error. Later
  // calls return the same chunk.
  virtual StreamChunk End(platform::Error bodyError) = 0;
};

StreamChunk EndChunk(std::string finishReason, std::int64_t inputTokens = 0, std::int64_t outputTokens = 0);
StreamChunk CancelChunk();
StreamChunk ErrorChunk(platform::Error err);

}  // namespace orvane::adapter
