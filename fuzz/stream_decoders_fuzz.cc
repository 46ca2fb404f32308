// Fuzzes the two stream decoders (NewVLLMStreamParser, NewOllamaStreamParser)
// with a backend body that arrives in pieces: what a decoder emits, the
// terminal chunk it ends with and whether it saw the end before the body
// ended must not depend on where the body happened to be split.
//
// An input is two bytes of choices, then the body:
//   byte 0 % 3      the decoder: 0 OpenAI-compatible, 1 the same reading on
//                   to the trailing usage, 2 Ollama
//   byte 0 / 3 % 2  1: the body ends in a read error instead of its end
//   byte 0 / 6 % 8  0: the consumer reads to the end; 1 to 3: it abandons
//                   the stream on that piece; 4 to 7: the task is cancelled
//                   on piece 1 to 4
//   byte 1          seeds the sizes of the pieces
// The ASCII digits '0' to '5' are the six runs without abandon or cancel.
//
// Each body is fed to a parser three times, as a stream feeds it what each
// read of the body gave: whole, one byte at a time, and in pieces of 1 to 512
// bytes. Properties, besides running clean under the sanitizers (each piece
// fed is a copy that dies after Feed):
//   - the three runs emit the same pieces and end with the same terminal
//     chunk (generated tool-call ids masked), and stop feeding at the same
//     point: either before the body ended or at its end;
//   - every emitted piece carries something;
//   - the terminal chunk is either an end (with a finish reason and no
//     content) or an error;
//   - once Feed reported the end, more bytes are refused and emit nothing;
//   - nothing is emitted after the consumer abandoned the stream or the task
//     was cancelled, and an abandoned stream ends as cancelled;
//   - the body read as one whole answer and as one event's payload: wherever
//     the quick readers take it, the trees read the same from it.
#include <algorithm>
#include <cctype>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <memory>
#include <nlohmann/json.hpp>
#include <stop_token>
#include <string>
#include <string_view>

#include "fuzz/property.h"
#include "internal/adapter/ollama.h"
#include "internal/adapter/stream_parser.h"
#include "internal/adapter/vllm.h"
#include "internal/adapter/vllm_answer.h"
#include "internal/platform/json.h"
#include "internal/testutil/vllm_answer_text.h"

namespace orvane::fuzz {
namespace {

using adapter::StreamChunk;
using adapter::StreamPiece;

enum class Decoder { kVLLM, kVLLMTrailingUsage, kOllama };

struct Run {
  Decoder decoder = Decoder::kVLLM;
  bool failAtEnd = false;
  int abandonAt = 0;  // 1-based piece number; 0: never
  int cancelAt = 0;   // 1-based piece number; 0: never
};

Run runOf(std::uint8_t choice) {
  Run r;
  r.decoder = static_cast<Decoder>(choice % 3);
  r.failAtEnd = (choice / 3) % 2 == 1;
  const int consumer = (choice / 6) % 8;
  if (consumer >= 1 && consumer <= 3) r.abandonAt = consumer;
  if (consumer >= 4) r.cancelAt = consumer - 3;
  return r;
}

platform::Error readError() { return platform::Error::New("read tcp: connection reset by peer"); }

std::string jsonText(const std::string& text) {
  auto out = platform::json::Marshal(nlohmann::json(text));
  return out ? *out : "<" + out.error().message() + ">";
}

std::string toolCallsText(const api::JsonValue& calls) {
  if (calls.IsNull()) return "null";
  auto out = platform::json::Marshal(calls.Get());
  return out ? *out : "<" + out.error().message() + ">";
}

// Ollama's tool calls get ids made up as they are relayed: "call_" and 24
// hexadecimal digits. They read "call_*" here.
std::string maskGeneratedIDs(std::string text) {
  static constexpr std::string_view kPrefix = "call_";
  constexpr std::size_t kDigits = 24;
  std::size_t at = 0;
  while ((at = text.find(kPrefix, at)) != std::string::npos) {
    const std::size_t start = at + kPrefix.size();
    std::size_t n = 0;
    while (n < kDigits && start + n < text.size() && std::isxdigit(static_cast<unsigned char>(text[start + n]))) ++n;
    if (n == kDigits) text.replace(start, kDigits, "*");
    at = start;
  }
  return text;
}

// What one run made of a body: what was emitted and the terminal chunk, one
// line each; and whether it stopped before the body ended.
struct Decoded {
  std::string chunks;
  std::string stopped;
};

// Decodes `body` fed to the decoder's parser in pieces of `pieceSize()`
// bytes. Checks what holds for any single run.
template <class PieceSize>
Decoded decode(const Run& run, std::string_view body, PieceSize pieceSize) {
  std::stop_source cancel;
  std::string transcript;
  int pieces = 0;
  bool abandoned = false;
  const adapter::ChunkSink emit = [&](StreamPiece piece) {
    Require(!abandoned, "a piece was emitted after the consumer abandoned the stream");
    Require(!cancel.stop_requested(), "a piece was emitted after the task was cancelled");
    Require(!piece.Empty(), "an empty piece was emitted");
    ++pieces;
    transcript += "piece content " + jsonText(piece.Content) + " reasoning " + jsonText(piece.Reasoning) + " tools " +
                  toolCallsText(piece.ToolCalls) + "\n";
    if (pieces == run.cancelAt) cancel.request_stop();
    if (pieces == run.abandonAt) abandoned = true;
    return !abandoned;
  };

  std::unique_ptr<adapter::StreamParser> parser;
  switch (run.decoder) {
    case Decoder::kVLLM:
      parser = adapter::NewVLLMStreamParser(cancel.get_token(), emit, false);
      break;
    case Decoder::kVLLMTrailingUsage:
      parser = adapter::NewVLLMStreamParser(cancel.get_token(), emit, true);
      break;
    case Decoder::kOllama:
      parser = adapter::NewOllamaStreamParser(cancel.get_token(), emit);
      break;
  }
  std::string stopped = "fed to the end";
  while (!body.empty()) {
    const std::string piece(body.substr(0, std::min(body.size(), pieceSize())));
    body.remove_prefix(piece.size());
    if (!parser->Feed(piece)) {
      stopped = "stopped early";
      const int before = pieces;
      Require(!parser->Feed("data: {\"choices\":[{\"delta\":{\"content\":\"x\"}}]}\n{\"message\":{\"content\":\"x\"}}\n"),
              "a parser that reported its end took more bytes");
      Require(pieces == before, "a piece was emitted after the parser reported its end");
      break;
    }
  }
  const StreamChunk last = parser->End(run.failAtEnd ? readError() : platform::Error());

  const std::string ending = "end done " + std::to_string(last.Done) + " finish " + jsonText(last.FinishReason) +
                             " tokens " + std::to_string(last.InputTokens) + " " +
                             std::to_string(last.OutputTokens) + " error " + jsonText(last.Error.message());
  Require(last.Done != last.IsError(), "the returned chunk is not exactly one of an end and an error", ending);
  if (last.Done) {
    Require(!last.FinishReason.empty(), "an end chunk without a finish reason", ending);
    Require(last.Delta.empty() && last.ReasoningDelta.empty() && last.ToolCalls.IsNull(),
            "the terminal chunk carries content", ending);
  }
  if (abandoned) Require(last.Done && last.FinishReason == "cancelled", "an abandoned stream did not end as cancelled", ending);
  transcript += ending + "\n";
  if (run.decoder == Decoder::kOllama) transcript = maskGeneratedIDs(std::move(transcript));
  return {std::move(transcript), std::move(stopped)};
}

// Piece sizes from 1 to 64 bytes, now and then up to 512, from `seed`.
class PieceSizes {
 public:
  explicit PieceSizes(std::uint8_t seed) : state_(0x9e3779b9u * (seed + 1u)) {}
  std::size_t operator()() {
    state_ ^= state_ << 13;
    state_ ^= state_ >> 17;
    state_ ^= state_ << 5;
    return 1 + (state_ % 8 == 0 ? state_ % 512 : state_ % 64);
  }

 private:
  std::uint32_t state_;
};

void requireQuickReadersAgree(std::string_view text) {
  adapter::ChatResponse answer;
  if (adapter::detail::QuickDecodeVLLMAnswer(text, answer)) {
    auto tree = adapter::detail::DecodeVLLMAnswerTree(text);
    Require(tree.has_value(), "the quick answer reader took what the tree refuses", Printable(text));
    RequireEqual(testutil::DescribeVLLMAnswer(*tree), testutil::DescribeVLLMAnswer(answer), "the quick answer reader read another answer");
  }
  adapter::VLLMEvent event;
  if (adapter::detail::QuickDecodeVLLMEvent(text, event)) {
    auto tree = adapter::detail::DecodeVLLMEventTree(text);
    Require(tree.has_value(), "the quick event reader took what the tree refuses", Printable(text));
    RequireEqual(testutil::DescribeVLLMEvent(*tree), testutil::DescribeVLLMEvent(event), "the quick event reader read another event");
  }
}

}  // namespace
}  // namespace orvane::fuzz

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace orvane::fuzz;
  if (size < 2) return 0;
  const Run run = runOf(data[0]);
  const std::string_view body(reinterpret_cast<const char*>(data) + 2, size - 2);
  requireQuickReadersAgree(body);
  const Decoded whole = decode(run, body, [] { return std::numeric_limits<std::size_t>::max(); });
  const Decoded bytes = decode(run, body, [] { return std::size_t{1}; });
  RequireEqual(whole.chunks, bytes.chunks, "one byte per piece changed the stream");
  RequireEqual(whole.stopped, bytes.stopped, "one byte per piece changed where feeding stopped");
  const Decoded varying = decode(run, body, PieceSizes(data[1]));
  RequireEqual(whole.chunks, varying.chunks, "pieces of varying size changed the stream");
  RequireEqual(whole.stopped, varying.stopped, "pieces of varying size changed where feeding stopped");
  return 0;
}
