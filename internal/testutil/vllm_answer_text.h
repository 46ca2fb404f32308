// The vLLM readers' results as one line each, for the test and the fuzz
// target that hold the quick readers to the trees: two results are the same
// exactly when their lines are.
//
// Header-only, stateless; safe from any thread.
#pragma once

#include <string>

#include "internal/adapter/adapter.h"
#include "internal/adapter/vllm_answer.h"
#include "pkg/api/types.h"

namespace orvane::testutil {

inline std::string JsonOrDash(const api::JsonValue& v) { return v.IsNull() ? "-" : v.Get().dump(); }

inline std::string DescribeVLLMAnswer(const adapter::ChatResponse& r) {
  return "model=" + r.ActualModel + " content=" + r.Content + " reasoning=" + r.ReasoningContent +
         " finish=" + r.FinishReason + " in=" + std::to_string(r.InputTokens) +
         " out=" + std::to_string(r.OutputTokens) + " tools=" + JsonOrDash(r.ToolCalls) +
         " logprobs=" + JsonOrDash(r.Logprobs);
}

inline std::string DescribeVLLMEvent(const adapter::VLLMEvent& e) {
  std::string out = "error=" + e.backendError.value_or("-");
  if (e.choice) {
    out += " content=" + e.choice->content + " reasoning=" + e.choice->reasoning +
           " finish=" + e.choice->finishReason.value_or("-") + " tools=" + JsonOrDash(e.choice->toolCalls) +
           " logprobs=" + JsonOrDash(e.choice->logprobs);
  } else {
    out += " no choice";
  }
  return out + (e.usage.present ? " usage " + std::to_string(e.usage.prompt) + " " + std::to_string(e.usage.completion)
                                : " no usage");
}

}  // namespace orvane::testutil
