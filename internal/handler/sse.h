// SSEWriter writes one server-sent-event answer, flushing each event as it is
// written so text reaches the client piece by piece. Used by the request's own
// thread only.
#pragma once

#include <memory>
#include <nlohmann/json_fwd.hpp>

#include "internal/platform/error.h"
#include "internal/platform/http.h"

namespace orvane::handler {

class SSEWriter {
 public:
  // Writes "data: <compact JSON>\n\n" and flushes. Fails only when the value
  // cannot be serialised: "marshal sse data: ..."; then nothing is written.
  // A departed client is not reported.
  platform::Error WriteChunk(const nlohmann::ordered_json& value);
  // Writes "data: [DONE]\n\n" and flushes.
  void WriteDone();

 private:
  friend std::unique_ptr<SSEWriter> NewSSEWriter(platform::ResponseWriter& w);
  explicit SSEWriter(platform::ResponseWriter& w) : w_(w) {}

  platform::ResponseWriter& w_;  // outlives the writer
};

// Null when `w` cannot flush (then no header is touched); otherwise sets the
// four event-stream headers and returns the writer. The status (200) goes out
// with the first event.
std::unique_ptr<SSEWriter> NewSSEWriter(platform::ResponseWriter& w);

}  // namespace orvane::handler
