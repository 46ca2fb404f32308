// The relay of one backend stream to the client as server-sent events: an
// event per piece (text, reasoning or tool-call deltas), then the closing
// event with the finish reason and usage, then "data: [DONE]". A coroutine on
// the request's loop, the only writer to the client: it asks the backend
// stream for the next chunk only once the last event was sent, so a slow
// client holds the backend read back.
#pragma once

#include <chrono>
#include <cstdint>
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
};

struct StreamResult {
  std::int64_t InputTokens = 0;
  std::int64_t OutputTokens = 0;
  std::string Text;  // every text piece relayed, joined in order
  // The tool calls relayed, each whole ({"id","type","function":{"name",
  // "arguments"}}, argument pieces joined), or null.
  api::JsonValue ToolCalls;
  platform::Error Error;  // set when the stream ended with an error chunk
  bool Wrote = false;     // an event reached the writer (the status is sent)
  // When the backend's first piece arrived, to be relayed at once: the
  // stream's time to first token. Unset when nothing came.
  std::optional<std::chrono::steady_clock::time_point> FirstEventAt;
};

// Reads `chunks` to its terminal chunk (or its end) and relays it. The first
// event's delta also carries "role": "assistant", as OpenAI's streams do. On an error
// chunk after something was written, one event
//   data: {"error":{"code":"MODEL_UNAVAILABLE","message":<text>,"type":"server_error"}}
// ends the stream, with no closing event and no "data: [DONE]", so clients
// cannot take a cut answer for a whole one; on an error chunk before anything
// was written, nothing is written (the caller still owns the status). Token
// counts are 0 unless the stream ended with an end chunk; negative counts
// become 0. Event keys are in ascending byte order at every level. The three
// arguments must outlive the relay.
platform::Awaitable<StreamResult> StreamChatCompletion(SSEWriter& sse, adapter::ChunkStream& chunks,
                                                       const StreamEventInfo& info);

}  // namespace orvane::handler
