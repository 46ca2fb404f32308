// The relay of one backend stream to the client as server-sent events: an
// event per piece (text, reasoning or tool-call deltas), then the closing
// event with the finish reason and usage, then "data: [DONE]". A coroutine on
// the request's loop, the only writer to the client: it asks the backend
// stream for the next chunk only once the last event was sent, so a slow
// client holds the backend read back.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "internal/platform/awaitable.h"
#include "internal/platform/error.h"
#include "pkg/api/types.h"

namespace orvane::adapter {
class ChunkStream;
}

namespace orvane::handler {

class SSEWriter;

// What every event of one stream carries besides its piece.
struct StreamEventInfo {
  std::string RequestID;  // the events' "id"
  std::string Model;      // the logical model the client named
  std::int64_t Created = 0;  // Unix seconds, the same in every event
  // The client asked for stream_options.include_usage: one more event with
  // empty "choices" and the usage comes before "data: [DONE]".
  bool IncludeUsage = false;
  // The stream comes from an overload fallback's target, not the model the
  // client named: the closing event says so with "degraded": true, as a
  // fallback's single answer does.
  bool Degraded = false;
};

// The time limits of one relay, on the steady clock. Each wait for a chunk
// is a loop timer raced with the backend read; nothing here needs a thread.
struct StreamLimits {
  using TimePoint = std::chrono::steady_clock::time_point;
  // A ": keep-alive" comment goes out whenever nothing was written for this
  // long while a chunk is awaited; zero: never.
  std::chrono::milliseconds KeepAlive{0};
  // The first piece must have come by then; unset: no limit.
  std::optional<TimePoint> FirstTokenBy;
  // The longest wait for each chunk after the first piece; zero: no limit.
  std::chrono::milliseconds Idle{0};
  // The whole exchange ends by then; unset: no limit.
  std::optional<TimePoint> EndBy;
  // Ends the backend exchange, so that the chunk being read comes soon (as
  // an error chunk or the end). Called once when a limit passes; required
  // when any limit is set.
  std::function<void()> Abandon;

  // The limit that ends the wait for a chunk asked for at `askedAt`: its
  // moment, its error code and text. Unset when no limit applies.
  struct Passing {
    TimePoint At;
    const char* Code;  // CodeFirstTokenTimeout or CodeInferenceTimeout
    const char* Message;
  };
  std::optional<Passing> NextLimit(bool pieceCame, TimePoint askedAt) const;
};

struct StreamResult {
  std::int64_t InputTokens = 0;
  std::int64_t OutputTokens = 0;
  std::string Text;  // every text piece relayed, joined in order
  // The tool calls relayed, each whole ({"id","type","function":{"name",
  // "arguments"}}, argument pieces joined), or null.
  api::JsonValue ToolCalls;
  // Set when the stream ended with an error chunk or a passed limit; then
  // Code is the error code it was (or, with nothing written, is to be)
  // answered with: "MODEL_UNAVAILABLE", or the code of the limit.
  platform::Error Error;
  const char* Code = nullptr;
  bool TimedOut = false;  // a limit of StreamLimits ended the stream
  // When the backend's first piece arrived, to be relayed at once: the
  // stream's time to first token. Unset when nothing came.
  std::optional<std::chrono::steady_clock::time_point> FirstEventAt;
};

// Reads `chunks` to its terminal chunk (or its end) and relays it. The first
// event's delta also carries "role": "assistant", as OpenAI's streams do. On an error
// chunk after something was written (sse.Wrote()), one event
//   data: {"error":{"code":"MODEL_UNAVAILABLE","message":<text>,"type":"server_error"}}
// ends the stream, with no closing event and no "data: [DONE]", so clients
// cannot take a cut answer for a whole one; on an error chunk before anything
// was written, nothing is written (the caller still owns the status). A
// passed limit abandons the exchange, waits for the chunk being read, and
// ends the stream the same way with the limit's code and text. Keep-alive
// comments count as written. Token counts are 0 unless the stream ended with
// an end chunk; negative counts become 0. Event keys are in ascending byte
// order at every level. How the stream ended goes into `result` (reset
// first). The references must outlive the relay: they are taken by
// reference, and the result filled rather than returned, because an open
// stream holds its frames for as long as it lasts. (`limits` has no default:
// g++ 12 destroys a default argument of a coroutine called inside co_await
// twice.)
platform::Awaitable<void> StreamChatCompletion(SSEWriter& sse, adapter::ChunkStream& chunks,
                                               const StreamEventInfo& info, const StreamLimits& limits,
                                               StreamResult& result);

}  // namespace orvane::handler
