#include "internal/handler/stream.h"

#include <algorithm>
#include <nlohmann/json.hpp>

#include "internal/adapter/adapter.h"
#include "internal/handler/sse.h"
#include "pkg/api/codec.h"

namespace orvane::handler {
namespace {

// Keys are inserted in ascending byte order at every level: that order is the
// order on the wire.
nlohmann::ordered_json event(const std::string& requestID, const std::string& model, nlohmann::ordered_json delta,
                             nlohmann::ordered_json finishReason) {
  nlohmann::ordered_json choice;
  choice["delta"] = std::move(delta);
  choice["finish_reason"] = std::move(finishReason);
  choice["index"] = 0;
  nlohmann::ordered_json v;
  v["choices"] = nlohmann::ordered_json::array({std::move(choice)});
  v["id"] = requestID;
  v["model"] = model;
  v["object"] = "chat.completion.chunk";
  return v;
}

}  // namespace

StreamResult StreamChatCompletion(SSEWriter& sse, adapter::ChunkStream& chunks, const std::string& requestID,
                                  const std::string& model) {
  StreamResult result;
  while (auto chunk = chunks.Next()) {
    if (chunk->IsError()) {
      result.Error = chunk->Error;
      return result;
    }
    if (chunk->Done) {
      result.InputTokens = std::max<std::int64_t>(chunk->InputTokens, 0);
      result.OutputTokens = std::max<std::int64_t>(chunk->OutputTokens, 0);
      nlohmann::ordered_json closing =
          event(requestID, model, nlohmann::ordered_json::object(), chunk->FinishReason);
      if (result.InputTokens > 0 || result.OutputTokens > 0) {
        closing["usage"] = api::EncodeUsage(
            api::Usage{result.InputTokens, result.OutputTokens, result.InputTokens + result.OutputTokens});
      }
      (void)sse.WriteChunk(closing);
      sse.WriteDone();
      return result;
    }
    result.Text += chunk->Delta;
    nlohmann::ordered_json delta;
    delta["content"] = std::move(chunk->Delta);
    (void)sse.WriteChunk(event(requestID, model, std::move(delta), nullptr));
  }
  return result;
}

}  // namespace orvane::handler
