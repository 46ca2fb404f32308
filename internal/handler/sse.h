// SSEWriter writes one server-sent-event answer, sending each event as it is
// written so text reaches the client piece by piece. Each write is awaited
// until it reached the socket, so a client that reads slowly holds the stream
// back rather than letting output pile up in memory. A caller that already
// has its next event in hand may hold one back to go out with the next, so
// that events which arrived together leave in one write; what is held stays
// under kHoldLimit bytes, and every write other than a held WriteData sends
// it along. Used by the request's own coroutine on its loop only.
#pragma once

#include <memory>
#include <string_view>
#include <nlohmann/json_fwd.hpp>

#include "internal/platform/awaitable.h"
#include "internal/platform/error.h"
#include "internal/platform/http.h"

namespace orvane::handler {

class SSEWriter {
 public:
  // Writes "data: <compact JSON>\n\n" and resumes once it was sent. Fails
  // only when the value cannot be serialised: "marshal sse data: ..."; then
  // nothing is written. A departed client is not reported. `value` must stay
  // alive until the write resumes.
  platform::Awaitable<platform::Error> WriteChunk(const nlohmann::ordered_json& value);
  // When an event written by WriteData leaves: now, or with what is written
  // next (unless what is held reached kHoldLimit bytes). Only a caller that
  // will write again without waiting for anything may hold an event back.
  enum class Send { kNow, kWithNext };
  static constexpr std::size_t kHoldLimit = 16 * 1024;

  // Writes "data: <json>\n\n" for a value the caller already wrote as one
  // line of compact JSON, and resumes once it was sent (with kWithNext, at
  // once while it is held). `json` must stay alive until the write resumes.
  platform::Awaitable<void> WriteData(std::string_view json, Send send = Send::kNow);
  // Sends what is held, if anything, and resumes once it was sent.
  platform::Awaitable<void> SendHeld();
  // Writes "data: [DONE]\n\n" and resumes once it was sent.
  platform::Awaitable<void> WriteDone();
  // Writes the comment line ": <text>\n" and a blank line, which clients skip
  // by the event-stream rules, and resumes once it was sent: the bytes that
  // keep an idle stream's connection open through proxies.
  platform::Awaitable<void> WriteComment(std::string_view text);

  // Whether anything (an event or a comment) was written. Once it was, the
  // status is on its way: a failure can only end the stream, never be
  // answered as a JSON error, nor by another model.
  bool Wrote() const { return wrote_; }

 private:
  friend std::unique_ptr<SSEWriter> NewSSEWriter(platform::ResponseWriter& w);
  explicit SSEWriter(platform::ResponseWriter& w) : w_(w) {}

  // Sends what was written; a departed client shows up elsewhere.
  platform::Awaitable<platform::Error> flush();

  platform::ResponseWriter& w_;  // outlives the writer
  bool wrote_ = false;
  std::size_t held_ = 0;  // bytes written and not yet sent
};

// Null when `w` cannot flush (then no header is touched); otherwise sets the
// four event-stream headers and returns the writer. The status (200) goes out
// with the first event.
std::unique_ptr<SSEWriter> NewSSEWriter(platform::ResponseWriter& w);

}  // namespace orvane::handler
