#include "internal/context/assembler.h"

#include <algorithm>
#include <iterator>

namespace orvane::context {
namespace {

// Room set aside for the note under "summary_and_recent"; the note itself is
// never weighed.
constexpr std::int64_t kNoteReserveTokens = 50;
constexpr std::int64_t kMessageOverheadTokens = 4;

bool isSystem(const api::Message& m) { return m.Role == "system"; }

}  // namespace

Assembler NewAssembler(const config::ContextConfig& cfg) { return Assembler(NewTokenEstimator(), cfg); }

std::int64_t Assembler::estimateMsgTokens(const api::Message& msg) const {
  return estimator_.EstimateText(msg.Role) + estimator_.EstimateText(msg.Content.StringOrEmpty()) +
         kMessageOverheadTokens;
}

std::int64_t Assembler::estimateAllTokens(const std::vector<api::Message>& messages) const {
  std::int64_t total = 0;
  for (const api::Message& m : messages) total += estimateMsgTokens(m);
  return total;
}

AssembleResult Assembler::Assemble(const std::vector<api::Message>& history,
                                   const std::vector<api::Message>& newMessages,
                                   std::int64_t contextWindow, std::int64_t maxOutputTokens,
                                   std::string_view policy) const {
  std::int64_t availableForHistory = contextWindow - maxOutputTokens;
  if (availableForHistory < 0) availableForHistory = contextWindow / 2;
  const auto budget = static_cast<std::int64_t>(static_cast<double>(availableForHistory) *
                                                (1.0 - cfg_.safety_margin_ratio));

  std::vector<api::Message> allMessages;
  allMessages.reserve(history.size() + newMessages.size());
  allMessages.insert(allMessages.end(), history.begin(), history.end());
  allMessages.insert(allMessages.end(), newMessages.begin(), newMessages.end());

  const std::int64_t totalTokens = estimateAllTokens(allMessages);
  if (totalTokens <= budget) {
    return AssembleResult{std::move(allMessages), totalTokens, false, 0};
  }
  trimResult trimmed = applyPolicy(allMessages, budget, policy);
  const auto trimmedCount =
      static_cast<std::int64_t>(allMessages.size()) - static_cast<std::int64_t>(trimmed.messages.size());
  return AssembleResult{std::move(trimmed.messages), trimmed.tokens, true, trimmedCount};
}

Assembler::trimResult Assembler::applyPolicy(const std::vector<api::Message>& messages,
                                             std::int64_t budget, std::string_view policy) const {
  if (policy == PolicyFull) return trimFull(messages, budget);
  if (policy == PolicyRecentOnly) return trimRecentOnly(messages, budget);
  return trimSummaryAndRecent(messages, budget);
}

Assembler::trimResult Assembler::trimRecentOnly(const std::vector<api::Message>& messages,
                                                std::int64_t budget) const {
  trimResult kept;
  for (auto it = messages.rbegin(); it != messages.rend(); ++it) {
    const std::int64_t sum = kept.tokens + estimateMsgTokens(*it);
    if (sum > budget && !kept.messages.empty()) break;
    kept.messages.push_back(*it);
    kept.tokens = sum;
  }
  std::reverse(kept.messages.begin(), kept.messages.end());
  return kept;
}

Assembler::trimResult Assembler::trimSummaryAndRecent(const std::vector<api::Message>& messages,
                                                      std::int64_t budget) const {
  if (messages.empty()) return {};
  std::vector<api::Message> systemMsgs;
  std::vector<api::Message> rest;
  std::partition_copy(messages.begin(), messages.end(), std::back_inserter(systemMsgs),
                      std::back_inserter(rest), isSystem);

  const std::int64_t systemTokens = estimateAllTokens(systemMsgs);
  std::int64_t availableForRecent = budget - systemTokens - kNoteReserveTokens;
  if (availableForRecent < 0) availableForRecent = budget / 2;

  // The newest non-system messages that fit, newest first while collecting;
  // the newest one is kept whatever its size.
  std::size_t recentCount = 0;
  std::int64_t recentTokens = 0;
  for (auto it = rest.rbegin(); it != rest.rend(); ++it) {
    const std::int64_t sum = recentTokens + estimateMsgTokens(*it);
    if (sum > availableForRecent && recentCount > 0) break;
    ++recentCount;
    recentTokens = sum;
  }

  trimResult result;
  result.messages = std::move(systemMsgs);
  const auto firstKept = rest.end() - static_cast<std::ptrdiff_t>(recentCount);
  if (firstKept != rest.begin()) {
    const std::vector<api::Message> trimmedMsgs(rest.begin(), firstKept);
    std::string summaryText =
        summarizer_ ? summarizer_->Summarize(trimmedMsgs) : std::string(OmittedHistoryNote);
    result.messages.push_back(api::Message{"system", api::JsonValue::String(std::move(summaryText))});
  }
  result.messages.insert(result.messages.end(), std::make_move_iterator(firstKept),
                         std::make_move_iterator(rest.end()));
  result.tokens = systemTokens + recentTokens + kNoteReserveTokens;
  return result;
}

Assembler::trimResult Assembler::trimFull(const std::vector<api::Message>& messages,
                                          std::int64_t budget) const {
  trimResult result;
  for (const api::Message& m : messages) {
    if (isSystem(m)) {
      result.messages.push_back(m);
      result.tokens += estimateMsgTokens(m);
    }
  }
  for (const api::Message& m : messages) {
    if (isSystem(m)) continue;
    const std::int64_t sum = result.tokens + estimateMsgTokens(m);
    if (sum > budget) break;
    result.messages.push_back(m);
    result.tokens = sum;
  }
  return result;
}

}  // namespace orvane::context
