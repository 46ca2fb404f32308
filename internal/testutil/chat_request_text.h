// A decoded chat request as one text, every field in it, for the test and
// the fuzz target that hold the quick request reader to the tree: two
// requests read the same exactly when their texts are equal.
//
// Header-only, stateless; safe from any thread.
#pragma once

#include <sstream>
#include <string>

#include "internal/platform/json.h"
#include "pkg/api/types.h"

namespace orvane::testutil {

// Flattens a request into labelled fields, the top-level ones and the generation options on the
// first line and then one line per message. Two lambdas render the values that may be missing:
// `json` writes a JSON value as its text, `opt` streams an optional. Both put "-" for a missing
// value, so an absent field reads differently from one sent as 0.
inline std::string DescribeChatRequest(const api::ChatRequest& r) {
  auto json = [](const api::JsonValue& v) {
    // A JSON string holding a dash marshals with its quotes, so it can't be mistaken for the bare
    // dash of a null.
    return v.IsNull() ? std::string("-") : platform::json::Marshal(v.Get()).value_or("(unwritable)");
  };
  auto opt = [](const auto& o) {
    std::ostringstream out;
    // 17 significant digits keep any two different doubles apart; at the stream's default of 6,
    // 0.1234567 and 0.1234568 would both print as 0.123457.
    out.precision(17);
    if (o) {
      out << *o;
    } else {
      out << "-";
    }
    return out.str();
  };
  std::ostringstream out;
  out << "model=" << r.Model << " stream=" << r.Stream << " session=" << r.SessionID << " idem=" << r.IdempotencyKey
      << " priority=" << r.Priority << " max_output=" << r.MaxOutputTokens << " policy=" << r.ContextPolicy;
  // Absent time-outs give "-", while a present struct of zeros gives "0/0/0/0".
  out << " timeouts=" << (r.Timeouts ? std::to_string(r.Timeouts->QueueMs) + "/" + std::to_string(r.Timeouts->FirstTokenMs) +
                                           "/" + std::to_string(r.Timeouts->InferenceMs) + "/" +
                                           std::to_string(r.Timeouts->TotalMs)
                                     : "-");
  out << " routing=" << (r.Routing ? std::to_string(r.Routing->LocalOnly) + std::to_string(r.Routing->AllowSmallerModel) : "-");
  out << " metadata=";
  for (const auto& [k, v] : r.Metadata) out << k << ":" << v << ",";
  out << " temperature=" << opt(r.Temperature) << " top_p=" << opt(r.TopP) << " max_tokens=" << r.MaxTokens << " max_completion=" << r.MaxCompletionTokens
      << " n=" << opt(r.N) << " stream_options=" << (r.StreamOptions ? std::to_string(r.StreamOptions->IncludeUsage) : "-");
  const api::GenerationOptions& o = r.Options;
  out << " stop=" << json(o.Stop) << " seed=" << opt(o.Seed) << " presence=" << opt(o.PresencePenalty)
      << " frequency=" << opt(o.FrequencyPenalty) << " logprobs=" << opt(o.Logprobs) << " top_logprobs=" << opt(o.TopLogprobs)
      << " user=" << o.User << " tools=" << json(o.Tools) << " tool_choice=" << json(o.ToolChoice)
      << " parallel=" << opt(o.ParallelToolCalls) << " format=" << json(o.ResponseFormat) << " top_k=" << opt(o.TopK)
      << " min_p=" << opt(o.MinP) << " repetition=" << opt(o.RepetitionPenalty);
  for (const api::Message& m : r.Messages) {
    out << "\n role=" << m.Role << " content=" << json(m.Content) << " name=" << m.Name
        << " tool_calls=" << json(m.ToolCalls) << " tool_call_id=" << m.ToolCallID;
  }
  return out.str();
}

}  // namespace orvane::testutil
