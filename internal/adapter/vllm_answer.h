// The readers of what an OpenAI-compatible server (vLLM) answers: a whole
// chat answer, and one event of a streamed answer.
//
// Each first tries a quick reader, which takes the usual document (one choice
// with its message or delta, the usage counts) straight from the text without
// building its tree, and gives up on anything it does not take with
// certainty: text the JSON reader would not take, more than one choice, tool
// calls, logprobs, an error member, a member of a wrong type or given twice.
// The text is then read as a tree, whose results and error texts stand, so
// the quick reader only ever saves time. Reading the answer as a tree was
// the largest part of a plain request's cost in the gateway's own code.
//
// Pure functions; thread-safe.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "internal/adapter/adapter.h"
#include "internal/platform/error.h"
#include "pkg/api/types.h"

namespace orvane::adapter {

// The members of one choice: "index", the message (or delta) with "role",
// "content", "tool_calls" and the reasoning, "logprobs" and "finish_reason".
struct VLLMChoice {
  std::string content;
  std::string reasoning;
  api::JsonValue toolCalls;
  api::JsonValue logprobs;
  std::optional<std::string> finishReason;
};

struct VLLMUsage {
  std::int64_t prompt = 0;
  std::int64_t completion = 0;
  bool present = false;
};

// One event of a stream, as far as the stream reader uses it.
struct VLLMEvent {
  std::optional<std::string> backendError;  // an in-band error event
  std::optional<VLLMChoice> choice;         // the first choice, if any
  VLLMUsage usage;
};

// A whole answer: the first value of `text` (what follows it is not read).
platform::Result<ChatResponse> DecodeVLLMAnswer(std::string_view text);
// One event: the whole payload of its "data: " line.
platform::Result<VLLMEvent> DecodeVLLMEvent(std::string_view payload);
// The "usage" member of an answer or event (every count must be an integer).
platform::Result<VLLMUsage> ReadVLLMUsage(const nlohmann::json& doc);

namespace detail {
// Each reader's two halves, for the test that holds the quick ones to the
// trees' results. A quick reader returns false when it gives up.
bool QuickDecodeVLLMAnswer(std::string_view text, ChatResponse& out);
platform::Result<ChatResponse> DecodeVLLMAnswerTree(std::string_view text);
bool QuickDecodeVLLMEvent(std::string_view payload, VLLMEvent& out);
platform::Result<VLLMEvent> DecodeVLLMEventTree(std::string_view payload);
}  // namespace detail

}  // namespace orvane::adapter
