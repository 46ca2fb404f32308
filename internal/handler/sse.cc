#include "internal/handler/sse.h"

#include <nlohmann/json.hpp>

#include "internal/platform/json.h"

namespace orvane::handler {

std::unique_ptr<SSEWriter> NewSSEWriter(platform::ResponseWriter& w) {
  if (!w.CanFlush()) return nullptr;
  platform::Headers& h = w.Header();
  h.Set("Content-Type", "text/event-stream");
  h.Set("Cache-Control", "no-cache");
  h.Set("Connection", "keep-alive");
  h.Set("X-Accel-Buffering", "no");
  return std::unique_ptr<SSEWriter>(new SSEWriter(w));
}

platform::Awaitable<platform::Error> SSEWriter::WriteChunk(const nlohmann::ordered_json& value) {
  auto data = platform::json::Marshal(value);
  if (!data) co_return data.error().Wrap("marshal sse data");
  co_await WriteData(*data);
  co_return platform::Error();
}

platform::Awaitable<void> SSEWriter::WriteData(std::string_view json, Send send) {
  // Writes append to the body and the flush sends them together, so the event need
  // not be copied into one more string first. A departed client shows up in
  // the caller's own bookkeeping (the request's context ends); the stream
  // protocol has nothing to report here.
  wrote_ = true;
  (void)w_.Write("data: ");
  (void)w_.Write(json);
  (void)w_.Write("\n\n");
  held_ += json.size() + 8;
  if (send == Send::kWithNext && held_ < kHoldLimit) co_return;
  (void)co_await flush();
}

platform::Awaitable<void> SSEWriter::SendHeld() {
  if (held_ > 0) (void)co_await flush();
}

platform::Awaitable<void> SSEWriter::WriteDone() {
  wrote_ = true;
  (void)w_.Write("data: [DONE]\n\n");
  (void)co_await flush();
}

platform::Awaitable<void> SSEWriter::WriteComment(std::string_view text) {
  wrote_ = true;
  (void)w_.Write(": ");
  (void)w_.Write(text);
  (void)w_.Write("\n\n");
  (void)co_await flush();
}

platform::Awaitable<platform::Error> SSEWriter::flush() {
  held_ = 0;
  return w_.FlushAsync();
}

}  // namespace orvane::handler
