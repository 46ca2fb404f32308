// The relay of one backend stream to the client as server-sent events: a text
// event per piece, then the closing event with the finish reason and usage,
// then "data: [DONE]". Runs on the request's own thread, the only writer to the
// client.
#pragma once

#include <cstdint>
#include <string>

#include "internal/platform/error.h"

namespace orvane::adapter {
class ChunkStream;
}

namespace orvane::handler {

class SSEWriter;

struct StreamResult {
  std::int64_t InputTokens = 0;
  std::int64_t OutputTokens = 0;
  std::string Text;  // every piece relayed, joined in order
  platform::Error Error;  // set when the stream ended with an error chunk
};

// Reads `chunks` to its terminal chunk (or its end) and relays it. On an error
// chunk nothing more is written: no closing event, no "data: [DONE]". Token
// counts are 0 unless the stream ended with an end chunk; negative counts
// become 0.
StreamResult StreamChatCompletion(SSEWriter& sse, adapter::ChunkStream& chunks, const std::string& requestID,
                                  const std::string& model);

}  // namespace orvane::handler
