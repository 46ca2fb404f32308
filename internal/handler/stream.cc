#include "internal/handler/stream.h"

#include <algorithm>
#include <map>
#include <nlohmann/json.hpp>

#include "internal/adapter/adapter.h"
#include "internal/handler/errors.h"
#include "internal/handler/sse.h"
#include "internal/platform/json_writer.h"
#include "pkg/api/codec.h"

namespace orvane::handler {
namespace {

using OJson = nlohmann::ordered_json;

// Events are written straight to text, as the gateway's answers are: a tree
// per event cost more than the rest of the relay. Members go out in
// ascending byte order at every level, the order clients have always seen.
// Only the closing event may say the stream is degraded.
//
// The members every event has around its choices (written by `choices`):
// "choices", "created", "degraded", "id", "model", "object", and "usage"
// when `usage` is given. Empty when the writer refused a value (a number
// that is not finite), which is then not sent.
template <class Choices>
std::string eventText(const StreamEventInfo& info, bool closing, const api::Usage* usage, Choices&& choices) {
  std::string out;
  out.reserve(256);  // a usual event, in one allocation
  platform::json::Writer w(out);
  w.BeginObject().Key("choices");
  choices(w);
  w.Member("created", info.Created);
  if (closing && info.Degraded) w.Member("degraded", true);
  w.Member("id", info.RequestID).Member("model", info.Model).Member("object", "chat.completion.chunk");
  // The usage object with its keys in byte order: OpenAI's names beside the
  // gateway's own.
  if (usage != nullptr) w.Key("usage").Value(nlohmann::json(api::EncodeUsage(*usage)));
  w.EndObject();
  if (!w.status().ok()) out.clear();
  return out;
}

// The one choice of a piece or the closing event: its delta (written by
// `delta` inside the object), its finish reason (null for a piece) and index 0.
template <class Delta>
void oneChoice(platform::json::Writer& w, const std::string* finishReason, Delta&& delta) {
  w.BeginArray().BeginObject().Key("delta").BeginObject();
  delta(w);
  w.EndObject().Key("finish_reason");
  if (finishReason != nullptr) {
    w.String(*finishReason);
  } else {
    w.Null();
  }
  w.Member("index", 0).EndObject().EndArray();
}

// Joins tool-call deltas into whole calls: a call's first piece names it, the
// pieces after it carry more argument text; each is known by its "index".
class ToolCallJoiner {
 public:
  void Add(const api::JsonValue& deltas) {
    for (const OJson& d : deltas.Get()) {
      if (!d.is_object()) continue;
      const std::int64_t index = d.contains("index") && d["index"].is_number_integer() ? d["index"].get<std::int64_t>()
                                                                                       : static_cast<std::int64_t>(calls_.size());
      Call& call = calls_[index];
      if (d.contains("id") && d["id"].is_string()) call.id = d["id"].get<std::string>();
      if (d.contains("type") && d["type"].is_string()) call.type = d["type"].get<std::string>();
      if (d.contains("function") && d["function"].is_object()) {
        const OJson& fn = d["function"];
        if (fn.contains("name") && fn["name"].is_string()) call.name += fn["name"].get<std::string>();
        if (fn.contains("arguments") && fn["arguments"].is_string()) call.arguments += fn["arguments"].get<std::string>();
      }
    }
  }

  api::JsonValue Calls() const {
    if (calls_.empty()) return api::JsonValue();
    OJson out = OJson::array();
    for (const auto& [index, call] : calls_) {
      OJson fn;
      fn["name"] = call.name;
      fn["arguments"] = call.arguments;
      OJson c;
      c["id"] = call.id;
      c["type"] = call.type.empty() ? "function" : call.type;
      c["function"] = std::move(fn);
      out.push_back(std::move(c));
    }
    return api::JsonValue(std::move(out));
  }

 private:
  struct Call {
    std::string id, type, name, arguments;
  };
  std::map<std::int64_t, Call> calls_;
};

}  // namespace

std::optional<StreamLimits::Passing> StreamLimits::NextLimit(bool pieceCame, TimePoint askedAt) const {
  std::optional<Passing> limit;
  if (!pieceCame && FirstTokenBy) limit = Passing{*FirstTokenBy, CodeFirstTokenTimeout, "first token timeout"};
  if (pieceCame && Idle.count() > 0) limit = Passing{askedAt + Idle, CodeInferenceTimeout, "stream idle timeout"};
  if (EndBy && (!limit || *EndBy < limit->At)) limit = Passing{*EndBy, CodeInferenceTimeout, "inference timeout"};
  return limit;
}

namespace {

// The next chunk of `chunks`, awaited under `limits`: while it is read, a
// keep-alive comment goes out whenever nothing was written for the keep-alive
// period (`lastWrite` is when something last was); once a limit passes, the
// exchange is abandoned and, after the read ended, an error chunk naming the
// limit is put in `next` instead of what it read (`timedOut` then names it).
// The chunk is put in the caller's slot rather than returned, and read in
// one place for every path: an open stream holds these frames for as long as
// it waits, and each awaited or returned chunk would take room of its own.
platform::Awaitable<void> nextUnderLimits(SSEWriter& sse, adapter::ChunkStream& chunks, const StreamLimits& limits,
                                          bool pieceCame, StreamLimits::TimePoint& lastWrite,
                                          std::optional<StreamLimits::Passing>& timedOut,
                                          std::optional<adapter::StreamChunk>& next) {
  const bool keepAlive = limits.KeepAlive.count() > 0;
  const auto limit = limits.NextLimit(pieceCame, std::chrono::steady_clock::now());
  bool expired = false;
  // With nothing to wait beside it, the read is the plain one.
  while (keepAlive || limit) {
    auto wakeAt = limit ? limit->At : StreamLimits::TimePoint::max();
    if (keepAlive) wakeAt = std::min(wakeAt, lastWrite + limits.KeepAlive);
    const bool ready = co_await chunks.WaitUntil(wakeAt);
    if (ready) break;
    const auto now = std::chrono::steady_clock::now();
    if (limit && now >= limit->At) {
      timedOut = limit;
      expired = true;
      if (limits.Abandon) limits.Abandon();
      break;
    }
    if (keepAlive && now >= lastWrite + limits.KeepAlive) {
      co_await sse.WriteComment("keep-alive");
      lastWrite = std::chrono::steady_clock::now();
    }
  }
  next = co_await chunks.Next();
  if (expired) {
    // A read the stream may have had under way refers to it: it had to end
    // before the caller may let the stream go. What it read is of no use now.
    next.emplace();
    next->Error = platform::Error::WithKind(platform::ErrorKind::kDeadlineExceeded, timedOut->Message);
  }
}

}  // namespace

platform::Awaitable<void> StreamChatCompletion(SSEWriter& sse, adapter::ChunkStream& chunks,
                                               const StreamEventInfo& info, const StreamLimits& limits,
                                               StreamResult& result) {
  result = StreamResult{};
  ToolCallJoiner toolCalls;
  auto finish = [&] { result.ToolCalls = toolCalls.Calls(); };
  // The stream was accepted just now: keep-alive counts from here.
  auto lastWrite = std::chrono::steady_clock::now();
  std::optional<StreamLimits::Passing> timedOut;
  // An event's text, sent unless it is empty (see eventText). `send` says
  // whether it may wait for the next event: events that came from the
  // backend together leave in one write, and each write costs the client's
  // connection a system call and a packet. Whatever waits goes out before
  // the relay waits for the backend.
  using Send = SSEWriter::Send;
  auto write = [&](const std::string& text, Send send) -> platform::Awaitable<void> {
    if (text.empty()) {
      if (send == Send::kNow) co_await sse.SendHeld();
      co_return;
    }
    co_await sse.WriteData(text, send);
    lastWrite = std::chrono::steady_clock::now();
  };
  for (;;) {
    // A statement of its own: g++ 12 miscompiles some co_await in a loop's condition.
    std::optional<adapter::StreamChunk> chunk;
    co_await nextUnderLimits(sse, chunks, limits, result.FirstEventAt.has_value(), lastWrite, timedOut, chunk);
    if (!chunk) break;
    if (chunk->IsError()) {
      result.Error = chunk->Error;
      result.Code = timedOut ? timedOut->Code : CodeModelUnavailable;
      result.TimedOut = timedOut.has_value();
      if (sse.Wrote()) {
        // A local of its own: g++ 12 frees a temporary built inside co_await twice.
        const OJson failure = api::EncodeErrorResponse(
            api::ErrorResponse{api::ErrorBody{result.Code, chunk->Error.message(), "", TypeForCode(result.Code)}});
        (void)co_await sse.WriteChunk(failure);
      }
      finish();
      co_return;
    }
    const bool first = !result.FirstEventAt;
    if (first) result.FirstEventAt = std::chrono::steady_clock::now();
    if (chunk->Done) {
      result.InputTokens = std::max<std::int64_t>(chunk->InputTokens, 0);
      result.OutputTokens = std::max<std::int64_t>(chunk->OutputTokens, 0);
      const api::Usage usage{result.InputTokens, result.OutputTokens, result.InputTokens + result.OutputTokens};
      const bool counted = result.InputTokens > 0 || result.OutputTokens > 0;
      const std::string closing =
          eventText(info, true, counted ? &usage : nullptr, [&](platform::json::Writer& w) {
            oneChoice(w, &chunk->FinishReason, [first](platform::json::Writer& d) {
              if (first) d.Member("role", "assistant");
            });
          });
      // The closing events go out with "[DONE]".
      co_await write(closing, Send::kWithNext);
      if (info.IncludeUsage) {
        const std::string usageEvent = eventText(info, false, &usage, [](platform::json::Writer& w) {
          w.BeginArray().EndArray();
        });
        co_await write(usageEvent, Send::kWithNext);
      }
      co_await sse.WriteDone();
      finish();
      co_return;
    }
    if (!chunk->ToolCalls.IsNull()) toolCalls.Add(chunk->ToolCalls);
    result.Text += chunk->Delta;
    const std::string piece = eventText(info, false, nullptr, [&](platform::json::Writer& w) {
      oneChoice(w, nullptr, [&](platform::json::Writer& d) {
        if (!chunk->Delta.empty()) d.Member("content", chunk->Delta);
        if (!chunk->ReasoningDelta.empty()) d.Member("reasoning_content", chunk->ReasoningDelta);
        // The first event names the author, as OpenAI's streams do: clients
        // that rebuild the whole message from the deltas need it.
        if (first) d.Member("role", "assistant");
        // Keys in byte order, as a plain value keeps them.
        if (!chunk->ToolCalls.IsNull()) d.Key("tool_calls").Value(nlohmann::json(chunk->ToolCalls.Get()));
      });
    });
    // The first event always goes out at once, before the next is even
    // decoded (Ready may decode it): the time to the first token is what a
    // client waits for most.
    co_await write(piece, !first && chunks.Ready() ? Send::kWithNext : Send::kNow);
  }
  finish();
}

}  // namespace orvane::handler
