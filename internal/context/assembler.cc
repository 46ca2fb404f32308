/*
 * Fits stored history plus new messages into a token budget taken from the model's context window.
 * `Assemble` joins both lists and returns them unchanged when their estimate fits; otherwise
 * `applyPolicy` hands them to one of three trimming methods. Each of these works on units, so a
 * tool call is not parted from the answers grouped with it, and reports the estimated tokens of
 * what it kept. Sizes are estimates throughout, made by `EstimateMessageTokens`.
 */
#include "internal/context/assembler.h"

#include <algorithm>
#include <iterator>
#include <nlohmann/json.hpp>

namespace orvane::context {
namespace {

// Room set aside for the note under "summary_and_recent"; the note itself is
// never weighed.
constexpr std::int64_t kNoteReserveTokens = 50;
// A flat charge for each message on top of its text, so many tiny messages still use up budget.
constexpr std::int64_t kMessageOverheadTokens = 4;

bool isSystem(const api::Message& m) { return m.Role == "system"; }

// `IsArray()` has to come before `Get()`. An empty array counts as no call, so such a message
// stands alone.
bool callsTools(const api::Message& m) { return m.Role == "assistant" && m.ToolCalls.IsArray() && !m.ToolCalls.Get().empty(); }

// The messages that are kept or dropped together, as index ranges [first,
// last): an assistant message that calls tools with the "tool" messages that
// follow it (a backend refuses tool answers without their call, and a call
// without its answers), every other message alone.
struct Unit {
  std::size_t first;
  std::size_t last;
};

// The units cover the list in order, without gaps or overlap. For user, assistant with calls,
// tool, tool, user they are [0,1), [1,4) and [4,5). A "tool" message that does not follow a
// calling assistant message becomes a unit of its own.
std::vector<Unit> unitsOf(const std::vector<api::Message>& messages) {
  std::vector<Unit> units;
  for (std::size_t i = 0; i < messages.size();) {
    std::size_t end = i + 1;
    if (callsTools(messages[i])) {
      while (end < messages.size() && messages[end].Role == "tool") ++end;
    }
    units.push_back(Unit{i, end});
    i = end;
  }
  return units;
}

}  // namespace

Assembler NewAssembler(const config::ContextConfig& cfg) { return Assembler(NewTokenEstimator(), cfg); }

std::int64_t EstimateMessageTokens(const TokenEstimator& estimator, const api::Message& msg) {
  std::int64_t tokens = estimator.EstimateText(msg.Role) + estimator.EstimateText(api::ContentText(msg.Content)) +
                        kMessageOverheadTokens;
  // A tool call costs its function's name and argument text.
  if (msg.ToolCalls.IsArray()) {
    for (const auto& call : msg.ToolCalls.Get()) {
      // Malformed calls cost nothing instead of failing the estimate. The `contains` tests must
      // stay ahead of the lookups, because `[]` on a const JSON object requires the key to exist.
      if (!call.is_object() || !call.contains("function") || !call["function"].is_object()) continue;
      for (const char* key : {"name", "arguments"}) {
        const auto& fn = call["function"];
        if (fn.contains(key) && fn[key].is_string()) tokens += estimator.EstimateText(fn[key].get_ref<const std::string&>());
      }
    }
  }
  return tokens;
}

std::int64_t Assembler::estimateMsgTokens(const api::Message& msg) const {
  return EstimateMessageTokens(estimator_, msg);
}

// Weighs the half-open range [first, last), which lets the trimming methods price a whole unit at
// once.
std::int64_t Assembler::estimateRange(const std::vector<api::Message>& messages, std::size_t first,
                                      std::size_t last) const {
  std::int64_t total = 0;
  for (std::size_t i = first; i < last; ++i) total += estimateMsgTokens(messages[i]);
  return total;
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
  // An output allowance larger than the window would leave a negative budget, so half the window
  // is used: a window of 4096 with 5000 output tokens gives 2048.
  if (availableForHistory < 0) availableForHistory = contextWindow / 2;
  // The safety margin absorbs estimation error. With a window of 8192, 2048 output tokens and a
  // ratio of 0.1, 6144 shrinks to 5529.6, and the cast cuts that to 5529.
  const auto budget = static_cast<std::int64_t>(static_cast<double>(availableForHistory) *
                                                (1.0 - cfg_.safety_margin_ratio));

  std::vector<api::Message> allMessages;
  allMessages.reserve(history.size() + newMessages.size());
  allMessages.insert(allMessages.end(), history.begin(), history.end());
  allMessages.insert(allMessages.end(), newMessages.begin(), newMessages.end());

  const std::int64_t totalTokens = estimateAllTokens(allMessages);
  // An exact fit counts as fitting. This path leaves the order alone, system messages included,
  // and no policy is consulted.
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
  // A policy that matches neither name, the empty one included, falls through to summary and
  // recent.
  if (policy == PolicyFull) return trimFull(messages, budget);
  if (policy == PolicyRecentOnly) return trimRecentOnly(messages, budget);
  return trimSummaryAndRecent(messages, budget);
}

// Walks from the newest unit backwards and keeps an unbroken tail. System messages get no special
// treatment here and are dropped with their neighbours when they are old.
Assembler::trimResult Assembler::trimRecentOnly(const std::vector<api::Message>& messages,
                                                std::int64_t budget) const {
  trimResult kept;
  const std::vector<Unit> units = unitsOf(messages);
  std::size_t firstKept = messages.size();
  for (auto it = units.rbegin(); it != units.rend(); ++it) {
    const std::int64_t sum = kept.tokens + estimateRange(messages, it->first, it->last);
    // The second test keeps the newest unit even when it alone exceeds the budget. With a budget
    // of 100 and costs of 40, 50 and 30 from the newest, the sums are 40, 90 and 120, so two units
    // stay.
    if (sum > budget && firstKept != messages.size()) break;
    firstKept = it->first;
    kept.tokens = sum;
  }
  kept.messages.assign(messages.begin() + static_cast<std::ptrdiff_t>(firstKept), messages.end());
  return kept;
}

// Keeps every system message, replaces the older part of the conversation with one note, and ends
// with the newest units. The result is ordered system messages, note, recent messages.
Assembler::trimResult Assembler::trimSummaryAndRecent(const std::vector<api::Message>& messages,
                                                      std::int64_t budget) const {
  if (messages.empty()) return {};
  std::vector<api::Message> systemMsgs;
  std::vector<api::Message> rest;
  // Both lists keep their relative order, but system messages from the middle of the conversation
  // move to the front. Units are built from `rest` afterwards, so a system message between a call
  // and its answers does not split them.
  std::partition_copy(messages.begin(), messages.end(), std::back_inserter(systemMsgs),
                      std::back_inserter(rest), isSystem);

  const std::int64_t systemTokens = estimateAllTokens(systemMsgs);
  std::int64_t availableForRecent = budget - systemTokens - kNoteReserveTokens;
  // Large system messages could leave nothing for the conversation. With a budget of 300 and 280
  // system tokens the remainder is -30, so recent messages get 150 instead.
  if (availableForRecent < 0) availableForRecent = budget / 2;

  // The newest non-system units that fit, newest first while collecting; the
  // newest one is kept whatever its size.
  std::size_t recentCount = 0;
  std::int64_t recentTokens = 0;
  const std::vector<Unit> units = unitsOf(rest);
  for (auto it = units.rbegin(); it != units.rend(); ++it) {
    const std::int64_t sum = recentTokens + estimateRange(rest, it->first, it->last);
    if (sum > availableForRecent && recentCount > 0) break;
    // Counts messages, not units: everything from the start of this unit to the end of `rest`.
    recentCount = rest.size() - it->first;
    recentTokens = sum;
  }

  trimResult result;
  result.messages = std::move(systemMsgs);
  const auto firstKept = rest.end() - static_cast<std::ptrdiff_t>(recentCount);
  // The note is added only if something was dropped; when all of `rest` was kept there is nothing
  // to summarize.
  if (firstKept != rest.begin()) {
    const std::vector<api::Message> trimmedMsgs(rest.begin(), firstKept);
    // Without a summarizer the fixed note tells the model that history was left out.
    std::string summaryText =
        summarizer_ ? summarizer_->Summarize(trimmedMsgs) : std::string(OmittedHistoryNote);
    result.messages.push_back(api::TextMessage("system", std::move(summaryText)));
  }
  // Moving is possible because the dropped messages were copied out above and `rest` is not read
  // again.
  result.messages.insert(result.messages.end(), std::make_move_iterator(firstKept),
                         std::make_move_iterator(rest.end()));
  // The flat reserve stands in for the note's real length: 200 system and 700 recent tokens are
  // reported as 950.
  result.tokens = systemTokens + recentTokens + kNoteReserveTokens;
  return result;
}

// Keeps all system messages, whatever they cost, then adds units from the oldest onwards, the
// opposite direction to the other two policies.
Assembler::trimResult Assembler::trimFull(const std::vector<api::Message>& messages,
                                          std::int64_t budget) const {
  trimResult result;
  for (const api::Message& m : messages) {
    if (isSystem(m)) {
      result.messages.push_back(m);
      result.tokens += estimateMsgTokens(m);
    }
  }
  std::vector<api::Message> rest;
  std::copy_if(messages.begin(), messages.end(), std::back_inserter(rest), [](const api::Message& m) { return !isSystem(m); });
  for (const Unit& u : unitsOf(rest)) {
    const std::int64_t sum = result.tokens + estimateRange(rest, u.first, u.last);
    // Stops at the first unit that does not fit, so no gap appears in the conversation. With a
    // budget of 100, 30 system tokens and units of 40, 50 and 10, the sum reaches 70, then 120
    // ends the loop, and the unit of 10 is left out too.
    if (sum > budget) break;
    result.messages.insert(result.messages.end(), rest.begin() + static_cast<std::ptrdiff_t>(u.first),
                           rest.begin() + static_cast<std::ptrdiff_t>(u.last));
    result.tokens = sum;
  }
  return result;
}

}  // namespace orvane::context
