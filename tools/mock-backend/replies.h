// The bodies the stand-in backend answers with, in the OpenAI-compatible
// protocol and in Ollama's: chat answers whole or as stream values, embedding
// answers, and error bodies. What an answer says is decided once from the
// request and the behaviour (PlanReply), then written in either protocol.
//
// Pure functions; thread-safe. Only the backend's serving code includes this.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "internal/platform/error.h"
#include "tools/mock-backend/behaviour.h"

namespace orvane::mock {

struct ToolCall {
  std::string id;    // "call_mock_<i>"
  std::string name;
  nlohmann::ordered_json arguments;  // as Ollama sends them: tool_args parsed (its text when not JSON)
  std::string argumentsText;         // as OpenAI sends them: tool_args as given
};

struct Reply {
  std::string model;  // the request's model name, switches included
  std::vector<std::string> textPieces;       // the reply text, split for streaming
  std::vector<std::string> reasoningPieces;  // the reasoning text, likewise
  std::vector<ToolCall> toolCalls;           // when set, there is no text
  std::string finishReason;                  // OpenAI's; Ollama says "stop" for tool calls
  bool usage = true;
  std::int64_t promptTokens = 0;
  std::int64_t completionTokens = 0;
  bool logprobs = false;       // the OpenAI request asked for them
  bool includeUsage = false;   // stream_options.include_usage
  bool usageInFinish = false;  // behaviour usage_in_finish
};

// Tool calls when the behaviour asks for them and the last message is not a
// tool answer; the text reply otherwise.
Reply PlanReply(const nlohmann::json& request, const Behaviour& b);

nlohmann::ordered_json OpenAIAnswer(const Reply& r);
nlohmann::ordered_json OllamaAnswer(const Reply& r);

// A stream as values: `opening` before the pieces, `pieces` that carry
// reasoning, text or tool calls (the values fail_after and piece_delay_ms
// count), `closing` after them. OpenAI's "[DONE]" line is not among them.
struct StreamValues {
  std::vector<nlohmann::ordered_json> opening;
  std::vector<nlohmann::ordered_json> pieces;
  std::vector<nlohmann::ordered_json> closing;
};
StreamValues OpenAIStream(const Reply& r);
StreamValues OllamaStream(const Reply& r);

// Error bodies: an answer with a non-200 status, and a value inside a stream.
nlohmann::ordered_json ErrorBody(bool ollama, int status, const std::string& message);
nlohmann::ordered_json StreamErrorValue(bool ollama);

// An embedding request as both protocols send it: "input" one text or an
// array of texts, "dimensions" optional (default 8, at most 4096), and for
// OpenAI "encoding_format" absent or "float". Fails with the reason.
struct EmbeddingRequest {
  std::string model;
  std::vector<std::string> inputs;
  int dimensions = 8;
};
platform::Result<EmbeddingRequest> ReadEmbeddingRequest(const nlohmann::json& body, bool ollama);

// The vector of `text`: `dimensions` values k/256 with k in [-256, 256]
// derived from a hash of the text, so each is exact in float32.
std::vector<double> EmbeddingVector(std::string_view text, int dimensions);

nlohmann::ordered_json OpenAIEmbeddings(const EmbeddingRequest& req);
nlohmann::ordered_json OllamaEmbeddings(const EmbeddingRequest& req);

}  // namespace orvane::mock
