/*
 * Turns a list of chat messages into one short summary by sending a single blocking request to a
 * model adapter. The messages are flattened into a plain-text transcript behind a fixed Chinese
 * instruction, so the model sees them as text to condense and not as turns to continue. The model
 * name, limits and residency are fixed at construction, and a call changes none of them.
 */
#include "internal/context/adapter_summary.h"

#include <string_view>

#include "internal/adapter/blocking.h"

namespace orvane::context {
namespace {

// The 200-character limit is only a request to the model; the hard bound on length is the
// `MaxTokens` sent with the call.
constexpr std::string_view kSummarySystemPrompt =
    "你是一个对话摘要助手。请将以下对话历史压缩为简洁的摘要，保留关键信息、用户意图和重要结论。摘要不超过200字。";
constexpr std::string_view kSummaryUserPrefix = "请总结以下对话历史：\n\n";
constexpr double kSummaryTemperature = 0.3;

// The instruction, then the transcript: one "role: content" line per message,
// with the text of text parts for a list of parts.
std::vector<api::Message> buildSummaryPrompt(const std::vector<api::Message>& messages) {
  std::string user(kSummaryUserPrefix);
  for (const api::Message& m : messages) {
    // A user message "hi" becomes the line "user: hi". Line breaks inside a message are not
    // escaped, so one message can span several lines.
    user.append(m.Role).append(": ").append(api::ContentText(m.Content)).append("\n");
  }
  return {
      api::TextMessage("system", std::string(kSummarySystemPrompt)),
      api::TextMessage("user", std::move(user)),
  };
}

}  // namespace

AdapterSummaryGenerator::AdapterSummaryGenerator(std::shared_ptr<adapter::ModelAdapter> adapter,
                                                 std::string model, std::int64_t maxTokens,
                                                 std::int64_t contextWindow, std::int64_t keepAliveSeconds)
    : adapter_(std::move(adapter)),
      model_(std::move(model)),
      maxTokens_(maxTokens),
      contextWindow_(contextWindow),
      keepAliveSeconds_(keepAliveSeconds) {}

std::unique_ptr<AdapterSummaryGenerator> NewAdapterSummaryGenerator(
    std::shared_ptr<adapter::ModelAdapter> adapter, std::string model, std::int64_t maxTokens,
    std::int64_t contextWindow, std::int64_t keepAliveSeconds) {
  return std::make_unique<AdapterSummaryGenerator>(std::move(adapter), std::move(model), maxTokens, contextWindow,
                                                   keepAliveSeconds);
}

platform::Result<std::string> AdapterSummaryGenerator::GenerateSummary(
    const platform::Context& ctx, const std::vector<api::Message>& messages) {
  if (messages.empty()) return std::string();
  adapter::ChatRequest req;
  // The ID depends on the count alone: any list of 12 messages gives "summary-12", so it does not
  // identify one call.
  req.RequestID = "summary-" + std::to_string(messages.size());
  req.Model = model_;
  req.Messages = buildSummaryPrompt(messages);
  req.MaxTokens = maxTokens_;
  req.Temperature = kSummaryTemperature;
  req.ContextWindow = contextWindow_;
  req.KeepAliveSeconds = keepAliveSeconds_;
  // No cancel signal: only the summary's own deadline in `ctx` bounds the call.
  platform::Result<adapter::ChatResponse> resp = adapter::ChatCompletionBlocking(*adapter_, ctx, req);
  if (!resp) return resp.error().Wrap("summary generation failed");
  return std::move(resp->Content);
}

}  // namespace orvane::context
