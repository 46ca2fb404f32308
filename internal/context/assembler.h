// Assembler joins a session's stored history with a request's new messages
// and, when their estimated size exceeds the room the model leaves for input,
// cuts the list down by one of three policies:
//   "full"               system messages, then the oldest messages that fit;
//   "recent_only"        the newest messages that fit, the newest always kept;
//   "summary_and_recent" (any other name) system messages moved first, one
//                        system note standing in for the dropped messages (a
//                        model-written summary when a summarizer is set), then
//                        the newest non-system messages that fit.
// An assistant message that calls tools and the "tool" messages answering it
// are kept or dropped together, as one message would be. A result may still
// exceed the budget: kept system messages and the always kept newest message
// (or group) are never dropped; the backend then refuses the request.
//
// Built per request by the chat intake and used from that request's thread
// only; not synchronised.
#pragma once

#include <cstdint>
#include <memory>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/config/config.h"
#include "internal/context/summarizer.h"
#include "internal/context/token_estimator.h"
#include "pkg/api/types.h"

namespace orvane::context {

inline constexpr std::string_view PolicyFull = "full";
inline constexpr std::string_view PolicyRecentOnly = "recent_only";
inline constexpr std::string_view PolicySummaryAndRecent = "summary_and_recent";

struct AssembleResult {
  std::vector<api::Message> Messages;  // what is sent to the backend
  std::int64_t InputTokens = 0;        // the estimate of Messages, see Assemble
  bool Trimmed = false;
  // Input messages minus returned messages; an inserted note counts as kept.
  std::int64_t TrimmedCount = 0;
};

class Assembler {
 public:
  Assembler(TokenEstimator estimator, config::ContextConfig cfg)
      : estimator_(estimator), cfg_(std::move(cfg)) {}

  // Summaries of dropped messages under "summary_and_recent" come from `s`.
  void SetSummarizer(std::unique_ptr<Summarizer> s) { summarizer_ = std::move(s); }

  // Fits `history` followed by `newMessages` into
  //   (contextWindow - maxOutputTokens, or contextWindow / 2 when that is
  //    negative) * (1 - safety_margin_ratio), truncated,
  // by `policy` (exact, case-sensitive name; unknown names mean
  // "summary_and_recent"). A list that fits comes back whole and untrimmed.
  // Under "summary_and_recent" InputTokens includes a flat 50 for the note,
  // whether or not one was inserted. Never fails; may block for the
  // summarizer's time-out. The inputs are not modified.
  AssembleResult Assemble(const std::vector<api::Message>& history,
                          const std::vector<api::Message>& newMessages, std::int64_t contextWindow,
                          std::int64_t maxOutputTokens, std::string_view policy) const;

 private:
  struct trimResult {
    std::vector<api::Message> messages;
    std::int64_t tokens = 0;
  };

  // Role, the text of the content (text parts for a list of parts), tool
  // calls' names and arguments, plus 4.
  std::int64_t estimateMsgTokens(const api::Message& msg) const;
  std::int64_t estimateRange(const std::vector<api::Message>& messages, std::size_t first, std::size_t last) const;
  std::int64_t estimateAllTokens(const std::vector<api::Message>& messages) const;

  trimResult applyPolicy(const std::vector<api::Message>& messages, std::int64_t budget,
                         std::string_view policy) const;
  trimResult trimRecentOnly(const std::vector<api::Message>& messages, std::int64_t budget) const;
  trimResult trimSummaryAndRecent(const std::vector<api::Message>& messages, std::int64_t budget) const;
  trimResult trimFull(const std::vector<api::Message>& messages, std::int64_t budget) const;

  const TokenEstimator estimator_;
  const config::ContextConfig cfg_;  // only safety_margin_ratio is read
  std::unique_ptr<Summarizer> summarizer_;  // may be null
};

// An assembler over `cfg` with a three-characters-per-token estimator and no
// summarizer.
Assembler NewAssembler(const config::ContextConfig& cfg);

// What one message costs as the assembler weighs it: its role, its text, the
// names and arguments of its tool calls and a fixed overhead. Also the
// estimate the rate limits take at admission.
std::int64_t EstimateMessageTokens(const TokenEstimator& estimator, const api::Message& msg);

}  // namespace orvane::context
